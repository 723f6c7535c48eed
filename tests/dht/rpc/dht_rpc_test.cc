// Request tracking, internal commands, bootstrap and the mends for full tables and dead nodes.
#include "dht/rpc/dht_rpc.h"

#include <gtest/gtest.h>

#include "rpc_fixture.h"

namespace corvane::test {
namespace {

using DhtRpcTest = RpcFixture;

TEST_F(DhtRpcTest, ResponseMustComeFromTheAddressTheRequestWentTo) {
  const IPv4Address a = node_addr(1), b = node_addr(2);
  rpc_->ping(a, 77);
  ASSERT_EQ(sent_.size(), 1u);
  // The bytes are a correct answer but arrive from b. They must not use up the pending entry, or
  // the real answer from a would find nothing to match.
  answer(sent_[0], {}, &b);
  EXPECT_TRUE(responses_.empty());
  EXPECT_EQ(rpc_->pending_count(), 1);
  advance(40);
  answer(sent_[0]);
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0], 77);
  EXPECT_EQ(last_rtt_, 40u);
  EXPECT_EQ(rpc_->pending_count(), 0);
  // The first answer freed the pending entry, so the repeated one matches nothing and the owner is
  // not called twice.
  answer(sent_[0]);  // a second answer to the same request
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(DhtRpcTest, RetransmitsEveryTwoSecondsAndFailsAtTwelve) {
  const IPv4Address a = node_addr(1);
  const uint64_t start = now_;
  rpc_->ping(a, 5);
  // Steps of 250 ms run past the limit to 13 seconds. That gives the first send plus five
  // retransmissions; at 12 seconds the request fails instead of going out a seventh time.
  for (int ms = 0; ms < 13000; ms += 250) advance(250);
  std::vector<uint64_t> times;
  for (const auto& s : sent_to(a)) times.push_back(s.at - start);
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 2000, 4000, 6000, 8000, 10000}));
  ASSERT_EQ(failures_, (std::vector<int32_t>{5}));
  EXPECT_EQ(rpc_->pending_count(), 0);
  EXPECT_TRUE(responses_.empty());
}

TEST_F(DhtRpcTest, FailureIsExactlyTwelveSecondsAfterTheFirstSend) {
  rpc_->ping(node_addr(1), 5);
  // Five steps make 10000 ms and the next one 11999 ms, still without failure. One more
  // millisecond reaches 12000.
  advance(2000), advance(2000), advance(2000), advance(2000), advance(2000);
  advance(1999);
  EXPECT_TRUE(failures_.empty());
  advance(1);
  EXPECT_EQ(failures_.size(), 1u);
}

// Starts the tid counter at 65535 through the fixture's constructor, so the wrap comes with the
// second request.
class TidWrapTest : public RpcFixture {
 protected:
  TidWrapTest() : RpcFixture(65535) {}
};

TEST_F(TidWrapTest, AfterFFFFComesOne) {
  EXPECT_EQ(rpc_->ping(node_addr(1), 0), 65535);
  // ping() returns the tid it used. After 65535 the counter goes on at 1 and leaves out 0.
  EXPECT_EQ(rpc_->ping(node_addr(1), 0), 1);
  EXPECT_EQ(request_of(sent_[1]).tid, 1);
}

TEST_F(DhtRpcTest, FullPendingTableFailsTheRequestAtOnce) {
  for (int i = 0; i < PendingTable::kSlots; ++i) rpc_->ping(node_addr(i), 1);
  EXPECT_EQ(rpc_->pending_count(), 256);
  const size_t before = sent_.size();
  rpc_->ping(node_addr(999), 2);
  EXPECT_EQ(sent_.size(), before);  // never sent untracked
  // The failure is reported inside the ping() call itself, under the tag 2 of the refused request.
  // Waiting for a timeout would not work, since no entry exists that could time out.
  EXPECT_EQ(failures_, (std::vector<int32_t>{2}));
}

TEST_F(DhtRpcTest, FullPendingTableStillEndsTheBootstrap) {
  bool ready = false;
  rpc_->on_bootstrapped = [&] { ready = true; };
  for (int i = 0; i < PendingTable::kSlots; ++i) rpc_->ping(node_addr(i), 1);
  rpc_->set_bootstrap_nodes({"10.9.9.9:1"});
  // The one bootstrap request fails while bootstrap() is still running. This has to count as
  // finished, or the node would wait for an answer that cannot come.
  rpc_->bootstrap();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(rpc_->bootstrapped());
}

TEST_F(DhtRpcTest, OversizedRequestFailsAtOnce) {
  std::vector<uint8_t> big(1300, 7);
  // 1300 bytes of value cannot fit the 1200-byte message limit. The request must fail without
  // leaving a pending entry behind.
  rpc_->send_request(9, nullptr, big.data(), big.size(), node_addr(1), nullptr, false, 42);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(failures_, (std::vector<int32_t>{42}));
  EXPECT_EQ(rpc_->pending_count(), 0);
}

