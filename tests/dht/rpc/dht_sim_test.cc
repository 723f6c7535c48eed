// DhtRpc networks on the simulated network: join, lookups against brute force, NATed clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "testkit/sim_dht.h"

namespace corvane::testkit {
namespace {

// Grows whole DHT networks on a simulated clock and checks what the nodes have learned about
// themselves and how well their lookups work. Where build() is used, it has to run first, because
// it adds the nodes, starts the joining ones and leaves time to settle. lookups() then runs one
// lookup per chosen node, compares finished results with a brute-force answer and sums them in a
// Tally for report() and the expectations. Each test passes its own fixed seed.
struct Mix {
  int open;
  int consistent;
  int random;
};

// Three bootstrap nodes, then the others joining 50 ms apart in a seeded shuffle of placements.
void build(SimDhtNetwork& dht, const Mix& mix) {
  // These three come on top of the counts in Mix, so 200 open nodes make a network of 203.
  for (int i = 0; i < 3; ++i) dht.add_bootstrap_node();
  std::vector<SimDhtNode::Placement> order;
  order.insert(order.end(), mix.open, SimDhtNode::Placement::kOpen);
  order.insert(order.end(), mix.consistent, SimDhtNode::Placement::kConsistentNat);
  order.insert(order.end(), mix.random, SimDhtNode::Placement::kRandomNat);
  // Fisher-Yates shuffle from the back. It draws from the network's own generator, so the join
  // order follows from the seed.
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[dht.net().random_below(i)]);
  for (auto p : order) {
    dht.start(dht.add_node(p));
    dht.net().run_for(50);
  }
  // Lets the last joiners finish before anything is measured.
  dht.net().run_for(30000);
}

struct Tally {
  int lookups = 0, done = 0, exact = 0;
  double requests = 0, rounds = 0, ms = 0;
};

// Uses a fresh random target for each node. With only_clients set, open nodes are skipped, so a
// mix of 120 open and 80 NATed nodes gives 80 lookups.
Tally lookups(SimDhtNetwork& dht, bool only_clients) {
  Tally t;
  for (size_t i = 0; i < dht.size(); ++i) {
    SimDhtNode* n = dht.node(i);
    if (only_clients && n->placement() == SimDhtNode::Placement::kOpen) continue;
    const Key32 target = dht.random_key();
    const SimLookup r = dht.lookup(n, target);
    ++t.lookups;
    // An unfinished lookup stays in the lookups count but adds nothing to the other sums, so
    // averages are taken over done.
    if (!r.done) continue;
    ++t.done;
    const auto truth = dht.true_closest(target, 20, n);
    std::vector<Key32> got;
    for (const auto& c : r.closest) got.push_back(c.id);
    // Vector equality wants the same ids in the same order and number; one missing or swapped id
    // makes the lookup inexact.
    t.exact += got == truth;
    t.requests += r.requests;
    t.rounds += r.rounds;
    t.ms += static_cast<double>(r.sim_ms);
  }
  return t;
}

void report(const char* what, const Tally& t) {
  std::fprintf(stderr, "[sim] %s: %d lookups, %d done, %.1f%% exact, %.1f requests, %.2f rounds, %.0f ms\n", what,
               t.lookups, t.done, 100.0 * t.exact / std::max(1, t.done), t.requests / std::max(1, t.done),
               t.rounds / std::max(1, t.done), t.ms / std::max(1, t.done));
}

TEST(DhtSim, TwoHundredNodesFindTheTrueClosest) {
  SimDhtNetwork dht(11, SimLink{.delay_ms = 20});
  build(dht, {200, 0, 0});
  int claimed = 0;
  for (size_t i = 0; i < dht.size(); ++i) claimed += dht.node(i)->rpc().has_id();
  EXPECT_EQ(claimed, 203);
  const Tally t = lookups(dht, false);
  report("200 open nodes", t);
  EXPECT_EQ(t.done, t.lookups);
  // Integer division: 203 * 99 / 100 is 200, so three inexact lookups are tolerated.
  EXPECT_GE(t.exact, t.lookups * 99 / 100);
  EXPECT_LE(t.rounds / t.done, 5.0);
}

TEST(DhtSim, NatedNodesStayClientsAndStillLookUp) {
  SimDhtNetwork dht(12, SimLink{.delay_ms = 20});
  build(dht, {120, 40, 40});
  int nated_in_tables = 0, nated_claimed = 0, open_claimed = 0;
  for (size_t i = 0; i < dht.size(); ++i) {
    SimDhtNode* n = dht.node(i);
    if (n->placement() == SimDhtNode::Placement::kOpen) {
      open_claimed += n->rpc().has_id();
      continue;
    }
    nated_claimed += n->rpc().has_id();
    const IPv4Address pub = n->host()->nat()->public_address();
    for (size_t j = 0; j < dht.size(); ++j) {
      const RoutingTable& t = dht.node(j)->rpc().routing_table();
      // Compares hosts only, since the NAT chooses the port. An entry for any port of the public
      // address would count.
      for (uint32_t k = 0; k < t.size(); ++k) nated_in_tables += t.entry_at(k)->address.same_host(pub);
    }
  }
  EXPECT_EQ(nated_in_tables, 0);
  EXPECT_EQ(nated_claimed, 0);
  // The 120 open nodes of the mix plus the three bootstrap nodes.
  EXPECT_EQ(open_claimed, 123);
  const Tally t = lookups(dht, true);
  report("80 NATed clients", t);
  EXPECT_EQ(t.done, t.lookups);
  EXPECT_GE(t.exact, t.lookups * 99 / 100);
}

TEST(DhtSim, ConsistentNatIsClassifiedFromSamples) {
  SimDhtNetwork dht(13, SimLink{.delay_ms = 20});
  build(dht, {30, 3, 3});
  for (size_t i = 0; i < dht.size(); ++i) {
    SimDhtNode* n = dht.node(i);
    const FirewallClass c = n->rpc().firewall_class();
    switch (n->placement()) {
      case SimDhtNode::Placement::kConsistentNat:
        EXPECT_EQ(c, FirewallClass::kConsistent);
        break;
      case SimDhtNode::Placement::kRandomNat:
        EXPECT_EQ(c, FirewallClass::kRandom);
        break;
      case SimDhtNode::Placement::kOpen:
        // An open node shows every peer the same address, which samples cannot tell from a
        // consistent NAT.
        EXPECT_EQ(c, FirewallClass::kConsistent);
        break;
    }
  }
}

TEST(DhtSim, NodeTalkingToOneBootstrapNodeIsVouchedForByAStranger) {
  SimDhtNetwork dht(15, SimLink{.delay_ms = 20});
  SimDhtNode* boot = dht.add_bootstrap_node();
  SimDhtNode* known = dht.add_node(SimDhtNode::Placement::kOpen);
  known->rpc().assume_address(known->address());  // a node the bootstrap node already knows
  dht.start(known);
  // The bootstrap node needs a second node to hand the ping to, so `known` must have joined before
  // the newcomer starts.
  dht.net().run_for(1000);
  SimDhtNode* newcomer = dht.add_node(SimDhtNode::Placement::kOpen);
  dht.start(newcomer);
  dht.net().run_for(500);
  // The bootstrap node answered, had `known` ping the newcomer back, and the ping both agreed
  // with the bootstrap node's report and came from a host the newcomer never sent to.
  ASSERT_TRUE(newcomer->rpc().has_id());
  EXPECT_EQ(newcomer->rpc().own_address(), newcomer->address());
  // Claiming the id comes first; the extra time lets the newcomer's id reach both routing tables.
  dht.net().run_for(5000);
  for (SimDhtNode* n : {boot, known}) {
    const RoutingEntry* e = n->rpc().routing_table().find(node_id_of(newcomer->address()));
    EXPECT_NE(e, nullptr) << n->address().to_string();
  }
}

TEST(DhtSim, LossyLinksStillConverge) {
  SimDhtNetwork dht(14, SimLink{.delay_ms = 20, .jitter_ms = 10, .loss = 0.05});
  build(dht, {100, 0, 0});
  const Tally t = lookups(dht, false);
  report("100 nodes, 5% loss", t);
  EXPECT_EQ(t.done, t.lookups);
  // Loss may cost accuracy but not completion: all 103 lookups must finish, while 103 * 9 / 10 =
  // 92 must be exact.
  EXPECT_GE(t.exact, t.lookups * 9 / 10);
}

}  // namespace
}  // namespace corvane::testkit
