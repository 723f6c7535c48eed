/*
 * Issues and verifies tokens bound to a requester's host without storing anything per requester.
 * make uses the newer secret and check accepts either, so a token survives one rotation but not
 * two. Secrets are drawn on first use, and tick drives their replacement.
 */
#include "dht/rpc/token_secrets.h"

#include <sodium.h>

#include <cstring>

namespace corvane {

TokenSecrets::~TokenSecrets() {
  sodium_memzero(older_, sizeof older_);
  sodium_memzero(newer_, sizeof newer_);
}

void TokenSecrets::ensure() {
  if (ready_) return;
  randombytes_buf(older_, sizeof older_);
  randombytes_buf(newer_, sizeof newer_);
  ready_ = true;
}

void TokenSecrets::compute(const uint8_t secret[32], const IPv4Address& address, uint8_t out[32]) {
  // The port is left out, so a token still matches when the same host sends from another port.
  const std::string host = address.host_string();
  crypto_generichash(out, 32, reinterpret_cast<const uint8_t*>(host.data()), host.size(), secret, 32);
}

void TokenSecrets::make(const IPv4Address& address, uint8_t out[32]) {
  ensure();
  compute(newer_, address, out);
}

bool TokenSecrets::check(const IPv4Address& address, const uint8_t token[32]) {
  ensure();
  uint8_t expect[32];
  compute(older_, address, expect);
  bool ok = sodium_memcmp(expect, token, 32) == 0;
  if (!ok) {
    compute(newer_, address, expect);
    ok = sodium_memcmp(expect, token, 32) == 0;
  }
  sodium_memzero(expect, sizeof expect);
  return ok;
}

void TokenSecrets::rotate() {
  uint8_t old_older[32];
  std::memcpy(old_older, older_, 32);
  std::memcpy(older_, newer_, 32);
  // Secrets A and B become B and hash(A). A has to be saved first, because the copy above
  // overwrites it.
  crypto_generichash(newer_, 32, old_older, 32, nullptr, 0);
  sodium_memzero(old_older, sizeof old_older);
}

void TokenSecrets::tick(uint64_t now_ms) {
  if (now_ms < last_rotation_ + kRotateMs) return;
  // A tick that comes two periods late rotates twice, so no token outlives two periods whatever
  // the tick rate.
  const bool twice = now_ms >= last_rotation_ + 2 * kRotateMs;
  // Updated even before the secrets exist, so that secrets drawn later are not rotated for time
  // that passed without them.
  last_rotation_ = now_ms;
  if (!ready_) return;
  rotate();
  // With the last rotation at 0, a tick at 15000 gets here and leaves neither earlier secret in
  // use.
  if (twice) rotate();
}

}  // namespace corvane