TEST_F(DhtRpcTest, NodeThatNeverAnswersLeavesTheRoutingTable) {
  const IPv4Address dead = node_addr(1), alive = node_addr(2);
  rpc_->insert(node_id_of(dead), dead, now_);
  rpc_->insert(node_id_of(alive), alive, now_);
  rpc_->ping(dead, 1);
  rpc_->ping(alive, 1);
  answer(sent_to(alive)[0]);
  // Fourteen seconds pass the 12-second limit, so the ping to the dead node has failed by then.
  // The failure removes that node from the table and leaves the one that answered.
  for (int i = 0; i < 7; ++i) advance(2000);
  EXPECT_EQ(rpc_->routing_table().find(node_id_of(dead)), nullptr);
  EXPECT_NE(rpc_->routing_table().find(node_id_of(alive)), nullptr);
}

TEST_F(DhtRpcTest, ResponseFillsTheRoutingTableAndNatSamples) {
  IPv4Address closer[2] = {node_addr(5), node_addr(6)};
  rpc_->ping(node_addr(1), 0);
  rpc_->ping(node_addr(2), 0);
  ResponseFields f;
  f.closer_nodes = closer;
  f.closer_count = 2;
  answer(sent_[0], f);
  // A responder whose id does not match its address stays out; its closer nodes get in.
  const Key32 wrong{};
  ResponseFields g;
  g.id = &wrong;
  g.closer_nodes = &closer[1];
  g.closer_count = 1;
  answer(sent_[1], g);
  const RoutingTable& t = rpc_->routing_table();
  EXPECT_NE(t.find(node_id_of(node_addr(1))), nullptr);
  EXPECT_EQ(t.find(node_id_of(node_addr(2))), nullptr);
  EXPECT_NE(t.find(node_id_of(node_addr(5))), nullptr);
  EXPECT_NE(t.find(node_id_of(node_addr(6))), nullptr);
  // The three are node 1, which answered with a fitting id, and nodes 5 and 6. Node 6 is named in
  // both answers but is held once.
  EXPECT_EQ(t.size(), 3u);
  // The response with the wrong id still gives a sample, although its sender stays out of the
  // table.
  EXPECT_EQ(rpc_->nat_samples().count(), 2);
}

TEST_F(DhtRpcTest, PingIsAnsweredWithTokenAndCloserNodes) {
  // Thirty known nodes are more than the 20 that fit in an answer, so the limit shows.
  for (int i = 1; i <= 30; ++i) rpc_->insert(node_id_of(node_addr(i)), node_addr(i), now_);
  const IPv4Address asker = IPv4Address::from(10, 2, 0, 1, 1234);
  const Key32 target{};
  RequestFields f;
  f.tid = 321;
  f.internal = true;
  f.command = DhtRpc::kCmdPing;
  f.target = &target;
  deliver_request(asker, f);
  ASSERT_EQ(sent_.size(), 1u);
  DhtResponse r;
  // The sender address is left empty here because the id is not looked at yet. The second decoding
  // below uses kSelf, the address the asker would see, and there the id must fit.
  ASSERT_EQ(decode_response(sent_[0].bytes.data(), sent_[0].bytes.size(), IPv4Address{}, &r), DecodeResult::kOk);
  EXPECT_EQ(r.tid, 321);
  EXPECT_EQ(r.to, asker);
  EXPECT_EQ(r.closer_count, 20);
  ASSERT_TRUE(r.has_token);
  // The token is checked against the asker's address, so the asker can prove later that it
  // receives packets there.
  EXPECT_TRUE(rpc_->check_token(asker, r.token.data()));
  DhtResponse seen_by_asker;
  decode_response(sent_[0].bytes.data(), sent_[0].bytes.size(), kSelf, &seen_by_asker);
  EXPECT_TRUE(seen_by_asker.id_valid);
}

TEST_F(DhtRpcTest, FindNodeInsertsOnlyRequestersWithValidIds) {
  const IPv4Address good = IPv4Address::from(10, 3, 0, 1, 1), bad = IPv4Address::from(10, 3, 0, 2, 1);
  const Key32 good_id = node_id_of(good), wrong{};
  const Key32 target{};
  RequestFields f;
  f.internal = true;
  f.command = DhtRpc::kCmdFindNode;
  f.target = &target;
  f.id = &good_id;
  deliver_request(good, f);
  // The id does not belong to the address. The requester still gets its answer, but keeping it
  // would put a node at a wrong place in the table.
  f.id = &wrong;
  deliver_request(bad, f);
  EXPECT_EQ(sent_.size(), 2u);  // both answered
  EXPECT_NE(rpc_->routing_table().find(good_id), nullptr);
  EXPECT_EQ(rpc_->routing_table().size(), 1u);
  DhtResponse r;
  decode_response(sent_[0].bytes.data(), sent_[0].bytes.size(), IPv4Address{}, &r);
  // Unlike the answer to a ping, the one to FIND_NODE carries no token.
  EXPECT_FALSE(r.has_token);
}

