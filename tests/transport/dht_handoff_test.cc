// The hand-off of DHT connections to the transport, on loopback with two real transports: the
// connections are made by hand, as the connector would hand them over after an IK handshake, so
// the de-duplication rules can be driven exactly. Also the DHT's bring-up on the transport's
// socket: the LAN list from an injected interface enumeration, and nodes bound to their own
// loopback addresses.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "dht_test_hook.h"
#include "testkit/eventually.h"
#include "transport/udx_transport.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

using testkit::eventually;

// A transport on an ephemeral loopback port whose DHT runs alone (its bootstrap list names only
// itself).
struct Node {
  Ed25519KeyPair identity = Ed25519KeyPair::generate();
  UdxTransport transport;
  std::vector<ConnectionEvent> events;

  Key32 key() const { return key_from(identity.public_key); }
  IPv4Address address() const { return IPv4Address::from(127, 0, 0, 1, uint16_t(transport.port())); }
  void start() {
    ASSERT_TRUE(transport.start_server(0));
    ASSERT_TRUE(transport.start_dht(identity, {address().to_string()}));
    ASSERT_TRUE(eventually([&] { return transport.dht_running(); }));
  }
  void drain() {
    ConnectionEvent e;
    while (transport.pop_connection_event(&e)) events.push_back(e);
  }
  int count(int32_t id, bool connected) const {
    int n = 0;
    for (const ConnectionEvent& e : events) n += e.peer_id == id && e.connected == connected;
    return n;
  }
};

class DhtHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    // a is the node with the greater key.
    while (std::memcmp(a.identity.public_key, b.identity.public_key, 32) <= 0) b.identity = Ed25519KeyPair::generate();
    a.start();
    b.start();
    randombytes_buf(k1, sizeof k1);
    randombytes_buf(k2, sizeof k2);
    randombytes_buf(hash, sizeof hash);
  }

  // One side of a connection to `to`; `initiator` tells whether this side started it.
  HandOff side(Node& to, uint32_t from_sid, uint32_t to_sid, bool initiator) {
    HandOff h;
    h.remote_key = to.key();
    h.initiator = initiator;
    h.local_stream_id = from_sid;
    h.remote_stream_id = to_sid;
    h.address = to.address();
    // The initiator sends with k1; both sides agree on the hash.
    std::memcpy(h.send_key, initiator ? k1 : k2, 32);
    std::memcpy(h.receive_key, initiator ? k2 : k1, 32);
    std::memcpy(h.handshake_hash, hash, 64);
    return h;
  }
  bool both_connected() {
    a.drain();
    b.drain();
    return a.count(id_b(), true) == 1 && b.count(id_a(), true) == 1;
  }
  int32_t id_a() const { return peer_id_of_key(a.key()); }
  int32_t id_b() const { return peer_id_of_key(b.key()); }

  Node a, b;
  uint8_t k1[32], k2[32], hash[64];
};

TEST_F(DhtHandOff, CrossingConnectionsKeepTheOneTheGreaterKeyStartedOnBothEnds) {
  // Connection 1 started by a (sids 101 at a, 201 at b), connection 2 by b (102 at a, 202 at b);
  // each side sees its own connection first.
  DhtTestHook::hand_over(a.transport, {side(b, 101, 201, true), side(b, 102, 202, false)});
  DhtTestHook::hand_over(b.transport, {side(a, 202, 102, true), side(a, 201, 101, false)});
  ASSERT_TRUE(eventually([&] { return both_connected(); }));
  EXPECT_EQ(DhtTestHook::local_stream_id(a.transport, id_b()), 101u);
  EXPECT_EQ(DhtTestHook::local_stream_id(b.transport, id_a()), 201u);
  EXPECT_EQ(a.transport.peer_public_key(id_b()), b.key());
  EXPECT_EQ(a.transport.peer_path(id_b()), "direct");
  std::this_thread::sleep_for(200ms);
  a.drain();
  b.drain();
  EXPECT_EQ(a.events.size(), 1u);
  EXPECT_EQ(b.events.size(), 1u);
}

TEST_F(DhtHandOff, AConnectionToAKeyWithAReadyPeerIsDropped) {
  DhtTestHook::hand_over(a.transport, {side(b, 101, 201, true)});
  DhtTestHook::hand_over(b.transport, {side(a, 201, 101, false)});
  ASSERT_TRUE(eventually([&] { return both_connected(); }));
  // Even the one the greater key started: the ready peer stays.
  DhtTestHook::hand_over(a.transport, {side(b, 103, 203, true)});
  EXPECT_EQ(DhtTestHook::local_stream_id(a.transport, id_b()), 101u);
  std::this_thread::sleep_for(100ms);
  a.drain();
  EXPECT_EQ(a.count(id_b(), false), 0);
}

