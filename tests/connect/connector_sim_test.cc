// Connecting by public key on the simulated network: public DHT nodes that hold announcements and
// relay, two peers behind NAT models, the whole path from find-peer to a punched address, checked
// by sending a datagram each way over it. Each case prints the path each side took.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connect/dht_connector.h"
#include "dht/vael_dht.h"
#include "testkit/sim_connector_node.h"
#include "testkit/sim_network.h"
#include "testkit/sim_punch_socket.h"

namespace corvane {
namespace {

using testkit::NatConfig;
using testkit::NatFiltering;
using testkit::NatMapping;
using testkit::SimHost;
using testkit::SimNat;
using testkit::SimNetwork;
using testkit::SimSocket;

constexpr uint16_t kPort = 49737;
constexpr uint64_t kTickMs = 2;

enum class Placement { kPublic, kConsistent, kRandom };

struct Outcome {
  bool connected = false;
  bool failed = false;
  std::string reason;
  uint64_t at = 0;
  IPv4Address address;
  SimSocket* socket = nullptr;  // the socket the connection uses
  std::string path;
  bool initiator = false;
  int connections = 0;
  std::vector<std::string> failures;
  std::vector<uint8_t> handshake_hash;  // the same on both ends of one handshake
};

// One DHT node: rpc, peer DHT and connector on a simulated socket, wired as the transport wires
// them, ticked every kTickMs.
struct SimNode : testkit::SimConnectorNode {
  SimHost* host = nullptr;
  Outcome outcome;
  std::vector<std::pair<SimSocket*, IPv4Address>> datagrams;  // neither DHT nor probe
  bool stopped = false;

  void other(SimSocket* on, const IPv4Address& from, const uint8_t*, size_t) override {
    datagrams.emplace_back(on, from);
  }
  // Gone without a word, as a killed process: no more ticks, its port closed.
  void stop() {
    stopped = true;
    socket->close();
  }
  void tick() {
    if (stopped) return;
    const uint64_t now = net->now();
    step(now);
    net->schedule(now + kTickMs, [this] { tick(); });
  }
  void on_connected(DhtConnection& c) {
    outcome.connected = true;
    ++outcome.connections;
    outcome.initiator = c.initiator;
    outcome.at = net->now();
    outcome.address = c.punched_address;
    outcome.handshake_hash.assign(c.handshake_hash, c.handshake_hash + sizeof c.handshake_hash);
    const ConnectorStats& s = connector->stats();
    const bool lan = c.punched_address.host[0] == 192 || c.punched_address.host[0] == 10;
    outcome.path = s.random ? "random punch" : s.consistent ? "consistent punch" : lan ? "LAN" : "direct";
    outcome.socket = adopt_socket(c);
  }
};

class ConnectorSimTest : public ::testing::Test {
 protected:
  explicit ConnectorSimTest(uint64_t seed = 11) : net_(seed) { net_.set_default_link({.delay_ms = 10}); }

