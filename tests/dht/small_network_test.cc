// A LAN party on the simulated network: one public bootstrap node and players behind NATs. Nobody
// reaches a player but through the bootstrap node, so it alone holds their announcements and
// values; its own lookups, peer searches and gets have to find them in its own stores, and a
// player's cached mutable record must not hide a later one the bootstrap node holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkit/sim_vaeldht_network.h"

namespace corvane::testkit {
namespace {

using Placement = SimVaelNode::Placement;

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

class SmallNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    NatConfig nat;
    nat.filtering = NatFiltering::kAddressAndPortDependent;
    nat.mapping_timeout_ms = 30000;  // only the players' own traffic keeps their mappings open
    sim_ = std::make_unique<SimVaelNetwork>(31, SimLink{.delay_ms = 5}, nat);
    boot_ = sim_->add_bootstrap_node();
    for (int i = 0; i < 3; ++i) players_.push_back(sim_->add_node(Placement::kConsistentNat));
    for (SimVaelNode* p : players_) sim_->start(p);
    sim_->net().run_for(5000);
  }

  bool finished(SimVaelNode* n, uint32_t qid) const {
    return std::find(n->finished.begin(), n->finished.end(), qid) != n->finished.end();
  }
  std::vector<Key32> found_keys(SimVaelNode* n, uint32_t qid) const {
    std::vector<Key32> keys;
    for (const auto& f : n->found) {
      if (f.qid == qid && std::find(keys.begin(), keys.end(), f.peer.public_key) == keys.end()) {
        keys.push_back(f.peer.public_key);
      }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::unique_ptr<SimVaelNetwork> sim_;
  SimVaelNode* boot_ = nullptr;
  std::vector<SimVaelNode*> players_;
};

TEST_F(SmallNetwork, TheOnlyHolderFindsThePeersItHolds) {
  const std::vector<uint8_t> lobby = text("lan party lobby");
  const Key32 topic = blake2b256(lobby.data(), lobby.size());
  std::vector<Key32> player_keys;
  for (SimVaelNode* p : players_) {
    ASSERT_TRUE(p->dht().join_topic(topic, true, false));
    p->rearm();
    player_keys.push_back(p->public_key());
  }
  std::sort(player_keys.begin(), player_keys.end());
  SimVaelNode* host = players_[0];
  host->dht().listen();
  host->rearm();
  sim_->net().run_for(10000);
  ASSERT_EQ(boot_->dht().announce_store().target_count(topic), 3);

  const uint32_t lookup = boot_->dht().lookup(topic);
  ASSERT_NE(lookup, 0u);
  boot_->rearm();
  ASSERT_TRUE(sim_->run_until([&] { return finished(boot_, lookup); }, 30000));
  EXPECT_EQ(found_keys(boot_, lookup), player_keys);
  // A player's lookup asks the bootstrap node and finds the other two, not itself.
  const uint32_t from_player = players_[1]->dht().lookup(topic);
  players_[1]->rearm();
  ASSERT_TRUE(sim_->run_until([&] { return finished(players_[1], from_player); }, 30000));
  const std::vector<Key32> others = found_keys(players_[1], from_player);
  EXPECT_EQ(others.size(), 2u);
  EXPECT_EQ(std::count(others.begin(), others.end(), players_[1]->public_key()), 0);

  // The listening player is found by key, at its own mapping, and a handshake sent there gets
  // through its NAT.
  const uint32_t search = boot_->dht().find_peer(host->public_key());
  ASSERT_NE(search, 0u);
  boot_->rearm();
  ASSERT_TRUE(sim_->run_until([&] { return !found_keys(boot_, search).empty(); }, 30000));
  const auto hit =
      std::find_if(boot_->found.begin(), boot_->found.end(), [&](const auto& f) { return f.qid == search; });
  EXPECT_EQ(hit->peer.public_key, host->public_key());
  EXPECT_EQ(hit->peer.from.host_string(), host->host()->nat()->public_address().host_string());
  ASSERT_NE(boot_->dht().send_handshake(host->public_key(), hit->peer.from), 0u);
  boot_->rearm();
  ASSERT_TRUE(sim_->run_until(
      [&] { return !boot_->completed_handshakes.empty() && !host->completed_handshakes.empty(); }, 30000));
}

TEST_F(SmallNetwork, ACachedMutableRecordDoesNotHideALaterOne) {
  SimVaelNode* writer = players_[0];
  SimVaelNode* reader = players_[1];
  auto put = [&](uint64_t seq) {
    ASSERT_NE(writer->dht().mutable_put(text("version " + std::to_string(seq)), seq), 0u);
    writer->rearm();
    ASSERT_TRUE(sim_->run_until([&] { return writer->mutable_puts.size() == seq; }, 30000));
    ASSERT_TRUE(writer->mutable_puts.back());
  };
  auto get = [&] {
    reader->mutable_gets.clear();
    reader->dht().mutable_get(writer->public_key(), 0);
    reader->rearm();
    EXPECT_TRUE(sim_->run_until([&] { return !reader->mutable_gets.empty(); }, 30000));
    return reader->mutable_gets.empty() ? UINT64_MAX : reader->mutable_gets[0].seq;
  };
  put(1);
  EXPECT_EQ(get(), 1u);  // now in the reader's own store too
  put(2);
  EXPECT_EQ(get(), 2u);
  EXPECT_EQ(reader->mutable_gets[0].value, text("version 2"));
  // The bootstrap node, holding version 2 itself, answers its own get with it.
  boot_->mutable_gets.clear();
  boot_->dht().mutable_get(writer->public_key(), 0);
  boot_->rearm();
  ASSERT_TRUE(sim_->run_until([&] { return !boot_->mutable_gets.empty(); }, 30000));
  EXPECT_EQ(boot_->mutable_gets[0].seq, 2u);
}

}  // namespace
}  // namespace corvane::testkit
