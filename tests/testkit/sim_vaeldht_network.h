#pragma once

// VaelDht nodes on a SimNetwork: each simulated host runs a DhtRpc with a VaelDht on top, ticked
// exactly when either has work (next_deadline), open or behind a NAT model, and records what its
// callbacks report. A test calls the nodes' operations and then runs the network.
//
//   SimVaelNetwork sim(/*seed=*/3, SimLink{.delay_ms = 20});
//   sim.build(200, 20, 0);                       // 3 bootstrap nodes, then the mix, settled
//   SimVaelNode* a = sim.node(10);
//   a->dht().put(value); a->rearm();
//   sim.run_until([&] { return !a->puts.empty(); }, 30000);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dht/vael_dht.h"
#include "testkit/sim_network.h"

namespace corvane::testkit {

class SimVaelNetwork;

class SimVaelNode {
 public:
  enum class Placement { kOpen, kConsistentNat, kRandomNat };

  DhtRpc& rpc() { return *rpc_; }
  VaelDht& dht() { return *dht_; }
  SimSocket* socket() const { return socket_; }
  SimHost* host() const { return host_; }
  Placement placement() const { return placement_; }
  const Ed25519KeyPair& keys() const { return keys_; }
  Key32 public_key() const { return key_from(keys_.public_key); }
  // Its address on its own LAN (the public one for open nodes).
  IPv4Address address() const { return socket_->local_address(); }
  // Re-schedules the tick after anything that may have changed a deadline.
  void rearm();

  // What the callbacks reported, in order.
  struct Found {
    uint32_t qid;
    FoundPeer peer;
  };
  std::vector<Found> found;
  std::vector<uint32_t> finished;
  std::vector<std::pair<Key32, bool>> puts;
  std::vector<std::pair<Key32, std::vector<uint8_t>>> gets;
  std::vector<bool> mutable_puts;
  struct MutableGet {
    Key32 public_key;
    std::vector<uint8_t> value;
    uint64_t seq;
  };
  std::vector<MutableGet> mutable_gets;
  std::vector<uint32_t> completed_handshakes;

 private:
  friend class SimVaelNetwork;
  SimVaelNetwork* owner_ = nullptr;
  std::unique_ptr<DhtRpc> rpc_;
  std::unique_ptr<VaelDht> dht_;
  Ed25519KeyPair keys_;
  SimSocket* socket_ = nullptr;
  SimHost* host_ = nullptr;
  Placement placement_ = Placement::kOpen;
  uint64_t tick_at_ = UINT64_MAX;
};

class SimVaelNetwork {
 public:
  using Placement = SimVaelNode::Placement;
  static constexpr uint16_t kPort = 49737;

  SimVaelNetwork(uint64_t seed, const SimLink& link, const NatConfig& nat = {});
  SimNetwork& net() { return net_; }

  // An open node with no bootstrap list that claims its address at once, or, with
  // claim_at_once false, learns it from its first requesters as a deployed one does.
  SimVaelNode* add_bootstrap_node(bool claim_at_once = true);
  // A node that joins through the bootstrap nodes added so far; not started.
  SimVaelNode* add_node(Placement placement);
  void start(SimVaelNode* node);
  // Three bootstrap nodes, then the mix in a seeded shuffle, started 50 ms apart, then settle_ms.
  void build(int open, int consistent, int random, uint64_t settle_ms = 30000);

  size_t size() const { return nodes_.size(); }
  SimVaelNode* node(size_t i) { return nodes_[i].get(); }
  // Runs events until done() holds (checked after each) or max_ms pass; returns done().
  bool run_until(const std::function<bool()>& done, uint64_t max_ms);

 private:
  friend class SimVaelNode;
  SimVaelNode* make_node(SimHost* host, Placement placement, bool with_bootstrap);
  IPv4Address next_public();
  void wire_callbacks(SimVaelNode* n);

  SimNetwork net_;
  NatConfig nat_;
  uint64_t seed_;
  std::vector<std::unique_ptr<SimVaelNode>> nodes_;
  std::vector<std::string> bootstrap_;
  uint32_t next_public_ = 1;
};

}  // namespace corvane::testkit
