// One listener and many clients on the simulated network: fifty clients reach one listening peer by
// its key within ten seconds, more than the listener's sixteen handshake slots and sixteen
// connection records hold at once, and every one of them ends connected on both sides.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connect/dht_connector.h"
#include "dht/handshake_pool.h"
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
using testkit::SimNetwork;
using testkit::SimSocket;

constexpr uint16_t kPort = 49737;
constexpr uint64_t kTickMs = 2;

// Rpc, peer DHT and connector on one simulated socket, wired as the transport wires them.
struct Node : testkit::SimConnectorNode {
  std::vector<Key32> connected;  // remote keys, in order
  std::vector<std::string> failures;
  int most_handshakes = 0;  // the pool's high-water mark

  // Each call schedules the next one, so a node needs just one call to keep running, and a second
  // would start a parallel chain. The handshake count is sampled after the step, so a peak that
  // comes and goes within one step is not seen.
  void tick() {
    const uint64_t now = net->now();
    step(now);
    most_handshakes = std::max(most_handshakes, dht->handshake_count());
    net->schedule(now + kTickMs, [this] { tick(); });
  }
};

class ListenerLoadTest : public ::testing::Test {
 protected:
  // The fixed seed makes the simulated network's random choices repeatable.
  ListenerLoadTest() : net_(23) { net_.set_default_link({.delay_ms = 15}); }

  Node* add_node(SimHost* host) {
    auto owned = std::make_unique<Node>();
    Node* n = owned.get();
    uint8_t seed[32] = {};
    // The node's index makes its key unique and repeatable. The index is cut to one byte, so keys
    // would repeat beyond 256 nodes; this test uses 59.
    seed[0] = static_cast<uint8_t>(nodes_.size() + 1);
    seed[1] = 0x5E;
    n->build(net_, host, kPort, Ed25519KeyPair::from_seed(seed));
    _wire(n);
    // Nodes know just the bootstrap addresses gathered before they were added: the first has none,
    // the second knows the first, and those after the third know all three.
    if (!bootstrap_.empty()) n->rpc->set_bootstrap_nodes(bootstrap_);
    nodes_.push_back(std::move(owned));
    return n;
  }
  static void _wire(Node* n) {
    // Capturing the raw pointer works because nodes_ holds each node by unique_ptr, so a growing
    // vector does not move the nodes themselves.
    n->connector->on_connected = [n](uint32_t, DhtConnection& c) { n->connected.push_back(c.remote_public_key); };
    n->connector->on_failed = [n](uint32_t, const Key32&, const std::string& reason) { n->failures.push_back(reason); };
  }
  IPv4Address next_public() {
    // Derived from the node count, so a node must be added before the next call or the address
    // repeats. With 58 nodes present the result is 20.0.0.59.
    const int i = static_cast<int>(nodes_.size()) + 1;
    return IPv4Address::from(20, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0);
  }
  Node* add_public() { return add_node(net_.add_host(next_public())); }
  Node* add_behind_consistent_nat() {
    NatConfig cfg;
    // Every destination sees the same public port for a socket, so a peer can be told where to
    // aim. The filter below admits just those endpoints the inside host has already sent to, so
    // both sides must send.
    cfg.mapping = NatMapping::kEndpointIndependent;
    cfg.filtering = NatFiltering::kAddressAndPortDependent;
    const uint8_t i = static_cast<uint8_t>(nodes_.size() + 1);
    return add_node(net_.add_host_behind(net_.add_nat(next_public(), cfg), IPv4Address::from(192, 168, i, 2, 0)));
  }
  void add_backbone() {
    // These three serve as bootstrap nodes for all later ones, and the five below only fill out
    // the network.
    for (int i = 0; i < 3; ++i) bootstrap_.push_back(add_public()->socket->local_address().to_string());
    for (int i = 0; i < 5; ++i) add_public();
  }
  // Call once, after all nodes are added: a node added later would never be ticked.
  void start() {
    for (auto& n : nodes_) {
      n->rpc->tick(net_.now());
      n->rpc->bootstrap();
      n->tick();
    }
  }

  // Declared before the nodes so that it outlives them.
  SimNetwork net_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::string> bootstrap_;
};

enum class Arrival { kEvery200Ms, kAtRandom, kAllAtOnce };

