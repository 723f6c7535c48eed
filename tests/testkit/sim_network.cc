/*
 * Simulates hosts, sockets and NATs with one event heap ordered by time, then by insertion. A send
 * does the sender's half at once: TTL, NAT mapping, routing, loss and delay are settled before the
 * packet is queued. step pops one event, moves the clock to it and either runs a timer or finishes
 * a delivery, where the destination NAT filters and translates. Packets and timers sit in reusable
 * slots that heap entries name by index. NAT ports, loss, duplication and jitter share one
 * generator, so an extra draw shifts the later ones.
 */
#include "testkit/sim_network.h"

#include <algorithm>

namespace corvane::testkit {
namespace {

// The port fills the low 16 bits, so key >> 16 compares hosts alone.
uint64_t endpoint_key(const IPv4Address& a) { return (uint64_t{a.host_u32()} << 16) | a.port; }

}  // namespace

const char* to_string(NatMapping m) {
  switch (m) {
    case NatMapping::kEndpointIndependent:
      return "endpoint-independent";
    case NatMapping::kRandomPerDestination:
      return "random-per-destination";
  }
  return "?";
}

const char* to_string(NatFiltering f) {
  switch (f) {
    case NatFiltering::kEndpointIndependent:
      return "endpoint-independent";
    case NatFiltering::kAddressDependent:
      return "address-dependent";
    case NatFiltering::kAddressAndPortDependent:
      return "address-and-port-dependent";
  }
  return "?";
}

// ---- SimSocket / SimHost ------------------------------------------------------------------------

void SimSocket::send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) {
  if (closed_) return;
  host_->net_->send_from(this, to, data, len, ttl);
}

IPv4Address SimSocket::local_address() const {
  IPv4Address a = host_->address_;
  a.port = port_;
  return a;
}

void SimSocket::close() {
  if (closed_) return;
  closed_ = true;
  receive_ = nullptr;
  auto it = host_->sockets_.find(port_);
  if (it != host_->sockets_.end()) {
    // Kept rather than destroyed, because callers hold raw pointers and may still call closed() or
    // send(). The port itself can be opened again at once.
    host_->closed_.push_back(std::move(it->second));
    host_->sockets_.erase(it);
  }
}

SimSocket* SimHost::open_socket(uint16_t port) {
  if (port == 0) {
    // The counter cycles through 40000 to 65535, which is 25536 ports, so this many tries visits
    // each of them before giving up.
    for (int tries = 0; tries < 65536 && port == 0; ++tries) {
      const uint16_t p = next_ephemeral_;
      next_ephemeral_ = next_ephemeral_ == 65535 ? 40000 : static_cast<uint16_t>(next_ephemeral_ + 1);
      if (!sockets_.count(p)) port = p;
    }
    if (port == 0) return nullptr;
  }
  if (sockets_.count(port)) return nullptr;
  auto s = std::unique_ptr<SimSocket>(new SimSocket(this, port));
  SimSocket* raw = s.get();
  sockets_.emplace(port, std::move(s));
  return raw;
}

SimSocket* SimHost::socket_at(uint16_t port) const {
  auto it = sockets_.find(port);
  return it == sockets_.end() ? nullptr : it->second.get();
}

// ---- SimNat -------------------------------------------------------------------------------------

bool SimNat::expired(const Mapping& m, uint64_t now) const {
  // The limit is inclusive: with a timeout of 30000 and traffic last seen at 1000, the mapping
  // lives at 31000 and is expired at 31001.
  return config_.mapping_timeout_ms != 0 && now > m.last_active + config_.mapping_timeout_ms;
}

void SimNat::erase(uint16_t port) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return;
  const Mapping& m = it->second;
  // m refers into by_port_, so the by_internal_ entry has to go first, while m is still valid.
  by_internal_.erase({endpoint_key(m.internal), m.remote_key});
  by_port_.erase(it);
}

