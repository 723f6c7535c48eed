#pragma once

// A byte budget refilled at a fixed rate from the time it is given, holding at most `burst`.
// Spending may take it below zero: ordered bytes already read are forwarded whole, and the debt
// then holds the next reads back until refills pay it off. A rate of 0 is no limit.

#include <cstdint>

namespace corvane {

class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(uint64_t bytes_per_second, uint64_t burst, uint64_t now_ms);

  void refill(uint64_t now_ms);
  void spend(uint64_t n);
  // Whether n bytes can be spent without debt (messages are dropped rather than owed).
  bool covers(uint64_t n) const { return unlimited() || tokens_ >= static_cast<int64_t>(n); }
  // Reading may go on.
  bool positive() const { return unlimited() || tokens_ > 0; }

  bool unlimited() const { return rate_ == 0; }
  int64_t tokens() const { return tokens_; }
  uint64_t rate() const { return rate_; }
  uint64_t burst() const { return burst_; }

 private:
  uint64_t rate_ = 0;
  uint64_t burst_ = 0;
  int64_t tokens_ = 0;
  uint64_t last_ms_ = 0;
  uint64_t carry_ = 0;  // rate x ms not yet worth a whole byte (in thousandths)
};

}  // namespace corvane
