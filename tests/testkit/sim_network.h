#pragma once

// A discrete-event network simulator for protocol tests: many hosts in one process, one shared
// millisecond clock, per-link delay and jitter, seeded loss and duplication, and NAT models in
// front of chosen hosts. Nothing here touches a real socket.
//
//   SimNetwork net(/*seed=*/7);
//   net.set_default_link({.delay_ms = 20});
//   SimHost* a = net.add_host(IPv4Address::from(10, 0, 0, 1, 0));          // public, open
//   SimNat* nat = net.add_nat(IPv4Address::from(10, 0, 0, 2, 0), {.mapping = NatMapping::kEndpointIndependent});
//   SimHost* b = net.add_host_behind(nat, IPv4Address::from(192, 168, 0, 2, 0));
//   SimSocket* sa = a->open_socket(5000);
//   SimSocket* sb = b->open_socket(6000);
//   sa->on_receive([](const IPv4Address& from, const uint8_t* p, size_t n) { ... });
//   sb->send(sa->local_address(), bytes, len);   // arrives from 10.0.0.2:<mapped port>
//   net.schedule(net.now() + 100, [&] { ... });   // timers share the clock
//   net.run_for(1000);
//
// Paths. A datagram from a host behind a NAT to a host on the same LAN (another host behind the
// same NAT, addressed by its private address) goes directly. Otherwise it leaves through the
// sender's NAT, which maps the source (and consumes its hop count of TTL), crosses the core
// (core_hops of TTL), and enters the destination's NAT, which filters, maps back and consumes its
// hops. A datagram whose TTL would reach 0 at a stage is dropped there: with TTL 1 a datagram from
// a host behind a NAT creates the mapping and goes no further. Private addresses are reachable
// only from their own LAN.
//
// NAT models: mapping endpoint-independent (one public port per internal socket, whatever the
// destination; port translated) or random per destination (a fresh random public port for every
// destination endpoint); filtering endpoint-independent, address-dependent or address-and-port-
// dependent (only endpoints the mapping has sent to may answer; what Linux does). Mappings may
// expire after a period without traffic. Hairpinning is optional.
//
// Determinism: the same seed and the same calls give the same deliveries in the same order
// (events at the same time run in the order they were scheduled).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "encoding/records.h"

namespace corvane::testkit {

class SimNetwork;
class SimHost;
class SimNat;

struct SimLink {
  uint64_t delay_ms = 20;  // one way
  uint64_t jitter_ms = 0;  // uniform extra delay in [0, jitter]; reorders datagrams
  double loss = 0;         // probability a datagram is dropped
  double duplicate = 0;    // probability a datagram arrives twice
};

enum class NatMapping { kEndpointIndependent, kRandomPerDestination };
enum class NatFiltering { kEndpointIndependent, kAddressDependent, kAddressAndPortDependent };
const char* to_string(NatMapping m);
const char* to_string(NatFiltering f);

struct NatConfig {
  NatMapping mapping = NatMapping::kEndpointIndependent;
  NatFiltering filtering = NatFiltering::kAddressAndPortDependent;
  uint64_t mapping_timeout_ms = 0;  // 0: mappings never expire
  int hops = 1;                     // TTL a datagram spends crossing the NAT
  bool hairpin = false;             // internal hosts may reach each other via the public address
};

struct SimStats {
  uint64_t sent = 0;
  uint64_t delivered = 0;
  uint64_t lost = 0;
  uint64_t ttl_expired = 0;
  uint64_t filtered = 0;    // refused by a NAT
  uint64_t unroutable = 0;  // no such host or a private address from outside its LAN
  uint64_t no_socket = 0;   // host exists, port closed
  uint64_t duplicated = 0;
};

class SimSocket {
 public:
  using Receive = std::function<void(const IPv4Address& from, const uint8_t* data, size_t len)>;

  // Queues the datagram; it arrives later (never inside this call).
  void send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl = 64);
  void on_receive(Receive cb) { receive_ = std::move(cb); }
  // The host's own address (private behind a NAT) and the port.
  IPv4Address local_address() const;
  SimHost& host() const { return *host_; }
  // Frees the port; later datagrams to it are dropped. The object stays valid.
  void close();
  bool closed() const { return closed_; }

 private:
  friend class SimHost;
  friend class SimNetwork;
  SimSocket(SimHost* host, uint16_t port) : host_(host), port_(port) {}
  SimHost* host_;
  uint16_t port_;
  bool closed_ = false;
  Receive receive_;
};

class SimHost {
 public:
  // Opens a socket; port 0 picks a free ephemeral one. Null when the port is taken.
  SimSocket* open_socket(uint16_t port = 0);
  SimSocket* socket_at(uint16_t port) const;
  const IPv4Address& address() const { return address_; }  // port 0
  SimNat* nat() const { return nat_; }
  SimNetwork& network() const { return *net_; }
  // Extra one-way delay on every path to or from this host.
  void set_extra_delay(uint64_t ms) { extra_delay_ms_ = ms; }

