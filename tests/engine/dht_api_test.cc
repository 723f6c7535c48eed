// The DHT scripting methods of the plain CorvaneMultiplayerPeer: argument checks before the
// running checks, the status queries of a node without a DHT, the diagnostics as scripts see
// them, and what join_dht and listen_on_dht change.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dht/vael_dht.h"
#include "dht_nodes.h"
#include "engine/corvane_multiplayer_peer.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes n_bytes(size_t n) { return Bytes(n, 0x5A); }

struct Case {
  const char* name;
  std::function<int32_t(CorvaneMultiplayerPeer&)> call;
  int32_t expected;
};

// On a peer that was never started: bad arguments give 31 whatever the state; good ones then meet
// the missing transport or DHT (3).
TEST(DhtApi, ArgumentChecksComeBeforeTheRunningChecks) {
  const Bytes k31 = n_bytes(31), k32 = n_bytes(32), k33 = n_bytes(33), empty;
  const Case cases[] = {
      {"join_dht short public key", [&](auto& p) { return p.join_dht(k31, n_bytes(64), {}); }, 31},
      {"join_dht short secret key", [&](auto& p) { return p.join_dht(k32, n_bytes(63), {}); }, 31},
      {"connect_to_peer 31 bytes", [&](auto& p) { return p.connect_to_peer(k31); }, 31},
      {"connect_to_peer not running", [&](auto& p) { return p.connect_to_peer(k32); }, 3},
      {"listen_on_dht not running", [&](auto& p) { return p.listen_on_dht(); }, 3},
      {"announce_topic 31 bytes", [&](auto& p) { return p.announce_topic(k31); }, 31},
      {"announce_topic no DHT", [&](auto& p) { return p.announce_topic(k32); }, 3},
      {"lookup_topic 33 bytes", [&](auto& p) { return p.lookup_topic(k33); }, 31},
      {"lookup_topic no DHT", [&](auto& p) { return p.lookup_topic(k32); }, 3},
      {"join_topic both flags false", [&](auto& p) { return p.join_topic(k32, false, false); }, 31},
      {"join_topic 31 bytes", [&](auto& p) { return p.join_topic(k31, true, true); }, 31},
      {"join_topic client only, no DHT", [&](auto& p) { return p.join_topic(k32, false, true); }, 3},
      {"leave_topic 31 bytes", [&](auto& p) { return p.leave_topic(k31); }, 31},
      {"swarm_join both flags false", [&](auto& p) { return p.swarm_join(k32, false, false); }, 31},
      {"swarm_join no DHT", [&](auto& p) { return p.swarm_join(k32, true, false); }, 3},
      {"swarm_leave 33 bytes", [&](auto& p) { return p.swarm_leave(k33); }, 31},
      {"swarm_join_peer 31 bytes", [&](auto& p) { return p.swarm_join_peer(k31); }, 31},
      {"swarm_leave_peer 31 bytes", [&](auto& p) { return p.swarm_leave_peer(k31); }, 31},
      {"swarm_leave_peer no DHT", [&](auto& p) { return p.swarm_leave_peer(k32); }, 3},
      {"dht_put empty", [&](auto& p) { return p.dht_put(empty); }, 31},
      {"dht_put one byte over", [&](auto& p) { return p.dht_put(n_bytes(VaelDht::kMaxPutValue + 1)); }, 31},
      {"dht_put largest, no DHT", [&](auto& p) { return p.dht_put(n_bytes(VaelDht::kMaxPutValue)); }, 3},
      {"dht_get 31 bytes", [&](auto& p) { return p.dht_get(k31); }, 31},
      {"dht_mutable_put seq -1", [&](auto& p) { return p.dht_mutable_put(n_bytes(4), -1); }, 31},
      {"dht_mutable_put empty", [&](auto& p) { return p.dht_mutable_put(empty, 0); }, 31},
      {"dht_mutable_put one byte over",
       [&](auto& p) { return p.dht_mutable_put(n_bytes(VaelDht::kMaxMutableValue + 1), 1); }, 31},
      {"dht_mutable_put largest, no DHT",
       [&](auto& p) { return p.dht_mutable_put(n_bytes(VaelDht::kMaxMutableValue), 1); }, 3},
      {"dht_mutable_get 31 bytes", [&](auto& p) { return p.dht_mutable_get(k31, 0); }, 31},
      {"dht_mutable_get negative minimum, no DHT", [&](auto& p) { return p.dht_mutable_get(k32, -5); }, 3},
      {"set_bind_address not an address", [&](auto& p) { return p.set_bind_address("127.0.0.256"); }, 31},
      {"set_bind_address a name", [&](auto& p) { return p.set_bind_address("localhost"); }, 31},
      {"set_bind_address loopback", [&](auto& p) { return p.set_bind_address("127.0.0.2"); }, 0},
      {"set_bind_address every interface", [&](auto& p) { return p.set_bind_address(""); }, 0},
  };
  for (const Case& c : cases) {
    CorvaneMultiplayerPeer p;
    EXPECT_EQ(c.call(p), c.expected) << c.name;
    EXPECT_EQ(p._get_connection_status(), 0) << c.name;
    EXPECT_FALSE(p.transport().running()) << c.name;
  }
}

