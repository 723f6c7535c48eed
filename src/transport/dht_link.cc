#include "transport/dht_link.h"

#include <sodium.h>
#include <uv.h>

#include <algorithm>

#include "common/log.h"
#include "dht/rpc/bootstrap_list.h"
#include "relay/relay_agreement.h"
#include "relay/relay_messages.h"

namespace corvane {

namespace {

// How the connector's reasons for dropping one of two connections to a key begin.
constexpr const char* kDuplicateReason = "duplicate connection";

bool private_host(const IPv4Address& a) {
  const uint8_t* h = a.host;
  return h[0] == 10 || (h[0] == 172 && (h[1] & 0xF0) == 16) || (h[0] == 192 && h[1] == 168) ||
         (h[0] == 169 && h[1] == 254);
}

// The bootstrap entry names this node: the same port, and a host that reaches this socket.
bool names_own_address(const IPv4Address& entry, const IPv4Address& bound, const IPv4Address* lan, int lan_count) {
  if (entry.port != bound.port) return false;
  if (bound.host_u32() != 0) return entry.same_host(bound);
  if (entry.host[0] == 127 || entry.host_u32() == 0) return true;
  for (int i = 0; i < lan_count; ++i) {
    if (entry.same_host(lan[i])) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> default_bootstrap_nodes() {
  std::vector<std::string> nodes;
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    std::string s(host);
    s.append(":").append(std::to_string(kDefaultBootstrapPort));
    nodes.push_back(std::move(s));
  }
  return nodes;
}

int32_t peer_id_of_key(const Key32& key) {
  const uint32_t be = uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | uint32_t(key[3]);
  return int32_t(be % 2147483646u) + 2;
}

bool enumerate_interfaces(std::vector<InterfaceAddress>* out) {
  uv_interface_address_t* list = nullptr;
  int count = 0;
  if (uv_interface_addresses(&list, &count) != 0) return false;
  for (int i = 0; i < count; ++i) {
    InterfaceAddress a;
    a.internal = list[i].is_internal != 0;
    a.ipv4 = list[i].address.address4.sin_family == AF_INET;
    if (a.ipv4) {
      const uint32_t host = ntohl(list[i].address.address4.sin_addr.s_addr);
      a.address = IPv4Address::from(uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host), 0);
    }
    out->push_back(a);
  }
  uv_free_interface_addresses(list, count);
  return true;
}

int collect_lan_addresses(const std::vector<InterfaceAddress>& interfaces, bool enumerated, const IPv4Address& bound,
                          IPv4Address* out, int capacity) {
  if (capacity <= 0) return 0;
  int n = 0;
  // A socket bound to one address is reached only there.
  if (enumerated && bound.host_u32() == 0) {
    for (const InterfaceAddress& i : interfaces) {
      if (n == capacity) break;
      if (i.internal || !i.ipv4) continue;
      out[n] = i.address;
      out[n++].port = bound.port;
    }
  }
  if (n == 0) out[n++] = bound;
  return n;
}

std::vector<std::string> without_own_address(const std::vector<std::string>& nodes, const IPv4Address& bound,
                                             const IPv4Address* lan, int lan_count) {
  std::vector<std::string> kept;
  for (const std::string& s : nodes) {
    std::optional<IPv4Address> a = parse_bootstrap_string(s);
    if (a && names_own_address(*a, bound, lan, lan_count)) continue;
    kept.push_back(s);
  }
  return kept;
}

const char* to_string(ConnectionPath p) {
  switch (p) {
    case ConnectionPath::kNone:
      return "";
    case ConnectionPath::kDirect:
      return "direct";
    case ConnectionPath::kLan:
      return "LAN";
    case ConnectionPath::kConsistentPunch:
      return "consistent punch";
    case ConnectionPath::kRandomPunch:
      return "random punch";
    case ConnectionPath::kRelayed:
      return "relayed";
  }
  return "";
}

// ---- the link ----

DhtLink::DhtLink(udx::Socket& main_socket, udx::Instance& instance)
    : socket_(main_socket), main_(main_socket), factory_(instance) {}

// Callers of the objects go first: the swarm dials through the connector, the connector works
// over the peer DHT, and the peer DHT over the RPC layer.
DhtLink::~DhtLink() {
  swarm_.reset();
  connector_.reset();
  advertiser_.detach();
  // Both ends of every splice see their stream close.
  if (relay_service_) relay_service_->shutdown();
  relay_service_.reset();
  relay_client_.reset();
  dht_.reset();
  rpc_.reset();
}

void DhtLink::init(const Ed25519KeyPair& identity, const std::vector<std::string>& bootstrap, const IPv4Address& bound,
                   const IPv4Address* lan, int lan_count) {
  own_key_ = key_from(identity.public_key);
  rpc_ = std::make_unique<DhtRpc>([] { return randombytes_random(); });
  rpc_->set_socket([this](const IPv4Address& to, const uint8_t* p, size_t n) { socket_.send(to, p, n); });
  rpc_->set_bootstrap_nodes(bootstrap);
  rpc_->set_bound_address(bound);
  rpc_->set_local_addresses(lan, lan_count);
  rpc_->on_bootstrapped = [this] { _set_bootstrapped(); };
  dht_ = std::make_unique<VaelDht>([](uint32_t n) { return n == 0 ? 0 : randombytes_uniform(n); });
  dht_->init(*rpc_, identity);
  dht_->set_hide_address(relay_options_.force);
  connector_ = std::make_unique<DhtConnector>([] { return randombytes_random(); });
  connector_->init(*dht_, &main_, &factory_);
  connector_->set_local_addresses(lan, lan_count);
  connector_->set_force_relay(relay_options_.force);
  _wire_connector();
  _wire_relays();
  swarm_ = std::make_unique<SwarmManager>();
  swarm_->init(
      own_key_, [this](const Key32& key) { _start_attempt(key, /*for_swarm=*/true); },
      [] { return int(randombytes_uniform(0x7FFFFFFF)); });
  _wire_dht();
  _wire_results();
}

void DhtLink::_wire_relays() {
  directory_.set_self(own_key_);
  directory_.set_lookup([this](const Key32& topic) { return dht_->lookup(topic); });
  relay_client_ = std::make_unique<RelayClient>(RelayClient::send_through(*rpc_));
  dht_->on_relay_response = [this](int32_t tag, const DhtResponse& r) { relay_client_->on_response(tag, r); };
  rpc_->on_request_failed = [this](int32_t tag, const IPv4Address&) { relay_client_->on_request_failed(tag); };
  dht_->on_own_payload = [this](const DhtHandshake& slot, const dht_msg::NoisePayload* remote,
                                dht_msg::NoisePayload* own) { _agree_relay(slot, remote, own); };
  connector_->set_relays(&directory_, relay_client_.get());
  if (!relay_options_.enabled) return;
  relay_service_ = std::make_unique<RelayService>(socket_, relay_options_.limits);
  relay_service_->set_responder(RelayService::respond_through(*rpc_));
  dht_->on_relay_request = [this](const DhtRequest& r) { return relay_service_->handle_request(r, now_); };
  advertiser_.attach(*dht_);
  CVP_LOG("[UdxTransport] relay service on, up to %d splices\n", relay_options_.limits.max_splices);
}

// Both ends settle on a relay in every handshake, before they know whether they need one, so the
// fallback costs no second handshake. The client offers one (preferring the node its request goes
// through), the server keeps it when it knows that relay too, or else offers its own.
void DhtLink::_agree_relay(const DhtHandshake& slot, const dht_msg::NoisePayload* remote, dht_msg::NoisePayload* own) {
  const Key32 exclude[2] = {own_key_, slot.remote_public_key};
  const IPv4Address* preferred = slot.remote_address.is_zero() ? nullptr : &slot.remote_address;
  Key32 token = make_relay_token();
  if (!remote) {
    if (const RelayCandidate* c = directory_.choose(preferred, exclude, 2, now_)) {
      write_relay_offer(c->public_key, token, own);
    }
  } else {
    answer_relay_offer(*remote, directory_, preferred, exclude, 2, now_, token, own);
  }
  sodium_memzero(token.data(), token.size());
}

void DhtLink::_wire_connector() {
  connector_->on_connected = [this](uint32_t id, DhtConnection& c) { _on_connected(id, c); };
  connector_->on_failed = [this](uint32_t id, const Key32& key, const std::string& reason) {
    _on_failed(id, key, reason);
  };
  dht_->on_query_finished = [this](uint32_t qid) {
    directory_.on_query_finished(qid);
    connector_->on_query_finished(qid);
  };
  dht_->on_holepunch_request = [this](const DhtRequest& r) { connector_->on_holepunch_request(r); };
  dht_->on_connector_response = [this](uint32_t tag, const uint8_t* v, size_t n, const IPv4Address& from) {
    connector_->on_holepunch_response(tag, v, n, from);
  };
}

// Found peers become events and swarm discoveries before the connector sees them (it installed
// itself as the DHT's handler; that one is called last).
void DhtLink::_wire_dht() {
  auto earlier = dht_->on_peer_found;
  dht_->on_peer_found = [this, earlier](uint32_t qid, const FoundPeer& peer) {
    // Relays found by the directory's lookups are no peers of ours.
    if (directory_.on_peer_found(qid, peer, now_)) return;
    _on_peer_found(qid, peer);
    if (earlier) earlier(qid, peer);
  };
}

void DhtLink::_on_peer_found(uint32_t qid, const FoundPeer& peer) {
  if (on_peer_found) on_peer_found(peer.public_key);
  std::optional<Key32> topic;
  const QueryInfo* qi = dht_->query_info(qid);
  if (qi && (qi->is(QueryKind::kAnnounce) || qi->is(QueryKind::kLookup))) topic = qi->key;
  swarm_->peer_found(peer.public_key, topic);
}

void DhtLink::_wire_results() {
  dht_->on_put_done = [this](const Key32& key, bool success) {
    _push_result(DhtResultKind::kImmutablePut, key, {}, 0, success);
  };
  dht_->on_get_result = [this](const Key32& key, const std::vector<uint8_t>& value) {
    _push_result(DhtResultKind::kImmutableGet, key, value, 0, !value.empty());
  };
  dht_->on_mutable_put_done = [this](bool success) {
    _push_result(DhtResultKind::kMutablePut, Key32{}, {}, 0, success);
  };
  dht_->on_mutable_get_result = [this](const Key32& key, const std::vector<uint8_t>& value, uint64_t seq) {
    _push_result(DhtResultKind::kMutableGet, key, value, seq, !value.empty());
  };
}

void DhtLink::_push_result(DhtResultKind kind, const Key32& key, const std::vector<uint8_t>& value, uint64_t seq,
                           bool flag) {
  if (!on_result) return;
  DhtResult r;
  r.kind = int32_t(kind);
  r.key = key;
  r.value = value;
  r.sequence = seq;
  r.flag = flag;
  on_result(std::move(r));
}

void DhtLink::start() {
  if (rpc_->bootstrap_list().count() == 0) {
    CVP_LOG("[UdxTransport] no bootstrap nodes: this node is the first of its DHT\n");
    _set_bootstrapped();
  }
  rpc_->bootstrap();
}

void DhtLink::_set_bootstrapped() {
  if (bootstrapped_) return;
  bootstrapped_ = true;
  directory_.refresh(now_);
  if (on_bootstrapped) on_bootstrapped();
}

void DhtLink::tick(uint64_t now_ms) {
  now_ = now_ms;
  rpc_->tick(now_ms);
  dht_->tick(now_ms);
  if (bootstrapped_) directory_.tick(now_ms);
  relay_client_->tick(now_ms);
  if (relay_service_) relay_service_->tick(now_ms);
  advertiser_.tick();
  connector_->tick(now_ms);
  swarm_->tick(now_ms);
}

void DhtLink::on_dht_datagram(const uint8_t* data, size_t len, const IPv4Address& from) {
  rpc_->on_message(data, len, from);
}

void DhtLink::on_probe(const IPv4Address& from) { connector_->on_probe(from); }

// ---- connections ----

void DhtLink::connect(const Key32& remote_public_key) { _start_attempt(remote_public_key, /*for_swarm=*/false); }

uint32_t DhtLink::_start_attempt(const Key32& key, bool for_swarm) {
  const uint32_t id = connector_->connect(key);
  if (id == 0) {
    const char* reason = _refusal_reason(key);
    CVP_LOG("[UdxTransport] connect to %s not started: %s\n", key_short(key).c_str(), reason);
    if (for_swarm) swarm_->connect_failed(key);
    if (on_connect_failed) on_connect_failed(key, reason);
    return 0;
  }
  outgoing_.insert(id);
  if (for_swarm) swarm_attempts_.insert(id);
  return id;
}

const char* DhtLink::_refusal_reason(const Key32& key) const {
  if (key == own_key_) return "own key";
  if (connector_->active_count() >= DhtConnector::kMaxConnections) return "too many connections";
  return "query refused";
}

void DhtLink::_on_connected(uint32_t id, DhtConnection& c) {
  outgoing_.erase(id);
  swarm_attempts_.erase(id);
  ConnectionPath path = _path_of(c);
  if (on_connected) on_connected(id, c, path);
}

// The connector counts every finished connection by the way it went; the counter that moved
// since the last one names this one's.
ConnectionPath DhtLink::_path_of(const DhtConnection& c) {
  const ConnectorStats& s = connector_->stats();
  ConnectionPath path = ConnectionPath::kDirect;
  if (c.relayed) {
    path = ConnectionPath::kRelayed;
  } else if (s.random != seen_stats_.random) {
    path = ConnectionPath::kRandomPunch;
  } else if (s.consistent != seen_stats_.consistent) {
    path = ConnectionPath::kConsistentPunch;
  } else if (private_host(c.punched_address)) {
    path = ConnectionPath::kLan;
  }
  seen_stats_ = s;
  return path;
}

// Only attempts this node started reach the scripts; the swarm hears of those it asked for, and
// of others to a key it is dialling itself, so an unrelated failure never lowers its count of
// running attempts.
void DhtLink::_on_failed(uint32_t id, const Key32& key, const std::string& reason) {
  const bool ours = outgoing_.erase(id) != 0;
  const bool swarm_asked = swarm_attempts_.erase(id) != 0;
  const SwarmPeer* p = swarm_->find_peer(key);
  if (swarm_asked || (p && p->connecting)) swarm_->connect_failed(key);
  // An attempt the connector dropped for a crossing connection to the same key is not a failure:
  // the connection comes the other way.
  if (reason.rfind(kDuplicateReason, 0) == 0) return;
  if (ours && on_connect_failed) on_connect_failed(key, reason);
}

void DhtLink::listen() { connector_->listen(); }

void DhtLink::swarm_join(const Key32& topic, bool server, bool client) {
  swarm_->join_topic(topic, server, client);
  if (server) connector_->listen();
  dht_->join_topic(topic, server, client);
}

void DhtLink::swarm_leave(const Key32& topic) {
  swarm_->leave_topic(topic);
  dht_->leave_topic(topic);
}

void DhtLink::peer_connected(int32_t peer_id, const Key32& remote_public_key, bool initiator) {
  swarm_->connected(peer_id, remote_public_key, initiator);
}

void DhtLink::peer_gone(int32_t peer_id) { swarm_->disconnected(peer_id); }

}  // namespace corvane