 private:
  friend class SimNetwork;
  friend class SimSocket;
  SimHost(SimNetwork* net, const IPv4Address& address, SimNat* nat, uint32_t index)
      : net_(net), address_(address), nat_(nat), index_(index) {}
  SimNetwork* net_;
  IPv4Address address_;
  SimNat* nat_;
  uint32_t index_;
  uint64_t extra_delay_ms_ = 0;
  uint16_t next_ephemeral_ = 40000;
  std::unordered_map<uint16_t, std::unique_ptr<SimSocket>> sockets_;
  std::vector<std::unique_ptr<SimSocket>> closed_;
};

class SimNat {
 public:
  const IPv4Address& public_address() const { return public_; }  // port 0
  const NatConfig& config() const { return config_; }
  int mapping_count() const { return static_cast<int>(by_port_.size()); }
  // The public endpoint an internal endpoint uses toward `remote`, if a live mapping exists.
  bool mapped_port(const IPv4Address& internal, const IPv4Address& remote, uint16_t* port) const;

 private:
  friend class SimNetwork;
  struct Mapping {
    IPv4Address internal;
    uint16_t public_port = 0;
    uint64_t remote_key = 0;          // random-per-destination mappings: the one destination
    std::vector<uint64_t> contacted;  // endpoint keys sent to, sorted
    uint64_t last_active = 0;
  };
  SimNat(const IPv4Address& pub, const NatConfig& config) : public_(pub), config_(config) {}
  Mapping* outbound(SimNetwork& net, const IPv4Address& internal, const IPv4Address& remote);
  const Mapping* peek(uint16_t port) const;
  Mapping* inbound(uint64_t now, uint16_t port, const IPv4Address& remote);
  bool expired(const Mapping& m, uint64_t now) const;
  void erase(uint16_t port);

  IPv4Address public_;
  NatConfig config_;
  std::unordered_map<uint16_t, Mapping> by_port_;
  std::map<std::pair<uint64_t, uint64_t>, uint16_t> by_internal_;  // (internal, remote or 0)
  std::unordered_map<uint32_t, SimHost*> lan_;                     // private host -> host
};

class SimNetwork {
 public:
  explicit SimNetwork(uint64_t seed = 1, uint64_t start_ms = 0);
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  uint64_t now() const { return now_; }

  // A host with a public address (port ignored). Null when the address is taken.
  SimHost* add_host(const IPv4Address& address);
  SimNat* add_nat(const IPv4Address& public_address, const NatConfig& config);
  // A host on the NAT's LAN with a private address.
  SimHost* add_host_behind(SimNat* nat, const IPv4Address& private_address);
  // The public host or NAT that owns this address, if any (hosts behind NATs are not found).
  SimHost* public_host(const IPv4Address& address) const;

  void set_default_link(const SimLink& link) { default_link_ = link; }
  // Link between two hosts, both directions; overrides the default.
  void set_link(const SimHost* a, const SimHost* b, const SimLink& link);
  void set_core_hops(int hops) { core_hops_ = hops; }

  // Runs fn at time at_ms (not before now()).
  void schedule(uint64_t at_ms, std::function<void()> fn);
  // One event; false when none is left.
  bool step();
  // Every event up to and including t, then the clock stands at t.
  void run_until(uint64_t t);
  void run_for(uint64_t ms) { run_until(now_ + ms); }
  size_t pending_events() const { return heap_.size(); }

  const SimStats& stats() const { return stats_; }
  // Uniform in [0, n) from the network's seeded generator.
  uint64_t random_below(uint64_t n);
  double random_unit();

 private:
  friend class SimSocket;
  friend class SimNat;
  struct Packet {
    IPv4Address from;  // as it will be seen by the receiver
    IPv4Address to;
    int ttl = 0;
    SimNat* enter_nat = nullptr;  // destination NAT still to cross
    SimHost* dest = nullptr;      // set for direct (LAN or public) delivery
    std::vector<uint8_t> data;
  };
  struct Event {
    uint64_t at;
    uint64_t seq;
    uint32_t slot;
    bool timer;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
  };

  void send_from(SimSocket* s, const IPv4Address& to, const uint8_t* data, size_t len, int ttl);
  bool expire(Packet& p, int hops);
  bool leave_nat(SimNat* nat, Packet& p);
  bool cross_core(Packet& p);
  const SimHost* destination_hint(const Packet& p) const;
  void enqueue(Packet&& p, uint64_t delay);
  void arrive(Packet& p);
  const SimLink& link_between(const SimHost* a, const SimHost* b) const;
  uint64_t delay_of(const SimLink& l, const SimHost* a, const SimHost* b);

  uint64_t now_;
  uint64_t seq_ = 0;
  std::mt19937_64 rng_;
  SimLink default_link_;
  int core_hops_ = 2;
  std::vector<std::unique_ptr<SimHost>> hosts_;
  std::vector<std::unique_ptr<SimNat>> nats_;
  std::unordered_map<uint32_t, SimHost*> public_hosts_;
  std::unordered_map<uint32_t, SimNat*> public_nats_;
  std::unordered_map<uint64_t, SimLink> links_;
  std::vector<Event> heap_;
  std::vector<Packet> packets_;
  std::vector<uint32_t> free_packets_;
  std::vector<std::function<void()>> timers_;
  std::vector<uint32_t> free_timers_;
  SimStats stats_;
};

}  // namespace corvane::testkit
