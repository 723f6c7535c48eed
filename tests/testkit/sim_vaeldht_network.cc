/*
 * Runs pairs of DhtRpc and VaelDht as hosts on one SimNetwork, whose clock and random numbers
 * drive them. A received datagram goes from the host's socket into the rpc, while timed work comes
 * from a scheduled tick that re-arms itself. Results reach the tests through vectors that the
 * callbacks append to. Bootstrap nodes must be added before the nodes that join through them,
 * because a node is given the bootstrap list while it is being made.
 */
#include "testkit/sim_vaeldht_network.h"

#include <algorithm>

namespace corvane::testkit {

// tick_at_ is the time of the tick that counts, UINT64_MAX when there is none. A deadline already
// past is raised to now. A later or equal deadline schedules nothing, since the pending tick
// re-arms when it runs.
void SimVaelNode::rearm() {
  SimNetwork& net = owner_->net_;
  const uint64_t at = std::max(std::min(rpc_->next_deadline(), dht_->next_deadline()), net.now());
  if (at >= tick_at_ || at == UINT64_MAX) return;
  tick_at_ = at;
  net.schedule(at, [this, at] {
    // Scheduled events are not cancelled, only outdated: with a tick due at 500, a rearm for 300
    // sets tick_at_ to 300, and the event at 500 does nothing unless tick_at_ is 500 again by
    // then.
    if (tick_at_ != at) return;  // superseded by an earlier one
    // Cleared before the ticks so that the rearm below can schedule; with the old time left in
    // place, every later deadline would look covered.
    tick_at_ = UINT64_MAX;
    const uint64_t now = owner_->net_.now();
    rpc_->tick(now);
    dht_->tick(now);
    rearm();
  });
}

SimVaelNetwork::SimVaelNetwork(uint64_t seed, const SimLink& link, const NatConfig& nat)
    : net_(seed), nat_(nat), seed_(seed) {
  net_.set_default_link(link);
}

IPv4Address SimVaelNetwork::next_public() {
  const uint32_t i = next_public_++;
  return IPv4Address::from(20, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0);
}

void SimVaelNetwork::wire_callbacks(SimVaelNode* n) {
  VaelDht& d = *n->dht_;
  d.on_peer_found = [n](uint32_t qid, const FoundPeer& p) { n->found.push_back({qid, p}); };
  d.on_query_finished = [n](uint32_t qid) { n->finished.push_back(qid); };
  d.on_put_done = [n](const Key32& k, bool ok) { n->puts.push_back({k, ok}); };
  d.on_get_result = [n](const Key32& k, const std::vector<uint8_t>& v) { n->gets.push_back({k, v}); };
  d.on_mutable_put_done = [n](bool ok) { n->mutable_puts.push_back(ok); };
  d.on_mutable_get_result = [n](const Key32& pk, const std::vector<uint8_t>& v, uint64_t seq) {
    n->mutable_gets.push_back({pk, v, seq});
  };
  d.on_handshake_complete = [n](uint32_t id, const DhtHandshake&) { n->completed_handshakes.push_back(id); };
}

SimVaelNode* SimVaelNetwork::make_node(SimHost* host, Placement placement, bool with_bootstrap) {
  auto n = std::make_unique<SimVaelNode>();
  SimVaelNode* raw = n.get();
  n->owner_ = this;
  n->host_ = host;
  n->placement_ = placement;
  n->socket_ = host->open_socket(kPort);
  uint8_t seed[32] = {};
  // The node's number goes into the key seed, so a rerun with the same network seed gives the same
  // keys: seed 3 makes 3145729 for the first node.
  const uint64_t id = (seed_ << 20) + nodes_.size() + 1;
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(id >> (8 * i));
  n->keys_ = Ed25519KeyPair::from_seed(seed);
  n->rpc_ = std::make_unique<DhtRpc>([this] { return static_cast<uint32_t>(net_.random_below(1ull << 32)); });
  n->rpc_->set_socket([raw](const IPv4Address& to, const uint8_t* p, size_t len) { raw->socket_->send(to, p, len); });
  n->rpc_->set_bound_address(IPv4Address::from(0, 0, 0, 0, kPort));
  const IPv4Address local = n->socket_->local_address();
  n->rpc_->set_local_addresses(&local, 1);
  if (with_bootstrap) n->rpc_->set_bootstrap_nodes(bootstrap_);
  n->dht_ =
      std::make_unique<VaelDht>([this](uint32_t below) { return static_cast<uint32_t>(net_.random_below(below)); });
  n->dht_->init(*n->rpc_, n->keys_);
  wire_callbacks(raw);
  // Both layers are ticked to the present before the message is handled, and the rearm after it
  // picks up deadlines the message moved.
  n->socket_->on_receive([this, raw](const IPv4Address& from, const uint8_t* p, size_t len) {
    raw->rpc_->tick(net_.now());
    raw->dht_->tick(net_.now());
    raw->rpc_->on_message(p, len, from);
    raw->rearm();
  });
  nodes_.push_back(std::move(n));
  return raw;
}

SimVaelNode* SimVaelNetwork::add_bootstrap_node(bool claim_at_once) {
  SimHost* h = net_.add_host(next_public());
  SimVaelNode* n = make_node(h, Placement::kOpen, false);
  if (claim_at_once) n->rpc_->assume_address(n->address());
  bootstrap_.push_back(n->address().to_string());
  return n;
}

SimVaelNode* SimVaelNetwork::add_node(Placement placement) {
  const IPv4Address pub = next_public();
  if (placement == Placement::kOpen) return make_node(net_.add_host(pub), placement, true);
  NatConfig cfg = nat_;
  cfg.mapping =
      placement == Placement::kConsistentNat ? NatMapping::kEndpointIndependent : NatMapping::kRandomPerDestination;
  SimNat* nat = net_.add_nat(pub, cfg);
  // Every NAT has a LAN of its own, so the same private address can serve each host.
  return make_node(net_.add_host_behind(nat, IPv4Address::from(192, 168, 1, 2, 0)), placement, true);
}

void SimVaelNetwork::start(SimVaelNode* node) {
  node->rpc_->tick(net_.now());
  node->dht_->tick(net_.now());
  node->rpc_->bootstrap();
  node->rearm();
}

void SimVaelNetwork::build(int open, int consistent, int random, uint64_t settle_ms) {
  for (int i = 0; i < 3; ++i) start(add_bootstrap_node());
  std::vector<Placement> order;
  order.insert(order.end(), open, Placement::kOpen);
  order.insert(order.end(), consistent, Placement::kConsistentNat);
  order.insert(order.end(), random, Placement::kRandomNat);
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[net_.random_below(i)]);
  for (Placement p : order) {
    start(add_node(p));
    net_.run_for(50);
  }
  net_.run_for(settle_ms);
}

bool SimVaelNetwork::run_until(const std::function<bool()>& done, uint64_t max_ms) {
  const uint64_t deadline = net_.now() + max_ms;
  // The time is checked before a step, so the last event may land beyond the deadline; a step that
  // returns false ends the wait early.
  while (!done() && net_.now() <= deadline) {
    if (!net_.step()) break;
  }
  return done();
}

}  // namespace corvane::testkit
