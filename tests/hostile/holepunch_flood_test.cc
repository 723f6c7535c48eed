// Hole punching through a flood: while two peers connect by key (find-peer, handshake through a
// relay, hole-punch messages, probes), attackers send one-byte probes from many addresses at both
// peers and bogus PEER_HOLEPUNCH requests (random payloads, modes and ids) at the peers and at the
// relay nodes. The peers still connect over the right addresses; a probe costs at most one probe
// back, a bogus hole-punch message at most one decryption attempt per connection in progress, and
// no table grows.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connect/dht_connector.h"
#include "connect/fake_punch_socket.h"
#include "connect/holepuncher.h"
#include "dht/holepunch_message.h"
#include "dht/vael_dht.h"
#include "hostile/crypto_counters.h"
#include "hostile/sim_attackers.h"
#include "testkit/sim_connector_node.h"
#include "testkit/sim_network.h"
#include "testkit/sim_punch_socket.h"

namespace corvane::hostile {
namespace {

using testkit::SimHost;
using testkit::SimNetwork;
using testkit::SimSocket;

constexpr uint16_t kPort = 49737;
constexpr uint64_t kTickMs = 2;

// A DHT node with its connector on a simulated socket, wired as the transport wires them.
struct Peer : testkit::SimConnectorNode {
  bool connected = false, failed = false;
  std::string reason;
  IPv4Address address;
  SimSocket* path_socket = nullptr;
  std::vector<IPv4Address> hellos;  // where the path test datagrams came from

  void other(SimSocket*, const IPv4Address& from, const uint8_t* p, size_t len) override {
    if (len == 2 && p[0] == 0xAB) hellos.push_back(from);
  }
  void tick() {
    const uint64_t now = net->now();
    step(now);
    net->schedule(now + kTickMs, [this] { tick(); });
  }
  void on_connected(DhtConnection& c) {
    connected = true;
    address = c.punched_address;
    path_socket = adopt_socket(c);
  }
};

class Swarm {
 public:
  explicit Swarm(uint64_t seed) : net_(seed) { net_.set_default_link({.delay_ms = 10}); }
  SimNetwork& net() { return net_; }

  // A public node, or one behind a NAT of its own that keeps one mapping per socket and filters
  // as given (endpoint-independent filtering lets the attackers' probes reach the peer too).
  Peer* add(bool bootstrap, const testkit::NatFiltering* nat = nullptr) {
    const int i = int(peers_.size()) + 1;
    const IPv4Address pub = IPv4Address::from(20, 0, uint8_t(i >> 8), uint8_t(i), 0);
    SimHost* host = nullptr;
    if (nat) {
      testkit::NatConfig cfg;
      cfg.mapping = testkit::NatMapping::kEndpointIndependent;
      cfg.filtering = *nat;
      host = net_.add_host_behind(net_.add_nat(pub, cfg), IPv4Address::from(192, 168, uint8_t(i), 2, 0));
    } else {
      host = net_.add_host(pub);
    }
    auto p = std::make_unique<Peer>();
    Peer* raw = p.get();
    uint8_t seed[32] = {uint8_t(i), 0x5A};
    raw->build(net_, host, kPort, Ed25519KeyPair::from_seed(seed));
    raw->connector->on_connected = [raw](uint32_t, DhtConnection& c) { raw->on_connected(c); };
    raw->connector->on_failed = [raw](uint32_t, const Key32&, const std::string& r) {
      raw->failed = true;
      raw->reason = r;
    };
    if (bootstrap) {
      bootstrap_.push_back(raw->socket->local_address().to_string());
    } else {
      raw->rpc->set_bootstrap_nodes(bootstrap_);
    }
    peers_.push_back(std::move(p));
    return raw;
  }
  void start() {
    for (auto& p : peers_) {
      p->rpc->tick(net_.now());
      p->rpc->bootstrap();
      p->tick();
    }
  }
  size_t size() const { return peers_.size(); }
  Peer* peer(size_t i) { return peers_[i].get(); }