SimNat::Mapping* SimNat::outbound(SimNetwork& net, const IPv4Address& internal, const IPv4Address& remote) {
  // A remote key of 0 makes all destinations share one mapping per internal endpoint; otherwise
  // each destination endpoint gets its own.
  const uint64_t rkey = config_.mapping == NatMapping::kRandomPerDestination ? endpoint_key(remote) : 0;
  const std::pair<uint64_t, uint64_t> key{endpoint_key(internal), rkey};
  auto it = by_internal_.find(key);
  // Expiry is lazy: a stale mapping is removed when traffic touches it, and the sender then gets a
  // newly drawn port.
  if (it != by_internal_.end() && expired(by_port_[it->second], net.now())) {
    erase(it->second);
    it = by_internal_.end();
  }
  if (it == by_internal_.end()) {
    // The cap keeps at least 513 of the 64512 candidate ports free, so the random search below
    // finds one. Stale mappings not yet touched count toward it.
    if (by_port_.size() >= 64000) return nullptr;
    uint16_t port;
    do {
      port = static_cast<uint16_t>(1024 + net.random_below(65536 - 1024));
    } while (by_port_.count(port));
    Mapping m;
    m.internal = internal;
    m.public_port = port;
    m.remote_key = rkey;
    by_port_.emplace(port, std::move(m));
    it = by_internal_.emplace(key, port).first;
  }
  Mapping& m = by_port_[it->second];
  m.last_active = net.now();
  const uint64_t r = endpoint_key(remote);
  auto pos = std::lower_bound(m.contacted.begin(), m.contacted.end(), r);
  // Inserted in sorted position and without duplicates, as the binary search in inbound relies on
  // the order.
  if (pos == m.contacted.end() || *pos != r) m.contacted.insert(pos, r);
  return &m;
}

// Looks without side effects: it neither refreshes nor removes the mapping, so choosing a link for
// a packet does not change NAT state.
const SimNat::Mapping* SimNat::peek(uint16_t port) const {
  auto it = by_port_.find(port);
  return it == by_port_.end() ? nullptr : &it->second;
}

SimNat::Mapping* SimNat::inbound(uint64_t now, uint16_t port, const IPv4Address& remote) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return nullptr;
  if (expired(it->second, now)) {
    erase(port);
    return nullptr;
  }
  Mapping& m = it->second;
  const uint64_t r = endpoint_key(remote);
  bool allowed = false;
  switch (config_.filtering) {
    case NatFiltering::kEndpointIndependent:
      allowed = true;
      break;
    case NatFiltering::kAddressDependent:
      // Ports are shifted away: after sending to port 5000 of a host, replies from port 6000 of
      // that host pass too.
      for (uint64_t c : m.contacted) allowed = allowed || (c >> 16) == (r >> 16);
      break;
    case NatFiltering::kAddressAndPortDependent:
      allowed = std::binary_search(m.contacted.begin(), m.contacted.end(), r);
      break;
  }
  if (!allowed) return nullptr;
  // Reached by accepted datagrams only, so refused ones cannot keep a mapping alive.
  m.last_active = now;
  return &m;
}

bool SimNat::mapped_port(const IPv4Address& internal, const IPv4Address& remote, uint16_t* port) const {
  const uint64_t rkey = config_.mapping == NatMapping::kRandomPerDestination ? endpoint_key(remote) : 0;
  auto it = by_internal_.find({endpoint_key(internal), rkey});
  if (it == by_internal_.end()) return false;
  *port = it->second;
  return true;
}

// ---- SimNetwork ---------------------------------------------------------------------------------

SimNetwork::SimNetwork(uint64_t seed, uint64_t start_ms) : now_(start_ms), rng_(seed) {}
SimNetwork::~SimNetwork() = default;

uint64_t SimNetwork::random_below(uint64_t n) { return n ? rng_() % n : 0; }
// Keeps the top 53 bits and divides by 2^53, which a double holds exactly, so the result is in [0,
// 1) and never 1.
double SimNetwork::random_unit() { return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0); }

SimHost* SimNetwork::add_host(const IPv4Address& address) {
  const uint32_t h = address.host_u32();
  // Hosts and NATs share one public address space; cross_core relies on an address belonging to at
  // most one of them.
  if (public_hosts_.count(h) || public_nats_.count(h)) return nullptr;
  IPv4Address a = address;
  a.port = 0;
  hosts_.push_back(std::unique_ptr<SimHost>(new SimHost(this, a, nullptr, static_cast<uint32_t>(hosts_.size()))));
  public_hosts_[h] = hosts_.back().get();
  return hosts_.back().get();
}

SimNat* SimNetwork::add_nat(const IPv4Address& public_address, const NatConfig& config) {
  const uint32_t h = public_address.host_u32();
  if (public_hosts_.count(h) || public_nats_.count(h)) return nullptr;
  IPv4Address a = public_address;
  a.port = 0;
  nats_.push_back(std::unique_ptr<SimNat>(new SimNat(a, config)));
  public_nats_[h] = nats_.back().get();
  return nats_.back().get();
}

