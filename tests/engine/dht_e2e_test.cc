// Connecting by public key end to end, in one process on loopback: a bootstrap node and peers that
// join through it, connect by key or through a topic swarm, and exchange encrypted engine packets.
#include <gtest/gtest.h>

#include <set>

#include "dht_nodes.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testkit::DhtNode;
using testkit::DhtNodes;

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class DhtEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    net.add_bootstrap();
    ASSERT_TRUE(net.run_until([&] { return net.nodes()[0]->peer.get_dht_status().bootstrapped; }, 5s));
  }
  DhtNode& joined() {
    DhtNode& n = net.add();
    EXPECT_TRUE(net.run_until([&] { return n.peer.get_dht_status().bootstrapped; }, 10s));
    return n;
  }

  DhtNodes net;
};

TEST_F(DhtEndToEnd, ConnectByKeyExchangeEncryptedPacketsAndDisconnect) {
  DhtNode& a = joined();
  DhtNode& b = joined();
  ASSERT_EQ(a.peer.listen_on_dht(), kOk);
  net.run_until([] { return false; }, 300ms);  // a's own record reaches the DHT
  ASSERT_EQ(b.peer.connect_to_peer(a.keys.public_key), kOk);
  ASSERT_TRUE(net.run_until([&] { return a.connected_to(b) && b.connected_to(a); }, 25s));
  EXPECT_EQ(b.peer._get_connection_status(), 2);
  EXPECT_EQ(a.peer.get_peer_public_key(a.id_of(b)), b.keys.public_key);
  EXPECT_EQ(b.peer.get_peer_public_key(b.id_of(a)), a.keys.public_key);
  EXPECT_NE(b.peer.get_peer_path(b.id_of(a)), "");

  ASSERT_EQ(b.send(b.id_of(a), bytes_of("hello a")), kOk);
  ASSERT_EQ(a.send(a.id_of(b), bytes_of("hello b")), kOk);
  ASSERT_TRUE(net.run_until(
      [&] { return a.received_from(b, bytes_of("hello a")) && b.received_from(a, bytes_of("hello b")); }));
  ASSERT_TRUE(b.peer.get_peer_rtt(b.id_of(a)).has_value());

  b.peer._disconnect_peer(b.id_of(a), false);
  ASSERT_TRUE(net.run_until([&] { return b.count(b.disconnected, b.id_of(a)) == 1; }));
  EXPECT_TRUE(b.failures.empty());
  EXPECT_EQ(b.peer.get_peer_path(b.id_of(a)), "");
}

