#pragma once

// Address tokens: keyed BLAKE2b-256 of the requester's dotted host under one of two rotating
// secrets. A token stays acceptable for one to two rotation periods after it was issued, however
// late the ticks come.

#include <cstdint>

#include "encoding/records.h"

namespace corvane {

class TokenSecrets {
 public:
  static constexpr uint64_t kRotateMs = 7500;  // fixed by the protocol

  TokenSecrets() = default;
  ~TokenSecrets();
  TokenSecrets(const TokenSecrets&) = delete;
  TokenSecrets& operator=(const TokenSecrets&) = delete;

  void make(const IPv4Address& address, uint8_t out[32]);
  bool check(const IPv4Address& address, const uint8_t token[32]);
  // Rotates when kRotateMs have passed since the last rotation (the first rotation time is 0).
  void tick(uint64_t now_ms);
  bool ready() const { return ready_; }
  uint64_t next_rotation() const { return last_rotation_ + kRotateMs; }

 private:
  void ensure();
  void rotate();
  static void compute(const uint8_t secret[32], const IPv4Address& address, uint8_t out[32]);

  uint8_t older_[32] = {};
  uint8_t newer_[32] = {};
  bool ready_ = false;
  uint64_t last_rotation_ = 0;
};

}  // namespace corvane
