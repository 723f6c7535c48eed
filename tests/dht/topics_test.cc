// The topic schedule, joins and leaves, the chained lookup, and the self announcement's holder
// check, on the fake clock.
#include <gtest/gtest.h>

#include "dht/peer_record.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

class TopicTest : public VaelFixture {
 protected:
  const TopicEntry& entry() {
    const TopicEntry* e = dht_->topic(topic_);
    EXPECT_NE(e, nullptr);
    static const TopicEntry none;
    return e ? *e : none;
  }
  // Runs the clock to the entry's next run and gives the delay the run scheduled after it.
  uint64_t next_delay() {
    const uint64_t at = entry().next_run;
    advance(at - now_);
    return entry().next_run - now_;
  }
  Key32 topic_ = test_key(0xA0);
};

TEST_F(TopicTest, LookedUpTopicBacksOffUntilItsFirstPeer) {
  add_nodes(3);
  ASSERT_TRUE(dht_->join_topic(topic_, false, true));
  advance(1);
  EXPECT_EQ(entry().next_run - now_, 2000u);
  std::vector<uint64_t> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(next_delay());
  EXPECT_EQ(delays, (std::vector<uint64_t>{4000, 8000, 16000, 32000, 60000, 60000, 60000}));

  // A run's lookup names a peer: the backoff resets and the run after the next is 10-12 min on.
  for (int i = 0; i <= DhtRpc::kRetries; ++i) advance(DhtRpc::kRetransmitMs);  // earlier requests fail
  add_nodes(3);
  const size_t before = sent_.size();
  advance(entry().next_run - now_);  // this run's lookup asks the three nodes
  const uint32_t qid = entry().qid;
  PeerRecord p;
  p.public_key = test_key(0x42);
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false, before, encode_lookup_answer(&p, 1), 1), 1);
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_.back().qid, qid);
  EXPECT_EQ(entry().peers_found, 1);
  EXPECT_EQ(entry().backoff_steps, 0);
  uniform_ = 5000;
  EXPECT_EQ(next_delay(), 605000u);
}

TEST_F(TopicTest, AnnouncedTopicRunsEveryTenToTwelveMinutes) {
  uniform_ = 119999;
  add_nodes(3);
  ASSERT_TRUE(dht_->join_topic(topic_, true, false));
  advance(1);
  EXPECT_EQ(entry().next_run - now_, 600000u + 119999u);
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false), 3);
  ASSERT_EQ(answer_all(dht_cmd::kAnnounce, false), 3);  // held: the cadence stands
  EXPECT_EQ(entry().announce_retries, 0);
  EXPECT_EQ(entry().next_run - now_, 600000u + 119999u);
}

// An announce that no node held goes again after 1, 2, 4, 8, 16 and 30 s, then at its cadence;
// one that lands resets the count.
TEST_F(TopicTest, AnnounceHeldByNoNodeIsRetriedSoonAFewTimes) {
  uniform_ = 0;
  ASSERT_TRUE(dht_->join_topic(topic_, true, false));  // nowhere to ask: each announce ends at once
  std::vector<uint64_t> runs{now_};
  for (int i = 0; i < 7; ++i) {
    advance(1);  // the run's announce ends
    advance(entry().next_run - now_);
    runs.push_back(now_);
  }
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < runs.size(); ++i) gaps.push_back(runs[i] - runs[i - 1]);
  EXPECT_EQ(gaps, (std::vector<uint64_t>{1001, 2001, 4001, 8001, 16001, 30001, 600000}));

  add_nodes(2);
  advance(entry().next_run - now_);
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false), 2);
  ASSERT_EQ(answer_all(dht_cmd::kAnnounce, false), 2);
  EXPECT_EQ(entry().announce_retries, 0);
  EXPECT_EQ(entry().next_run - now_, 600000u);
}

// Nodes that refuse the announcement (here: its token, as after a long walk) hold nothing.
TEST_F(TopicTest, AnnounceRefusedByEveryNodeIsRetried) {
  uniform_ = 0;
  add_nodes(2);
  ASSERT_TRUE(dht_->join_topic(topic_, true, false));
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false), 2);
  const Key32 fresh = test_key(0x78);
  ResponseFields refused;
  refused.error = dht_error::kBadSignature;
  refused.token = &fresh;
  for (const auto& s : sent_commands(dht_cmd::kAnnounce)) answer(s, refused);
  advance(1);
  EXPECT_EQ(entry().announce_retries, 1);
  EXPECT_EQ(entry().next_run - now_, 999u);
  const auto* h = dht_->holders(topic_);
  EXPECT_TRUE(h == nullptr || h->empty());
}

