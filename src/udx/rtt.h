#pragma once

// Round-trip estimation and retransmission time-out after RFC 6298, in microseconds.

#include <cstdint>

namespace corvane::udx {

// Our tuning: loopback and LAN paths have sub-millisecond round trips, so the floor is 200 ms
// rather than a full second; the ceiling keeps several retries inside the dead-peer time-out.
inline constexpr uint64_t kInitialRtoUs = 1'000'000;
inline constexpr uint64_t kMinRtoUs = 200'000;
inline constexpr uint64_t kMaxRtoUs = 2'000'000;

class RttEstimator {
 public:
  void on_sample(uint64_t rtt_us);
  // Doubles the time-out after an expiry, up to kMaxRtoUs; a new sample resets the backoff.
  void backoff();

  bool has_sample() const { return has_sample_; }
  uint64_t srtt_us() const { return srtt_; }
  uint64_t rttvar_us() const { return rttvar_; }
  uint64_t min_rtt_us() const { return min_rtt_; }
  uint64_t latest_us() const { return latest_; }
  // The time-out with the current backoff applied.
  uint64_t rto_us() const;
  uint32_t backoff_count() const { return backoff_; }

 private:
  bool has_sample_ = false;
  uint64_t srtt_ = 0;
  uint64_t rttvar_ = 0;
  uint64_t min_rtt_ = 0;
  uint64_t latest_ = 0;
  uint32_t backoff_ = 0;
};

}  // namespace corvane::udx