SimHost* SimNetwork::add_host_behind(SimNat* nat, const IPv4Address& private_address) {
  const uint32_t h = private_address.host_u32();
  // Private addresses need to be unique only within one LAN, so two NATs may both have the same
  // one behind them.
  if (!nat || nat->lan_.count(h)) return nullptr;
  IPv4Address a = private_address;
  a.port = 0;
  hosts_.push_back(std::unique_ptr<SimHost>(new SimHost(this, a, nat, static_cast<uint32_t>(hosts_.size()))));
  nat->lan_[h] = hosts_.back().get();
  return hosts_.back().get();
}

SimHost* SimNetwork::public_host(const IPv4Address& address) const {
  auto it = public_hosts_.find(address.host_u32());
  return it == public_hosts_.end() ? nullptr : it->second;
}

void SimNetwork::set_link(const SimHost* a, const SimHost* b, const SimLink& link) {
  const uint64_t lo = std::min(a->index_, b->index_), hi = std::max(a->index_, b->index_);
  // Ordering the indexes makes the link symmetric: hosts 5 and 3 give (3 << 32) | 5 whichever is
  // passed first.
  links_[(lo << 32) | hi] = link;
}

const SimLink& SimNetwork::link_between(const SimHost* a, const SimHost* b) const {
  // A null end, as when the destination NAT has no mapping yet, falls back to the default link.
  if (a && b && !links_.empty()) {
    const uint64_t lo = std::min(a->index_, b->index_), hi = std::max(a->index_, b->index_);
    auto it = links_.find((lo << 32) | hi);
    if (it != links_.end()) return it->second;
  }
  return default_link_;
}

uint64_t SimNetwork::delay_of(const SimLink& l, const SimHost* a, const SimHost* b) {
  uint64_t d = l.delay_ms + (l.jitter_ms ? random_below(l.jitter_ms + 1) : 0);
  if (a) d += a->extra_delay_ms_;
  // A host sending to itself pays its extra delay once. Between two hosts both count: 20 ms of
  // link delay with extras of 5 and 7 gives 32.
  if (b && b != a) d += b->extra_delay_ms_;
  return d;
}

// Returns false (counted) when the datagram dies at a stage.
bool SimNetwork::expire(Packet& p, int hops) {
  p.ttl -= hops;
  if (p.ttl >= 1) return true;
  ++stats_.ttl_expired;
  return false;
}

bool SimNetwork::leave_nat(SimNat* nat, Packet& p) {
  auto lan = nat->lan_.find(p.to.host_u32());
  if (lan != nat->lan_.end()) {
    p.dest = lan->second;  // same LAN: no translation
    return true;
  }
  // The mapping is made before the TTL check, so a datagram that dies at this NAT still opens the
  // way for replies.
  SimNat::Mapping* m = nat->outbound(*this, p.from, p.to);
  if (!m) {
    ++stats_.unroutable;
    return false;
  }
  if (!expire(p, nat->config_.hops)) return false;
  p.from = nat->public_;
  p.from.port = m->public_port;
  // Compared after translation: a packet for the NAT's own public address turns back here and
  // skips the core hops.
  if (!p.to.same_host(nat->public_)) return true;
  if (!nat->config_.hairpin) {
    ++stats_.unroutable;
    return false;
  }
  p.enter_nat = nat;
  return true;
}

bool SimNetwork::cross_core(Packet& p) {
  if (!expire(p, core_hops_)) return false;
  if (auto h = public_hosts_.find(p.to.host_u32()); h != public_hosts_.end()) {
    p.dest = h->second;
  } else if (auto n = public_nats_.find(p.to.host_u32()); n != public_nats_.end()) {
    p.enter_nat = n->second;
  } else {
    ++stats_.unroutable;
    return false;
  }
  return true;
}

const SimHost* SimNetwork::destination_hint(const Packet& p) const {
  if (p.dest || !p.enter_nat) return p.dest;
  const SimNat::Mapping* m = p.enter_nat->peek(p.to.port);
  if (!m) return nullptr;
  auto it = p.enter_nat->lan_.find(m->internal.host_u32());
  return it == p.enter_nat->lan_.end() ? nullptr : it->second;
}

