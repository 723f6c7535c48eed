/*
 * Wires an rpc, a peer DHT and a connector to one simulated socket and sorts the datagrams that
 * come in. Outgoing rpc messages leave through the main socket; incoming ones pass through
 * receive(), which picks the rpc, the connector or the derived node by first byte and socket.
 * Query results, holepunch requests and responses go from the DHT to the connector through
 * callbacks. Those callbacks hold this node's address, so it must stay in place after build(), and
 * step() must be called repeatedly to move time on.
 */
#include "testkit/sim_connector_node.h"

namespace corvane::testkit {

void SimConnectorNode::build(SimNetwork& network, SimHost* host, uint16_t port, const Ed25519KeyPair& id) {
  net = &network;
  socket = host->open_socket(port);
  identity = id;
  auto random32 = [n = net] { return static_cast<uint32_t>(n->random_below(1ull << 32)); };
  rpc = std::make_unique<DhtRpc>(random32);
  rpc->set_socket([this](const IPv4Address& to, const uint8_t* p, size_t len) { socket->send(to, p, len); });
  rpc->set_bound_address(IPv4Address::from(0, 0, 0, 0, port));
  const IPv4Address local = socket->local_address();
  rpc->set_local_addresses(&local, 1);
  socket->on_receive([this](const IPv4Address& from, const uint8_t* p, size_t len) { receive(socket, from, p, len); });
  dht = std::make_unique<VaelDht>([n = net](uint32_t k) { return static_cast<uint32_t>(n->random_below(k)); });
  dht->init(*rpc, identity);
  main = std::make_unique<SimPunchSocket>(socket, /*owned=*/false);
  factory = std::make_unique<SimPunchSocketFactory>(host);
  connector = std::make_unique<DhtConnector>(random32);
  connector->init(*dht, main.get(), factory.get());
  connector->set_local_addresses(&local, 1);
  dht->on_query_finished = [this](uint32_t qid) { connector->on_query_finished(qid); };
  dht->on_holepunch_request = [this](const DhtRequest& r) { connector->on_holepunch_request(r); };
  dht->on_connector_response = [this](uint32_t tag, const uint8_t* v, size_t len, const IPv4Address& from) {
    connector->on_holepunch_response(tag, v, len, from);
  };
}

// A single zero byte is a probe: it reaches the connector from the main socket and is dropped on a
// punched one. DHT messages count only on the main socket, so on a punched one the same first
// bytes go to other(), as does an empty datagram.
void SimConnectorNode::receive(SimSocket* on, const IPv4Address& from, const uint8_t* p, size_t len) {
  if (len == 1 && p[0] == 0) {
    if (on == socket) connector->on_probe(from);
  } else if (len > 0 && (p[0] == 0x03 || p[0] == 0x13) && on == socket) {
    rpc->on_message(p, len, from);
  } else {
    other(on, from, p, len);
  }
}

void SimConnectorNode::step(uint64_t now) {
  rpc->tick(now);
  dht->tick(now);
  connector->tick(now);
}

SimSocket* SimConnectorNode::adopt_socket(DhtConnection& c) {
  SimSocket* punched = take_sim_socket(std::move(c.punch_socket));
  if (!punched) return socket;
  // The handler passes the punched socket itself, which lets receive() tell its traffic from the
  // main socket's.
  punched->on_receive(
      [this, punched](const IPv4Address& from, const uint8_t* p, size_t n) { receive(punched, from, p, n); });
  return punched;
}

}  // namespace corvane::testkit
