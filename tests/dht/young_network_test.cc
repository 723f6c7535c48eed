// The DHT from its first second: announcements that land although a walk waited on a node that
// went away, young networks whose nodes have not claimed their ids yet, a lone public bootstrap
// node with players behind NATs, and a listener taking many handshakes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "testkit/sim_vaeldht_network.h"

namespace corvane::testkit {
namespace {

using Placement = SimVaelNode::Placement;

// Nodes that hold `n`'s self announcement.
int holders_of(SimVaelNetwork& sim, SimVaelNode* n) {
  const Key32 target = blake2b256(n->public_key());
  int count = 0;
  for (size_t i = 0; i < sim.size(); ++i) {
    count += sim.node(i)->dht().announce_store().find_self(target, sim.net().now()) != nullptr;
  }
  return count;
}

uint64_t refused_announcements(SimVaelNetwork& sim) {
  uint64_t n = 0;
  for (size_t i = 0; i < sim.size(); ++i) n += sim.node(i)->dht().stats().announcements_refused;
  return n;
}

bool found_key(const SimVaelNode* n, const Key32& key, uint32_t qid = 0) {
  return std::any_of(n->found.begin(), n->found.end(),
                     [&](const SimVaelNode::Found& f) { return f.peer.public_key == key && (!qid || f.qid == qid); });
}

// A walk that waits 12 s on a node that left ends two token rotations after most answers: the
// holders refuse those tokens, and the announcer commits again with the fresh ones they answer
// with.
TEST(YoungNetwork, ListenerAfterAnotherLeftIsHeldDespiteItsStaleTokens) {
  SimVaelNetwork sim(31, SimLink{.delay_ms = 20});
  sim.build(12, 0, 0, 20000);
  SimVaelNode* gone = sim.node(5);
  gone->dht().listen();
  gone->rearm();
  sim.net().run_for(5000);
  ASSERT_GT(holders_of(sim, gone), 0);
  gone->socket()->close();
  // Start where the 12-second wait crosses the second rotation after the walk's answers.
  const uint64_t phase = sim.net().now() % 7500;
  sim.net().run_for((7500 + 4000 - phase) % 7500);
  const uint64_t refused_before = refused_announcements(sim);
  SimVaelNode* listener = sim.node(8);
  listener->dht().listen();
  listener->rearm();
  sim.net().run_for(20000);
  EXPECT_GT(refused_announcements(sim), refused_before);  // the stale tokens were refused...
  EXPECT_GE(holders_of(sim, listener), 5);                // ...and the announcement held anyway

  SimVaelNode* seeker = sim.node(11);
  const uint32_t qid = seeker->dht().find_peer(listener->public_key());
  seeker->rearm();
  EXPECT_TRUE(sim.run_until([&] { return found_key(seeker, listener->public_key(), qid); }, 20000));
}

}  // namespace
}  // namespace corvane::testkit
