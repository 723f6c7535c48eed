// The client side of puts and gets: local stores first (a held mutable record as one answer),
// refused queries reported at once, mutable put success only when a node stored the record, and
// values too large for one datagram refused.
#include <gtest/gtest.h>

#include <optional>

#include "dht/mutable_record.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

// Records what the node reports, in order, one list per kind of result. A test can then check both
// that a report came and that none came too early.
class ClientTest : public VaelFixture {
 protected:
  void SetUp() override {
    VaelFixture::SetUp();
    dht_->on_put_done = [this](const Key32& k, bool ok) { puts_.push_back({k, ok}); };
    dht_->on_get_result = [this](const Key32&, const std::vector<uint8_t>& v) { gets_.push_back(v); };
    dht_->on_mutable_put_done = [this](bool ok) { mutable_puts_.push_back(ok); };
    dht_->on_mutable_get_result = [this](const Key32&, const std::vector<uint8_t>& v, uint64_t seq) {
      mutable_gets_.push_back({v, seq});
    };
  }
  // Starts lookups until the query table is full and leaves them unanswered, so the next query is
  // refused with id 0. The same target serves for every lookup, since each call makes a query of
  // its own.
  void fill_query_layer() {
    add_nodes(2);
    while (rpc_->active_query_count() < DhtRpc::kMaxQueries) dht_->lookup(test_key(0x90));
  }
  struct Put {
    Key32 key;
    bool ok;
  };
  std::vector<Put> puts_;
  std::vector<std::vector<uint8_t>> gets_;
  std::vector<bool> mutable_puts_;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> mutable_gets_;
};

// Time is not advanced anywhere here, so each report must have been made before the refused call
// returned. A caller that gets 0 will hear nothing more later.
TEST_F(ClientTest, RefusedQueriesReportFailureAtOnce) {
  fill_query_layer();
  const std::vector<uint8_t> v = {1, 2, 3};
  // An immutable value is stored under the BLAKE2b-256 hash of its bytes, so this is the key that
  // the failed put has to report.
  const Key32 key = blake2b256(v.data(), v.size());
  const Key32 other = test_key(0x33);
  EXPECT_EQ(dht_->get(other), 0u);
  ASSERT_EQ(gets_.size(), 1u);
  EXPECT_TRUE(gets_[0].empty());
  EXPECT_EQ(dht_->put(v), 0u);
  ASSERT_EQ(puts_.size(), 1u);
  EXPECT_EQ(puts_[0].key, key);
  EXPECT_FALSE(puts_[0].ok);
  EXPECT_EQ(dht_->mutable_put(v, 1), 0u);
  EXPECT_EQ(mutable_puts_, std::vector<bool>{false});
  EXPECT_EQ(dht_->mutable_get(other, 3), 0u);
  ASSERT_EQ(mutable_gets_.size(), 1u);
  EXPECT_TRUE(mutable_gets_[0].first.empty());
  // With no record found, the seq reported is the minimum that the caller asked for.
  EXPECT_EQ(mutable_gets_[0].second, 3u);
  EXPECT_EQ(dht_->find_peer(other), 0u);
  EXPECT_EQ(dht_->query_info_count(), DhtRpc::kMaxQueries);  // the lookups' records only
}

TEST_F(ClientTest, RefusedSelfAnnouncementIsRetriedOnceThereIsRoom) {
  fill_query_layer();
  dht_->listen();
  // Due now rather than one interval away: the refused announcement stays pending until a query
  // slot is free.
  EXPECT_EQ(dht_->next_reannounce(), now_);
  answer_all(dht_cmd::kLookup, false);  // the lookups end
  advance(1);
  // After the retry the next round is a full interval off, and the one active query is the
  // announcement itself.
  EXPECT_EQ(dht_->next_reannounce(), now_ + VaelDht::kReannounceMs);
  EXPECT_EQ(rpc_->active_query_count(), 1);
}