TEST(DhtApi, StatusOfANodeWithoutADht) {
  CorvaneMultiplayerPeer p;
  EXPECT_FALSE(p.get_peer_rtt(12345).has_value());
  EXPECT_TRUE(p.get_peer_public_key(12345).empty());
  EXPECT_EQ(p.get_peer_path(12345), "");
  SwarmStatus s = p.get_swarm_status();
  EXPECT_EQ(s.max_peers, 64);
  EXPECT_EQ(s.max_parallel, 3);
  EXPECT_EQ(s.peers_known + s.peers_connected + s.connecting + s.queue_size + s.explicit_count, 0);
  EXPECT_EQ(s.all_connections + s.client_connections, 0);
  EXPECT_FALSE(s.flushed);
  DhtStatus d = p.get_dht_status();
  EXPECT_FALSE(d.active);
  EXPECT_FALSE(d.bootstrapped);
  EXPECT_FALSE(d.running);
  EXPECT_FALSE(d.has_punches);
  EXPECT_TRUE(p.get_connection_diagnostics().empty());
}

TEST(DhtApi, DiagnosticsAsScriptsSeeThem) {
  ConnectionSnapshot s;
  s.id = 9;
  s.state = ConnectionState::kPunching;
  s.initiator = true;
  for (size_t i = 0; i < 32; ++i) s.remote_public_key[i] = uint8_t(0xA0 + i);
  s.server_address = IPv4Address::from(203, 0, 113, 11, 40000);
  s.has_server_address = true;
  s.round = 2;
  s.firewall_local = 2;
  s.firewall_remote = 3;
  s.elapsed = 1234;
  s.remote_addresses[0] = IPv4Address::from(10, 0, 1, 2, 5000);
  s.remote_addresses[1] = IPv4Address::from(203, 0, 113, 11, 40000);
  s.remote_address_count = 2;
  ConnectionDiagnostic d = connection_diagnostic(s);
  EXPECT_EQ(d.id, 9);
  EXPECT_EQ(d.state, "PUNCHING");
  EXPECT_TRUE(d.is_initiator);
  EXPECT_EQ(d.remote_pk, "a0a1a2a3a4a5a6a7");
  EXPECT_EQ(d.relay, "");
  EXPECT_EQ(d.server, "203.0.113.11:40000");
  EXPECT_EQ(d.punched_address, "0.0.0.0:0");
  EXPECT_FALSE(d.punched);
  EXPECT_EQ(d.holepunch_round, 2);
  EXPECT_EQ(d.firewall_local, 2);
  EXPECT_EQ(d.firewall_remote, 3);
  EXPECT_EQ(d.elapsed_ms, 1234);
  EXPECT_EQ(d.remote_addresses, (std::vector<std::string>{"10.0.1.2:5000", "203.0.113.11:40000"}));

  const std::pair<int, const char*> names[] = {{0, "IDLE"},         {1, "FINDING"},  {2, "HANDSHAKING"},
                                               {3, "HOLEPUNCHING"}, {4, "PUNCHING"}, {5, "CONNECTED"},
                                               {6, "FAILED"},       {9, "UNKNOWN"},  {-1, "UNKNOWN"}};
  for (auto [value, name] : names) {
    s.state = ConnectionState(value);
    EXPECT_EQ(connection_diagnostic(s).state, name) << value;
  }
  s.has_relay_address = true;
  s.relay_address = IPv4Address::from(198, 51, 100, 11, 49737);
  s.has_punched_address = true;
  s.punched_address = IPv4Address::from(203, 0, 113, 12, 1024);
  d = connection_diagnostic(s);
  EXPECT_EQ(d.relay, "198.51.100.11:49737");
  EXPECT_EQ(d.punched_address, "203.0.113.12:1024");
  EXPECT_TRUE(d.punched);
}

