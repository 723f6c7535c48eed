// Routing of responses: holder-check answers, the connector's tags, lookup and find-peer values,
// and what gets answers bring.
#include <gtest/gtest.h>

#include "dht/mutable_record.h"
#include "dht/peer_record.h"
#include "encoding/message.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

// A lookup answer written by hand: keys 1..n, `relays` relays on the second, key 0 at `zero_at`.
std::vector<uint8_t> lookup_answer(int n, int relays = 0, int zero_at = -1) {
  // On the wire this is a count, then for each peer a 32-byte key, a relay count and that many
  // IPv4 addresses. lookup_answer(3, 12, 0) gives test_key(0) without relays, test_key(2) with 12
  // relays and test_key(3) without. The key byte is i + 1 cast to uint8_t, so n has to stay below
  // 256 for distinct keys.
  return encode_message([&](auto& w) {
    w.uint(static_cast<uint64_t>(n));
    for (int i = 0; i < n; ++i) {
      const Key32 k = test_key(i == zero_at ? 0 : static_cast<uint8_t>(i + 1));
      w.fixed32(k.data());
      const int r = i == 1 ? relays : 0;
      w.uint(static_cast<uint64_t>(r));
      for (int j = 0; j < r; ++j) w.ipv4(peer_addr(j));
    }
  });
}

// Adds to the base fixture a record of what the two get callbacks deliver, so a test can count
// results as well as compare them.
class RoutingTest : public VaelFixture {
 protected:
  void SetUp() override {
    VaelFixture::SetUp();
    add_nodes(1);
    dht_->on_get_result = [this](const Key32&, const std::vector<uint8_t>& v) { gets_.push_back(v); };
    dht_->on_mutable_get_result = [this](const Key32&, const std::vector<uint8_t>& v, uint64_t seq) {
      mutable_gets_.push_back({v, seq});
    };
  }
  // Starts a request with this tag to node 0 and answers it with the value.
  void tagged_answer(int32_t tag, const std::vector<uint8_t>& value) {
    // The index is taken before the request goes out, so sent_[from] is that very request. The
    // fields hold a bare pointer into value, which must stay alive until answer() returns.
    const size_t from = sent_.size();
    rpc_->send_request(dht_cmd::kPeerHolepunch, nullptr, nullptr, 0, peer_addr(0), nullptr, false, tag);
    ResponseFields f;
    f.value = value.data();
    f.value_len = value.size();
    answer(sent_[from], f);
  }
  // An empty entry stands for a get that ended without finding its value, so the size counts
  // results of both kinds.
  std::vector<std::vector<uint8_t>> gets_;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> mutable_gets_;
};

TEST_F(RoutingTest, LookupAnswerGivesAtMostSixteenPeers) {
  const uint32_t qid = dht_->lookup(test_key(0x10));
  // Twenty peers are in the answer and the return value 1 says that one request was answered. Keys
  // start at 1, so the sixteenth and last peer reported, at index 15, carries test_key(16).
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false, 0, lookup_answer(20)), 1);
  ASSERT_EQ(found_.size(), 16u);
  EXPECT_EQ(found_[0].qid, qid);
  EXPECT_EQ(found_[0].peer.from, peer_addr(0));
  EXPECT_EQ(found_[15].peer.public_key, test_key(16));
}

TEST_F(RoutingTest, RelaysCappedAtEightAndZeroKeysSkipped) {
  dht_->lookup(test_key(0x10));
  // The peer at index 0 has the skipped key, so the first one reported is test_key(2). Its 12
  // relays are cut to 8, which makes peer_addr(7) the last one kept.
  answer_all(dht_cmd::kLookup, false, 0, lookup_answer(3, 12, 0));
  ASSERT_EQ(found_.size(), 2u);
  EXPECT_EQ(found_[0].peer.public_key, test_key(2));
  EXPECT_EQ(found_[0].peer.relay_count, 8);
  EXPECT_EQ(found_[0].peer.relays[7], peer_addr(7));
}