  // `identity_seed` (seed_of an earlier node) gives a new session that node's identity; 0 a fresh one.
  SimNode* add_node(SimHost* host, uint8_t identity_seed = 0) {
    auto n = std::make_unique<SimNode>();
    SimNode* raw = n.get();
    raw->host = host;
    uint8_t seed[32] = {};
    seed[0] = identity_seed != 0 ? identity_seed : static_cast<uint8_t>(nodes_.size() + 1);
    seed[1] = 0xC0;
    raw->build(net_, host, kPort, Ed25519KeyPair::from_seed(seed));
    raw->connector->on_connected = [raw](uint32_t, DhtConnection& c) { raw->on_connected(c); };
    raw->connector->on_failed = [raw](uint32_t, const Key32&, const std::string& reason) {
      raw->outcome.failed = true;
      raw->outcome.reason = reason;
      raw->outcome.failures.push_back(reason);
      raw->outcome.at = raw->net->now();
    };
    if (!bootstrap_.empty()) raw->rpc->set_bootstrap_nodes(bootstrap_);
    nodes_.push_back(std::move(n));
    return raw;
  }
  IPv4Address next_public() {
    const int i = static_cast<int>(nodes_.size()) + 1;
    return IPv4Address::from(20, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0);
  }
  void add_backbone(int bootstrap, int others) {
    for (int i = 0; i < bootstrap; ++i) {
      SimNode* n = add_node(net_.add_host(next_public()));
      bootstrap_.push_back(n->socket->local_address().to_string());
    }
    for (int i = 0; i < others; ++i) add_node(net_.add_host(next_public()));
  }
  SimNode* add_peer(Placement placement, SimNat* shared_nat = nullptr, uint8_t identity_seed = 0) {
    if (placement == Placement::kPublic) return add_node(net_.add_host(next_public()), identity_seed);
    SimNat* nat = shared_nat;
    if (!nat) {
      NatConfig cfg;
      cfg.mapping =
          placement == Placement::kConsistent ? NatMapping::kEndpointIndependent : NatMapping::kRandomPerDestination;
      cfg.filtering = NatFiltering::kAddressAndPortDependent;
      nat = net_.add_nat(next_public(), cfg);
      nats_.push_back(nat);
    }
    // Peers behind one NAT share its /24; separate NATs get separate ones.
    const uint8_t index = static_cast<uint8_t>(nodes_.size() + 1);
    const IPv4Address lan =
        shared_nat ? IPv4Address::from(192, 168, 100, index, 0) : IPv4Address::from(192, 168, index, 2, 0);
    return add_node(net_.add_host_behind(nat, lan), identity_seed);
  }
  SimNat* add_nat(NatMapping mapping) {
    NatConfig cfg;
    cfg.mapping = mapping;
    SimNat* nat = net_.add_nat(next_public(), cfg);
    nats_.push_back(nat);
    return nat;
  }
  // Two peers behind consistent NATs in a small network, both listening and findable.
  std::pair<SimNode*, SimNode*> two_listeners() {
    add_backbone(3, 5);
    SimNode* a = add_peer(Placement::kConsistent);
    SimNode* b = add_peer(Placement::kConsistent);
    start();
    net_.run_for(5000);
    a->connector->listen();
    b->connector->listen();
    net_.run_for(3000);
    return {a, b};
  }
  void start() {
    for (auto& n : nodes_) start(n.get());
  }
  void start(SimNode* n) {
    n->rpc->tick(net_.now());
    n->rpc->bootstrap();
    n->tick();
  }
  uint8_t seed_of(const SimNode* n) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].get() == n) return static_cast<uint8_t>(i + 1);
    }
    return 0;
  }
  // Server listens; once its announcement is out, the client connects; runs until both have an
  // outcome or the connection timeout (and a margin) passed.
  void connect(SimNode* client, SimNode* server) {
    server->connector->listen();
    net_.run_for(3000);
    ASSERT_NE(client->connector->connect(server->key()), 0u);
    started_ = net_.now();
    const uint64_t end = started_ + DhtConnector::kConnectionTimeoutMs + 2000;
    while (net_.now() < end && !(done(client) && done(server))) net_.run_for(50);
  }
  static bool done(const SimNode* n) { return n->outcome.connected || n->outcome.failed; }
  // A datagram each way over the connection's socket and address arrives from where the other
  // side expects it.
  static void expect_path_works(SimNode* a, SimNode* b, SimNetwork& net) {
    const uint8_t hello[2] = {0xAB, 0xCD};
    a->outcome.socket->send(a->outcome.address, hello, 2);
    b->outcome.socket->send(b->outcome.address, hello, 2);
    net.run_for(200);
    ASSERT_EQ(b->datagrams.size(), 1u);
    EXPECT_EQ(b->datagrams[0].first, b->outcome.socket);
    EXPECT_EQ(b->datagrams[0].second, b->outcome.address);
    ASSERT_EQ(a->datagrams.size(), 1u);
    EXPECT_EQ(a->datagrams[0].first, a->outcome.socket);
    EXPECT_EQ(a->datagrams[0].second, a->outcome.address);
  }
  void print(const char* name, const SimNode* client, const SimNode* server) const {
    auto text = [this](const SimNode* n) {
      std::string t = n->outcome.connected ? n->outcome.path : "failed";
      t += " after " + std::to_string(n->outcome.at - started_) + " ms";
      for (const auto& f : n->outcome.failures) t += " [" + f + "]";
      return t;
    };
    std::fprintf(stderr, "[ path     ] %s: client %s; server %s\n", name, text(client).c_str(), text(server).c_str());
  }

  SimNetwork net_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::vector<SimNat*> nats_;
  std::vector<std::string> bootstrap_;
  uint64_t started_ = 0;
};