TEST_F(DhtRpcTest, OnlyNonInternalRequestsReachTheOwner) {
  std::vector<uint32_t> seen;
  rpc_->on_request = [&](const DhtRequest& r) { seen.push_back(r.command); };
  RequestFields f;
  f.internal = true;
  // The same number is sent twice, first as an internal command and then not. The internal one is
  // neither answered nor passed on, so seen ends with a single entry.
  f.command = 7;  // unknown internal command
  deliver_request(node_addr(1), f);
  EXPECT_TRUE(sent_.empty());
  f.internal = false;
  deliver_request(node_addr(1), f);
  EXPECT_EQ(seen, (std::vector<uint32_t>{7}));
}

TEST_F(DhtRpcTest, BootstrapEndsWhenEveryRequestIsAnsweredOrFailed) {
  int ready = 0;
  rpc_->on_bootstrapped = [&] { ++ready; };
  rpc_->set_bootstrap_nodes({"10.5.0.1:1", "10.5.0.2:1"});
  rpc_->bootstrap();
  rpc_->bootstrap();  // only the first call counts
  ASSERT_EQ(sent_.size(), 2u);
  const DhtRequest r = request_of(sent_[0]);
  EXPECT_EQ(r.command, DhtRpc::kCmdFindNode);
  EXPECT_TRUE(r.internal);
  // The node searches for its own id, which brings back the nodes nearest to itself.
  EXPECT_EQ(r.target, rpc_->own_id());
  answer(sent_[0]);
  EXPECT_EQ(ready, 0);
  // Six steps reach the 12-second failure of the second request. Ready is reported then, once,
  // since a failed request counts as finished like an answered one.
  for (int i = 0; i < 6; ++i) advance(2000);  // the second fails
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(rpc_->bootstrapped());
  EXPECT_EQ(rpc_->active_query_count(), 1);  // the self query
}

TEST_F(DhtRpcTest, EmptyBootstrapListSendsNothingAndNeverReports) {
  bool ready = false;
  rpc_->on_bootstrapped = [&] { ready = true; };
  rpc_->bootstrap();
  // Twenty seconds are well past any request timeout, so nothing is still on its way when the test
  // looks.
  advance(20000);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(ready);
}

TEST_F(DhtRpcTest, TokensRotateOnTheTick) {
  const IPv4Address who = node_addr(3);
  uint8_t tok[32];
  rpc_->make_token(who, tok);
  // The token is still accepted after 7.5 seconds and refused after 15. A node that walks first
  // and commits a moment later can therefore still use the token it was given.
  advance(7500);
  EXPECT_TRUE(rpc_->check_token(who, tok));
  advance(7500);
  EXPECT_FALSE(rpc_->check_token(who, tok));
}

TEST_F(DhtRpcTest, NextDeadlineFollowsTheRetransmissions) {
  // UINT64_MAX means that nothing is waiting, so the caller need not wake up for a timer. The
  // value is an absolute time, not a delay.
  EXPECT_EQ(rpc_->next_deadline(), UINT64_MAX);
  rpc_->ping(node_addr(1), 0);
  EXPECT_EQ(rpc_->next_deadline(), now_ + 2000);
  advance(2000);
  EXPECT_EQ(rpc_->next_deadline(), now_ + 2000);
}

TEST_F(DhtRpcTest, NeverKeepsItselfInTheTable) {
  // A node whose bootstrap list names itself answers its own FIND_NODE.
  rpc_->ping(kSelf, 0);
  // The answer comes from kSelf with an id that fits, so the usual check would let it in. The
  // table has to refuse its own node, while the response itself is still delivered.
  answer(sent_[0]);
  EXPECT_EQ(rpc_->routing_table().size(), 0u);
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(DhtRpcTest, TruncatedAndForeignDatagramsAreIgnored) {
  // A request that announces an id but ends after the tid. The next two are a lone type byte and a
  // type, 0x00, that is neither request nor response. None of them may cause an answer.
  const uint8_t cut[] = {0x03, 0x01, 0x00, 0x00};
  rpc_->on_message(cut, sizeof cut, node_addr(1));
  const uint8_t one[] = {0x03};
  rpc_->on_message(one, 1, node_addr(1));
  const uint8_t other[] = {0x00, 0x01, 0x02};
  rpc_->on_message(other, sizeof other, node_addr(1));
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace corvane::test
