#pragma once

// A simulated one-way datagram link for protocol tests: a bottleneck of fixed bandwidth with a
// drop-tail queue, then propagation delay, with seeded random loss, duplication and reordering
// (a reordered datagram takes extra delay). Time is in microseconds and moves only when the test
// says so; the same seed gives the same run.

#include <cstddef>
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

namespace corvane::testkit {

struct LinkConfig {
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability it is delivered twice
  double reorder = 0;    // probability it is held back by up to reorder_delay_us
  uint64_t reorder_delay_us = 0;
  uint64_t delay_us = 5000;         // one-way propagation
  uint64_t bandwidth = 0;           // bytes per second; 0 = unlimited
  size_t queue_bytes = 256 * 1024;  // in front of the bottleneck; beyond it datagrams are dropped
};

class SimLink {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  SimLink(const LinkConfig& config, uint64_t seed);

  void send(const uint8_t* data, size_t len, uint64_t now_us);
  // Time of the next delivery, or kNever.
  uint64_t next_delivery() const;
  // Takes one datagram due at or before now; false when none is.
  bool pop(uint64_t now_us, std::vector<uint8_t>* out);
  // A cut link drops everything (a vanished peer).
  void set_cut(bool cut) { cut_ = cut; }
  void set_config(const LinkConfig& config) { config_ = config; }

  uint64_t sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t delivered() const { return delivered_; }

 private:
  struct InFlight {
    uint64_t at;
    uint64_t order;
    std::vector<uint8_t> bytes;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  bool _chance(double p);
  void _schedule(const uint8_t* data, size_t len, uint64_t at);

  LinkConfig config_;
  std::mt19937_64 rng_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> queue_;
  uint64_t link_free_at_ = 0;
  uint64_t order_ = 0;
  bool cut_ = false;
  uint64_t sent_ = 0, dropped_ = 0, delivered_ = 0;
};

}  // namespace corvane::testkit
