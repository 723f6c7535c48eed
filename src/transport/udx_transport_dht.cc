// The DHT in the transport: bring-up on the transport's socket (_init_dht), the DHT commands, the
// tick, the hand-off of finished connections (_dht_on_connected) and the status queries.
#include <cstring>

#include "common/log.h"
#include "transport/udx_transport.h"

namespace corvane {

namespace {

bool key_greater(const Key32& a, const Key32& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

bool topic_of(const Command& c, Key32* out) {
  if (c.data.size() != out->size()) return false;
  std::memcpy(out->data(), c.data.data(), out->size());
  return true;
}

}  // namespace

// ---- main thread ----

bool UdxTransport::start_dht(const Ed25519KeyPair& identity, std::vector<std::string> bootstrap_nodes) {
  {
    std::lock_guard<std::mutex> g(dht_config_lock_);
    dht_identity_ = identity;
    dht_bootstrap_ = std::move(bootstrap_nodes);
  }
  if (!running_.load() && !_start_dht_run()) return false;
  Command c;
  c.kind = CommandKind::kStartDht;
  post_command(std::move(c));
  return true;
}

// A DHT node that no server start bound a port for runs on an ephemeral port.
bool UdxTransport::_start_dht_run() {
  if (thread_.joinable()) return false;
  bind_to_port_ = false;
  port_.store(0);
  return _launch_network_thread();
}

bool UdxTransport::set_bind_address(const IPv4Address& host) {
  if (running_.load() || thread_.joinable()) return false;
  bind_host_ = host;
  bind_host_.port = 0;
  return true;
}

bool UdxTransport::set_relay_enabled(bool enabled) {
  if (running_.load() || thread_.joinable()) return false;
  relay_options_.enabled = enabled;
  return true;
}

bool UdxTransport::set_force_relay(bool enabled) {
  if (running_.load() || thread_.joinable()) return false;
  relay_options_.force = enabled;
  return true;
}

bool UdxTransport::set_relay_limits(const RelayLimits& limits) {
  if (running_.load() || thread_.joinable()) return false;
  relay_options_.limits = limits;
  return true;
}

IPv4Address UdxTransport::_local_address(uint16_t port) const {
  IPv4Address a = bind_host_;
  a.port = port;
  return a;
}

bool UdxTransport::pop_connect_failed(ConnectFailedEvent* out) {
  std::lock_guard<std::mutex> g(event_lock_);
  if (connect_failures_.empty()) return false;
  *out = std::move(connect_failures_.front());
  connect_failures_.pop_front();
  events_pending_.fetch_sub(1, std::memory_order_release);
  return true;
}

DhtStatus UdxTransport::dht_status() const {
  std::lock_guard<std::mutex> g(state_lock_);
  DhtStatus s;
  s.active = dht_running_.load();
  s.bootstrapped = bootstrapped_.load();
  s.running = running_.load();
  s.bound_port = port_.load();
  s.relay_enabled = relay_options_.enabled;
  s.force_relay = relay_options_.force;
  if (dht_) {
    s.has_punches = true;
    s.punches = dht_->connector().stats();
    // Ours: the routing table and the identity.
    const DhtRpc& rpc = dht_->rpc();
    s.nodes = int32_t(rpc.routing_table().size());
    s.has_id = rpc.has_id();
    s.answers = rpc.stats().responses_matched;
    if (rpc.identity().adopted()) s.address = rpc.identity().address().to_string();
    const uint64_t now = uv_now(const_cast<uv_loop_t*>(&loop_));
    s.relays_known = dht_->relays().count(now);
    s.relay_advertised = dht_->relay_advertiser().advertising();
    if (const RelayService* r = dht_->relay_service()) s.relay_splices = r->splice_count();
  }
  return s;
}

SwarmStatus UdxTransport::swarm_status() const {
  std::lock_guard<std::mutex> g(state_lock_);
  return dht_ ? dht_->swarm().status() : SwarmStatus{};
}

std::vector<ConnectionSnapshot> UdxTransport::connection_snapshots() const {
  std::lock_guard<std::mutex> g(state_lock_);
  if (!dht_) return {};
  std::vector<ConnectionSnapshot> out(DhtConnector::kMaxConnections);
  // The loop's clock, as the connector's own times are.
  const uint64_t now = uv_now(const_cast<uv_loop_t*>(&loop_));
  out.resize(size_t(dht_->connector().snapshot(out.data(), int(out.size()), now)));
  return out;
}

std::vector<ConnectionSnapshot> UdxTransport::finished_connection_snapshots() const {
  std::lock_guard<std::mutex> g(state_lock_);
  if (!dht_) return {};
  std::vector<ConnectionSnapshot> out(DhtConnector::kMaxConnections);
  out.resize(size_t(dht_->connector().finished(out.data(), int(out.size()))));
  return out;
}

std::optional<IPv4Address> UdxTransport::peer_remote_address(int32_t peer_id) const {
  std::lock_guard<std::mutex> g(state_lock_);
  const PeerConnection* p = peers_.find(peer_id);
  if (!p) return std::nullopt;
  return p->stream.state() == udx::StreamState::kConnected ? p->stream.remote_address() : p->remote_address;
}

std::string UdxTransport::peer_path(int32_t peer_id) const {
  std::lock_guard<std::mutex> g(state_lock_);
  const PeerConnection* p = peers_.find(peer_id);
  // A peer reported gone stays in the table until its stream is finalized; it has no path.
  if (!p || !p->alive()) return "";
  auto it = dht_peers_.find(peer_id);
  if (it == dht_peers_.end() || !p->encrypted || p->local_stream_id != it->second.local_stream_id) return "direct";
  return to_string(it->second.path);
}

// ---- network thread: bring-up ----

void UdxTransport::_init_dht() {
  const IPv4Address bound = _local_address(socket_->port());
  IPv4Address lan[DhtRpc::kMaxLocalAddresses];
  const int lan_count = _collect_lan(bound, lan);
  std::vector<std::string> bootstrap;
  Ed25519KeyPair identity;
  {
    std::lock_guard<std::mutex> g(dht_config_lock_);
    identity = dht_identity_;
    dht_identity_ = Ed25519KeyPair();  // the copy overwrites the stored secret with zeros
    bootstrap = dht_bootstrap_.empty() ? default_bootstrap_nodes() : dht_bootstrap_;
  }
  bootstrap = without_own_address(bootstrap, bound, lan, lan_count);
  dht_ = std::make_unique<DhtLink>(*socket_, *udx_);
  dht_->set_relay_options(relay_options_);
  _wire_dht_link();
  dht_->init(identity, bootstrap, bound, lan, lan_count);
  dht_->set_refusing(refuse_new_.load());
  CVP_LOG("[UdxTransport] DHT up as %s with %zu bootstrap nodes\n", key_short(key_from(identity.public_key)).c_str(),
          bootstrap.size());
  dht_->start();
  dht_running_.store(true);
  _set_tick_running(true);
}

int UdxTransport::_collect_lan(const IPv4Address& bound, IPv4Address* lan) {
  std::vector<InterfaceAddress> interfaces;
  const bool enumerated =
      interface_enumerator_ ? interface_enumerator_(&interfaces) : enumerate_interfaces(&interfaces);
  const int n = collect_lan_addresses(interfaces, enumerated, bound, lan, DhtRpc::kMaxLocalAddresses);
  CVP_LOG("[UdxTransport] _init_dht: %d LAN addresses (port %d)\n", n, int(bound.port));
  for (int i = 0; i < n; ++i) {
    const IPv4Address& a = lan[i];
    CVP_LOG("[UdxTransport]   iface[%d] = %d.%d.%d.%d:%d\n", i, a.host[0], a.host[1], a.host[2], a.host[3], a.port);
  }
  return n;
}

void UdxTransport::_wire_dht_link() {
  dht_->on_connected = [this](uint32_t id, DhtConnection& c, ConnectionPath path) { _dht_on_connected(id, c, path); };
  dht_->on_connect_failed = [this](const Key32& key, const std::string& reason) { _push_connect_failed(key, reason); };
  dht_->on_peer_found = [this](const Key32& key) {
    std::lock_guard<std::mutex> g(event_lock_);
    if (found_peers_.size() >= kMaxQueuedFoundPeers) return;
    found_peers_.push_back(key);
    events_pending_.fetch_add(1, std::memory_order_release);
  };
  dht_->on_result = [this](DhtResult r) {
    std::lock_guard<std::mutex> g(event_lock_);
    dht_results_.push_back(std::move(r));
    events_pending_.fetch_add(1, std::memory_order_release);
  };
  dht_->on_bootstrapped = [this] {
    CVP_LOG("[UdxTransport] DHT bootstrapped\n");
    bootstrapped_.store(true);
  };
}

void UdxTransport::_push_connect_failed(const Key32& key, const std::string& reason) {
  CVP_LOG("[UdxTransport] connection to %s failed: %s\n", key_short(key).c_str(), reason.c_str());
  std::lock_guard<std::mutex> g(event_lock_);
  connect_failures_.push_back(ConnectFailedEvent{key, reason});
  events_pending_.fetch_add(1, std::memory_order_release);
}

// ---- network thread: commands, datagrams, tick ----

void UdxTransport::_handle_dht_command(const Command& c) {
  if (c.kind == CommandKind::kStartDht) {
    if (!dht_) _init_dht();
    return;
  }
  if (!dht_) {
    CVP_LOG("[UdxTransport] %s: DHT not running, dropped\n", to_string(c.kind));
    // A script that asked for a connection hears that it will not come.
    if (c.kind == CommandKind::kConnectKey) _push_connect_failed(c.key, "DHT not running");
    return;
  }
  switch (c.kind) {
    case CommandKind::kConnectKey:
      dht_->connect(c.key);
      return;
    case CommandKind::kListenDht:
      dht_->listen();
      return;
    case CommandKind::kSwarmJoinPeer:
      dht_->swarm().join_peer(c.key);
      return;
    case CommandKind::kSwarmLeavePeer:
      dht_->swarm().leave_peer(c.key);
      return;
    case CommandKind::kImmutablePut:
      if (!c.data.empty()) dht_->dht().put(c.data);
      return;
    case CommandKind::kMutablePut:
      if (!c.data.empty()) dht_->dht().mutable_put(c.data, c.number);
      return;
    default:
      _handle_dht_key_command(c);
      return;
  }
}

// The commands whose data is a 32-byte topic, hash or key; any other length is dropped.
void UdxTransport::_handle_dht_key_command(const Command& c) {
  Key32 k{};
  if (!topic_of(c, &k)) return;
  VaelDht& d = dht_->dht();
  switch (c.kind) {
    case CommandKind::kAnnounceTopic:
      d.announce(k);
      return;
    case CommandKind::kLookupTopic:
      d.lookup(k);
      return;
    case CommandKind::kJoinTopic:
      d.join_topic(k, c.server, c.client);
      return;
    case CommandKind::kLeaveTopic:
      d.leave_topic(k);
      return;
    case CommandKind::kImmutableGet:
      d.get(k);
      return;
    case CommandKind::kMutableGet:
      d.mutable_get(k, c.number);
      return;
    case CommandKind::kSwarmJoin:
      dht_->swarm_join(k, c.server, c.client);
      return;
    case CommandKind::kSwarmLeave:
      dht_->swarm_leave(k);
      return;
    default:
      return;
  }
}

void UdxTransport::_on_dht_datagram(const uint8_t* data, size_t len, const IPv4Address& from) {
  if (dht_ && dht_running_.load()) dht_->on_dht_datagram(data, len, from);
}

void UdxTransport::_on_probe(const IPv4Address& from) {
  if (dht_) dht_->on_probe(from);
}

void UdxTransport::_tick_dht() {
  if (!dht_) return;
  const uint64_t now = uv_now(&loop_);
  dht_->set_refusing(refuse_new_.load());
  dht_->tick(now);
  SwarmEvent e;
  while (dht_ && dht_->swarm().next_event(&e)) {
    std::lock_guard<std::mutex> g(event_lock_);
    swarm_events_.push_back(SwarmConnectionEvent{e.peer_id, e.public_key, e.client, e.connected});
    events_pending_.fetch_add(1, std::memory_order_release);
  }
  if (now >= next_socket_sweep_) {
    next_socket_sweep_ = now + kPunchSocketSweepMs;
    _close_idle_punch_sockets();
    _dht_sweep_peers();
  }
}

// Birthday sockets that carried a peer's stream are closed once no stream uses them.
bool UdxTransport::_close_idle_punch_sockets() {
  for (auto it = punch_sockets_.begin(); it != punch_sockets_.end();) {
    if ((*it)->stream_count() != 0) {
      ++it;
      continue;
    }
    close_and_free(std::move(*it));
    it = punch_sockets_.erase(it);
  }
  return punch_sockets_.empty();
}

// ---- network thread: the end of a peer, and the end of a run ----

void UdxTransport::_dht_peer_gone(const PeerConnection& peer) {
  auto it = dht_peers_.find(peer.peer_id);
  if (it == dht_peers_.end() || it->second.local_stream_id != peer.local_stream_id) return;
  _dht_forget(it, !peer.noise_ready);
}

// The swarm hears of every DHT peer's end once; a connection this node started that ended before
// its secure channel was ready is a failed attempt for the script.
void UdxTransport::_dht_forget(std::map<int32_t, DhtPeer>::iterator it, bool failed) {
  const int32_t peer_id = it->first;
  const DhtPeer gone = it->second;
  dht_peers_.erase(it);
  if (dht_) dht_->peer_gone(peer_id);
  if (failed && gone.initiator && !stopping_) _push_connect_failed(gone.key, "secure channel not ready");
}

// Peers that left the table without being reported gone (a secure channel that failed or was not
// ready in time) never became ready.
void UdxTransport::_dht_sweep_peers() {
  for (auto it = dht_peers_.begin(); it != dht_peers_.end();) {
    const PeerConnection* p = peers_.find(it->first);
    auto next = std::next(it);
    if (!p || p->local_stream_id != it->second.local_stream_id) _dht_forget(it, true);
    it = next;
  }
}

// The DHT objects go while the loop still runs: their punch sockets close on it.
void UdxTransport::_dht_begin_shutdown() {
  if (!dht_) return;
  dht_.reset();
  dht_peers_.clear();
}

void UdxTransport::_dht_advance_shutdown() { _close_idle_punch_sockets(); }

// ---- network thread: the hand-off ----

void UdxTransport::_dht_on_connected(uint32_t id, DhtConnection& c, ConnectionPath path) {
  const IPv4Address& a = c.punched_address;
  CVP_LOG(
      "[UdxTransport] _dht_on_connected: conn=%u addr=%d.%d.%d.%d:%d hs_id/local_sid=%u remote_sid=%u initiator=%d "
      "punch_socket=%s\n",
      id, a.host[0], a.host[1], a.host[2], a.host[3], a.port, c.handshake_id, c.remote_stream_id, c.initiator ? 1 : 0,
      c.punch_socket ? "birthday" : "main");
  const Key32 key = c.remote_public_key;
  if (!_dht_take_over(key, c.initiator)) return;  // the connector frees the unused punch socket
  std::unique_ptr<udx::Socket> punch = take_udx_socket(std::move(c.punch_socket));
  if (punch) punch->user_data = this;
  const int32_t peer_id = peer_id_of_key(key);
  CVP_LOG("[UdxTransport] creating UDX stream: peer=%d local_sid=%u remote_sid=%u\n", peer_id, c.handshake_id,
          c.remote_stream_id);
  PeerConnection* p = _dht_create_peer(peer_id, c, punch.get());
  if (punch) punch_sockets_.push_back(std::move(punch));
  if (!p) return;
  p->phase = PeerPhase::kOpen;
  p->encrypted = true;
  p->initiator = c.initiator;
  p->remote_public_key = key;
  dht_peers_[peer_id] = DhtPeer{c.handshake_id, path, c.initiator, key};
  CVP_LOG("[UdxTransport] peer %d reached by %s\n", peer_id, to_string(path));
  _start_secret_stream(*p, c.send_key, c.receive_key, c.handshake_hash, c.initiator);
  // A far end that never answers (it refused, or never made its stream) ends the attempt.
  if (!p->noise_ready) {
    p->ready_deadline_ms = uv_now(&loop_) + kSecureReadyTimeoutMs;
    _arm_direct_timer();
  }
  if (dht_) dht_->peer_connected(peer_id, key, c.initiator);
}

// The stream on the socket the punch succeeded on (the main socket unless a birthday one did).
PeerConnection* UdxTransport::_dht_create_peer(int32_t peer_id, const DhtConnection& c, udx::Socket* punch) {
  PeerConnection* p = create_peer(peer_id, c.handshake_id, c.remote_stream_id, c.punched_address, false);
  if (!p) return nullptr;
  if (p->stream.connect(punch ? *punch : *socket_, c.remote_stream_id, c.punched_address) == 0) return p;
  log::write("[UdxTransport] _dht_on_connected: stream of peer %d could not connect\n", peer_id);
  p->stream.destroy();
  remove_peer(peer_id);
  return nullptr;
}

// One connection per remote key. True when the new connection is to be used; the old peer it
// replaces is reported gone (if it was alive) and removed.
bool UdxTransport::_dht_take_over(const Key32& key, bool initiator) {
  const int32_t old_id = peer_id_of_key(key);
  PeerConnection* old = peers_.find(old_id);
  if (!old || !old->encrypted || old->remote_public_key != key) return true;
  if (old->alive() && old->noise_ready) {
    CVP_LOG("[UdxTransport] _dht_on_connected: DEDUP — keeping existing noise_ready peer %d\n", old_id);
    return false;
  }
  // Of two crossing connections both ends keep the one the greater key started. A dead peer is
  // always replaced, or its key could never reconnect from the other side.
  const bool own_greater = key_greater(dht_->dht().public_key(), key);
  if (old->alive() && initiator != own_greater) {
    CVP_LOG("[UdxTransport] _dht_on_connected: DEDUP — keeping old peer %d (discarding new)\n", old_id);
    return false;
  }
  CVP_LOG("[UdxTransport] _dht_on_connected: DEDUP — replacing old peer %d\n", old_id);
  // Replaced, not failed: the swarm hears it is gone, the script nothing.
  auto it = dht_peers_.find(old_id);
  if (it != dht_peers_.end() && it->second.local_stream_id == old->local_stream_id) _dht_forget(it, false);
  if (old->alive()) {
    report_gone(*old);
    old->stream.destroy();
  }
  remove_peer(old_id);
  return true;
}

}  // namespace corvane
