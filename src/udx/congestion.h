#pragma once

// Loss-based congestion control, in bytes. CUBIC is the default; NewReno stays selectable so the
// two can be compared on the same simulated paths (bench_udx prints both).

#include <cstdint>

namespace corvane::udx {

enum class CongestionAlgorithm { kCubic, kNewReno };
const char* to_string(CongestionAlgorithm a);

// Our tuning constants.
inline constexpr uint64_t kInitialWindowPackets = 10;
inline constexpr uint64_t kMinWindowPackets = 2;
inline constexpr uint64_t kMaxWindowPackets = 8000;

class CongestionController {
 public:
  explicit CongestionController(uint32_t mss, CongestionAlgorithm algorithm = CongestionAlgorithm::kCubic);

  // `cwnd_limited`: the sender had filled the window; the window grows only then.
  void on_ack(uint64_t acked_bytes, uint64_t now_us, uint64_t srtt_us, bool cwnd_limited);
  // One call per loss episode (the caller decides what an episode is).
  void on_loss(uint64_t now_us);
  // Retransmission time-out: back to the minimum window (two packets, so one loss in a row is
  // not another time-out) and slow start.
  void on_timeout(uint64_t now_us);

  uint64_t cwnd() const { return cwnd_; }
  uint64_t ssthresh() const { return ssthresh_; }
  bool in_slow_start() const { return cwnd_ < ssthresh_; }
  // Bytes per second to pace at, or 0 when there is no round-trip estimate yet.
  uint64_t pacing_rate(uint64_t srtt_us) const;
  CongestionAlgorithm algorithm() const { return algorithm_; }

 private:
  void _cubic_increase(uint64_t acked_bytes, uint64_t now_us, uint64_t srtt_us);
  void _clamp();

  uint32_t mss_;
  CongestionAlgorithm algorithm_;
  uint64_t cwnd_;
  uint64_t ssthresh_;
  // CUBIC state, in packets and seconds.
  double w_max_ = 0;
  double w_est_ = 0;
  double k_ = 0;
  uint64_t epoch_start_us_ = 0;
  bool epoch_valid_ = false;
  uint64_t reno_acc_ = 0;  // NewReno: bytes acknowledged toward the next one-packet increase
};

}  // namespace corvane::udx
