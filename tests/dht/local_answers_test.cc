// A node's own lookups and peer searches hear from its own announce store as from one more holder:
// at the next tick or before the query ends, with the announcer's address as `from`, live records
// only, and never a record of our own key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dht/announcement.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

const IPv4Address kAlice = IPv4Address::from(80, 1, 1, 1, 41000);  // NAT mappings as we see them
const IPv4Address kBob = IPv4Address::from(80, 2, 2, 2, 42000);
const IPv4Address kOwnCopy = IPv4Address::from(80, 3, 3, 3, 43000);
const IPv4Address kRelay = IPv4Address::from(60, 0, 0, 9, 5000);

class LocalAnswerTest : public VaelFixture {
 protected:
  void SetUp() override {
    VaelFixture::SetUp();
    dht_->on_peer_found = [this](uint32_t qid, const FoundPeer& p) {
      found_.push_back({qid, p});
      events_.push_back("found");
    };
    dht_->on_query_finished = [this](uint32_t qid) {
      finished_.push_back(qid);
      events_.push_back("finished");
    };
  }

  // Holds an announcement of `keys` under `target`, sent from `from`.
  void hold(const Key32& target, const Ed25519KeyPair& keys, const IPv4Address& from, int relays = 0) {
    const Key32 token = token_for(from);
    const auto value =
        make_announcement(dht_->namespaces().announce, target, rpc_->own_id(), token, keys, &kRelay, relays);
    request(from, dht_cmd::kAnnounce, &target, value, &token);
  }

  const Ed25519KeyPair alice_ = test_keys(0xA1);
  const Ed25519KeyPair bob_ = test_keys(0xB2);
  const Key32 topic_ = test_key(0x40);
  std::vector<std::string> events_;
};

TEST_F(LocalAnswerTest, LookupReportsHeldRecordsAtTheNextTickThenRemoteAnswersAsUsual) {
  hold(topic_, alice_, kAlice, 1);
  hold(topic_, bob_, kBob);
  hold(topic_, keys_, kOwnCopy);  // a copy of our own announcement
  hold(test_key(0x41), test_keys(0xC3), kAlice);
  ASSERT_EQ(dht_->announce_store().target_count(topic_), 3);
  add_nodes(2);
  const uint32_t qid = dht_->lookup(topic_);
  ASSERT_NE(qid, 0u);
  EXPECT_TRUE(found_.empty());  // the caller has not seen the id yet
  EXPECT_EQ(dht_->next_deadline(), now_);
  advance(1);
  ASSERT_EQ(found_.size(), 2u);
  for (const Found& f : found_) {
    EXPECT_EQ(f.qid, qid);
    const bool alice = f.peer.public_key == key_from(alice_.public_key);
    EXPECT_EQ(f.peer.from, alice ? kAlice : kBob);
    ASSERT_EQ(f.peer.relay_count, alice ? 1 : 0);
    if (alice) {
      EXPECT_EQ(f.peer.relays[0], kRelay);
    }
  }
  EXPECT_NE(found_[0].peer.public_key, found_[1].peer.public_key);
  advance(1);
  EXPECT_EQ(found_.size(), 2u);  // once

  PeerRecord remote;
  remote.public_key = key_from(alice_.public_key);
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false, 0, encode_lookup_answer(&remote, 1)), 2);
  ASSERT_EQ(found_.size(), 4u);
  EXPECT_EQ(found_[2].peer.from, peer_addr(0));
  EXPECT_EQ(finished_, std::vector<uint32_t>{qid});
}

TEST_F(LocalAnswerTest, AQueryEndingBeforeTheNextTickStillHearsFromTheStoreFirst) {
  hold(topic_, alice_, kAlice);
  hold(blake2b256(key_from(bob_.public_key)), bob_, kBob);
  add_nodes(2);
  const uint32_t lookup = dht_->lookup(topic_);
  const uint32_t search = dht_->find_peer(key_from(bob_.public_key));
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false), 2);
  ASSERT_EQ(answer_all(dht_cmd::kFindPeer, false), 2);
  EXPECT_EQ(events_, (std::vector<std::string>{"found", "finished", "found", "finished"}));
  ASSERT_EQ(found_.size(), 2u);
  EXPECT_EQ(found_[0].qid, lookup);
  EXPECT_EQ(found_[1].qid, search);
  EXPECT_EQ(found_[1].peer.public_key, key_from(bob_.public_key));
  EXPECT_EQ(found_[1].peer.from, kBob);
}

// What a find_peer hears from our store: only a live self announcement of that key, not the key
// under a topic, and not our own.
TEST_F(LocalAnswerTest, FindPeerTakesOnlyALiveSelfAnnouncementOfAnotherKey) {
  const Key32 own = key_from(keys_.public_key);
  hold(blake2b256(key_from(alice_.public_key)), alice_, kAlice);
  hold(topic_, bob_, kBob);
  hold(blake2b256(own), keys_, kOwnCopy);
  add_nodes(2);
  struct Case {
    const char* name;
    Key32 key;
    size_t found;
  };
  const Case cases[] = {
      {"self announcement", key_from(alice_.public_key), 1},
      {"only under a topic", key_from(bob_.public_key), 0},
      {"our own key", own, 0},
  };
  for (const Case& c : cases) {
    found_.clear();
    ASSERT_NE(dht_->find_peer(c.key), 0u) << c.name;
    advance(1);
    EXPECT_EQ(found_.size(), c.found) << c.name;
  }
  // Records past their lifetime answer nothing.
  advance(AnnounceStore::kTtlMs);
  found_.clear();
  dht_->find_peer(key_from(alice_.public_key));
  dht_->lookup(topic_);
  advance(1);
  EXPECT_TRUE(found_.empty());
}

}  // namespace
}  // namespace corvane::test
