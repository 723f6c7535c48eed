// Iterative queries: selection, SKIP, completion, commit phase, limits.
#include "dht/rpc/dht_query.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rpc_fixture.h"

namespace corvane::test {
namespace {

// Fills the routing table directly and plays the part of the other nodes. Tests decide when each
// request is answered, which makes the order of steps in a query visible.
class QueryTest : public RpcFixture {
 protected:
  // n addresses sorted by distance of their node ids to target, nearest first.
  std::vector<IPv4Address> sorted_nodes(int n, const Key32& target, int base = 0) {
    std::vector<IPv4Address> v;
    for (int i = 0; i < n; ++i) v.push_back(node_addr(base + i));
    // The order uses the same closer_to and node_id_of as the code under test, so nodes[0] is the
    // one a query should ask first.
    std::sort(v.begin(), v.end(), [&](const IPv4Address& a, const IPv4Address& b) {
      return closer_to(target, node_id_of(a), node_id_of(b));
    });
    return v;
  }
  void fill_table(const std::vector<IPv4Address>& v) {
    for (const auto& a : v) rpc_->insert(node_id_of(a), a, now_);
  }
  // Answers every request sent since `from` (index into sent_).
  size_t answer_all(size_t from, ResponseFields f = {}) {
    // The end is fixed before the first answer, because answers make a query send more requests
    // and sent_ grows during the loop. The returned index is where those new requests begin.
    const size_t end = sent_.size();
    for (size_t i = from; i < end; ++i) answer(sent_[i], f);
    return end;
  }
  Key32 target_{};
};

TEST_F(QueryTest, EmptyTableFinishesOnTheNextTick) {
  const uint32_t qid = rpc_->query(target_, true, DhtRpc::kCmdFindNode, nullptr, 0);
  EXPECT_EQ(qid, 1u);
  EXPECT_TRUE(sent_.empty());
  // Even with nobody to ask, the query does not end inside the call that starts it. The caller
  // learns the id first and can then match the completion to it.
  EXPECT_TRUE(done_.empty());
  advance(1);
  EXPECT_EQ(done_, (std::vector<uint32_t>{1}));
  EXPECT_EQ(rpc_->active_query_count(), 0);
}

TEST_F(QueryTest, SeventeenthQueryIsRefused) {
  // The one node never answers, so all 16 queries stay active. The next call returns 0, which is
  // not a valid query id.
  fill_table(sorted_nodes(1, target_));
  for (int i = 0; i < 16; ++i) EXPECT_NE(rpc_->query(target_, true, 2, nullptr, 0), 0u);
  EXPECT_EQ(rpc_->query(target_, true, 2, nullptr, 0), 0u);
}

TEST_F(QueryTest, TenInFlightClosestFirst) {
  const auto nodes = sorted_nodes(20, target_);
  fill_table(nodes);
  // The table holds 20 nodes but only 10 requests may be open at once. These must go to the
  // nearest ten, in order of distance.
  rpc_->query(target_, false, 3, nullptr, 0);
  ASSERT_EQ(sent_.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sent_[i].to, nodes[i]);
  const DhtRequest r = request_of(sent_[0]);
  EXPECT_EQ(r.command, 3u);
  EXPECT_FALSE(r.internal);
  EXPECT_EQ(r.target, target_);
  answer(sent_[0]);
  EXPECT_EQ(sent_.size(), 11u);  // an answer frees room for the next candidate
}

TEST_F(QueryTest, FartherCandidateIsSkippedOnceTwentyAnswered) {
  capture_logs();
  const auto nodes = sorted_nodes(21, target_);
  const IPv4Address far = nodes.back();
  // The farthest node is left out of the table, so the query can learn of it only from an answer.
  fill_table({nodes.begin(), nodes.end() - 1});
  const uint32_t qid = rpc_->query(target_, true, 2, nullptr, 0);
  const size_t next = answer_all(0);  // 10 answers: the other 10 go out
  ASSERT_EQ(sent_.size(), 20u);
  // next is 10, so this answers requests 10 to 18 and holds back the last one, number 19, for the
  // answer that names the far node.
  for (size_t i = next; i + 1 < sent_.size(); ++i) answer(sent_[i]);
  // The 20th answer names a node farther than all 20 that answered.
  ResponseFields f;
  f.closer_nodes = &far;
  f.closer_count = 1;
  answer(sent_.back(), f);
  EXPECT_TRUE(sent_to(far).empty());
  EXPECT_TRUE(logged("_advance_query: qid=1 SKIP " + far.to_string() + " (not closer)"));
  ASSERT_EQ(done_, (std::vector<uint32_t>{qid}));
  EXPECT_EQ(last_closest_, 20);
}

TEST_F(QueryTest, ErrorAnswersStayOutOfClosest) {
  fill_table(sorted_nodes(2, target_));
  rpc_->query(target_, true, 2, nullptr, 0);
  ResponseFields err;
  // The node with the error did answer, so the query does not wait for it any longer. It just does
  // not count among the closest, which leaves one of two.
  err.error = 1;
  answer(sent_[0], err);
  answer(sent_[1]);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(last_closest_, 1);
}

TEST_F(QueryTest, CommitWithoutTokensSendsNothing) {
  fill_table(sorted_nodes(3, target_));
  // The commit command is 4 and the walking command 3. A commit needs the token its node handed
  // out while walking; none of the three answers has one, so the query ends without a commit.
  rpc_->query_with_commit(target_, false, 3, nullptr, 0, 4, nullptr, 0);
  answer_all(0);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(done_.size(), 1u);
}

TEST_F(QueryTest, CommitGoesToTheTwentyClosestWithTheirTokens) {
  capture_logs();
  // The table knows the 20 farther nodes; answers name the 5 nearest.
  const auto nodes = sorted_nodes(25, target_);
  fill_table({nodes.begin() + 5, nodes.end()});
  int built = 0;
  CommitFn fn = [&](const Key32& target, const Key32& token, const Key32& node_id, const IPv4Address& a) {
    ++built;
    EXPECT_EQ(target, target_);
    EXPECT_EQ(node_id, node_id_of(a));
    // The value is cut from the token, so a length of 4 in the commits below shows that the
    // builder's result was really sent.
    return std::vector<uint8_t>(token.begin(), token.begin() + 4);
  };
  const uint32_t qid = rpc_->query_with_commit(target_, false, 3, nullptr, 0, 4, fn);
  Key32 token;
  token.fill(0x5A);
  ResponseFields f;
  f.token = &token;
  f.closer_nodes = nodes.data();
  f.closer_count = 5;
  // The size is read again on each pass because answers add new requests. Commits land in the same
  // list and are left unanswered here, so that they can be completed one by one later.
  for (size_t i = 0; i < sent_.size(); ++i) {
    if (request_of(sent_[i]).command == 3) answer(sent_[i], f);  // walking requests only
  }
  ASSERT_EQ(built, 20);
  std::vector<Sent> commits;
  for (const auto& s : sent_) {
    if (request_of(s).command == 4) commits.push_back(s);
  }
  ASSERT_EQ(commits.size(), 20u);
  for (const auto& c : commits) {
    const DhtRequest r = request_of(c);
    EXPECT_TRUE(r.has_token);
    EXPECT_EQ(r.token, token);
    EXPECT_EQ(r.value_len, 4u);
    // The closest 20 are nodes 0 to 19. Nodes 0 to 4 were learned from answers, and nodes 20 to 24
    // must get no commit although the table knew them from the start.
    EXPECT_TRUE(std::find(nodes.begin(), nodes.begin() + 20, c.to) != nodes.begin() + 20);
  }
  EXPECT_TRUE(logged("_commit_query: sent 20 commit requests"));
  // 19 answers, then the last commit fails after its retransmissions.
  for (size_t i = 0; i < 19; ++i) answer(commits[i]);
  EXPECT_TRUE(done_.empty());
  // Six steps of 2000 ms make the 12 seconds after which a request fails. A failed commit counts
  // as finished too, or one dead node would keep the query open for good.
  for (int i = 0; i < 6; ++i) advance(2000);
  EXPECT_EQ(done_, (std::vector<uint32_t>{qid}));
}

// A node that refused a commit's token answers with a fresh one; the owner commits once more
// with it, and the query waits for that second commit.
TEST_F(QueryTest, RecommitSendsOnceMoreWithTheFreshTokenAndTheQueryWaitsForIt) {
  const auto nodes = sorted_nodes(2, target_);
  fill_table(nodes);
  std::vector<Key32> built_with;
  // Recording the token of each call shows later whether the second commit was built anew or just
  // sent again.
  CommitFn fn = [&](const Key32&, const Key32& token, const Key32&, const IPv4Address&) {
    built_with.push_back(token);
    return std::vector<uint8_t>(token.begin(), token.begin() + 4);
  };
  const uint32_t qid = rpc_->query_with_commit(target_, false, 3, nullptr, 0, 4, fn);
  Key32 first, fresh;
  first.fill(0x11);
  fresh.fill(0x22);
  ResponseFields walk;
  walk.token = &first;
  answer_all(0, walk);
  ASSERT_EQ(sent_.size(), 4u);  // two walking requests, two commits
  std::vector<bool> again;
  // The handler is set after the walk, so it sees the commit answers. The tag of a query's request
  // is the query id, which is what recommit() expects.
  rpc_->on_response = [&](const DhtResponse& r, int32_t tag) {
    if (r.error == 0) return;
    again.push_back(rpc_->recommit(static_cast<uint32_t>(tag), r.from, r.token));
    again.push_back(rpc_->recommit(static_cast<uint32_t>(tag), r.from, r.token));  // once per node
  };
  ResponseFields refused;
  refused.error = 1;
  refused.token = &first;
  // The refusing node returns the token that the commit already carried. Trying again would give
  // the same refusal, so both calls return false.
  answer(sent_[2], refused);  // the same token: not a stale one, nothing to gain
  refused.token = &fresh;
  answer(sent_[3], refused);
  // The first pair comes from the node with the old token. The second node offers a fresh one: the
  // first call sends a new commit and the repeated call is turned down.
  EXPECT_EQ(again, (std::vector<bool>{false, false, true, false}));
  ASSERT_EQ(sent_.size(), 5u);
  const DhtRequest second = request_of(sent_[4]);
  EXPECT_EQ(sent_[4].to, sent_[3].to);
  EXPECT_EQ(second.token, fresh);
  // The builder ran again with the fresh token. This matters because the value may depend on the
  // token, as it does here.
  EXPECT_EQ(built_with.back(), fresh);
  // The refusal completed the first commit, but the new one is now in flight and holds the query
  // open until it is answered.
  EXPECT_TRUE(done_.empty());
  answer(sent_[4]);
  EXPECT_EQ(done_, (std::vector<uint32_t>{qid}));
  EXPECT_FALSE(rpc_->recommit(qid, sent_[3].to, first));  // ended
}

TEST_F(QueryTest, TwoQueriesAskingOneNodeEachGetTheirOwnAnswer) {
  const IPv4Address shared = node_addr(1);
  fill_table({shared});
  Key32 other;
  other.fill(0xFF);
  const uint32_t q1 = rpc_->query(target_, true, 2, nullptr, 0);
  const uint32_t q2 = rpc_->query(other, true, 2, nullptr, 0);
  ASSERT_EQ(sent_.size(), 2u);
  // The answer to the second query's request names a node that only it should follow.
  const IPv4Address only_q2 = node_addr(50);
  ResponseFields f;
  f.closer_nodes = &only_q2;
  f.closer_count = 1;
  // Both requests went to the same address, so the address alone cannot tell which query an answer
  // belongs to. The first query must keep waiting with its one candidate, while the second gains
  // only_q2.
  answer(sent_[1], f);
  const DhtQuery* a = rpc_->find_query(q1);
  const DhtQuery* b = rpc_->find_query(q2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->in_flight, 1);
  EXPECT_EQ(a->candidate_count, 1);
  EXPECT_EQ(b->candidate_count, 2);
}

TEST_F(QueryTest, FullTableFailsQueryRequestsAtOnce) {
  // Pings take all slots of the pending table, so each of the five requests of the query fails
  // while query() is still running. The completion must nevertheless wait for the tick.
  for (int i = 0; i < PendingTable::kSlots; ++i) rpc_->ping(node_addr(1000 + i), 9);
  fill_table(sorted_nodes(5, target_));
  const uint32_t qid = rpc_->query(target_, true, 2, nullptr, 0);
  EXPECT_NE(qid, 0u);
  EXPECT_TRUE(done_.empty());  // never inside the call that started it
  advance(1);
  EXPECT_EQ(done_, (std::vector<uint32_t>{qid}));
}

TEST(DhtQueryRecord, CandidatesAreUniqueAndBounded) {
  DhtQuery q;
  q.target = Key32{};
  // Writes the number big-endian into the last two bytes, where the id differs from the target, so
  // the argument is the distance itself. Two bytes are needed for 1000.
  auto id_at = [](int distance) {
    Key32 k{};
    k[30] = static_cast<uint8_t>(distance >> 8);
    k[31] = static_cast<uint8_t>(distance);
    return k;
  };
  EXPECT_EQ(q.add_candidate(id_at(5), node_addr(5), 1), DhtQuery::AddResult::kAdded);
  // The id is different but the address is the same, and the address decides what counts as a
  // duplicate.
  EXPECT_EQ(q.add_candidate(id_at(6), node_addr(5), 1), DhtQuery::AddResult::kDuplicate);
  // These 59 candidates at distances 101 to 159 join the one at distance 5 and make 60. Distance
  // 1000 is then too far to get in, while distance 1 pushes out 159.
  for (int i = 1; i < 60; ++i) q.add_candidate(id_at(100 + i), node_addr(100 + i), 1);
  EXPECT_EQ(q.candidate_count, 60);
  // A 61st that is farther than all is dropped; one that is closer takes the farthest's place.
  EXPECT_EQ(q.add_candidate(id_at(1000), node_addr(1000), 1), DhtQuery::AddResult::kFull);
  EXPECT_EQ(q.add_candidate(id_at(1), node_addr(1), 1), DhtQuery::AddResult::kReplacedFarthest);
  EXPECT_EQ(q.candidate_count, 60);
  EXPECT_EQ(q.candidates[q.next_candidate()].address, node_addr(1));
  for (int i = 0; i < q.candidate_count; ++i) EXPECT_NE(q.candidates[i].address, node_addr(159));
}

TEST(DhtQueryRecord, ClosestStaysSortedAndBounded) {
  DhtQuery q;
  // Replies arrive farthest first, so each one has to go in front of those already held. Once 20
  // are held, each new one pushes out the farthest, and ids 1 to 20 remain.
  for (int i = 30; i >= 1; --i) {
    Key32 id{};
    id[31] = static_cast<uint8_t>(i);
    q.insert_reply(QueryReply{id, node_addr(i), false, {}});
  }
  ASSERT_EQ(q.closest_count, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(q.closest[i].id[31], i + 1);
  EXPECT_EQ(to_string(q.state()), std::string("walking"));
}

}  // namespace
}  // namespace corvane::test
