/*
 * Builds a network of DHT nodes in simulated time and runs lookups on it. Each node's rpc is
 * ticked by events that rearm() schedules for its next deadline, and by each datagram that
 * arrives. lookup() steps the network until its query reports back through capture_, which is
 * shared by all nodes, so one lookup runs at a time. true_closest() gives the exact answer to
 * compare with.
 */
#include "testkit/sim_dht.h"

#include <algorithm>

namespace corvane::testkit {

void SimDhtNode::rearm() {
  // An overdue deadline is moved up to now. An event is added only if it comes before the pending
  // one: with 500 pending, a deadline of 300 schedules a second event, and the one at 500 does
  // nothing unless 500 is the awaited time again.
  const uint64_t at = std::max(rpc_->next_deadline(), owner_->net_.now());
  if (at >= tick_at_ || at == UINT64_MAX) return;
  tick_at_ = at;
  owner_->net_.schedule(at, [this, at] {
    if (tick_at_ != at) return;  // superseded by an earlier one
    // Cleared before the tick, or the rearm() below would take this event as still pending.
    tick_at_ = UINT64_MAX;
    rpc_->tick(owner_->net_.now());
    rearm();
  });
}

SimDhtNetwork::SimDhtNetwork(uint64_t seed, const SimLink& link) : net_(seed) { net_.set_default_link(link); }

SimDhtNode* SimDhtNetwork::make_node(SimHost* host, Placement placement, bool with_bootstrap) {
  auto n = std::make_unique<SimDhtNode>();
  n->owner_ = this;
  n->host_ = host;
  n->placement_ = placement;
  n->socket_ = host->open_socket(kPort);
  n->rpc_ = std::make_unique<DhtRpc>([this] { return static_cast<uint32_t>(net_.random_below(1ull << 32)); });
  // The callbacks use the raw pointer because n is moved into nodes_ below, while the node itself
  // stays where it is.
  SimDhtNode* raw = n.get();
  n->rpc_->set_socket([raw](const IPv4Address& to, const uint8_t* p, size_t len) { raw->socket_->send(to, p, len); });
  n->rpc_->set_bound_address(IPv4Address::from(0, 0, 0, 0, kPort));
  const IPv4Address local = n->socket_->local_address();
  n->rpc_->set_local_addresses(&local, 1);
  n->socket_->on_receive([this, raw](const IPv4Address& from, const uint8_t* p, size_t len) {
    // The tick brings the rpc's clock up to date before the message is handled; the message may
    // change the next deadline, so rearm() follows.
    raw->rpc_->tick(net_.now());
    raw->rpc_->on_message(p, len, from);
    raw->rearm();
  });
  n->rpc_->on_query_done = [this, raw](uint32_t qid) {
    if (!capture_ || capture_->qid != qid) return;
    const DhtQuery* q = raw->rpc_->find_query(qid);
    capture_->done = true;
    capture_->closest.assign(q->closest, q->closest + q->closest_count);
    capture_->requests = q->requests_sent;
    capture_->rounds = q->max_hop;
    capture_->sim_ms = net_.now() - q->started_at;
  };
  if (with_bootstrap) n->rpc_->set_bootstrap_nodes(bootstrap_);
  nodes_.push_back(std::move(n));
  return raw;
}

SimDhtNode* SimDhtNetwork::add_bootstrap_node() {
  const uint32_t i = next_public_++;
  SimHost* h = net_.add_host(
      IPv4Address::from(20, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0));
  SimDhtNode* n = make_node(h, Placement::kOpen, false);
  bootstrap_.push_back(n->address().to_string());
  return n;
}

SimDhtNode* SimDhtNetwork::add_node(Placement placement) {
  const uint32_t i = next_public_++;
  // The index fills the low three octets, so 258 becomes 20.0.1.2. Bootstrap nodes, open nodes and
  // NATs draw on the same counter and do not collide.
  const IPv4Address pub =
      IPv4Address::from(20, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0);
  if (placement == Placement::kOpen) return make_node(net_.add_host(pub), placement, true);
  NatConfig cfg;
  cfg.mapping =
      placement == Placement::kConsistentNat ? NatMapping::kEndpointIndependent : NatMapping::kRandomPerDestination;
  cfg.filtering = NatFiltering::kAddressAndPortDependent;
  SimNat* nat = net_.add_nat(pub, cfg);
  // Every such host has the same private address, which works because each sits behind a NAT of
  // its own.
  return make_node(net_.add_host_behind(nat, IPv4Address::from(192, 168, 1, 2, 0)), placement, true);
}

void SimDhtNetwork::start(SimDhtNode* node) {
  node->rpc_->tick(net_.now());
  node->rpc_->bootstrap();
  node->rearm();
}

Key32 SimDhtNetwork::random_key() {
  Key32 k;
  for (auto& b : k) b = static_cast<uint8_t>(net_.random_below(256));
  return k;
}

std::vector<Key32> SimDhtNetwork::true_closest(const Key32& target, size_t k, const SimDhtNode* exclude) const {
  std::vector<Key32> ids;
  for (const auto& n : nodes_) {
    if (n.get() != exclude && n->rpc_->has_id()) ids.push_back(n->rpc_->own_id());
  }
  // Fewer nodes than k may have an id, and partial_sort must not be given a middle past the end.
  k = std::min(k, ids.size());
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(),
                    [&](const Key32& a, const Key32& b) { return closer_to(target, a, b); });
  ids.resize(k);
  return ids;
}

SimLookup SimDhtNetwork::lookup(SimDhtNode* node, const Key32& target, uint64_t max_ms) {
  SimLookup result;
  capture_ = &result;
  node->rpc_->tick(net_.now());
  result.qid = node->rpc_->query(target, true, DhtRpc::kCmdFindNode, nullptr, 0);
  node->rearm();
  const uint64_t deadline = net_.now() + max_ms;
  // Stops when the query is done, time is up or no event is left; a query id of 0 skips the loop.
  // Without completion, done stays false.
  while (result.qid && !result.done && net_.now() <= deadline && net_.step()) {
  }
  // result is local, so a query that finishes later must not find the pointer.
  capture_ = nullptr;
  return result;
}

bool SimDhtNetwork::in_any_table(const IPv4Address& address) const {
  for (const auto& n : nodes_) {
    const RoutingTable& t = n->rpc_->routing_table();
    // The address must match too, since an entry found under the id may hold another one.
    if (const RoutingEntry* e = t.find(node_id_of(address)); e && e->address == address) return true;
  }
  return false;
}

}  // namespace corvane::testkit
