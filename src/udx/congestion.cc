/*
 * Grows and shrinks a send window in bytes from acknowledgements and loss signals, and derives a
 * pacing rate from it. Below the slow-start threshold an acknowledgement adds its own size; from
 * there on, growth follows the CUBIC curve or NewReno's packet per window. Losses and time-outs
 * set the point the next growth starts from.
 */
#include "udx/congestion.h"

#include <algorithm>
#include <cmath>

namespace corvane::udx {

namespace {
constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;
constexpr double kRenoBeta = 0.5;
}  // namespace

const char* to_string(CongestionAlgorithm a) {
  switch (a) {
    case CongestionAlgorithm::kCubic:
      return "cubic";
    case CongestionAlgorithm::kNewReno:
      return "newreno";
  }
  return "unknown";
}

CongestionController::CongestionController(uint32_t mss, CongestionAlgorithm algorithm)
    : mss_(mss), algorithm_(algorithm), cwnd_(kInitialWindowPackets * mss), ssthresh_(UINT64_MAX) {}

void CongestionController::on_ack(uint64_t acked_bytes, uint64_t now_us, uint64_t srtt_us, bool cwnd_limited) {
  if (!cwnd_limited || acked_bytes == 0) return;
  if (in_slow_start()) {
    cwnd_ += acked_bytes;
    _clamp();
    return;
  }
  if (algorithm_ == CongestionAlgorithm::kCubic) {
    _cubic_increase(acked_bytes, now_us, srtt_us);
  } else {
    reno_acc_ += acked_bytes;
    // A full window of acknowledged bytes buys one packet, and the remainder carries over to later
    // calls.
    while (reno_acc_ >= cwnd_) {
      reno_acc_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  _clamp();
}

void CongestionController::_cubic_increase(uint64_t acked_bytes, uint64_t now_us, uint64_t srtt_us) {
  double cwnd_pkts = double(cwnd_) / mss_;
  // No loss opened this epoch, so the curve starts now; a window above the old peak becomes the
  // new plateau.
  if (!epoch_valid_) {
    epoch_valid_ = true;
    epoch_start_us_ = now_us;
    if (w_max_ < cwnd_pkts) {
      w_max_ = cwnd_pkts;
      k_ = 0;
    }
    w_est_ = cwnd_pkts;
  }
  // Adding the smoothed round trip aims at where the curve will be one round trip from now.
  double t = double(now_us - epoch_start_us_ + srtt_us) / 1e6;
  double target = kCubicC * std::pow(t - k_, 3) + w_max_;
  // Reno-friendly estimate so CUBIC is never slower than Reno on short round trips.
  double acked_pkts = double(acked_bytes) / mss_;
  w_est_ += 3.0 * (1 - kCubicBeta) / (1 + kCubicBeta) * acked_pkts / cwnd_pkts;
  double next = std::max(target, w_est_);
  if (next > cwnd_pkts) {
    // At most 1.5x per round trip, spread over the acknowledgements.
    double inc = std::min(next - cwnd_pkts, cwnd_pkts * 0.5) * acked_pkts / cwnd_pkts;
    cwnd_ += uint64_t(inc * mss_);
  }
}

void CongestionController::on_loss(uint64_t now_us) {
  double cwnd_pkts = double(cwnd_) / mss_;
  if (algorithm_ == CongestionAlgorithm::kCubic) {
    // Fast convergence: give up bandwidth faster when the window was already shrinking.
    w_max_ = cwnd_pkts < w_max_ ? cwnd_pkts * (1 + kCubicBeta) / 2 : cwnd_pkts;
    cwnd_ = uint64_t(double(cwnd_) * kCubicBeta);
    // Seconds until the curve is back at w_max_. With a peak of 100 packets the window falls to 70
    // and k_ is the cube root of 75, about 4.2, so the curve starts at 0.4 * -75 + 100 = 70.
    k_ = std::cbrt(w_max_ * (1 - kCubicBeta) / kCubicC);
    epoch_valid_ = true;
    epoch_start_us_ = now_us;
    w_est_ = double(cwnd_) / mss_;
  } else {
    cwnd_ = uint64_t(double(cwnd_) * kRenoBeta);
    reno_acc_ = 0;
  }
  _clamp();
  // Taken after the clamp so the two are equal, which keeps the controller out of slow start.
  ssthresh_ = cwnd_;
}

void CongestionController::on_timeout(uint64_t now_us) {
  (void)now_us;
  // Must read cwnd_ before it drops to the minimum below.
  ssthresh_ = std::max<uint64_t>(cwnd_ / 2, kMinWindowPackets * mss_);
  w_max_ = double(cwnd_) / mss_;
  cwnd_ = kMinWindowPackets * mss_;
  epoch_valid_ = false;
  reno_acc_ = 0;
}

uint64_t CongestionController::pacing_rate(uint64_t srtt_us) const {
  if (srtt_us == 0) return 0;
  double gain = in_slow_start() ? 2.0 : 1.25;
  return uint64_t(double(cwnd_) * gain * 1e6 / double(srtt_us));
}

void CongestionController::_clamp() {
  cwnd_ = std::clamp<uint64_t>(cwnd_, kMinWindowPackets * mss_, kMaxWindowPackets * mss_);
}

}  // namespace corvane::udx
