#pragma once

// DhtLink: the DHT objects of one transport and the wiring between them. It owns, in construction
// order, the RPC layer (DhtRpc), the peer DHT (VaelDht), the relay directory and pairing client,
// the relay service and its advertiser when relaying is enabled, the connector (DhtConnector, with
// the main socket's PunchSocket and the factory of birthday sockets) and the swarm manager, and
// destroys them in the reverse order (the relay service closing its splices first).
//
// Relays (src/relay): every node keeps a directory of the relays it found (a lookup of the relay
// topic at bootstrap and now and then after) and agrees on one with the far end in each handshake
// (VaelDht::on_own_payload), so its connector can fall back to it. A node with relaying enabled
// also runs a RelayService on the main socket behind VaelDht::on_relay_request and advertises it.
// With force-relay, the DHT hides our address and every connection goes through a relay.
//
// The transport builds it on the network thread when the DHT starts (UdxTransport::_init_dht),
// feeds it the DHT datagrams and hole-punch probes of the main socket, ticks it with the loop's
// millisecond time and hears back through the callbacks below. Everything here runs on the network
// thread; callbacks run inside the calls that cause them.
//
//   DhtLink link(socket, instance);
//   link.on_connected = ...;                          // every callback before init
//   link.init(identity, bootstrap, bound, lan, lan_count);
//   link.start();                                     // bootstrap
//   ... every tick: link.tick(uv_now(loop));

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connect/dht_connector.h"
#include "connect/udx_punch_socket.h"
#include "dht/rpc/dht_rpc.h"
#include "dht/swarm/swarm_manager.h"
#include "dht/vael_dht.h"
#include "encoding/records.h"
#include "relay/relay_advertiser.h"
#include "relay/relay_client.h"
#include "relay/relay_directory.h"
#include "relay/relay_limits.h"
#include "relay/relay_service.h"
#include "transport/transport_records.h"
#include "udx/udx.h"

namespace corvane {

// Fixed by the protocol: the port of the default bootstrap nodes.
inline constexpr uint16_t kDefaultBootstrapPort = 49737;

// The bootstrap list of a node that was given none: three nodes on loopback (127.0.0.1, 127.0.0.2
// and 127.0.0.3, port 49737), so that a node nobody configured never sends outside this machine.
// A game that wants a real network passes its own list to join_dht.
std::vector<std::string> default_bootstrap_nodes();

// The peer id of a DHT peer: the first four bytes of its key, big-endian, modulo 2147483646,
// plus 2 (so 2..2147483647). Every node numbers a key the same way.
int32_t peer_id_of_key(const Key32& key);

// One address of a host interface, as the enumeration gives it.
struct InterfaceAddress {
  bool internal = false;
  bool ipv4 = false;
  IPv4Address address;  // port 0
};
// Fills the host's interface addresses in enumeration order; false when enumeration failed.
using InterfaceEnumerator = std::function<bool(std::vector<InterfaceAddress>* out)>;
// The real enumeration (libuv's interface addresses).
bool enumerate_interfaces(std::vector<InterfaceAddress>* out);

// The LAN addresses of a node whose socket is bound to `bound`: every interface that is not
// internal and has an IPv4 address, with the bound port, in enumeration order, at most `capacity`;
// when there is none (or `enumerated` is false), the bound address itself. A socket bound to one
// address has only that one. Returns the count.
int collect_lan_addresses(const std::vector<InterfaceAddress>& interfaces, bool enumerated, const IPv4Address& bound,
                          IPv4Address* out, int capacity);

// The bootstrap list without the node's own address (a node never joins through itself): entries
// on the bound port whose host is the bound host, or, for a socket bound to 0.0.0.0, a loopback
// host or one of the LAN addresses' hosts.
std::vector<std::string> without_own_address(const std::vector<std::string>& nodes, const IPv4Address& bound,
                                             const IPv4Address* lan, int lan_count);

// A connection attempt that ended without a connection, for the scripts ("peer_connect_failed").
struct ConnectFailedEvent {
  Key32 public_key{};
  std::string reason;
};

// The values behind the scripting layer's DHT status dictionary.
struct DhtStatus {
  bool active = false;        // the DHT runs
  bool bootstrapped = false;  // the RPC layer reported ready
  bool running = false;       // the transport's thread runs
  int32_t bound_port = 0;
  bool has_punches = false;  // a connector exists; then `punches` holds its counters
  ConnectorStats punches;
  // The node's place in the DHT (ours): routing-table size, whether it claimed its id, and the
  // address it adopted ("" while it has none).
  int32_t nodes = 0;
  bool has_id = false;
  uint64_t answers = 0;  // answers to our requests so far (0 after a bootstrap: nobody answered)
  std::string address;
  // Relaying (ours).
  bool relay_enabled = false;     // this node relays for others
  bool relay_advertised = false;  // and has announced the relay topic
  int relay_splices = 0;          // its splices alive (waiting, joined or closing)
  int relays_known = 0;           // relays in this node's directory
  bool force_relay = false;
};

// How a node takes part in relaying; set before DhtLink::init.
struct RelayOptions {
  bool enabled = false;  // run the relay service for others
  bool force = false;    // every connection through a relay, our addresses hidden
  RelayLimits limits;
};

// How a DHT connection reached its peer.
enum class ConnectionPath { kNone = 0, kDirect = 1, kLan = 2, kConsistentPunch = 3, kRandomPunch = 4, kRelayed = 5 };
// "", "direct", "LAN", "consistent punch", "random punch", "relayed"
const char* to_string(ConnectionPath p);

class DhtLink {
 public:
  // A finished connection (the connector's record; copy what is needed before returning), and the
  // path it took.
  std::function<void(uint32_t id, DhtConnection& connection, ConnectionPath path)> on_connected;
  // An attempt this node started ended without a connection.
  std::function<void(const Key32& remote_public_key, const std::string& reason)> on_connect_failed;
  std::function<void(const Key32& public_key)> on_peer_found;
  std::function<void(DhtResult result)> on_result;
  std::function<void()> on_bootstrapped;