TEST_F(DhtHandOff, AReconnectionReplacesADeadPeerWithOneDisconnectReport) {
  DhtTestHook::hand_over(a.transport, {side(b, 101, 201, true)});
  DhtTestHook::hand_over(b.transport, {side(a, 201, 101, false)});
  ASSERT_TRUE(eventually([&] { return both_connected(); }));
  DhtTestHook::kill_stream(a.transport, id_b());
  DhtTestHook::kill_stream(b.transport, id_a());
  ASSERT_TRUE(eventually([&] {
    a.drain();
    b.drain();
    return a.count(id_b(), false) == 1 && b.count(id_a(), false) == 1;
  }));
  // The smaller key reconnects: a dead peer is replaced whoever started the new connection.
  DhtTestHook::hand_over(b.transport, {side(a, 202, 102, true)});
  DhtTestHook::hand_over(a.transport, {side(b, 102, 202, false)});
  ASSERT_TRUE(eventually([&] {
    a.drain();
    b.drain();
    return a.count(id_b(), true) == 2 && b.count(id_a(), true) == 2;
  }));
  EXPECT_EQ(DhtTestHook::local_stream_id(a.transport, id_b()), 102u);
  EXPECT_EQ(a.count(id_b(), false), 1);
  EXPECT_EQ(b.count(id_a(), false), 1);
  ConnectFailedEvent f;
  EXPECT_FALSE(a.transport.pop_connect_failed(&f));
  EXPECT_FALSE(b.transport.pop_connect_failed(&f));
}

TEST(DhtBringUp, LanListComesFromTheInjectedEnumeration) {
  UdxTransport t;
  t.set_interface_enumerator([](std::vector<InterfaceAddress>* out) {
    InterfaceAddress lo;
    lo.internal = true;
    lo.ipv4 = true;
    lo.address = IPv4Address::from(127, 0, 0, 1, 0);
    out->push_back(lo);
    for (uint8_t i = 1; i <= 10; ++i) {
      InterfaceAddress e;
      e.ipv4 = true;
      e.address = IPv4Address::from(10, 9, i, 1, 0);
      out->push_back(e);
    }
    return true;
  });
  ASSERT_TRUE(t.start_server(0));
  ASSERT_TRUE(t.start_dht(Ed25519KeyPair::generate(), {"127.0.0.1:" + std::to_string(t.port())}));
  ASSERT_TRUE(eventually([&] { return t.dht_running(); }));
  std::vector<IPv4Address> lan = DhtTestHook::lan_addresses(t);
  ASSERT_EQ(lan.size(), 8u);
  EXPECT_EQ(lan[0], IPv4Address::from(10, 9, 1, 1, uint16_t(t.port())));
  EXPECT_EQ(lan[7], IPv4Address::from(10, 9, 8, 1, uint16_t(t.port())));
  EXPECT_EQ(DhtTestHook::bootstrap_count(t), 0);  // its own address was left out
  EXPECT_TRUE(t.bootstrapped());
}

TEST(DhtBringUp, NodesBoundToTheirOwnLoopbackAddressesServeOnePort) {
  // Three bootstrap nodes on one port, each on its own loopback address, each listing all three.
  UdxTransport probe;
  ASSERT_TRUE(probe.start_server(0));
  const int32_t port = probe.port();
  probe.stop();
  UdxTransport boot[3];
  std::vector<std::string> list;
  for (int i = 0; i < 3; ++i) list.push_back("127.0.0." + std::to_string(i + 1) + ":" + std::to_string(port));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(boot[i].set_bind_address(IPv4Address::from(127, 0, 0, uint8_t(i + 1), 0)));
    ASSERT_TRUE(boot[i].start_server(port)) << i;
    ASSERT_TRUE(boot[i].start_dht(Ed25519KeyPair::generate(), list));
  }
  EXPECT_FALSE(boot[0].set_bind_address(IPv4Address::from(127, 0, 0, 9, 0)));  // running
  for (UdxTransport& b : boot) ASSERT_TRUE(eventually([&] { return b.dht_running(); }));
  EXPECT_EQ(DhtTestHook::bootstrap_count(boot[1]), 2);
  // A node that knows only the third one is answered from the address it asked.
  UdxTransport node;
  ASSERT_TRUE(node.start_dht(Ed25519KeyPair::generate(), {list[2]}));
  ASSERT_TRUE(eventually([&] { return node.bootstrapped(); }));
  for (UdxTransport& b : boot) EXPECT_TRUE(eventually([&] { return b.bootstrapped(); }));
}

}  // namespace
}  // namespace corvane
