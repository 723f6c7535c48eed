#pragma once

// One DHT node of the simulated network with everything a connection by key needs: the rpc, the
// peer DHT and the connector on one simulated socket, wired to each other as the transport wires
// them. Tests derive their node from it, add what they record, and set the connector's
// on_connected and on_failed.
//
//   struct Node : testkit::SimConnectorNode { ... };
//   node->build(net, host, 49737, identity);
//   net.schedule(net.now(), [node] { node->tick(); });   // Node::tick calls step() and reschedules

#include <cstdint>
#include <memory>

#include "connect/dht_connector.h"
#include "dht/rpc/dht_rpc.h"
#include "dht/vael_dht.h"
#include "encoding/records.h"
#include "testkit/sim_network.h"
#include "testkit/sim_punch_socket.h"

namespace corvane::testkit {

struct SimConnectorNode {
  virtual ~SimConnectorNode() = default;

  SimNetwork* net = nullptr;
  SimSocket* socket = nullptr;  // the main socket, at the port given to build
  Ed25519KeyPair identity;
  std::unique_ptr<DhtRpc> rpc;
  std::unique_ptr<VaelDht> dht;
  std::unique_ptr<SimPunchSocket> main;
  std::unique_ptr<SimPunchSocketFactory> factory;
  std::unique_ptr<DhtConnector> connector;

  // Opens the main socket on `host` and builds and wires the three; they draw their randomness from
  // the network, in a fixed order, so a seed gives the same run every time.
  void build(SimNetwork& network, SimHost* host, uint16_t port, const Ed25519KeyPair& id);
  Key32 key() const { return key_from(identity.public_key); }
  // Probes and DHT messages on the main socket go to the connector and the rpc; the rest to other().
  void receive(SimSocket* on, const IPv4Address& from, const uint8_t* p, size_t len);
  virtual void other(SimSocket*, const IPv4Address&, const uint8_t*, size_t) {}
  // One tick of the rpc, the peer DHT and the connector.
  void step(uint64_t now);
  // The socket a finished connection uses: its own punch socket (whose datagrams then come to
  // receive()) or the main one.
  SimSocket* adopt_socket(DhtConnection& c);
};

}  // namespace corvane::testkit