TEST_F(ClientTest, LocalStoresAnswerFirst) {
  const std::vector<uint8_t> v = {4, 5};
  add_nodes(2);
  ASSERT_NE(dht_->put(v), 0u);
  ASSERT_NE(dht_->mutable_put(v, 3), 0u);
  // Taken after both puts have sent their queries, so growth from here on comes from the gets.
  const size_t sent = sent_.size();
  dht_->get(blake2b256(v.data(), v.size()));
  // The put kept its value locally, so the get is answered without a datagram.
  EXPECT_EQ(sent_.size(), sent);
  EXPECT_EQ(gets_, std::vector<std::vector<uint8_t>>{v});
  // A held mutable record may have a later one elsewhere: the network is asked all the same, and
  // with nothing better the held record is the result.
  ASSERT_NE(dht_->mutable_get(dht_->public_key(), 3), 0u);
  EXPECT_GT(sent_.size(), sent);
  EXPECT_TRUE(mutable_gets_.empty());
  // Answering starts at index sent, because the mutable put above asks with the same command and
  // its requests must stay open.
  answer_all(dht_cmd::kMutableGet, false, sent);
  ASSERT_EQ(mutable_gets_.size(), 1u);
  EXPECT_EQ(mutable_gets_[0].first, v);
  EXPECT_EQ(mutable_gets_[0].second, 3u);
  const size_t before = sent_.size();
  // The held seq is 3 and the minimum is 4, so the held record cannot satisfy this get.
  dht_->mutable_get(dht_->public_key(), 4);  // above what is stored: asks the network
  EXPECT_GT(sent_.size(), before);
}

// A held record is one answer to a mutable get: a later seq from the network wins, and neither
// an older one nor another value under the held seq replaces it. A refused query reports the held
// record at once.
TEST_F(ClientTest, MutableGetCountsTheHeldRecordAsOneAnswer) {
  const Ed25519KeyPair signer = test_keys(9);
  const Key32 pk = key_from(signer.public_key);
  // Makes a record with a real signature under the node's own mutable_put namespace, by a key that
  // is not the node's.
  auto record = [&](uint64_t seq, const std::vector<uint8_t>& value) {
    MutableRecord r;
    r.seq = seq;
    r.value = value;
    sign_mutable(dht_->namespaces().mutable_put, seq, value.data(), value.size(), signer, r.signature);
    return r;
  };
  const MutableRecord held = record(3, {3});
  // A result of 0 means that the record was stored; the cases below compare against its seq 3.
  ASSERT_EQ(dht_->store_mutable(pk, held.seq, held.value.data(), held.value.size(), held.signature), 0u);
  struct Case {
    const char* name;
    std::optional<MutableRecord> remote;
    uint64_t seq;
    std::vector<uint8_t> value;
  };
  // The first three cases leave seq 3 in the store, so each of them starts from the same state.
  // The fourth raises it to 4, which the checks after the loop rely on.
  const Case cases[] = {
      {"no remote value", std::nullopt, 3, {3}},
      {"an older seq", record(2, {2}), 3, {3}},
      {"another value under the held seq", record(3, {9}), 3, {3}},
      {"a later seq", record(4, {4}), 4, {4}},  // last: it replaces the held record
  };
  add_nodes(3);
  for (const Case& c : cases) {
    mutable_gets_.clear();
    const size_t from = sent_.size();
    ASSERT_NE(dht_->mutable_get(pk, 0), 0u) << c.name;
    const std::vector<uint8_t> v = c.remote ? encode_mutable_get_answer(*c.remote) : std::vector<uint8_t>{};
    // The three nodes give the same answer, and the get reports once, after the last of them.
    ASSERT_EQ(answer_all(dht_cmd::kMutableGet, false, from, v), 3) << c.name;
    ASSERT_EQ(mutable_gets_.size(), 1u) << c.name;
    EXPECT_EQ(mutable_gets_[0].second, c.seq) << c.name;
    EXPECT_EQ(mutable_gets_[0].first, c.value) << c.name;
  }
  // The store is keyed by the hash of the public key, not by the key. The winning network record
  // has also been saved locally.
  EXPECT_EQ(dht_->load_mutable(blake2b256(pk))->seq, 4u);
  fill_query_layer();
  mutable_gets_.clear();
  // Both gets are refused, yet the first still succeeds from the store: held seq 4 meets a minimum
  // of 4 but not one of 5, which reports an empty value.
  EXPECT_EQ(dht_->mutable_get(pk, 4), 0u);
  EXPECT_EQ(dht_->mutable_get(pk, 5), 0u);
  ASSERT_EQ(mutable_gets_.size(), 2u);
  EXPECT_EQ(mutable_gets_[0], (std::pair<std::vector<uint8_t>, uint64_t>{{4}, 4}));
  EXPECT_TRUE(mutable_gets_[1].first.empty());
  EXPECT_EQ(mutable_gets_[1].second, 5u);
}