struct LoadCase {
  const char* name;
  bool listener_behind_nat;
  Arrival arrival;  // of the clients' connects within the ten seconds
};

class ListenerLoad : public ListenerLoadTest, public ::testing::WithParamInterface<LoadCase> {};

// The backbone first gets five simulated seconds to form, then the listener three more after
// listen, so the clients meet a settled network. The run ends early once everybody is done, and
// the checks then look at both sides.
TEST_P(ListenerLoad, FiftyClientsWithinTenSecondsAllConnect) {
  constexpr int kClients = 50;
  const LoadCase& c = GetParam();
  add_backbone();
  Node* listener = c.listener_behind_nat ? add_behind_consistent_nat() : add_public();
  std::vector<Node*> clients;
  // Even clients are public and odd ones sit behind a NAT, 25 of each.
  for (int i = 0; i < kClients; ++i) clients.push_back(i % 2 ? add_behind_consistent_nat() : add_public());
  start();
  net_.run_for(5000);
  listener->connector->listen();
  net_.run_for(3000);

  const uint64_t first = net_.now();
  for (int i = 0; i < kClients; ++i) {
    Node* client = clients[i];
    // Offsets from the first connect: at a steady pace client 49 starts at 9800 ms, a random
    // arrival at 10,000 ms at the latest, and otherwise all start at 0.
    const uint64_t at = c.arrival == Arrival::kEvery200Ms ? i * 200u
                        : c.arrival == Arrival::kAtRandom ? net_.random_below(10001)
                                                          : 0;
    // The ASSERT runs inside the scheduled callback, so it records a failure and leaves the
    // callback, not the test.
    net_.schedule(first + at, [client, listener] { ASSERT_NE(client->connector->connect(listener->key()), 0u); });
  }
  // A client counts as done once it has connected or failed, but the listener needs all fifty. A
  // single failed client can therefore keep the loop going until the deadline.
  auto all_done = [&] {
    for (Node* n : clients) {
      if (n->connected.empty() && n->failures.empty()) return false;
    }
    return listener->connected.size() >= size_t(kClients);
  };
  // Allows the last arrival its full connection timeout, plus five seconds to spare.
  const uint64_t end = first + 10000 + DhtConnector::kConnectionTimeoutMs + 5000;
  while (net_.now() < end && !all_done()) net_.run_for(50);

  int client_ok = 0;
  for (Node* n : clients) {
    // Exactly one, so a client that connected twice is not counted as good.
    client_ok += n->connected.size() == 1;
    // The streamed message is evaluated just when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(n->failures.empty()) << n->socket->local_address().to_string() << ": " << n->failures.front();
  }
  // Fifty connections could hide a client that connected twice and another that never did. Fifty
  // distinct keys rule that out.
  const std::set<Key32> remotes(listener->connected.begin(), listener->connected.end());
  std::fprintf(stderr,
               "[ load     ] %s: %d of %d clients connected, listener %zu (%zu keys), %zu failures, %d slots, "
               "done after %llu ms\n",
               c.name, client_ok, kClients, listener->connected.size(), remotes.size(), listener->failures.size(),
               listener->most_handshakes, static_cast<unsigned long long>(net_.now() - first));
  EXPECT_EQ(client_ok, kClients);
  EXPECT_EQ(listener->connected.size(), size_t(kClients));
  EXPECT_EQ(remotes.size(), size_t(kClients));
  for (const std::string& f : listener->failures) ADD_FAILURE() << "listener: " << f;
  EXPECT_LE(listener->most_handshakes, HandshakePool::kSlots);
}

// Each of the three arrival patterns runs against a public listener and one behind a NAT. The
// names become part of the test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Arrivals, ListenerLoad,
                         ::testing::Values(LoadCase{"public_one_every_200ms", false, Arrival::kEvery200Ms},
                                           LoadCase{"nat_one_every_200ms", true, Arrival::kEvery200Ms},
                                           LoadCase{"public_at_random", false, Arrival::kAtRandom},
                                           LoadCase{"nat_at_random", true, Arrival::kAtRandom},
                                           LoadCase{"public_all_at_once", false, Arrival::kAllAtOnce},
                                           LoadCase{"nat_all_at_once", true, Arrival::kAllAtOnce}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