 private:
  SimNetwork net_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::string> bootstrap_;
};

struct Placement {
  const char* name;
  bool nat;
  testkit::NatFiltering filtering;
};

class HostileHolepunch : public ::testing::TestWithParam<Placement> {};

TEST_P(HostileHolepunch, ProbeAndHolepunchFloodDuringAConnection) {
  const Placement& place = GetParam();
  Swarm swarm(13);
  for (int i = 0; i < 3; ++i) swarm.add(true);
  for (int i = 0; i < 5; ++i) swarm.add(false);
  Peer* server = swarm.add(false, place.nat ? &place.filtering : nullptr);
  Peer* client = swarm.add(false, place.nat ? &place.filtering : nullptr);
  swarm.start();
  swarm.net().run_for(5000);
  server->connector->listen();
  swarm.net().run_for(3000);
  // Where the attackers aim: the peers' public endpoints as the DHT reports them.
  IPv4Address aim[2];
  for (int k = 0; k < 2; ++k) {
    const NatSamples& ns = (k ? client : server)->rpc->nat_samples();
    ASSERT_GT(ns.distinct_count(), 0);
    aim[k] = ns.distinct(0);
  }

  SimAttackers evil(swarm.net(), 200);
  std::mt19937_64 rng(8);
  uint64_t probes = 0, holepunches = 0;
  const std::vector<uint8_t> probe = {0x00};
  bool flooding = true;
  std::function<void()> flood = [&] {
    if (!flooding) return;
    for (int i = 0; i < 20; ++i) {
      const int who = int(rng() % uint64_t(evil.size()));
      evil.send(who, aim[rng() % 2], probe);
      ++probes;
      HolepunchMessage m;
      m.mode = 1 + rng() % 2;
      m.id = uint32_t(rng() % 4);
      m.payload = random_bytes(rng, 40 + rng() % 100);
      const std::vector<uint8_t> v = encode_holepunch_message(m);
      const size_t t = rng() % (swarm.size() + 2);
      const IPv4Address to = t < swarm.size() - 2 ? swarm.peer(t)->socket->local_address() : aim[t % 2];
      evil.request(who, to, dht_cmd::kPeerHolepunch, nullptr, v);
      ++holepunches;
    }
    swarm.net().schedule(swarm.net().now() + 10, flood);  // 2,000 probes and 2,000 messages a second
  };
  swarm.net().schedule(swarm.net().now() + 1, flood);
  swarm.net().run_for(500);

  CryptoMeter meter;
  ASSERT_NE(client->connector->connect(server->key()), 0u);
  const uint64_t started = swarm.net().now();
  const uint64_t end = started + DhtConnector::kConnectionTimeoutMs + 2000;
  int max_active = 0;
  while (swarm.net().now() < end && !((client->connected || client->failed) && (server->connected || server->failed))) {
    swarm.net().run_for(50);
    for (size_t i = 0; i < swarm.size(); ++i)
      max_active = std::max(max_active, swarm.peer(i)->connector->active_count());
  }
  const uint64_t took = swarm.net().now() - started;
  swarm.net().run_for(1000);  // the flood goes on after the connection too
  flooding = false;
  swarm.net().run_for(200);
  const CryptoCounts spent = meter.spent();

  ASSERT_TRUE(client->connected) << client->reason;
  ASSERT_TRUE(server->connected) << server->reason;
  EXPECT_EQ(client->address, aim[0]) << "the server's public endpoint";
  EXPECT_EQ(server->address, aim[1]) << "the client's public endpoint";
  const uint8_t hello[2] = {0xAB, 0xCD};
  client->path_socket->send(client->address, hello, 2);
  server->path_socket->send(server->address, hello, 2);
  swarm.net().run_for(200);
  EXPECT_EQ(server->hellos, std::vector<IPv4Address>{server->address});
  EXPECT_EQ(client->hellos, std::vector<IPv4Address>{client->address});

  // What the attackers got back: at most one probe per probe, and one DHT answer per request.
  uint64_t probes_back = 0, answers = 0;
  for (const auto& a : evil.answers) {
    if (a.bytes.size() == 1 && a.bytes[0] == 0) ++probes_back;
    if (!a.bytes.empty() && a.bytes[0] == 0x13) ++answers;
  }
  EXPECT_LE(probes_back, probes);
  EXPECT_LE(answers, holepunches);
  // Work: a bogus hole-punch message is opened at most once per connection in progress.
  EXPECT_LE(spent.secretbox_opens, holepunches * uint64_t(max_active) + 100);
  EXPECT_LE(max_active, DhtConnector::kMaxConnections);
  for (size_t i = 0; i < swarm.size(); ++i) {
    const RelayTable& r = swarm.peer(i)->dht->relay_table();
    EXPECT_LE(r.session_count(), RelayTable::kMaxSessions);
    EXPECT_LE(r.forward_count(), RelayTable::kMaxForwards);
  }
  std::fprintf(stderr,
               "[hostile] holepunch flood (%s): connected in %llu ms through %llu probes and %llu bogus "
               "PEER_HOLEPUNCH; %llu probes and %llu answers went back, %llu payload openings, at most %d "
               "connections held\n",
               place.name, (unsigned long long)took, (unsigned long long)probes, (unsigned long long)holepunches,
               (unsigned long long)probes_back, (unsigned long long)answers, (unsigned long long)spent.secretbox_opens,
               max_active);
}

INSTANTIATE_TEST_SUITE_P(Placements, HostileHolepunch,
                         ::testing::Values(Placement{"public", false, testkit::NatFiltering::kEndpointIndependent},
                                           Placement{"open_nats", true, testkit::NatFiltering::kEndpointIndependent},
                                           Placement{"consistent_nats", true,
                                                     testkit::NatFiltering::kAddressAndPortDependent}),
                         [](const ::testing::TestParamInfo<Placement>& i) { return std::string(i.param.name); });

// The prober itself under a probe flood from strangers: while punching it ignores them (no answer,
// no state), before it starts it answers each with one probe, and the remote's probe still wins.
TEST(HostileHolepunchProber, StrangersProbesNeitherWinNorCostMoreThanOneProbeBack) {
  testkit::FakeClock clock;
  std::vector<test::Sent> sent;
  test::SocketState main_state(49737);
  test::FakeSocket main(&main_state, &sent, &clock);
  test::FakeFactory factory(&sent, &clock);
  Holepuncher hp([] { return 7u; });
  const IPv4Address remote = IPv4Address::from(203, 0, 113, 7, 40000);
  hp.set_socket(&main, &factory, 2);
  hp.set_remote(2, &remote, 1);
  std::vector<IPv4Address> won;
  hp.set_handlers([&](const IPv4Address& a) { won.push_back(a); }, [] {});
  std::mt19937_64 rng(1);
  auto stranger = [&] {
    return IPv4Address::from(198, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint16_t(1 + rng() % 65535));
  };
  constexpr int kProbes = 5000;
  for (int i = 0; i < kProbes; ++i) hp.on_probe(stranger());
  EXPECT_EQ(sent.size(), size_t(kProbes)) << "before start: one probe back per probe";
  hp.start();
  sent.clear();
  for (int i = 0; i < 20000; ++i) {
    hp.on_probe(stranger());
    if (i % 100 == 0) {
      clock.advance(10);
      hp.tick(clock.now());
    }
  }
  EXPECT_TRUE(won.empty());
  EXPECT_TRUE(hp.punching());
  for (const test::Sent& s : sent) EXPECT_EQ(s.to, remote) << "while punching only the remote is probed";
  hp.on_probe(IPv4Address::from(203, 0, 113, 7, 40001));
  ASSERT_EQ(won.size(), 1u);
  EXPECT_EQ(won[0].host[3], 7);
}

}  // namespace
}  // namespace corvane::hostile