struct NatCase {
  const char* name;
  Placement client, server;
  const char* client_path;
  const char* server_path;
};

class ConnectorNatTest : public ConnectorSimTest, public ::testing::WithParamInterface<NatCase> {};

TEST_P(ConnectorNatTest, PeersConnectByKeyThroughARelay) {
  const NatCase& c = GetParam();
  add_backbone(3, 5);
  SimNode* server = add_peer(c.server);
  SimNode* client = add_peer(c.client);
  start();
  net_.run_for(5000);
  connect(client, server);
  print(c.name, client, server);
  ASSERT_TRUE(client->outcome.connected) << client->outcome.reason;
  ASSERT_TRUE(server->outcome.connected) << server->outcome.reason;
  EXPECT_EQ(client->outcome.path, c.client_path);
  EXPECT_EQ(server->outcome.path, c.server_path);
  expect_path_works(client, server, net_);
}

INSTANTIATE_TEST_SUITE_P(Nats, ConnectorNatTest,
                         ::testing::Values(NatCase{"consistent + consistent", Placement::kConsistent,
                                                   Placement::kConsistent, "consistent punch", "consistent punch"},
                                           NatCase{"random + consistent", Placement::kRandom, Placement::kConsistent,
                                                   "random punch", "random punch"},
                                           NatCase{"consistent + random", Placement::kConsistent, Placement::kRandom,
                                                   "random punch", "random punch"},
                                           NatCase{"public + public", Placement::kPublic, Placement::kPublic,
                                                   "consistent punch", "consistent punch"}),
                         [](const ::testing::TestParamInfo<NatCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) ch = (ch == ' ' || ch == '+') ? '_' : ch;
                           return n;
                         });

TEST_F(ConnectorSimTest, PeersBehindOneNatUseTheLan) {
  add_backbone(3, 5);
  SimNat* nat = add_nat(NatMapping::kEndpointIndependent);
  SimNode* server = add_peer(Placement::kConsistent, nat);
  SimNode* client = add_peer(Placement::kConsistent, nat);
  start();
  net_.run_for(5000);
  connect(client, server);
  print("same LAN", client, server);
  ASSERT_TRUE(client->outcome.connected) << client->outcome.reason;
  ASSERT_TRUE(server->outcome.connected) << server->outcome.reason;
  EXPECT_EQ(client->outcome.path, "LAN");
  EXPECT_EQ(client->outcome.address, server->socket->local_address());
  EXPECT_EQ(server->outcome.address, client->socket->local_address());
  expect_path_works(client, server, net_);
}

TEST_F(ConnectorSimTest, PeersThatDialEachOtherAtOnceEndWithOneConnectionEach) {
  auto [a, b] = two_listeners();
  ASSERT_NE(a->connector->connect(b->key()), 0u);
  ASSERT_NE(b->connector->connect(a->key()), 0u);
  started_ = net_.now();
  net_.run_for(DhtConnector::kConnectionTimeoutMs + 2000);
  print("both dial", a, b);
  ASSERT_EQ(a->outcome.connections, 1);
  ASSERT_EQ(b->outcome.connections, 1);
  // Both keep the connection the greater key started.
  const bool a_greater = std::memcmp(a->identity.public_key, b->identity.public_key, 32) > 0;
  EXPECT_EQ(a->outcome.initiator, a_greater);
  EXPECT_EQ(b->outcome.initiator, !a_greater);
  SimNode* smaller = a_greater ? b : a;
  SimNode* greater = a_greater ? a : b;
  EXPECT_EQ(smaller->outcome.failures, std::vector<std::string>{"duplicate connection (replaced by incoming)"});
  EXPECT_TRUE(greater->outcome.failures.empty());
  expect_path_works(a, b, net_);
}