TEST_F(RoutingTest, OwnKeyInALookupAnswerIsNoPeer) {
  dht_->lookup(test_key(0x10));
  PeerRecord peers[2];
  // A node that has announced itself can meet its own key in an answer. It is dropped while the
  // other peer in the same answer still comes through.
  peers[0].public_key = dht_->public_key();
  peers[1].public_key = test_key(9);
  answer_all(dht_cmd::kLookup, false, 0, encode_lookup_answer(peers, 2));
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0].peer.public_key, test_key(9));
}

TEST_F(RoutingTest, FindPeerValueIsOnePeerRecord) {
  const Key32 pk = test_key(0x21);
  const uint32_t qid = dht_->find_peer(pk);
  PeerRecord p;
  p.public_key = pk;
  // The value is a bare peer record without the leading count of a lookup answer, so the two kinds
  // of query need different decoding. The peer is reported during the answer, the end of the query
  // after the next tick.
  answer_all(dht_cmd::kFindPeer, false, 0, encode_peer_record(p));
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0].qid, qid);
  EXPECT_EQ(found_[0].peer.public_key, pk);
  EXPECT_EQ(found_[0].peer.from, peer_addr(0));
  advance(1);
  EXPECT_EQ(finished_, std::vector<uint32_t>{qid});
}

TEST_F(RoutingTest, HolderCheckTagOnlyCounts) {
  const size_t from = sent_.size();
  rpc_->ping(peer_addr(0), VaelDht::kHolderCheckTag);
  // The value would decode to two peers if it were treated as a lookup answer. That makes the
  // empty found_ below proof that the tag decides, not the content.
  const auto value = lookup_answer(2);
  ResponseFields f;
  f.value = value.data();
  f.value_len = value.size();
  answer(sent_[from], f);
  EXPECT_EQ(dht_->holders_answered(), 1);
  EXPECT_TRUE(found_.empty());
  EXPECT_TRUE(connector_.empty());
}

TEST_F(RoutingTest, ConnectorTagsGoToTheConnectorAlone) {
  capture_logs();
  dht_->lookup(test_key(0x10));  // a lookup record that must not see the value
  tagged_answer(0x10042, lookup_answer(2));
  ASSERT_EQ(connector_.size(), 1u);
  // The tag arrives whole, without the start of the range taken off. 0x10042 is 65602 in decimal,
  // which is how the log line below prints it.
  EXPECT_EQ(connector_[0].tag, 0x10042u);
  EXPECT_EQ(connector_[0].len, lookup_answer(2).size());
  EXPECT_TRUE(found_.empty());
  EXPECT_EQ(logged("GOT VALUE"), 0);
  EXPECT_EQ(logged("[VaelDht] _on_rpc_response: tag=65602"), 1);
}

TEST_F(RoutingTest, ValuesWithoutARecordAreDropped) {
  capture_logs();
  // No query with id 999 was started, so the value has nobody to go to. It is logged and dropped,
  // not guessed from its content.
  tagged_answer(999, lookup_answer(1));
  EXPECT_EQ(logged("[VaelDht] VALUE DROPPED: no matching query_info for tag=999"), 1);
  EXPECT_TRUE(found_.empty());
}

TEST_F(RoutingTest, GetKeepsSearchingPastValuesOfAnotherHash) {
  add_nodes(3);
  const std::vector<uint8_t> value = {7, 7, 7};
  // An immutable value is stored under its own BLAKE2b hash, so a getter can check any answer
  // against the key. The bytes {1, 2} below do not hash to this key and count as not found.
  const Key32 key = blake2b256(value.data(), value.size());
  dht_->get(key);
  answer_all(dht_cmd::kImmutableGet, false, 0, {1, 2});  // the last answer ends the query
  ASSERT_EQ(gets_.size(), 1u);
  EXPECT_TRUE(gets_[0].empty());

  dht_->get(key);
  // The second get sent three requests, so stepping back three gives the first of them and leaves
  // the requests of the first get alone.
  const size_t from = sent_.size() - 3;
  answer_all(dht_cmd::kImmutableGet, false, from, value, 1);
  ASSERT_EQ(gets_.size(), 2u);
  EXPECT_EQ(gets_[1], value);
  // The remaining requests are answered without a value so that the query can end. Since the value
  // was already delivered, the end must not add an empty result.
  answer_all(dht_cmd::kImmutableGet, false, from, {});
  advance(1);
  EXPECT_EQ(gets_.size(), 2u);  // found: no empty result at the end
  // Now stored: the next get answers at once without traffic.
  const size_t sent = sent_.size();
  // Zero is no query id: the callback has already run inside get() and no query was started.
  EXPECT_EQ(dht_->get(key), 0u);
  EXPECT_EQ(gets_.size(), 3u);
  EXPECT_EQ(sent_.size(), sent);
}