TEST_F(DhtEndToEnd, TopicSwarmOfFiveAllConnectToEachOther) {
  std::vector<uint8_t> topic(32);
  randombytes_buf(topic.data(), topic.size());
  std::vector<DhtNode*> swarm;
  for (int i = 0; i < 5; ++i) swarm.push_back(&joined());
  for (DhtNode* n : swarm) ASSERT_EQ(n->peer.swarm_join(topic, true, true), kOk);
  auto all_connected = [&] {
    for (DhtNode* a : swarm) {
      for (DhtNode* b : swarm) {
        if (a != b && !a->connected_to(*b)) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(net.run_until(all_connected, 28s));
  for (DhtNode* n : swarm) {
    EXPECT_EQ(n->peer._get_connection_status(), 2);
    EXPECT_EQ(n->peer.get_swarm_status().peers_connected, 4);
    std::set<int32_t> ids(n->connected.begin(), n->connected.end());
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(n->failures.empty());
  }
}

TEST_F(DhtEndToEnd, PeersDiallingEachOtherAtOnceEndWithOneConnectionEach) {
  DhtNode& a = joined();
  DhtNode& b = joined();
  ASSERT_EQ(a.peer.listen_on_dht(), kOk);
  ASSERT_EQ(b.peer.listen_on_dht(), kOk);
  net.run_until([] { return false; }, 300ms);
  ASSERT_EQ(a.peer.connect_to_peer(b.keys.public_key), kOk);
  ASSERT_EQ(b.peer.connect_to_peer(a.keys.public_key), kOk);
  ASSERT_TRUE(net.run_until([&] { return a.connected_to(b) && b.connected_to(a); }, 25s));
  net.run_until([] { return false; }, 1s);  // a second connection would have shown by now
  EXPECT_EQ(a.count(a.connected, a.id_of(b)), 1);
  EXPECT_EQ(b.count(b.connected, b.id_of(a)), 1);
  EXPECT_TRUE(a.disconnected.empty());
  EXPECT_TRUE(b.disconnected.empty());
  EXPECT_TRUE(a.failures.empty());
  EXPECT_TRUE(b.failures.empty());
  ASSERT_EQ(a.send(a.id_of(b), bytes_of("one")), kOk);
  ASSERT_TRUE(net.run_until([&] { return b.received_from(a, bytes_of("one")); }));
}

TEST_F(DhtEndToEnd, FailedConnectEmitsPeerConnectFailed) {
  DhtNode& a = joined();
  std::vector<uint8_t> nobody(32, 0x42);
  ASSERT_EQ(a.peer.connect_to_peer(nobody), kOk);
  ASSERT_TRUE(net.run_until([&] { return !a.failures.empty(); }, 25s));
  EXPECT_EQ(a.failures[0].key, nobody);
  EXPECT_EQ(a.failures[0].reason, "peer not found");
  EXPECT_TRUE(a.connected.empty());
}

TEST_F(DhtEndToEnd, RefusingNodeTurnsIncomingAwayButStillDialsOut) {
  DhtNode& a = joined();
  DhtNode& b = joined();
  ASSERT_EQ(a.peer.listen_on_dht(), kOk);
  ASSERT_EQ(b.peer.listen_on_dht(), kOk);
  a.peer._set_refuse_new_connections(true);
  net.run_until([] { return false; }, 300ms);
  ASSERT_EQ(b.peer.connect_to_peer(a.keys.public_key), kOk);
  // Refused at once when b waits for a's hole-punch answer; on a direct path b's secure channel
  // is never answered and the attempt ends when it is not ready in time.
  ASSERT_TRUE(net.run_until([&] { return !b.failures.empty(); }, 25s));
  EXPECT_EQ(b.failures[0].key, a.keys.public_key);
  EXPECT_FALSE(a.connected_to(b));
  EXPECT_FALSE(b.connected_to(a));
  ASSERT_EQ(a.peer.connect_to_peer(b.keys.public_key), kOk);
  ASSERT_TRUE(net.run_until([&] { return a.connected_to(b) && b.connected_to(a); }, 25s));
}

TEST_F(DhtEndToEnd, ValuesPutOnOneNodeAreFoundFromAnother) {
  DhtNode& a = joined();
  DhtNode& b = joined();
  std::vector<uint8_t> value = bytes_of("a value of ours");
  ASSERT_EQ(a.peer.dht_put(value), kOk);
  ASSERT_EQ(a.peer.dht_mutable_put(bytes_of("mutable"), 3), kOk);
  ASSERT_TRUE(net.run_until([&] { return a.puts.size() == 1 && a.mutable_puts.size() == 1; }));
  EXPECT_TRUE(a.mutable_puts[0]);
  ASSERT_EQ(b.peer.dht_get(a.puts[0]), kOk);
  ASSERT_EQ(b.peer.dht_mutable_get(a.keys.public_key, 0), kOk);
  ASSERT_TRUE(net.run_until([&] { return b.gets.size() == 1 && b.mutable_gets.size() == 1; }));
  EXPECT_EQ(b.gets[0].second, value);
  EXPECT_EQ(b.mutable_gets[0].value, bytes_of("mutable"));
  EXPECT_EQ(b.mutable_gets[0].seq, 3);
}

}  // namespace
}  // namespace corvane