void SimNetwork::send_from(SimSocket* s, const IPv4Address& to, const uint8_t* data, size_t len, int ttl) {
  ++stats_.sent;
  SimHost* src = s->host_;
  Packet p;
  p.to = to;
  p.ttl = ttl;
  p.from = s->local_address();
  if (!expire(p, 0)) return;
  if (src->nat_ && !leave_nat(src->nat_, p)) return;
  // Only packets that leave_nat did not already route, to the LAN or by hairpin, cross the core.
  if (!p.dest && !p.enter_nat && !cross_core(p)) return;
  const SimHost* dest = destination_hint(p);
  const SimLink& link = link_between(src, dest);
  // Loss is drawn after the NAT stage, so a lost datagram has still created or refreshed the
  // sender's mapping.
  if (link.loss > 0 && random_unit() < link.loss) {
    ++stats_.lost;
    return;
  }
  p.data.assign(data, data + len);
  if (link.duplicate > 0 && random_unit() < link.duplicate) {
    ++stats_.duplicated;
    Packet copy = p;
    // The copy draws its own jitter, so it can arrive before or after the other one.
    enqueue(std::move(copy), delay_of(link, src, dest));
  }
  enqueue(std::move(p), delay_of(link, src, dest));
}

void SimNetwork::enqueue(Packet&& p, uint64_t delay) {
  uint32_t slot;
  if (!free_packets_.empty()) {
    slot = free_packets_.back();
    free_packets_.pop_back();
    packets_[slot] = std::move(p);
  } else {
    slot = static_cast<uint32_t>(packets_.size());
    packets_.push_back(std::move(p));
  }
  heap_.push_back(Event{now_ + delay, seq_++, slot, false});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
}

void SimNetwork::schedule(uint64_t at_ms, std::function<void()> fn) {
  uint32_t slot;
  if (!free_timers_.empty()) {
    slot = free_timers_.back();
    free_timers_.pop_back();
    timers_[slot] = std::move(fn);
  } else {
    slot = static_cast<uint32_t>(timers_.size());
    timers_.push_back(std::move(fn));
  }
  // A time in the past is raised to now, so the clock never runs backwards; seq_ then places it
  // after events already queued for that time.
  heap_.push_back(Event{std::max(at_ms, now_), seq_++, slot, true});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
}

void SimNetwork::arrive(Packet& p) {
  SimHost* host = p.dest;
  IPv4Address to = p.to;
  if (p.enter_nat) {
    SimNat* nat = p.enter_nat;
    // Filtering happens on arrival, not on sending, so a mapping opened while the datagram was in
    // flight can still let it in.
    SimNat::Mapping* m = nat->inbound(now_, p.to.port, p.from);
    if (!m) {
      ++stats_.filtered;
      return;
    }
    p.ttl -= nat->config_.hops;
    if (p.ttl < 1) {
      ++stats_.ttl_expired;
      return;
    }
    to = m->internal;
    auto it = nat->lan_.find(to.host_u32());
    host = it == nat->lan_.end() ? nullptr : it->second;
  }
  SimSocket* s = host ? host->socket_at(to.port) : nullptr;
  if (!s) {
    ++stats_.no_socket;
    return;
  }
  ++stats_.delivered;
  // A socket without a handler still counts as delivered; the data is dropped.
  if (s->receive_) s->receive_(p.from, p.data.data(), p.data.size());
}

bool SimNetwork::step() {
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  const Event e = heap_.back();
  heap_.pop_back();
  now_ = std::max(now_, e.at);
  if (e.timer) {
    // Moved out before the call, since fn may call schedule, which can reuse this slot or
    // reallocate timers_.
    std::function<void()> fn = std::move(timers_[e.slot]);
    timers_[e.slot] = nullptr;
    free_timers_.push_back(e.slot);
    if (fn) fn();
  } else {
    // Moved out first: the receiver may send, which can grow the packet pool.
    Packet p = std::move(packets_[e.slot]);
    packets_[e.slot] = Packet{};
    free_packets_.push_back(e.slot);
    arrive(p);
  }
  return true;
}

// Events that callbacks add at or before t also run in this call, so a timer that always
// reschedules itself for now() would keep it from returning.
void SimNetwork::run_until(uint64_t t) {
  while (!heap_.empty() && heap_.front().at <= t) step();
  now_ = std::max(now_, t);
}

}  // namespace corvane::testkit