TEST_F(RoutingTest, MutableGetKeepsTheHighestVerifiedSeqAtOrAboveTheMinimum) {
  add_nodes(5);
  const Ed25519KeyPair k = test_keys(40), forger = test_keys(41);
  const Key32 pk = key_from(k.public_key);
  auto answer_with = [&](uint64_t seq, const Ed25519KeyPair& signer) {
    MutableRecord r;
    r.seq = seq;
    r.value = {static_cast<uint8_t>(seq)};
    // The signature covers the namespace, the seq and the value, so changing any of them or
    // signing with another key makes the record fail against pk.
    sign_mutable(dht_->namespaces().mutable_put, seq, r.value.data(), 1, signer, r.signature);
    return encode_mutable_get_answer(r);
  };
  dht_->mutable_get(pk, 10);
  const size_t from = sent_.size() - 5;
  // With a minimum of 10, seq 9 is too low, 12 is taken, 11 and 10 are lower than what is held,
  // and 15 is signed by the wrong key. Having 12 before 11 and 10 shows that a later answer does
  // not replace a higher one.
  const std::pair<uint64_t, const Ed25519KeyPair*> answers[] = {{9, &k}, {12, &k}, {11, &k}, {15, &forger}, {10, &k}};
  for (size_t i = 0; i < 5; ++i) {
    const std::vector<uint8_t> v = answer_with(answers[i].first, *answers[i].second);
    ResponseFields f;
    f.value = v.data();
    f.value_len = v.size();
    answer(sent_[from + i], f);
  }
  ASSERT_EQ(mutable_gets_.size(), 1u);  // the query ended with the last answer
  EXPECT_EQ(mutable_gets_[0].second, 12u);
  EXPECT_EQ(mutable_gets_[0].first, std::vector<uint8_t>{12});
  // The winning record is also kept locally, under the hash of the public key and not under the
  // key itself.
  ASSERT_NE(dht_->load_mutable(blake2b256(pk)), nullptr);
  EXPECT_EQ(dht_->load_mutable(blake2b256(pk))->seq, 12u);
}

TEST(QueryIds, SkipReservedTagRanges) {
  DhtRpc rpc;
  // Both ends of a range are reserved. With 3 to 5 and 7 taken, the four queries get 1, 2, 6 and
  // 8.
  rpc.reserve_tags(3, 5);
  rpc.reserve_tags(7, 7);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(rpc.query(test_key(1), false, dht_cmd::kLookup, nullptr, 0));
    rpc.tick(1);  // nowhere to ask: it ends
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 6, 8}));
}

TEST(QueryIds, NeverTakeTheConnectorsOrOurTags) {
  DhtRpc rpc;
  VaelDht dht;
  // init() has to come before the first query, because it is what reserves the tags here; the test
  // reserves none itself.
  dht.init(rpc, test_keys(3));
  uint32_t last = 0;
  // Ids start at 1, so kConnectorTagFirst - 1 calls use up the ids below the connector's range.
  // The last call must then jump over the whole range. The tick in the loop ends each query, or
  // the limit on active queries would soon refuse new ones.
  for (uint32_t i = 0; i < VaelDht::kConnectorTagFirst; ++i) {
    last = rpc.query(test_key(1), false, dht_cmd::kLookup, nullptr, 0);
    rpc.tick(1);
  }
  EXPECT_EQ(last, VaelDht::kConnectorTagLast + 1);
}

}  // namespace
}  // namespace corvane::test