  // Both borrowed; they must outlive the link.
  DhtLink(udx::Socket& main_socket, udx::Instance& instance);
  ~DhtLink();
  DhtLink(const DhtLink&) = delete;
  DhtLink& operator=(const DhtLink&) = delete;

  void set_relay_options(const RelayOptions& o) { relay_options_ = o; }
  // Builds the objects and wires them. `bootstrap` as given (already defaulted and filtered).
  void init(const Ed25519KeyPair& identity, const std::vector<std::string>& bootstrap, const IPv4Address& bound,
            const IPv4Address* lan, int lan_count);
  // Joins the DHT through the bootstrap nodes; with none, the node is the first one and counts as
  // bootstrapped at once.
  void start();
  void tick(uint64_t now_ms);
  // A datagram whose first byte is 0x03 or 0x13, and a one-byte 0x00 probe, from the main socket.
  void on_dht_datagram(const uint8_t* data, size_t len, const IPv4Address& from);
  void on_probe(const IPv4Address& from);

  // ---- operations ----
  // A connection attempt to the key; failures (also one that cannot start) are reported through
  // on_connect_failed.
  void connect(const Key32& remote_public_key);
  void listen();
  void set_refusing(bool refusing) { connector_->set_refusing(refusing); }
  void swarm_join(const Key32& topic, bool server, bool client);
  void swarm_leave(const Key32& topic);

  // ---- what the transport tells the swarm ----
  void peer_connected(int32_t peer_id, const Key32& remote_public_key, bool initiator);
  void peer_gone(int32_t peer_id);

  DhtRpc& rpc() { return *rpc_; }
  VaelDht& dht() { return *dht_; }
  DhtConnector& connector() { return *connector_; }
  SwarmManager& swarm() { return *swarm_; }
  const DhtRpc& rpc() const { return *rpc_; }
  const DhtConnector& connector() const { return *connector_; }
  const SwarmManager& swarm() const { return *swarm_; }
  bool bootstrapped() const { return bootstrapped_; }
  uint64_t now() const { return now_; }
  const RelayOptions& relay_options() const { return relay_options_; }
  const RelayDirectory& relays() const { return directory_; }
  // Null unless relaying is enabled.
  const RelayService* relay_service() const { return relay_service_.get(); }
  const RelayAdvertiser& relay_advertiser() const { return advertiser_; }
  // The relay service's test hook (see RelaySplice::Tamper); nothing without the service.
  void set_relay_tamper_for_test(RelaySplice::Tamper t) {
    if (relay_service_) relay_service_->set_tamper_for_test(std::move(t));
  }

 private:
  void _wire_dht();
  void _wire_connector();
  void _wire_results();
  void _wire_relays();
  void _agree_relay(const DhtHandshake& slot, const dht_msg::NoisePayload* remote, dht_msg::NoisePayload* own);
  void _on_peer_found(uint32_t qid, const FoundPeer& peer);
  void _on_connected(uint32_t id, DhtConnection& c);
  void _on_failed(uint32_t id, const Key32& key, const std::string& reason);
  uint32_t _start_attempt(const Key32& key, bool for_swarm);
  const char* _refusal_reason(const Key32& key) const;
  ConnectionPath _path_of(const DhtConnection& c);
  void _push_result(DhtResultKind kind, const Key32& key, const std::vector<uint8_t>& value, uint64_t seq, bool flag);
  void _set_bootstrapped();

  udx::Socket& socket_;
  UdxMainSocket main_;
  UdxPunchSocketFactory factory_;
  std::unique_ptr<DhtRpc> rpc_;
  std::unique_ptr<VaelDht> dht_;
  RelayOptions relay_options_;
  RelayDirectory directory_;
  std::unique_ptr<RelayClient> relay_client_;
  std::unique_ptr<RelayService> relay_service_;
  RelayAdvertiser advertiser_;
  std::unique_ptr<DhtConnector> connector_;
  std::unique_ptr<SwarmManager> swarm_;
  Key32 own_key_{};
  // Attempts this node started, and which of them the swarm manager asked for.
  std::set<uint32_t> outgoing_;
  std::set<uint32_t> swarm_attempts_;
  // The connector's counters at the last finished connection, to tell which way it went.
  ConnectorStats seen_stats_;
  uint64_t now_ = 0;
  bool bootstrapped_ = false;
};

}  // namespace corvane
