/*
 * Turns elapsed milliseconds into whole bytes, carrying the fraction from one refill to the next,
 * and caps the balance at the burst while letting spending push it negative.
 */
#include "relay/token_bucket.h"

#include <algorithm>

namespace corvane {

TokenBucket::TokenBucket(uint64_t bytes_per_second, uint64_t burst, uint64_t now_ms)
    : rate_(bytes_per_second), burst_(burst), tokens_(static_cast<int64_t>(burst)), last_ms_(now_ms) {}

void TokenBucket::refill(uint64_t now_ms) {
  if (now_ms <= last_ms_) return;
  const uint64_t elapsed = std::min<uint64_t>(now_ms - last_ms_, 3'600'000);  // keeps the product in range
  last_ms_ = now_ms;
  if (unlimited()) return;
  // At 1500 bytes per second, 1 ms gives 1500: one byte is added and 500 carried, so the next
  // millisecond yields two.
  const uint64_t milli = rate_ * elapsed + carry_;
  carry_ = milli % 1000;
  const uint64_t room = static_cast<uint64_t>(static_cast<int64_t>(burst_) - tokens_);
  const uint64_t add = std::min<uint64_t>(milli / 1000, room);
  tokens_ += static_cast<int64_t>(add);
  if (add == room) carry_ = 0;
}

void TokenBucket::spend(uint64_t n) {
  if (unlimited()) return;
  tokens_ -= static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX));
}

}  // namespace corvane