TEST_F(TopicTest, RunFoundOverdueIsOnlyRescheduled) {
  uniform_ = 0;
  ASSERT_TRUE(dht_->join_topic(topic_, true, false));
  advance(1);
  const uint32_t qid = entry().qid;
  uniform_ = 70000;
  advance(entry().next_run - now_ + 45000);  // suspended: 45 s late
  EXPECT_EQ(entry().qid, qid);               // nothing ran
  EXPECT_EQ(entry().next_run - now_, 70000u);
  advance(70000);
  EXPECT_NE(entry().qid, qid);  // the rescheduled run does run
}

TEST_F(TopicTest, JoinsAndLeavesCountReferences) {
  ASSERT_TRUE(dht_->join_topic(topic_, false, true));
  ASSERT_TRUE(dht_->join_topic(topic_, false, true));
  EXPECT_EQ(entry().lookup_refs, 2);
  dht_->leave_topic(topic_);
  EXPECT_EQ(entry().lookup_refs, 1);
  dht_->leave_topic(topic_);
  EXPECT_EQ(dht_->topic(topic_), nullptr);
  EXPECT_FALSE(dht_->join_topic(topic_, false, false));
  EXPECT_EQ(dht_->topic_count(), 0);
}

TEST_F(TopicTest, LeavingAnAnnouncedTopicUnannouncesIt) {
  add_nodes(2);
  ASSERT_TRUE(dht_->join_topic(topic_, true, true));
  EXPECT_TRUE(entry().announcing);
  const int queries = rpc_->active_query_count();
  dht_->leave_topic(topic_);
  EXPECT_EQ(dht_->topic(topic_), nullptr);
  EXPECT_EQ(rpc_->active_query_count(), queries + 1);  // the unannounce walk
}

TEST_F(TopicTest, ThirtyThreeTopicsDoNotFit) {
  for (int i = 0; i < VaelDht::kMaxTopics; ++i)
    ASSERT_TRUE(dht_->join_topic(test_key(static_cast<uint8_t>(i)), false, true));
  EXPECT_FALSE(dht_->join_topic(test_key(200), false, true));
  EXPECT_TRUE(dht_->join_topic(test_key(0), false, true));  // an existing topic still joins
}

TEST_F(TopicTest, AnnounceAndLookupChainsTheLookupAfterTheAnnounce) {
  capture_logs();
  ASSERT_TRUE(dht_->join_topic(topic_, true, true));
  const uint32_t announce_qid = entry().qid;
  ASSERT_NE(announce_qid, 0u);
  EXPECT_TRUE(entry().chain_lookup);
  advance(1);  // nowhere to ask: the announce ends on the next tick
  EXPECT_FALSE(entry().chain_lookup);
  EXPECT_NE(entry().qid, announce_qid);
  const QueryInfo* qi = dht_->query_info(entry().qid);
  ASSERT_NE(qi, nullptr);
  EXPECT_TRUE(qi->lookup);
  EXPECT_EQ(logged("[VaelDht] CHAIN: announce qid=" + std::to_string(announce_qid) + " done, starting lookup"), 1);
  EXPECT_EQ(logged("[VaelDht] CHAIN: chained lookup qid=" + std::to_string(entry().qid)), 1);
}

TEST_F(TopicTest, RunRefusedByAFullQueryLayerIsRetriedWhenThereIsRoom) {
  add_nodes(4);
  for (int i = 0; i < DhtRpc::kMaxQueries; ++i) dht_->lookup(test_key(static_cast<uint8_t>(i + 1)));
  ASSERT_EQ(rpc_->active_query_count(), DhtRpc::kMaxQueries);
  ASSERT_TRUE(dht_->join_topic(topic_, true, false));
  EXPECT_EQ(entry().qid, 0u);
  EXPECT_EQ(entry().retry, TopicRetry::kRun);
  advance(1);
  EXPECT_EQ(entry().qid, 0u);
  answer_all(dht_cmd::kLookup, false);  // the sixteen lookups end
  advance(1);
  EXPECT_NE(entry().qid, 0u);
  EXPECT_EQ(entry().retry, TopicRetry::kNone);
  EXPECT_TRUE(dht_->query_info(entry().qid)->announce);
}

