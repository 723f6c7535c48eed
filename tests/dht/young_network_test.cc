// The DHT from its first second: announcements that land although a walk waited on a node that
// went away, young networks whose nodes have not claimed their ids yet, a lone public bootstrap
// node with players behind NATs, and a listener taking many handshakes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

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

// ---- everything starting at once ------------------------------------------------------------

const Key32 kLobby = blake2b256(reinterpret_cast<const uint8_t*>("lobby"), 5);

// Players that join at the same moment as everything else: each listens and joins the lobby to
// announce and look up, before any node has an id.
std::vector<SimVaelNode*> start_players(SimVaelNetwork& sim, const std::vector<Placement>& placements) {
  std::vector<SimVaelNode*> players;
  for (Placement p : placements) {
    SimVaelNode* n = sim.add_node(p);
    sim.start(n);
    n->dht().listen();
    EXPECT_TRUE(n->dht().join_topic(kLobby, true, true));
    n->rearm();
    players.push_back(n);
  }
  return players;
}

// Every player has had every other reported (the lobby is the only thing they looked for yet).
bool all_met(const std::vector<SimVaelNode*>& players) {
  for (SimVaelNode* a : players) {
    for (SimVaelNode* b : players) {
      if (a != b && !found_key(a, b->public_key())) return false;
    }
  }
  return true;
}

// Every player looks every other up by key; true when all are found within max_ms.
bool all_find_by_key(SimVaelNetwork& sim, const std::vector<SimVaelNode*>& players, uint64_t max_ms) {
  std::vector<std::tuple<SimVaelNode*, Key32, uint32_t>> asks;
  for (SimVaelNode* a : players) {
    for (SimVaelNode* b : players) {
      if (a == b) continue;
      const uint32_t qid = a->dht().find_peer(b->public_key());
      EXPECT_NE(qid, 0u);
      asks.emplace_back(a, b->public_key(), qid);
    }
    a->rearm();
  }
  return sim.run_until(
      [&] {
        return std::all_of(asks.begin(), asks.end(),
                           [](const auto& t) { return found_key(std::get<0>(t), std::get<1>(t), std::get<2>(t)); });
      },
      max_ms);
}

// A young network: three bootstrap nodes that learn their addresses from their first requesters,
// and players (open and behind both kinds of NAT) that start with them and announce at once,
// before any node can hold an announcement.
TEST(YoungNetwork, PlayersStartingWithTheirBootstrapNodesMeetWithinSeconds) {
  SimVaelNetwork sim(32, SimLink{.delay_ms = 20});
  for (int i = 0; i < 3; ++i) sim.start(sim.add_bootstrap_node(false));
  const auto players = start_players(sim, {Placement::kOpen, Placement::kConsistentNat, Placement::kRandomNat,
                                           Placement::kOpen, Placement::kConsistentNat, Placement::kRandomNat});
  const uint64_t start = sim.net().now();
  ASSERT_TRUE(sim.run_until([&] { return all_met(players); }, 15000));
  std::fprintf(stderr, "[sim] young network: 6 players met through the lobby after %llu ms\n",
               static_cast<unsigned long long>(sim.net().now() - start));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sim.node(i)->rpc().has_id()) << i;
  for (SimVaelNode* p : players) EXPECT_GT(holders_of(sim, p), 0);
  EXPECT_TRUE(all_find_by_key(sim, players, 5000));
}

// A game: one public bootstrap node and players behind NATs, all starting together. The
// bootstrap node either knows its address or learns it from the first two players' requests;
// the players never claim ids (nobody can reach them unasked) and are found through it.
TEST(YoungNetwork, PlayersBehindNatsMeetThroughOnePublicBootstrapNode) {
  for (bool knows_address : {true, false}) {
    SimVaelNetwork sim(33, SimLink{.delay_ms = 30, .jitter_ms = 10});
    SimVaelNode* bootstrap = sim.add_bootstrap_node(knows_address);
    sim.start(bootstrap);
    const auto players =
        start_players(sim, {Placement::kConsistentNat, Placement::kRandomNat, Placement::kConsistentNat,
                            Placement::kRandomNat, Placement::kConsistentNat});
    const uint64_t start = sim.net().now();
    ASSERT_TRUE(sim.run_until([&] { return all_met(players); }, 10000)) << knows_address;
    std::fprintf(stderr, "[sim] one bootstrap node (%s): 5 NATed players met after %llu ms\n",
                 knows_address ? "claimed" : "learning", static_cast<unsigned long long>(sim.net().now() - start));
    EXPECT_TRUE(bootstrap->rpc().has_id());
    for (SimVaelNode* p : players) {
      EXPECT_FALSE(p->rpc().has_id());
      EXPECT_EQ(holders_of(sim, p), 1);
    }
    EXPECT_TRUE(all_find_by_key(sim, players, 5000)) << knows_address;
  }
}

}  // namespace
}  // namespace corvane::testkit
