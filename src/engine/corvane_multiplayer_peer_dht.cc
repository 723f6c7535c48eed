// The DHT side of CorvaneMultiplayerPeer's scripting surface: joining and listening, connecting by
// key, topics, swarms, records, their status dictionaries and the connection-failure signal.
#include <cstring>

#include "dht/vael_dht.h"
#include "engine/corvane_multiplayer_peer.h"

namespace corvane {

namespace {

// Guards both keys and topics, and must pass before keyed copies the bytes.
bool is_key(const std::vector<uint8_t>& bytes) { return bytes.size() == 32; }

Command keyed(CommandKind kind, const std::vector<uint8_t>& key) {
  Command c;
  c.kind = kind;
  // The copy length comes from the command's field, not the vector, so a shorter key would be read
  // past its end. Callers check is_key first.
  std::memcpy(c.key.data(), key.data(), c.key.size());
  return c;
}

Command with_data(CommandKind kind, const std::vector<uint8_t>& data) {
  Command c;
  c.kind = kind;
  // Topics and record keys travel in this field as well as values, whereas connect and swarm peer
  // commands use key. Whoever handles a command must read the field that its kind fills.
  c.data = data;
  return c;
}

}  // namespace

// ---- starting ----

int32_t CorvaneMultiplayerPeer::join_dht(const std::vector<uint8_t>& public_key, const std::vector<uint8_t>& secret_key,
                                         const std::vector<std::string>& bootstrap_nodes) {
  // Exact sizes are required because the copies below have fixed lengths.
  if (public_key.size() != 32 || secret_key.size() != 64) return kErrInvalidParameter;
  // The key pair type wipes its secret when destroyed, so this local copy does not outlive the
  // call. The caller's vector is not touched.
  Ed25519KeyPair identity;
  std::memcpy(identity.public_key, public_key.data(), 32);
  std::memcpy(identity.secret_key, secret_key.data(), 64);
  // A start that cannot bind its socket is reported rather than left to look like success.
  if (!transport_.start_dht(identity, bootstrap_nodes)) return kErrCantCreate;
  // An id already held is kept. After _close it is 0, so the next join derives it from the key
  // given then.
  if (unique_id_ == 0) unique_id_ = peer_id_of_key(key_from(identity.public_key));
  // Left by the first connected event, or sooner by listen_on_dht or swarm_join.
  status_ = ConnectionStatus::kConnecting;
  _print("[CorvanePeer] Joined DHT, bootstrapping...");
  return kOk;
}

int32_t CorvaneMultiplayerPeer::listen_on_dht() {
  if (!transport_.running()) return kErrUnconfigured;
  // After a join the id derived from the key normally stays; the server id is only the fallback
  // when none is set.
  if (unique_id_ == 0) unique_id_ = kServerPeerId;
  is_server_ = true;
  // A listener counts as connected before anyone has reached it, so _put_packet accepts packets
  // from here on.
  status_ = ConnectionStatus::kConnected;
  Command c;
  c.kind = CommandKind::kListenDht;
  transport_.post_command(std::move(c));
  _print("[CorvanePeer] Listening for DHT connections");
  return kOk;
}

int32_t CorvaneMultiplayerPeer::connect_to_peer(const std::vector<uint8_t>& remote_public_key) {
  if (!is_key(remote_public_key)) return kErrInvalidParameter;
  if (!transport_.running()) return kErrUnconfigured;
  // kOk means only that the command was posted. A failed attempt is reported later through
  // peer_connect_failed, raised from _poll.
  transport_.post_command(keyed(CommandKind::kConnectKey, remote_public_key));
  _print("[CorvanePeer] Connecting to peer via DHT...");
  return kOk;
}

int32_t CorvaneMultiplayerPeer::set_bind_address(const std::string& address) {
  std::optional<IPv4Address> host =
      address.empty() ? std::optional<IPv4Address>(IPv4Address{}) : IPv4Address::parse_host(address, 0);
  // The address is checked before the transport is asked, so a malformed one gives
  // kErrInvalidParameter even during a run.
  if (!host) return kErrInvalidParameter;
  if (!transport_.set_bind_address(*host)) return kErrAlreadyInUse;
  return kOk;
}

int32_t CorvaneMultiplayerPeer::set_relay_enabled(bool enabled) {
  return transport_.set_relay_enabled(enabled) ? kOk : kErrAlreadyInUse;
}

int32_t CorvaneMultiplayerPeer::set_force_relay(bool enabled) {
  return transport_.set_force_relay(enabled) ? kOk : kErrAlreadyInUse;
}

// ---- topics, swarms, records ----

int32_t CorvaneMultiplayerPeer::_post_dht(Command c) {
  // The common gate for topic, swarm and record commands. Callers check their arguments first, so
  // a bad argument is reported even with no DHT running, and kOk says the command was posted, not
  // that it has finished.
  if (!transport_.dht_running()) return kErrUnconfigured;
  transport_.post_command(std::move(c));
  return kOk;
}

int32_t CorvaneMultiplayerPeer::announce_topic(const std::vector<uint8_t>& topic) {
  if (!is_key(topic)) return kErrInvalidParameter;
  return _post_dht(with_data(CommandKind::kAnnounceTopic, topic));
}

int32_t CorvaneMultiplayerPeer::lookup_topic(const std::vector<uint8_t>& topic) {
  if (!is_key(topic)) return kErrInvalidParameter;
  return _post_dht(with_data(CommandKind::kLookupTopic, topic));
}

int32_t CorvaneMultiplayerPeer::join_topic(const std::vector<uint8_t>& topic, bool server, bool client) {
  // At least one role is required, since a join with neither would ask for nothing.
  if (!is_key(topic) || (!server && !client)) return kErrInvalidParameter;
  Command c = with_data(CommandKind::kJoinTopic, topic);
  c.server = server;
  c.client = client;
  return _post_dht(std::move(c));
}

int32_t CorvaneMultiplayerPeer::leave_topic(const std::vector<uint8_t>& topic) {
  if (!is_key(topic)) return kErrInvalidParameter;
  return _post_dht(with_data(CommandKind::kLeaveTopic, topic));
}

int32_t CorvaneMultiplayerPeer::swarm_join(const std::vector<uint8_t>& topic, bool server, bool client) {
  if (!is_key(topic) || (!server && !client)) return kErrInvalidParameter;
  Command c = with_data(CommandKind::kSwarmJoin, topic);
  c.server = server;
  c.client = client;
  int32_t rc = _post_dht(std::move(c));
  // Set only once the command is posted, and without waiting for a peer. If the DHT is not running
  // the status stays as it was.
  if (rc == kOk) status_ = ConnectionStatus::kConnected;
  return rc;
}

int32_t CorvaneMultiplayerPeer::swarm_leave(const std::vector<uint8_t>& topic) {
  if (!is_key(topic)) return kErrInvalidParameter;
  return _post_dht(with_data(CommandKind::kSwarmLeave, topic));
}

int32_t CorvaneMultiplayerPeer::swarm_join_peer(const std::vector<uint8_t>& public_key) {
  if (!is_key(public_key)) return kErrInvalidParameter;
  // The key goes in the command's key field here, unlike the topic commands, which carry theirs in
  // data.
  return _post_dht(keyed(CommandKind::kSwarmJoinPeer, public_key));
}

int32_t CorvaneMultiplayerPeer::swarm_leave_peer(const std::vector<uint8_t>& public_key) {
  if (!is_key(public_key)) return kErrInvalidParameter;
  return _post_dht(keyed(CommandKind::kSwarmLeavePeer, public_key));
}

// Values that could not travel in one datagram are refused here, since the DHT would drop them.
int32_t CorvaneMultiplayerPeer::dht_put(const std::vector<uint8_t>& data) {
  // Only the size is tested here; dht_mutable_put also refuses empty data explicitly.
  if (!VaelDht::put_value_fits(data.size())) return kErrInvalidParameter;
  return _post_dht(with_data(CommandKind::kImmutablePut, data));
}

int32_t CorvaneMultiplayerPeer::dht_get(const std::vector<uint8_t>& key) {
  if (!is_key(key)) return kErrInvalidParameter;
  return _post_dht(with_data(CommandKind::kImmutableGet, key));
}

int32_t CorvaneMultiplayerPeer::dht_mutable_put(const std::vector<uint8_t>& data, int64_t seq) {
  // A negative sequence must be refused before the unsigned cast below, where -1 would become
  // 18446744073709551615 and outrank every real sequence number.
  if (data.empty() || seq < 0 || !VaelDht::mutable_value_fits(data.size())) return kErrInvalidParameter;
  Command c = with_data(CommandKind::kMutablePut, data);
  c.number = uint64_t(seq);
  return _post_dht(std::move(c));
}

int32_t CorvaneMultiplayerPeer::dht_mutable_get(const std::vector<uint8_t>& public_key, int64_t min_seq) {
  if (!is_key(public_key)) return kErrInvalidParameter;
  Command c = with_data(CommandKind::kMutableGet, public_key);
  // For example, -1 travels as 18446744073709551615, and casting that back to int64_t gives -1
  // again.
  c.number = uint64_t(min_seq);  // a negative minimum keeps its sign bits
  return _post_dht(std::move(c));
}

// ---- status ----

DhtStatus CorvaneMultiplayerPeer::get_dht_status() const { return transport_.dht_status(); }

SwarmStatus CorvaneMultiplayerPeer::get_swarm_status() const { return transport_.swarm_status(); }

std::vector<ConnectionDiagnostic> CorvaneMultiplayerPeer::get_connection_diagnostics() const {
  std::vector<ConnectionDiagnostic> out;
  // Gives one record per snapshot in the same order; with no snapshots the list is empty.
  for (const ConnectionSnapshot& s : transport_.connection_snapshots()) out.push_back(connection_diagnostic(s));
  return out;
}

std::string CorvaneMultiplayerPeer::get_peer_path(int32_t peer_id) const { return transport_.peer_path(peer_id); }

// ---- events ----

void CorvaneMultiplayerPeer::_drain_connect_failures() {
  ConnectFailedEvent e;
  // As with the other event queues, failures are removed even when no sink is set, so a sink
  // attached later does not receive old ones.
  while (transport_.pop_connect_failed(&e)) {
    if (signals_)
      signals_->peer_connect_failed(std::vector<uint8_t>(e.public_key.begin(), e.public_key.end()), e.reason);
  }
}

}  // namespace corvane
