/*
 * Smooths round-trip samples and turns them into a bounded retransmission time-out that doubles
 * with each backoff.
 */
#include "udx/rtt.h"

#include <algorithm>

namespace corvane::udx {

void RttEstimator::on_sample(uint64_t rtt_us) {
  if (rtt_us == 0) rtt_us = 1;
  latest_ = rtt_us;
  backoff_ = 0;
  if (!has_sample_) {
    has_sample_ = true;
    srtt_ = rtt_us;
    rttvar_ = rtt_us / 2;
    min_rtt_ = rtt_us;
    return;
  }
  min_rtt_ = std::min(min_rtt_, rtt_us);
  // Measured against the old average, so srtt_ is updated last. From srtt_ 100000 and rttvar_
  // 50000, a sample of 140000 gives 47500 and 105000.
  uint64_t diff = srtt_ > rtt_us ? srtt_ - rtt_us : rtt_us - srtt_;
  rttvar_ = (3 * rttvar_ + diff) / 4;
  srtt_ = (7 * srtt_ + rtt_us) / 8;
}

void RttEstimator::backoff() {
  if (rto_us() < kMaxRtoUs) backoff_++;
}

uint64_t RttEstimator::rto_us() const {
  uint64_t base = has_sample_ ? srtt_ + std::max<uint64_t>(1000, 4 * rttvar_) : kInitialRtoUs;
  base = std::clamp(base, kMinRtoUs, kMaxRtoUs);
  uint64_t r = base << std::min<uint32_t>(backoff_, 16);
  return std::min(r, kMaxRtoUs);
}

}  // namespace corvane::udx