// ---- self announcement and holder check ---------------------------------------------------------

class HolderCheckTest : public VaelFixture {
 protected:
  // Listens with five nodes that all take the announcement.
  void listen_with_five_holders() {
    add_nodes(5);
    dht_->listen();
    ASSERT_EQ(answer_all(dht_cmd::kLookup, false), 5);
    ASSERT_EQ(answer_all(dht_cmd::kAnnounce, false), 5);
    const auto* h = dht_->holders(dht_->self_target());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->size(), 5u);
  }
  // Runs the 3-second check and answers `answers` of its pings.
  void check_and_answer(int answers) {
    const size_t from = sent_.size();
    advance(VaelDht::kHolderCheckMs);
    ASSERT_EQ(dht_->holders_pinged(), 5);
    EXPECT_EQ(answer_all(DhtRpc::kCmdPing, true, from, {}, answers), answers);
  }
  int announces_started() const {
    int n = 0;
    for (const auto& l : logs_) n += l.find("[VaelDht] announce: topic=") != std::string::npos;
    return n;
  }
};

TEST_F(HolderCheckTest, TwoOfFiveAnswersReannounceAtOnce) {
  listen_with_five_holders();
  capture_logs();
  check_and_answer(2);
  EXPECT_EQ(dht_->holders_answered(), 2);
  advance(VaelDht::kHolderCheckMs);
  EXPECT_EQ(logged("[VaelDht] only 2/5 holders answered"), 1);
  EXPECT_EQ(announces_started(), 1);
  EXPECT_EQ(dht_->next_reannounce(), now_ + VaelDht::kReannounceMs);
}

// Nothing to announce to (a young network): quick retries, then the holder check announces again
// every 30 s while no node holds the record; the first holders end that.
TEST_F(HolderCheckTest, SelfAnnouncementNobodyHeldIsRetriedThenEveryThirtySeconds) {
  dht_->listen();
  std::vector<uint64_t> starts{now_};
  int count = dht_->reannounce_count();
  while (starts.size() < 9) {
    advance(1);
    if (dht_->reannounce_count() != count) starts.push_back(now_);
    count = dht_->reannounce_count();
  }
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  EXPECT_EQ(gaps, (std::vector<uint64_t>{1001, 2001, 4001, 8001, 16001, 30000, 30000, 30000}));

  add_nodes(3);
  advance(30000);  // the next one finds nodes, which hold it
  ASSERT_EQ(answer_all(dht_cmd::kLookup, false), 3);
  ASSERT_EQ(answer_all(dht_cmd::kAnnounce, false), 3);
  EXPECT_EQ(dht_->self_announce_retries(), 0);
  count = dht_->reannounce_count();
  for (int i = 0; i < 10; ++i) {
    const size_t from = sent_.size();
    advance(VaelDht::kHolderCheckMs);
    answer_all(DhtRpc::kCmdPing, true, from);
  }
  EXPECT_EQ(dht_->reannounce_count(), count);
  EXPECT_EQ(dht_->next_reannounce() - now_, VaelDht::kReannounceMs - 30000);
}

TEST_F(HolderCheckTest, ThreeOfFiveAnswersAreEnough) {
  listen_with_five_holders();
  capture_logs();
  check_and_answer(3);
  advance(VaelDht::kHolderCheckMs);
  EXPECT_EQ(logged("holders answered"), 0);
  EXPECT_EQ(announces_started(), 0);
}

TEST_F(HolderCheckTest, HolderPingsAnswersOnlyCountAndSelfReannouncesEveryFiveMinutes) {
  listen_with_five_holders();
  const size_t from = sent_.size();
  advance(VaelDht::kHolderCheckMs);
  PeerRecord p;
  p.public_key = test_key(0x55);
  const auto value = encode_lookup_answer(&p, 1);
  answer_all(DhtRpc::kCmdPing, true, from, value);  // even with a value: counted, nothing else
  EXPECT_EQ(dht_->holders_answered(), 5);
  EXPECT_TRUE(found_.empty());
  const int before = dht_->reannounce_count();
  advance(VaelDht::kReannounceMs);
  EXPECT_EQ(dht_->reannounce_count(), before + 1);
}

}  // namespace
}  // namespace corvane::test