struct Crossing {
  uint64_t seed;
  uint64_t second_dial_after_ms;  // the second node dials this long after the first
  double loss;
};

// Crossing dials on a lossy link that reorders: however the openings and answers meet (an
// incoming one may have to wait for our own unanswered one), both ends keep the same single
// connection, the one the greater key started.
class ConnectorCrossingTest : public ConnectorSimTest, public ::testing::WithParamInterface<Crossing> {
 protected:
  ConnectorCrossingTest() : ConnectorSimTest(GetParam().seed) {}
};

TEST_P(ConnectorCrossingTest, BothEndsKeepOneAndTheSameConnection) {
  const Crossing& p = GetParam();
  auto [a, b] = two_listeners();
  net_.set_default_link({.delay_ms = 10, .jitter_ms = 40, .loss = p.loss});
  ASSERT_NE(a->connector->connect(b->key()), 0u);
  net_.run_for(p.second_dial_after_ms);
  ASSERT_NE(b->connector->connect(a->key()), 0u);
  started_ = net_.now();
  net_.run_for(DhtConnector::kConnectionTimeoutMs + 2000);
  print("crossing", a, b);
  ASSERT_EQ(a->outcome.connections, 1);
  ASSERT_EQ(b->outcome.connections, 1);
  EXPECT_EQ(a->outcome.handshake_hash, b->outcome.handshake_hash);
  const bool a_greater = std::memcmp(a->identity.public_key, b->identity.public_key, 32) > 0;
  EXPECT_EQ(a->outcome.initiator, a_greater);
  EXPECT_EQ(b->outcome.initiator, !a_greater);
  net_.set_default_link({.delay_ms = 10});
  net_.run_for(500);
  a->datagrams.clear();
  b->datagrams.clear();
  expect_path_works(a, b, net_);
}

INSTANTIATE_TEST_SUITE_P(LossAndReordering, ConnectorCrossingTest,
                         ::testing::Values(Crossing{1, 0, 0.0}, Crossing{2, 15, 0.0}, Crossing{3, 40, 0.0},
                                           Crossing{4, 0, 0.1}, Crossing{5, 15, 0.1}, Crossing{6, 40, 0.1},
                                           Crossing{7, 0, 0.2}, Crossing{8, 25, 0.2}, Crossing{9, 60, 0.2},
                                           Crossing{10, 5, 0.3}));

TEST_F(ConnectorSimTest, TwoRandomNatsFailWithinTheTimeout) {
  add_backbone(3, 5);
  SimNode* server = add_peer(Placement::kRandom);
  SimNode* client = add_peer(Placement::kRandom);
  start();
  net_.run_for(5000);
  connect(client, server);
  print("random + random", client, server);
  ASSERT_TRUE(client->outcome.failed);
  ASSERT_TRUE(server->outcome.failed);
  EXPECT_EQ(client->outcome.reason, "holepunch failed");
  EXPECT_EQ(server->outcome.reason, "holepunch failed");
  EXPECT_LT(client->outcome.at - started_, DhtConnector::kConnectionTimeoutMs);
}

// A listener gone without a word while its record lives on: the client's opening goes unanswered,
// and the attempt ends when the DHT gives the request up rather than at the connection timeout.
TEST_F(ConnectorSimTest, PeerGoneWithoutAWordIsGivenUpWhenItsOpeningGoesUnanswered) {
  add_backbone(3, 5);
  SimNode* server = add_peer(Placement::kConsistent);
  SimNode* client = add_peer(Placement::kConsistent);
  start();
  net_.run_for(5000);
  server->connector->listen();
  net_.run_for(3000);
  server->stop();
  ASSERT_NE(client->connector->connect(server->key()), 0u);
  started_ = net_.now();
  const uint64_t end = started_ + DhtConnector::kConnectionTimeoutMs + 2000;
  while (net_.now() < end && !done(client)) net_.run_for(50);
  ASSERT_TRUE(client->outcome.failed);
  EXPECT_EQ(client->outcome.reason, "handshake failed");
  EXPECT_GE(client->outcome.at - started_, DhtConnector::kHandshakeAnswerWindowMs);
  EXPECT_LT(client->outcome.at - started_, DhtConnector::kHandshakeAnswerWindowMs + 3000);
  EXPECT_EQ(client->dht->handshake_count(), 0);
}

