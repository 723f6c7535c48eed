#pragma once

// DhtRpc nodes on a SimNetwork: a node per simulated host, ticked exactly when its next deadline
// comes (so thousands of nodes run fast), open or behind one of the NAT models, plus the brute
// force truth that query results are checked against.
//
//   SimDhtNetwork dht(/*seed=*/1, SimLink{.delay_ms = 20});
//   for (int i = 0; i < 3; ++i) dht.add_bootstrap_node();
//   for (int i = 0; i < 200; ++i) dht.start(dht.add_node(SimDhtNetwork::Placement::kOpen));
//   dht.net().run_for(60000);
//   auto r = dht.lookup(dht.node(10), target);   // runs the network until the query ends

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dht/rpc/dht_rpc.h"
#include "testkit/sim_network.h"

namespace corvane::testkit {

class SimDhtNetwork;

class SimDhtNode {
 public:
  enum class Placement { kOpen, kConsistentNat, kRandomNat };

  DhtRpc& rpc() { return *rpc_; }
  const DhtRpc& rpc() const { return *rpc_; }
  SimSocket* socket() const { return socket_; }
  SimHost* host() const { return host_; }
  Placement placement() const { return placement_; }
  // The address other nodes reach it at (its NAT's public host for NATed nodes, port unknown).
  IPv4Address address() const { return socket_->local_address(); }
  // Re-schedules the tick after anything that may have changed the deadline.
  void rearm();

 private:
  friend class SimDhtNetwork;
  SimDhtNetwork* owner_ = nullptr;
  std::unique_ptr<DhtRpc> rpc_;
  SimSocket* socket_ = nullptr;
  SimHost* host_ = nullptr;
  Placement placement_ = Placement::kOpen;
  uint64_t tick_at_ = UINT64_MAX;
};

struct SimLookup {
  bool done = false;
  uint32_t qid = 0;
  std::vector<QueryReply> closest;
  int requests = 0;  // walking requests sent
  int rounds = 0;    // deepest hop of an answer
  uint64_t sim_ms = 0;
};

class SimDhtNetwork {
 public:
  using Placement = SimDhtNode::Placement;
  static constexpr uint16_t kPort = 49737;

  SimDhtNetwork(uint64_t seed, const SimLink& link);
  SimNetwork& net() { return net_; }

  // An open node with no bootstrap list; its address joins bootstrap_strings().
  SimDhtNode* add_bootstrap_node();
  // A node that will join through the bootstrap nodes added so far.
  SimDhtNode* add_node(Placement placement);
  // bootstrap() and arm its tick.
  void start(SimDhtNode* node);
  const std::vector<std::string>& bootstrap_strings() const { return bootstrap_; }

  size_t size() const { return nodes_.size(); }
  SimDhtNode* node(size_t i) { return nodes_[i].get(); }

  // The k ids closest to target among nodes that claimed an id, skipping `exclude`.
  std::vector<Key32> true_closest(const Key32& target, size_t k, const SimDhtNode* exclude) const;
  // Starts a FIND_NODE query on node and runs the network until it ends (or max_ms pass).
  SimLookup lookup(SimDhtNode* node, const Key32& target, uint64_t max_ms = 120000);
  // Every node's routing table entries by address, to check who got in.
  bool in_any_table(const IPv4Address& address) const;
  Key32 random_key();

 private:
  friend class SimDhtNode;
  SimDhtNode* make_node(SimHost* host, Placement placement, bool with_bootstrap);

  SimNetwork net_;
  std::vector<std::unique_ptr<SimDhtNode>> nodes_;
  std::vector<std::string> bootstrap_;
  uint32_t next_public_ = 1;
  SimLookup* capture_ = nullptr;
};

}  // namespace corvane::testkit
