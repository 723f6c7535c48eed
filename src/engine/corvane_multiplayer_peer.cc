/*
 * Carries packets and events between the engine's main thread and the transport. Received packets
 * move in batches into inbox_, where the peek operations read the front entry that the next
 * _get_packet removes; sends go straight to the transport once the status is connected. _poll pops
 * the transport's event queues, updates the status and raises signals. create_server and
 * create_client need a disconnected status, so after a successful start another one has to wait
 * for _close or the loss of the server.
 */
#include "engine/corvane_multiplayer_peer.h"

#include <sodium.h>

#include "transport/packet_header.h"

namespace corvane {

const char* to_string(ConnectionStatus s) {
  switch (s) {
    case ConnectionStatus::kDisconnected:
      return "disconnected";
    case ConnectionStatus::kConnecting:
      return "connecting";
    case ConnectionStatus::kConnected:
      return "connected";
  }
  // Reached only by a number cast to the enum that matches none of its values.
  return "unknown";
}

CorvaneMultiplayerPeer::~CorvaneMultiplayerPeer() { transport_.stop(); }

// ---- packets ----

void CorvaneMultiplayerPeer::_fill_inbox() const { transport_.take_packets(&inbox_, &returned_); }

int32_t CorvaneMultiplayerPeer::_get_packet(const uint8_t** r_buffer, int32_t* r_buffer_size) {
  // The pointer handed out refers to current_packet_, so it holds until the next successful call
  // or _close. A call that finds no packet leaves the earlier buffer alone.
  if (inbox_.empty()) _fill_inbox();
  if (inbox_.empty()) return kErrUnavailable;
  // The previous packet's buffer goes back to the network thread to carry a later packet.
  returned_.keep(&current_packet_);
  current_packet_ = std::move(inbox_.front().payload);
  inbox_.pop_front();
  *r_buffer = current_packet_.data();
  *r_buffer_size = int32_t(current_packet_.size());
  return kOk;
}

int32_t CorvaneMultiplayerPeer::_put_packet(const uint8_t* p_buffer, int32_t p_buffer_size) {
  if (status_ != ConnectionStatus::kConnected) return kErrUnconfigured;
  // Larger packets would not fit the engine's contract, channels above 63 not the header byte.
  if (p_buffer_size < 0 || p_buffer_size > kMaxPacketSize || (p_buffer_size > 0 && !p_buffer)) {
    return kErrInvalidParameter;
  }
  if (transfer_channel_ < 0 || transfer_channel_ > kMaxPacketChannel) return kErrInvalidParameter;
  // An unrecognised mode is sent as reliable; _get_packet_mode applies the same fallback when
  // reading.
  int32_t mode =
      transfer_mode_ == kModeUnreliable || transfer_mode_ == kModeUnreliableOrdered ? transfer_mode_ : kModeReliable;
  transport_.send_packet(target_peer_, packet_header_byte(transfer_channel_, mode), p_buffer, size_t(p_buffer_size),
                         mode, transfer_channel_);
  return kOk;
}

int32_t CorvaneMultiplayerPeer::_get_available_packet_count() const {
  // Fetches even when the inbox already holds packets, so the count includes late arrivals. The
  // peek operations fetch only when it is empty.
  _fill_inbox();
  return int32_t(inbox_.size());
}

int32_t CorvaneMultiplayerPeer::_get_packet_channel() const {
  if (inbox_.empty()) _fill_inbox();
  return inbox_.empty() ? 0 : inbox_.front().channel;
}

int32_t CorvaneMultiplayerPeer::_get_packet_mode() const {
  if (inbox_.empty()) _fill_inbox();
  if (inbox_.empty()) return kModeReliable;
  int32_t mode = inbox_.front().transfer_mode;
  return mode == kModeUnreliable || mode == kModeUnreliableOrdered ? mode : kModeReliable;
}

int32_t CorvaneMultiplayerPeer::_get_packet_peer() const {
  if (inbox_.empty()) _fill_inbox();
  return inbox_.empty() ? 0 : inbox_.front().sender;
}

// ---- events ----

void CorvaneMultiplayerPeer::_poll() {
  if (!transport_.events_pending()) return;
  ConnectionEvent e;
  while (transport_.pop_connection_event(&e)) _on_connection_event(e);
  _drain_dht_events();
  _drain_connect_failures();
}

void CorvaneMultiplayerPeer::_on_connection_event(const ConnectionEvent& e) {
  // Sessions started through the DHT leave direct_ false, so there a peer with id 1 is treated
  // like any other.
  bool from_server = direct_ && !is_server_ && e.peer_id == kServerPeerId;
  if (e.connected) {
    // The first connection to any peer completes a pending start, including one made by join_dht.
    if (!is_server_ && status_ == ConnectionStatus::kConnecting) status_ = ConnectionStatus::kConnected;
    if (from_server) server_connected_ = true;
    if (signals_) signals_->peer_connected(e.peer_id);
    return;
  }
  if (from_server) {
    _lose_server(server_connected_);
    return;
  }
  if (signals_) signals_->peer_disconnected(e.peer_id);
}

// A direct client without its server is disconnected, as the engine expects: a connection that
// never opened has failed (no signal), one that was open reports its server gone.
void CorvaneMultiplayerPeer::_lose_server(bool was_connected) {
  // The argument is a copy of this flag, so the test at the end still sees the value from before
  // the reset.
  server_connected_ = false;
  status_ = ConnectionStatus::kDisconnected;
  // Frees the thread and socket now and lets a later create_client start afresh. Packets the
  // server sent before it went stay readable.
  transport_.stop();
  // Signalled last, so a handler that calls create_client at once finds the status disconnected
  // and is not refused.
  if (was_connected && signals_) signals_->peer_disconnected(kServerPeerId);
}

void CorvaneMultiplayerPeer::_drain_dht_events() {
  Key32 key;
  // Events are popped even without a sink; otherwise they would pile up and reach a sink attached
  // later.
  while (transport_.pop_found_peer(&key)) {
    if (signals_) signals_->dht_peer_found(std::vector<uint8_t>(key.begin(), key.end()));
  }
  SwarmConnectionEvent s;
  while (transport_.pop_swarm_event(&s)) {
    // Swarm disconnections are taken off the queue without a signal of their own.
    if (s.connected && signals_) {
      signals_->swarm_connection(s.peer_id, std::vector<uint8_t>(s.public_key.begin(), s.public_key.end()),
                                 s.is_client);
    }
  }
  DhtResult r;
  while (transport_.pop_dht_result(&r)) {
    if (!signals_) continue;
    std::vector<uint8_t> k(r.key.begin(), r.key.end());
    // A finished mutable put reports only its flag, while the other three kinds report the key. A
    // kind outside the four raises no signal.
    switch (DhtResultKind(r.kind)) {
      case DhtResultKind::kImmutablePut:
        signals_->dht_put_complete(k);
        break;
      case DhtResultKind::kImmutableGet:
        signals_->dht_get_complete(k, r.value);
        break;
      case DhtResultKind::kMutablePut:
        signals_->dht_mutable_put_complete(r.flag);
        break;
      case DhtResultKind::kMutableGet:
        signals_->dht_mutable_get_complete(k, r.value, int64_t(r.sequence));
        break;
    }
  }
}

// ---- lifecycle ----

void CorvaneMultiplayerPeer::_close() {
  // The run ends before the queues are cleared, so the network thread cannot add packets or events
  // behind the clearing. The target peer, transfer channel, transfer mode and refusal setting are
  // kept for the next session.
  transport_.stop();
  // Nothing of the finished session may leak into the next one.
  transport_.clear_inbound();
  inbox_.clear();
  current_packet_.clear();
  status_ = ConnectionStatus::kDisconnected;
  unique_id_ = 0;
  is_server_ = false;
  direct_ = false;
  server_connected_ = false;
}

void CorvaneMultiplayerPeer::_disconnect_peer(int32_t p_peer, bool p_force) { transport_.disconnect(p_peer, p_force); }

void CorvaneMultiplayerPeer::_set_refuse_new_connections(bool p_enable) {
  refuse_new_connections_ = p_enable;
  transport_.set_refuse_new_connections(p_enable);
}

int32_t CorvaneMultiplayerPeer::create_server(int32_t port) {
  if (status_ != ConnectionStatus::kDisconnected) return kErrAlreadyInUse;
  // Port 0 is accepted here but not for a client; the printed line therefore asks the transport
  // for the port instead of repeating the argument.
  if (port < 0 || port > 65535) return kErrInvalidParameter;
  transport_.stop();  // a start after a lost connection finds the old run still joined
  if (!transport_.start_server(port)) return kErrCantCreate;
  // State changes only after the start succeeds, so a failed start leaves the status disconnected
  // and create_server can be called again.
  is_server_ = true;
  unique_id_ = kServerPeerId;
  direct_ = true;
  status_ = ConnectionStatus::kConnected;
  _print("[CorvanePeer] Server started on port " + std::to_string(transport_.port()));
  return kOk;
}

int32_t CorvaneMultiplayerPeer::create_client(const std::string& address, int32_t port) {
  if (status_ != ConnectionStatus::kDisconnected) return kErrAlreadyInUse;
  int32_t rc = _start_client(address, port, nullptr);
  if (rc == kOk) _print("[CorvanePeer] Connecting to " + address + ":" + std::to_string(port));
  return rc;
}

int32_t CorvaneMultiplayerPeer::_start_client(const std::string& address, int32_t port, const Key32* server_key) {
  if (port < 1 || port > 65535) return kErrInvalidParameter;
  // Only dotted addresses pass. A host name such as "localhost" gives kErrCantConnect, while a bad
  // port gives kErrInvalidParameter.
  if (!IPv4Address::parse_host(address, uint16_t(port))) return kErrCantConnect;
  transport_.stop();
  // 2..2147483646, from a real random source so that clients started at the same moment in
  // different processes do not pick the same id.
  int32_t id = int32_t(randombytes_uniform(2147483645u)) + 2;
  bool started = server_key ? transport_.start_client_encrypted(address, port, id, *server_key)
                            : transport_.start_client(address, port, id);
  if (!started) return kErrCantConnect;
  is_server_ = false;
  unique_id_ = id;
  direct_ = true;
  server_connected_ = false;
  // Stays connecting until _poll handles the server's connected event; until then _put_packet
  // refuses to send.
  status_ = ConnectionStatus::kConnecting;
  return kOk;
}

// ---- status ----

PeerStats CorvaneMultiplayerPeer::get_stats() const {
  PeerStats s;
  s.unique_id = unique_id_;
  s.is_server = is_server_;
  s.connection_status = int32_t(status_);
  // Adds the packets already in the inbox to those still queued in the transport, without moving
  // any.
  s.incoming_packets = int64_t(inbox_.size() + transport_.packet_count());
  s.bound_port = transport_.port();
  return s;
}

std::vector<uint8_t> CorvaneMultiplayerPeer::get_peer_public_key(int32_t peer_id) const {
  std::optional<Key32> key = transport_.peer_public_key(peer_id);
  if (!key) return {};
  return std::vector<uint8_t>(key->begin(), key->end());
}

std::optional<PeerRtt> CorvaneMultiplayerPeer::get_peer_rtt(int32_t peer_id) const {
  std::optional<udx::StreamStats> st = transport_.peer_stream_stats(peer_id);
  if (!st) return std::nullopt;
  return PeerRtt{st->srtt, st->rttvar, st->rto, st->min_rtt};
}

void CorvaneMultiplayerPeer::_print(const std::string& line) {
  if (console_) console_->print(line);
}

}  // namespace corvane