// With a network thread: the node's own id, the console line, and the limits once the DHT runs.
TEST(DhtApiRunning, JoinDerivesTheIdAndTheDhtTakesValuesUpToTheLimit) {
  testkit::EngineLoop e;
  Bytes pk = n_bytes(32);
  pk[0] = pk[1] = pk[2] = 0;
  pk[3] = 5;
  // Nothing listens on the discard port; the node stays alone.
  ASSERT_EQ(e.peer.join_dht(pk, n_bytes(64), {"127.0.0.1:9"}), kOk);
  EXPECT_EQ(e.peer._get_unique_id(), 7);
  EXPECT_EQ(e.peer._get_connection_status(), 1);
  EXPECT_EQ(e.console.back(), "[CorvanePeer] Joined DHT, bootstrapping...");
  ASSERT_TRUE(e.run_until([&] { return e.peer.get_dht_status().active; }, 5s));
  DhtStatus d = e.peer.get_dht_status();
  EXPECT_TRUE(d.running);
  EXPECT_TRUE(d.has_punches);
  EXPECT_GT(d.bound_port, 0);
  EXPECT_EQ(e.peer.get_swarm_status().max_peers, 64);
  EXPECT_EQ(e.peer.dht_put(n_bytes(VaelDht::kMaxPutValue)), kOk);
  EXPECT_EQ(e.peer.dht_put(n_bytes(VaelDht::kMaxPutValue + 1)), 31);
  EXPECT_EQ(e.peer.dht_mutable_put(n_bytes(VaelDht::kMaxMutableValue), 0), kOk);
  EXPECT_EQ(e.peer.dht_mutable_put(n_bytes(VaelDht::kMaxMutableValue + 1), 0), 31);
  EXPECT_EQ(e.peer.join_topic(n_bytes(32), true, false), kOk);
  EXPECT_EQ(e.peer.set_bind_address("127.0.0.2"), 22);

  ASSERT_EQ(e.peer.listen_on_dht(), kOk);
  EXPECT_EQ(e.peer._get_unique_id(), 7);  // it had one
  EXPECT_TRUE(e.peer._is_server());
  EXPECT_EQ(e.peer._get_connection_status(), 2);
  EXPECT_EQ(e.console.back(), "[CorvanePeer] Listening for DHT connections");
  e.peer._close();
  EXPECT_EQ(e.peer._get_unique_id(), 0);
  EXPECT_FALSE(e.peer.get_dht_status().active);
}

// A server that joins the DHT keeps its id 1 and is connecting again until it listens; a
// connection asked for before the DHT is up is reported failed rather than dropped unseen.
TEST(DhtApiRunning, ServerThatJoinsAndAConnectBeforeTheDht) {
  testkit::DhtNode e;
  ASSERT_EQ(e.peer.create_server(0), kOk);
  EXPECT_EQ(e.peer.connect_to_peer(n_bytes(32)), kOk);
  ASSERT_TRUE(e.run_until([&] { return !e.failures.empty(); }, 5s));
  EXPECT_EQ(e.failures[0].key, n_bytes(32));
  EXPECT_EQ(e.failures[0].reason, "DHT not running");
  const std::string own = "127.0.0.1:" + std::to_string(e.peer.get_stats().bound_port);
  ASSERT_EQ(e.peer.join_dht(e.keys.public_key, e.keys.secret_key, {own}), kOk);
  EXPECT_EQ(e.peer._get_unique_id(), 1);
  EXPECT_EQ(e.peer._get_connection_status(), 1);
  ASSERT_TRUE(e.run_until([&] { return e.peer.get_dht_status().bootstrapped; }, 5s));
  ASSERT_EQ(e.peer.listen_on_dht(), kOk);
  EXPECT_EQ(e.peer._get_connection_status(), 2);
}

}  // namespace
}  // namespace corvane