// A put has two phases: a get query that gathers a token from each node, then one commit to each
// of them carrying the value and that token. Success is reported after the commits are answered.
TEST_F(ClientTest, PutCommitsTheValueAndReportsDone) {
  add_nodes(3);
  const std::vector<uint8_t> v(300, 0x61);
  const uint32_t qid = dht_->put(v);
  ASSERT_NE(qid, 0u);
  EXPECT_EQ(answer_all(dht_cmd::kImmutableGet, false), 3);
  const auto commits = sent_commands(dht_cmd::kImmutablePut);
  ASSERT_EQ(commits.size(), 3u);
  DhtRequest r;
  ASSERT_EQ(decode_request(commits[0].bytes.data(), commits[0].bytes.size(), kSelf, &r), DecodeResult::kOk);
  EXPECT_EQ(std::vector<uint8_t>(r.value, r.value + r.value_len), v);
  EXPECT_TRUE(r.has_token);
  answer_all(dht_cmd::kImmutablePut, false);
  ASSERT_EQ(puts_.size(), 1u);
  EXPECT_TRUE(puts_[0].ok);
}

// Answers to a mutable put's commits: what a node that stored it sends first (error 0, no token),
// the general answer (token), and refusals.
TEST_F(ClientTest, MutablePutSucceedsOnlyWhenANodeStoredTheRecord) {
  // kStored sets no field at all, so the answer goes out with error 0 and no token, which is how a
  // store is recognised.
  enum class Reply { kStored, kGeneral, kSeqTooLow };
  // One stored record is enough: in the third case a refusal comes first and a general answer
  // last, and the put still succeeds. General answers alone carry error 0 too, but do not count as
  // stored.
  const std::vector<std::vector<Reply>> cases = {
      {Reply::kGeneral, Reply::kGeneral, Reply::kGeneral},
      {Reply::kSeqTooLow, Reply::kSeqTooLow, Reply::kSeqTooLow},
      {Reply::kSeqTooLow, Reply::kStored, Reply::kGeneral},
  };
  const std::vector<bool> expected = {false, false, true};
  add_nodes(3);
  for (size_t c = 0; c < cases.size(); ++c) {
    const size_t from = sent_.size();
    // The seq rises 1, 2, 3 with the rounds, so each record is newer than the one the node kept
    // from the round before.
    ASSERT_NE(dht_->mutable_put({1}, c + 1), 0u);
    ASSERT_EQ(answer_all(dht_cmd::kMutableGet, false, from), 3);
    int i = 0;
    // The same token that answer_all gives in the query phase. A general answer then brings
    // nothing fresh, and the put ends without a second commit.
    const Key32 token = test_key(0x77);
    for (const SentDatagram& s : sent_commands(dht_cmd::kMutablePut, from)) {
      ResponseFields f;
      const Reply how = cases[c][static_cast<size_t>(i++)];
      if (how == Reply::kGeneral) f.token = &token;
      if (how == Reply::kSeqTooLow) f.error = dht_error::kSeqTooLow;
      answer(s, f);
    }
    // One commit per node, so every reply listed for the case was used.
    ASSERT_EQ(i, 3);
    ASSERT_EQ(mutable_puts_.size(), c + 1);
    EXPECT_EQ(mutable_puts_.back(), expected[c]) << c;
  }
}

// A node that found the commit's token stale gives only the general answer, with a fresh token:
// the put goes to it once more with that token, and its store answer counts.
TEST_F(ClientTest, PutCommitRefusedForItsTokenGoesAgainWithTheFreshOne) {
  // With a single node, the result depends on nothing but its two answers.
  add_nodes(1);
  ASSERT_NE(dht_->mutable_put({7}, 1), 0u);
  ASSERT_EQ(answer_all(dht_cmd::kMutableGet, false), 1);  // token 0x77
  auto commits = sent_commands(dht_cmd::kMutablePut);
  ASSERT_EQ(commits.size(), 1u);
  const Key32 fresh = test_key(0x79);
  ResponseFields general;
  general.token = &fresh;
  answer(commits[0], general);
  // The list is fetched again and still starts with the first commit, so the repeated one is at
  // index 1.
  commits = sent_commands(dht_cmd::kMutablePut);
  ASSERT_EQ(commits.size(), 2u);
  DhtRequest again;
  ASSERT_EQ(decode_request(commits[1].bytes.data(), commits[1].bytes.size(), kSelf, &again), DecodeResult::kOk);
  EXPECT_EQ(again.token, fresh);
  // The general answer must not settle the put while the second commit is on its way.
  EXPECT_TRUE(mutable_puts_.empty());
  answer(commits[1]);  // stored: error 0, no token
  ASSERT_EQ(mutable_puts_.size(), 1u);
  EXPECT_TRUE(mutable_puts_[0]);
}

// ---- values that fit one datagram -------------------------------------------------------------

