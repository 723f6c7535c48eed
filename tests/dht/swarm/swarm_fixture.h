#pragma once

// A swarm manager on a fake clock with a recording dialler. The random source returns 0, so the
// retry intervals are 660, 3300, 9900 and 396000 ms.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "dht/swarm/swarm_manager.h"
#include "testkit/fake_clock.h"

namespace corvane::swarm_test {

inline Key32 key(int i) {
  Key32 k{};
  k[0] = static_cast<uint8_t>(i >> 8);
  k[1] = static_cast<uint8_t>(i);
  k[31] = 0x5a;
  return k;
}

inline Key32 topic(int i) {
  Key32 t{};
  t.fill(0xee);
  t[0] = static_cast<uint8_t>(i);
  return t;
}

inline int id_of(int i) { return i + 2; }

// Index of the node's own key.
constexpr int kOwn = 9999;

class SwarmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    swarm.init(
        key(kOwn),
        [this](const Key32& k) {
          dialled.push_back(k);
          if (on_dial) on_dial(k);
        },
        [] { return 0; });
    swarm.tick(clock.now());
  }

  // Moves the clock in steps of `step` ms, ticking after each.
  void advance(uint64_t ms, uint64_t step = 10) {
    for (uint64_t done = 0; done < ms;) {
      const uint64_t d = std::min(step, ms - done);
      clock.advance(d);
      done += d;
      swarm.tick(clock.now());
    }
  }

  // Ticks until `key` is dialled again (beyond `count_before` dials of it) or `limit` ms pass;
  // returns the elapsed time, or -1.
  int64_t wait_for_dial(const Key32& k, uint64_t limit, uint64_t step = 10) {
    const size_t before = dials_of(k);
    for (uint64_t waited = 0; waited < limit;) {
      advance(step, step);
      waited += step;
      if (dials_of(k) > before) return static_cast<int64_t>(waited);
    }
    return -1;
  }

  // One dialled connection of `ms` to key(0), ended by the other side.
  void run_connection(uint64_t ms) {
    swarm.connected(id_of(0), key(0), true);
    advance(ms, 1000);
    swarm.disconnected(id_of(0));
  }

  size_t dials_of(const Key32& k) const { return static_cast<size_t>(std::count(dialled.begin(), dialled.end(), k)); }

  void find(int first, int count, int t = 1) {
    for (int i = first; i < first + count; ++i) swarm.peer_found(key(i), topic(t));
  }

  std::vector<SwarmEvent> drain() {
    std::vector<SwarmEvent> out;
    SwarmEvent e;
    while (swarm.next_event(&e)) out.push_back(e);
    return out;
  }

  testkit::FakeClock clock{100000};
  SwarmManager swarm;
  std::vector<Key32> dialled;
  std::function<void(const Key32&)> on_dial;
};

}  // namespace corvane::swarm_test
