// Relay discovery on the simulated network: nodes with the relay service announce the relay
// topic with their own address, and a client's RelayDirectory finds them, key and address, from a
// lookup; a node that cannot be reached from outside never advertises.
#include <gtest/gtest.h>

#include <algorithm>

#include "relay/relay_advertiser.h"
#include "relay/relay_directory.h"
#include "relay/relay_messages.h"
#include "testkit/sim_vaeldht_network.h"

namespace corvane::testkit {
namespace {

using Placement = SimVaelNode::Placement;

TEST(RelayDiscoverySim, AdvertisedRelaysAreFoundWithTheirAddresses) {
  SimVaelNetwork sim(31, SimLink{.delay_ms = 20, .jitter_ms = 5});
  sim.build(60, 10, 0);
  std::vector<SimVaelNode*> relays;
  for (size_t i = 5; i < sim.size() && relays.size() < 2; ++i) {
    if (sim.node(i)->placement() == Placement::kOpen) relays.push_back(sim.node(i));
  }
  for (size_t i = 5; i < sim.size() && relays.size() < 3; ++i) {
    if (sim.node(i)->placement() == Placement::kConsistentNat) relays.push_back(sim.node(i));
  }
  ASSERT_EQ(relays.size(), 3u);
  RelayAdvertiser advertisers[3];
  for (size_t i = 0; i < relays.size(); ++i) {
    advertisers[i].attach(relays[i]->dht());
    advertisers[i].tick();
    relays[i]->rearm();
  }
  EXPECT_TRUE(advertisers[0].advertising());
  EXPECT_TRUE(advertisers[1].advertising());
  EXPECT_FALSE(advertisers[2].advertising());  // behind a NAT: no claimed id, nothing to offer
  EXPECT_FALSE(relays[2]->rpc().has_id());
  sim.net().run_for(20000);

  SimVaelNode* client = nullptr;
  for (size_t i = sim.size() - 1; i > 0 && !client; --i) {
    if (std::find(relays.begin(), relays.end(), sim.node(i)) == relays.end()) client = sim.node(i);
  }
  ASSERT_NE(client, nullptr);
  RelayDirectory dir([&](const Key32& topic) { return client->dht().lookup(topic); });
  dir.set_self(client->public_key());
  dir.tick(sim.net().now());
  const uint32_t qid = dir.lookup_in_progress();
  ASSERT_NE(qid, 0u);
  client->rearm();
  ASSERT_TRUE(sim.run_until(
      [&] { return std::find(client->finished.begin(), client->finished.end(), qid) != client->finished.end(); },
      60000));
  for (const auto& f : client->found) dir.on_peer_found(f.qid, f.peer, sim.net().now());
  dir.on_query_finished(qid);
  EXPECT_EQ(dir.lookup_in_progress(), 0u);

  EXPECT_EQ(dir.count(sim.net().now()), 2);
  for (int i = 0; i < 2; ++i) {
    const RelayCandidate* c = dir.find(relays[i]->public_key(), sim.net().now());
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(c->address, relays[i]->address());
    EXPECT_EQ(c->address, relays[i]->rpc().own_address());
  }
  EXPECT_EQ(dir.find(relays[2]->public_key(), sim.net().now()), nullptr);
  // Other topics keep records without relay addresses.
  IPv4Address out[8];
  EXPECT_EQ(relays[0]->dht().announce_relays(relay_topic(), out, 8), 1);
  EXPECT_EQ(relays[0]->dht().announce_relays(client->public_key(), out, 8), 0);
  advertisers[0].detach();
  EXPECT_FALSE(static_cast<bool>(relays[0]->dht().announce_relays));
}

}  // namespace
}  // namespace corvane::testkit
