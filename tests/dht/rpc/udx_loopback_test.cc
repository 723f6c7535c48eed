// DhtRpc over real udx sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include "dht/rpc/loopback_net.h"

namespace corvane::test {
namespace {

// Runs DhtRpc nodes in one process and checks a single ping first, then the lookups of a whole
// network. LoopbackDht owns the nodes; each test sends a request and waits in run_until for a
// local that a callback sets. The second test can see every node, so it sorts all the ids itself
// and compares each query's answer with that list.
TEST(DhtRpcLoopback, PingRoundTripWithRttAndToken) {
  LoopbackDht net;
  auto* a = net.add(true);
  auto* b = net.add(true);
  ASSERT_TRUE(a && b);
  int answers = 0;
  bool token_ok = false;
  a->rpc->on_response = [&](const DhtResponse& r, int32_t tag) {
    ++answers;
    EXPECT_EQ(tag, 42);
    EXPECT_EQ(r.from, b->address);
    EXPECT_EQ(r.to, a->address);  // how b saw us
    token_ok = r.has_token && b->rpc->check_token(a->address, r.token.data());
  };
  a->rpc->ping(b->address, 42);
  ASSERT_TRUE(net.run_until([&] { return answers == 1; }, 5000));
  EXPECT_TRUE(token_ok);
}

TEST(DhtRpcLoopback, NodesClaimTheirLoopbackIdsAndFindEachOther) {
  LoopbackDht net;
  net.add(true);
  for (int i = 0; i < 24; ++i) net.start(net.add(false));
  ASSERT_TRUE(net.run_until([&] { return net.claimed() == net.size(); }, 30000)) << net.claimed();
  for (size_t i = 0; i < net.size(); ++i) {
    EXPECT_EQ(net.node(i)->rpc->own_id(), node_id_of(net.node(i)->address));
    EXPECT_EQ(net.node(i)->rpc->firewall_class(), FirewallClass::kUnknown);  // 127.x gives no samples
  }
  // Let the self queries settle, then every node looks up a random key.
  net.run_until([] { return false; }, 300);
  int exact = 0;
  for (size_t i = 0; i < net.size(); ++i) {
    DhtRpc& rpc = *net.node(i)->rpc;
    const Key32 target = node_id_of(IPv4Address::from(9, 9, 9, static_cast<uint8_t>(i), 9));
    std::vector<Key32> truth;
    for (size_t j = 0; j < net.size(); ++j) {
      if (j != i) truth.push_back(net.node(j)->rpc->own_id());
    }
    std::sort(truth.begin(), truth.end(), [&](const Key32& x, const Key32& y) { return closer_to(target, x, y); });
    // Of the 25 nodes 24 are candidates, so this cuts the list. With fewer than 20 it would pad
    // with empty keys and no answer could match.
    truth.resize(20);
    bool done = false;
    std::vector<Key32> got;
    rpc.on_query_done = [&](uint32_t qid) {
      const DhtQuery* q = rpc.find_query(qid);
      for (int k = 0; k < q->closest_count; ++k) got.push_back(q->closest[k].id);
      done = true;
    };
    ASSERT_NE(rpc.query(target, true, DhtRpc::kCmdFindNode, nullptr, 0), 0u);
    ASSERT_TRUE(net.run_until([&] { return done; }, 10000));
    // The callback holds references to done and got, which end with this pass of the loop.
    rpc.on_query_done = nullptr;
    exact += got == truth;
  }
  // One node of the 25 may miss the exact list.
  EXPECT_GE(exact, static_cast<int>(net.size()) - 1);
}

}  // namespace
}  // namespace corvane::test