size_t commit_request_size(uint32_t command, const std::vector<uint8_t>& value) {
  const Key32 id = test_key(1), token = test_key(2), target = test_key(3);
  RequestFields f;
  // The highest tid, address and port, so the measured size does not rest on small numbers.
  f.tid = 65535;
  f.to = IPv4Address::from(255, 255, 255, 255, 65535);
  f.id = &id;
  f.token = &token;
  f.command = command;
  f.target = &target;
  f.value = value.data();
  f.value_len = value.size();
  return encode_request(f).size();
}

// The signature is left as zeros because only the length matters here; the encoder does not check
// it.
std::vector<uint8_t> mutable_commit(size_t value_len, uint64_t seq) {
  const std::vector<uint8_t> v(value_len, 0x42);
  uint8_t sig[64] = {};
  return encode_mutable_put(test_key(4), seq, v.data(), v.size(), sig);
}

// Ties the two limits to the encoder: at the limit a request fills the datagram to the last byte,
// and one byte more is refused. A new field in the request would break these equalities, and the
// constants would have to follow.
TEST(ValueLimits, LargestValuesMakeExactlyOneFullDatagram) {
  EXPECT_EQ(commit_request_size(dht_cmd::kImmutablePut, std::vector<uint8_t>(VaelDht::kMaxPutValue, 1)),
            kDhtMaxDatagram);
  EXPECT_EQ(commit_request_size(dht_cmd::kImmutablePut, std::vector<uint8_t>(VaelDht::kMaxPutValue + 1, 1)), 0u);
  // The seq has a variable length, so the limit is worked out for the longest one. With seq 0 the
  // same value leaves room to spare, as the LT check below shows.
  EXPECT_EQ(commit_request_size(dht_cmd::kMutablePut, mutable_commit(VaelDht::kMaxMutableValue, UINT64_MAX)),
            kDhtMaxDatagram);
  EXPECT_EQ(commit_request_size(dht_cmd::kMutablePut, mutable_commit(VaelDht::kMaxMutableValue + 1, UINT64_MAX)), 0u);
  EXPECT_LT(commit_request_size(dht_cmd::kMutablePut, mutable_commit(VaelDht::kMaxMutableValue, 0)), kDhtMaxDatagram);
  // An empty immutable value is refused, while an empty mutable value is allowed.
  EXPECT_FALSE(VaelDht::put_value_fits(0));
  EXPECT_TRUE(VaelDht::put_value_fits(VaelDht::kMaxPutValue));
  EXPECT_FALSE(VaelDht::put_value_fits(VaelDht::kMaxPutValue + 1));
  EXPECT_TRUE(VaelDht::mutable_value_fits(0));
  EXPECT_FALSE(VaelDht::mutable_value_fits(VaelDht::kMaxMutableValue + 1));
}

// Unlike a refused query, which returns 0 and also calls the handler, a value of the wrong size
// returns 0 with no report. It is neither sent nor kept in the local stores.
TEST_F(ClientTest, ValuesTooLargeAreRefusedBeforeAnythingHappens) {
  add_nodes(2);
  const std::vector<uint8_t> big(VaelDht::kMaxPutValue + 1, 7);
  const std::vector<uint8_t> big_mutable(VaelDht::kMaxMutableValue + 1, 7);
  EXPECT_EQ(dht_->put(big), 0u);
  EXPECT_EQ(dht_->put({}), 0u);
  EXPECT_EQ(dht_->mutable_put(big_mutable, 1), 0u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(puts_.empty());
  EXPECT_TRUE(mutable_puts_.empty());
  EXPECT_FALSE(dht_->load_immutable(blake2b256(big.data(), big.size()), nullptr));
  EXPECT_EQ(dht_->load_mutable(dht_->self_target()), nullptr);
}

TEST_F(ClientTest, LargestValuesTravel) {
  add_nodes(1);
  const std::vector<uint8_t> v(VaelDht::kMaxPutValue, 7);
  ASSERT_NE(dht_->put(v), 0u);
  answer_all(dht_cmd::kImmutableGet, false);
  ASSERT_EQ(sent_commands(dht_cmd::kImmutablePut).size(), 1u);
  // The highest seq makes this the largest mutable commit there can be.
  ASSERT_NE(dht_->mutable_put(std::vector<uint8_t>(VaelDht::kMaxMutableValue, 8), UINT64_MAX), 0u);
  answer_all(dht_cmd::kMutableGet, false);
  const auto commits = sent_commands(dht_cmd::kMutablePut);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_LE(commits[0].bytes.size(), kDhtMaxDatagram);
  // No request was given up as too large to encode, in either phase of the two puts.
  EXPECT_EQ(rpc_->stats().requests_failed, 0u);
}

}  // namespace
}  // namespace corvane::test
