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
}

}  // namespace
}  // namespace corvane