struct Rejoin {
  uint64_t stale_dial_age_ms;  // how long the stayer's attempt at the old session ran already
  uint64_t within_ms;          // both ends connected this soon after the new session dials
  bool stale_attempt_wins;     // its next copy reached the new session, which took it
};

// A member leaves without a word and rejoins with the same key. The one that stayed dials the
// key first: the lookup gives the old session's record, so that handshake goes to an address
// nobody answers. The new session's own dial must not be turned away for good in favour of it
// (which left both ends punching into nothing until the connection timeout). An attempt stuck
// for 3 s gives way at once. A younger one holds the new dial, but the holder sends its next
// copy of the opening to the address the key announced last, so the new session answers that
// one within a retransmission and the stale attempt becomes the connection.
class ConnectorRejoinTest : public ConnectorSimTest, public ::testing::WithParamInterface<Rejoin> {};

TEST_P(ConnectorRejoinTest, RejoinedPeerIsNotTurnedAwayForAnAttemptAtItsOldSession) {
  const Rejoin& p = GetParam();
  add_backbone(3, 5);
  SimNode* x = add_peer(Placement::kConsistent);
  SimNode* y = add_peer(Placement::kConsistent);
  // The greater key keeps the attempt it started, so it is the one that stays.
  const bool x_greater = std::memcmp(x->identity.public_key, y->identity.public_key, 32) > 0;
  SimNode* stayer = x_greater ? x : y;
  SimNode* old_session = x_greater ? y : x;
  start();
  net_.run_for(5000);
  stayer->connector->listen();
  old_session->connector->listen();
  net_.run_for(3000);
  old_session->stop();
  SimNode* rejoined = add_peer(Placement::kConsistent, nullptr, seed_of(old_session));
  ASSERT_EQ(rejoined->key(), old_session->key());
  start(rejoined);
  net_.run_for(4000);
  // Only the old record is out yet: this attempt goes to the dead session.
  ASSERT_NE(stayer->connector->connect(rejoined->key()), 0u);
  net_.run_for(p.stale_dial_age_ms);
  rejoined->connector->listen();
  ASSERT_NE(rejoined->connector->connect(stayer->key()), 0u);
  started_ = net_.now();
  const uint64_t end = started_ + DhtConnector::kConnectionTimeoutMs + 2000;
  while (net_.now() < end && !(rejoined->outcome.connected && stayer->outcome.connected)) net_.run_for(50);
  print("rejoin", rejoined, stayer);
  ASSERT_TRUE(rejoined->outcome.connected) << rejoined->outcome.reason;
  ASSERT_TRUE(stayer->outcome.connected) << stayer->outcome.reason;
  EXPECT_LT(rejoined->outcome.at - started_, p.within_ms);
  EXPECT_LT(stayer->outcome.at - started_, p.within_ms);
  SimNode* winner = p.stale_attempt_wins ? stayer : rejoined;
  SimNode* loser = p.stale_attempt_wins ? rejoined : stayer;
  EXPECT_TRUE(winner->outcome.initiator);
  EXPECT_FALSE(loser->outcome.initiator);
  EXPECT_EQ(rejoined->outcome.handshake_hash, stayer->outcome.handshake_hash);
  EXPECT_EQ(loser->outcome.failures, std::vector<std::string>{"duplicate connection (replaced by incoming)"});
  EXPECT_TRUE(winner->outcome.failures.empty());
  expect_path_works(rejoined, stayer, net_);
}

INSTANTIATE_TEST_SUITE_P(StaleAttempt, ConnectorRejoinTest,
                         ::testing::Values(Rejoin{1000, DhtRpc::kRetransmitMs + 1000, true},
                                           Rejoin{DhtConnector::kStuckInitiatorMs + 500, 1000, false}));

}  // namespace
}  // namespace corvane
