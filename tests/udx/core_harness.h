#pragma once

// Two stream cores joined by a pair of simulated links, on a simulated microsecond clock.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "testkit/sim_link.h"
#include "udx/stream_core.h"

namespace corvane::udx::test {

struct CorePair {
  StreamCore a;
  StreamCore b;
  testkit::SimLink ab;  // a -> b
  testkit::SimLink ba;  // b -> a
  uint64_t now = 1'000'000;
  bool b_vanished = false;  // b neither sends nor processes anything
  uint64_t steps = 0;

  CorePair(const testkit::LinkConfig& link, uint64_t seed, CongestionAlgorithm cc = CongestionAlgorithm::kCubic)
      : a(1, cc), b(2, cc), ab(link, seed), ba(link, seed ^ 0x9e3779b97f4a7c15ull) {}

  void connect() {
    a.connect(2, now);
    b.connect(1, now);
  }

  void flush() {
    uint8_t buf[kMaxDatagram];
    while (size_t n = a.next_packet(buf, now)) ab.send(buf, n, now);
    if (b_vanished) return;
    while (size_t n = b.next_packet(buf, now)) ba.send(buf, n, now);
  }

  // One event: deliver what is due, fire due timers, send what the cores want. False when
  // nothing will ever happen again.
  bool step() {
    flush();
    uint64_t next =
        std::min({ab.next_delivery(), ba.next_delivery(), a.next_deadline(), b_vanished ? kNever : b.next_deadline()});
    if (next == kNever) return false;
    now = std::max(now, next);
    std::vector<uint8_t> d;
    while (ab.pop(now, &d)) {
      if (!b_vanished) b.on_datagram(d.data(), d.size(), now);
    }
    while (ba.pop(now, &d)) a.on_datagram(d.data(), d.size(), now);
    if (a.next_deadline() <= now) a.on_timer(now);
    if (!b_vanished && b.next_deadline() <= now) b.on_timer(now);
    steps++;
    return true;
  }

  // Runs until done() or until the simulated clock passes the limit; returns done().
  template <class Pred>
  bool run_until(Pred done, uint64_t max_sim_us) {
    uint64_t end = now + max_sim_us;
    while (!done() && now < end) {
      if (!step()) break;
    }
    return done();
  }
};

// Bytes that depend on their stream offset, so misordered or corrupted data cannot pass.
inline uint8_t pattern_byte(uint64_t offset) {
  uint64_t x = (offset >> 3) * 0x9e3779b97f4a7c15ull;
  x ^= x >> 29;
  return uint8_t(x >> ((offset & 7) * 8));
}

}  // namespace corvane::udx::test
