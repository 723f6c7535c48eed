// Learning the own address and claiming the id.
#include "dht/rpc/node_identity.h"

#include <gtest/gtest.h>

#include "dht/rpc/dht_message.h"
#include "rpc_fixture.h"

namespace corvane::test {
namespace {

// Follows a node from knowing nothing about its address to claiming the id derived from it. The
// NodeIdentity tests feed it directly: agreeing reports lead to adoption, and a request from a
// host the node never sent to turns adoption into a claim. The DhtRpc tests reach the same states
// through messages, reading outgoing datagrams from sent_ and feeding answers and requests back
// in. kMe is the address the remote side reports throughout.
const IPv4Address kMe = IPv4Address::from(30, 0, 0, 1, 49737);

TEST(NodeIdentity, AdoptsOnceTwoDistinctReportersAgree) {
  struct Case {
    const char* name;
    std::vector<std::pair<IPv4Address, IPv4Address>> reports;  // (reported, reporter)
    bool adopted;
  };
  // Same host as kMe with another port, so the disagreeing cases show that the port has to match
  // too.
  const auto other = IPv4Address::from(30, 0, 0, 1, 50000);
  const std::vector<Case> cases = {
      {"one reporter", {{kMe, node_addr(1)}}, false},
      {"same host twice", {{kMe, node_addr(1)}, {kMe, IPv4Address::from(10, 1, 0, 1, 9)}}, false},
      {"two hosts agree", {{kMe, node_addr(1)}, {kMe, node_addr(2)}}, true},
      {"two hosts disagree", {{kMe, node_addr(1)}, {other, node_addr(2)}}, false},
      {"loopback ports are distinct reporters",
       {{kMe, IPv4Address::from(127, 0, 0, 1, 1)}, {kMe, IPv4Address::from(127, 0, 0, 1, 2)}},
       true},
      {"zero address ignored", {{IPv4Address{}, node_addr(1)}, {IPv4Address{}, node_addr(2)}}, false},
      {"a reporter changing its mind counts once",
       {{other, node_addr(1)}, {kMe, node_addr(1)}, {other, node_addr(2)}},
       false},
  };
  for (const auto& c : cases) {
    NodeIdentity id;
    // Order matters in the last case: reporter 1 first says `other`, then kMe. Were its old report
    // kept, reporter 2 would complete a pair for `other` and the address would be adopted.
    for (const auto& [reported, reporter] : c.reports) id.add_report(reported, reporter);
    EXPECT_EQ(id.adopted(), c.adopted) << c.name;
    // Reports alone do not claim the id, however many agree; no request has arrived here to prove
    // the address reachable.
    EXPECT_FALSE(id.claimed()) << c.name;
    if (c.adopted) {
      EXPECT_EQ(id.address(), kMe) << c.name;
      EXPECT_EQ(id.id(), node_id_of(kMe)) << c.name;
    }
  }
}

TEST(NodeIdentity, ClaimsOnlyWhenAStrangerReachesTheAdoptedAddress) {
  NodeIdentity id;
  // Marks both reporters as contacted, so a later request from either cannot serve as proof.
  id.note_sent(node_addr(1));
  id.note_sent(node_addr(2));
  id.add_report(kMe, node_addr(1));
  id.add_report(kMe, node_addr(2));
  EXPECT_EQ(id.state(), IdentityState::kAdopted);
  EXPECT_FALSE(id.add_request_proof(kMe, node_addr(1)));  // we contacted it: proves nothing
  // The sender is a stranger, but it reached port 1 and not the adopted port 49737.
  EXPECT_FALSE(id.add_request_proof(IPv4Address::from(30, 0, 0, 1, 1), node_addr(3)));  // another address
  EXPECT_TRUE(id.add_request_proof(kMe, node_addr(4)));
  EXPECT_EQ(id.state(), IdentityState::kClaimed);
}

TEST(NodeIdentity, ProofBeforeAdoptionCountsWhenTheReportsArrive) {
  // A bootstrap node: its first requester is a stranger, the second one agrees.
  NodeIdentity id;
  // Returns false because nothing is adopted yet, but the proof is remembered for the address it
  // named.
  EXPECT_FALSE(id.add_request_proof(kMe, node_addr(1)));
  EXPECT_FALSE(id.add_report(kMe, node_addr(1)));
  // The second agreeing report adopts kMe and, with the stored proof, claims it in the same call.
  EXPECT_TRUE(id.add_report(kMe, node_addr(2)));
  EXPECT_TRUE(id.claimed());
}

TEST(NodeIdentity, StrangersOnLoopbackAreToldApartByPort) {
  NodeIdentity id;
  id.note_sent(IPv4Address::from(127, 0, 0, 1, 1000));
  EXPECT_FALSE(id.is_stranger(IPv4Address::from(127, 0, 0, 1, 1000)));
  EXPECT_TRUE(id.is_stranger(IPv4Address::from(127, 0, 0, 1, 1001)));
  id.note_sent(IPv4Address::from(10, 0, 0, 1, 1000));
  EXPECT_FALSE(id.is_stranger(IPv4Address::from(10, 0, 0, 1, 2000)));  // same host, any port
}

class DhtRpcIdentityTest : public RpcFixture {
 protected:
  // Passing false makes SetUp() skip assume_address(), so the node has to earn its id through
  // messages.
  DhtRpcIdentityTest() : RpcFixture(100, false) {}
};

TEST_F(DhtRpcIdentityTest, ClientSendsNoIdUntilClaimedThenRecentres) {
  rpc_->ping(node_addr(1), 0);
  rpc_->ping(node_addr(2), 0);
  // Byte 1 of the datagram holds the flags; the id flag must stay clear while the node is
  // unclaimed.
  EXPECT_EQ(sent_[0].bytes[1] & dht_flags::kId, 0);
  ResponseFields f;
  // `to` is the address the answering node says it sees. Two answers from different hosts naming
  // kMe are enough for adoption.
  f.to = kMe;
  answer(sent_[0], f);
  answer(sent_[1], f);
  EXPECT_EQ(rpc_->identity().state(), IdentityState::kAdopted);
  EXPECT_FALSE(rpc_->has_id());
  // The first answer asked its sender for a ping back.
  bool asked = false;
  for (const auto& s : sent_to(node_addr(1))) asked = asked || request_of(s).command == DhtRpc::kCmdRequestPingBack;
  EXPECT_TRUE(asked);
  RequestFields ping;
  ping.to = kMe;
  ping.internal = true;
  ping.command = DhtRpc::kCmdPing;
  // node_addr(3) was never pinged, which is what makes its request count as proof.
  deliver_request(node_addr(3), ping);  // a stranger reaches us
  EXPECT_TRUE(rpc_->has_id());
  EXPECT_EQ(rpc_->own_id(), node_id_of(kMe));
  EXPECT_EQ(rpc_->own_address(), kMe);
  // Delivery is synchronous, so the last captured datagram is the answer to the ping just
  // delivered.
  const Sent& reply = sent_.back();
  DhtResponse r;
  ASSERT_EQ(decode_response(reply.bytes.data(), reply.bytes.size(), kMe, &r), DecodeResult::kOk);
  EXPECT_TRUE(r.id_valid);  // the answer to the stranger carries the id
  rpc_->ping(node_addr(4), 0);
  // An id is checked against its sender's address, so request_of() must be told kMe in place of
  // its default sender.
  EXPECT_TRUE(request_of(sent_.back(), kMe).id_valid);
}

TEST_F(DhtRpcIdentityTest, PingBackRequestMakesAHelperPingTheRequester) {
  const IPv4Address helper = node_addr(8);
  // The helper has to be in the routing table, or the node would have nobody to pass the order to.
  rpc_->insert(node_id_of(helper), helper, now_);
  const IPv4Address asker = IPv4Address::from(40, 0, 0, 1, 5555);
  RequestFields f;
  f.tid = 9;
  f.internal = true;
  f.command = DhtRpc::kCmdRequestPingBack;
  deliver_request(asker, f);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].to, asker);  // the acknowledgement
  ASSERT_EQ(sent_[1].to, helper);
  const DhtRequest order = request_of(sent_[1]);
  EXPECT_EQ(order.command, DhtRpc::kCmdPingAddress);
  // Four address bytes and two port bytes: the asker's address, as the pings sent further down
  // confirm.
  ASSERT_EQ(order.value_len, 6u);
  // The helper side: it pings the address it was given, once per order, within its rate.
  std::vector<uint8_t> value(order.value, order.value + order.value_len);
  sent_.clear();
  RequestFields g;
  g.internal = true;
  g.command = DhtRpc::kCmdPingAddress;
  g.value = value.data();
  g.value_len = value.size();
  // The clock stands still and each order comes from a different host, so the limit is shared by
  // all senders: the five surplus orders produce nothing.
  for (int i = 0; i < DhtRpc::kPingAddressPerSecond + 5; ++i) deliver_request(node_addr(20 + i), g);
  EXPECT_EQ(sent_.size(), static_cast<size_t>(DhtRpc::kPingAddressPerSecond));
  EXPECT_EQ(sent_[0].to, asker);
  EXPECT_EQ(request_of(sent_[0]).command, DhtRpc::kCmdPing);
  EXPECT_EQ(rpc_->pending_count(), 0);  // the helper's pings are not tracked
}

TEST_F(DhtRpcIdentityTest, UnansweredPingBackRequestDoesNotEvict) {
  const IPv4Address old_node = node_addr(1);
  rpc_->insert(node_id_of(old_node), old_node, now_);
  rpc_->ping(old_node, 0);
  answer(sent_[0]);  // triggers the ping-back request, which an old node ignores
  // Moves 14 seconds in steps of two, so that timeouts and retries get their ticks along the way.
  for (int i = 0; i < 7; ++i) advance(2000);
  EXPECT_NE(rpc_->routing_table().find(node_id_of(old_node)), nullptr);
  EXPECT_TRUE(failures_.empty());  // identity requests are not reported to the owner
}

}  // namespace
}  // namespace corvane::test
