// Seeded random sequences of discoveries, joins, leaves, outcomes and ticks, checking after every
// step that the counters agree with the peers' own flags and that every holder is consistent.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "swarm_fixture.h"

namespace corvane::swarm_test {
namespace {

constexpr int kKeys = 12;

// Stands in for the connector and the transport: attempts in flight and open connections.
struct World {
  std::set<int> in_flight;
  std::set<int> open;  // key indexes with a connection the transport reports as open
};

int index_of(const Key32& k) { return k[0] * 256 + k[1]; }

void check(const SwarmManager& s, const World& w) {
  int connecting = 0, connected = 0, client = 0, queued = 0, known = 0;
  for (int i = 0; i < kKeys; ++i) {
    const SwarmPeer* p = s.find_peer(key(i));
    if (!p) continue;
    ++known;
    connecting += p->connecting;
    connected += p->is_connected();
    client += p->is_connected() && p->client;
    queued += p->queued;
    ASSERT_EQ(p->waiting, s.retry_class(key(i)) >= 0) << i;
    ASSERT_FALSE(p->is_connected() && p->connecting) << i;
    ASSERT_EQ(p->is_connected(), w.open.count(i) == 1) << i;
    ASSERT_TRUE(!p->connecting || w.in_flight.count(i) == 1) << i;
  }
  const auto st = s.status();
  ASSERT_EQ(st.peers_known, known);
  ASSERT_EQ(st.connecting, connecting);
  ASSERT_EQ(st.peers_connected, connected);
  ASSERT_EQ(st.queue_size, queued);
  ASSERT_EQ(st.all_connections, connecting + connected);
  ASSERT_EQ(st.client_connections, connecting + client);
  ASSERT_LE(st.connecting, st.max_parallel);
  ASSERT_EQ(st.flushed, queued == 0 && connecting == 0);
  ASSERT_EQ(s.find_peer(key(kOwn)), nullptr);
}

int pick(std::mt19937& rng, const std::set<int>& from) {
  auto it = from.begin();
  std::advance(it, std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng));
  return *it;
}

// A finished dial: either it opens (the transport replacing a connection it already had reports
// that one gone first) or it fails.
void finish_dial(SwarmManager& s, World& w, std::mt19937& rng) {
  const int i = pick(rng, w.in_flight);
  w.in_flight.erase(i);
  if (rng() % 2) {
    s.connect_failed(key(i));
    return;
  }
  if (w.open.count(i)) {
    if (rng() % 2) return;  // the old connection is kept, the new one dropped
    s.disconnected(id_of(i));
  }
  w.open.insert(i);
  s.connected(id_of(i), key(i), true);
}

void random_step(SwarmManager& s, World& w, testkit::FakeClock& clock, std::mt19937& rng) {
  const int i = static_cast<int>(rng() % kKeys);
  const int t = static_cast<int>(rng() % 3);
  switch (rng() % 10) {
    case 0:
      s.peer_found(key(i), t == 2 ? std::nullopt : std::optional(topic(t)));
      break;
    case 1:
      rng() % 2 ? s.join_peer(key(i)) : s.leave_peer(key(i));
      break;
    case 2:
      rng() % 2 ? s.join_topic(topic(t), true, true) : s.leave_topic(topic(t));
      break;
    case 3:
    case 4:
      if (!w.in_flight.empty()) finish_dial(s, w, rng);
      break;
    case 5:
      if (!w.open.count(i)) {
        w.open.insert(i);
        s.connected(id_of(i), key(i), false);
      }
      break;
    case 6:
      if (!w.open.empty()) {
        const int j = pick(rng, w.open);
        w.open.erase(j);
        s.disconnected(id_of(j));
      }
      break;
    case 7:
      s.connect_failed(key(i));
      break;  // stray reports for attempts made elsewhere
    default:
      clock.advance(rng() % 20000);
      s.tick(clock.now());
  }
}

TEST(SwarmInvariants, CountersFollowThePeersUnderRandomSequences) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    testkit::FakeClock clock;
    World w;
    SwarmManager s;
    s.init(
        key(kOwn), [&](const Key32& k) { w.in_flight.insert(index_of(k)); },
        [&] { return static_cast<int>(rng() & 0x7fffffff); });
    s.tick(clock.now());
    for (int step = 0; step < 3000; ++step) {
      random_step(s, w, clock, rng);
      check(s, w);
      if (HasFatalFailure()) return;
      SwarmEvent e;
      while (s.next_event(&e)) ASSERT_LT(index_of(e.public_key), kKeys);
    }
  }
}

}  // namespace
}  // namespace corvane::swarm_test
