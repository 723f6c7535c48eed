#pragma once

// CorvaneMultiplayerPeer: the engine's multiplayer peer over a UdxTransport, as a plain class
// without engine types. The operations carry the engine's names (the virtuals keep their leading
// underscore); the binding in this folder registers them with the engine and converts at the edge.
//
// All operations run on the engine's main thread. _poll turns the transport's events into signals
// on the signal sink; the packet operations read the transport's packet queue, and the three peek
// operations always describe the packet the next _get_packet hands out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/connection_diagnostic.h"
#include "engine/peer_outputs.h"
#include "transport/packet_header.h"
#include "transport/udx_transport.h"

namespace corvane {

// The engine's error codes.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kErrUnavailable = 2;
inline constexpr int32_t kErrUnconfigured = 3;
inline constexpr int32_t kErrCantCreate = 20;
inline constexpr int32_t kErrAlreadyInUse = 22;
inline constexpr int32_t kErrCantConnect = 25;
inline constexpr int32_t kErrInvalidParameter = 31;

// The engine's ConnectionStatus.
enum class ConnectionStatus : int32_t { kDisconnected = 0, kConnecting = 1, kConnected = 2 };
const char* to_string(ConnectionStatus s);

inline constexpr int32_t kMaxPacketSize = 1048576;
inline constexpr int32_t kServerPeerId = 1;

struct PeerStats {
  int32_t unique_id = 0;
  bool is_server = false;
  int32_t connection_status = 0;
  int64_t incoming_packets = 0;
  int32_t bound_port = 0;
};

struct PeerRtt {
  int64_t srtt = 0, rttvar = 0, rto = 0, min_rtt = 0;  // ms
};

// A key pair handed to a script; the secret is wiped when the record goes away.
struct ScriptKeyPair {
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> secret_key;
  ScriptKeyPair() = default;
  ScriptKeyPair(ScriptKeyPair&&) = default;
  ScriptKeyPair& operator=(ScriptKeyPair&&) = default;
  ~ScriptKeyPair();
};

class CorvaneMultiplayerPeer {
 public:
  CorvaneMultiplayerPeer() = default;
  ~CorvaneMultiplayerPeer();
  CorvaneMultiplayerPeer(const CorvaneMultiplayerPeer&) = delete;
  CorvaneMultiplayerPeer& operator=(const CorvaneMultiplayerPeer&) = delete;

  // Borrowed; null drops the signals or lines.
  void set_signal_sink(PeerSignalSink* sink) { signals_ = sink; }
  void set_console(PeerConsole* console) { console_ = console; }

  // ---- the engine's MultiplayerPeerExtension virtuals ----
  int32_t _get_packet(const uint8_t** r_buffer, int32_t* r_buffer_size);
  int32_t _put_packet(const uint8_t* p_buffer, int32_t p_buffer_size);
  int32_t _get_available_packet_count() const;
  int32_t _get_max_packet_size() const { return kMaxPacketSize; }
  int32_t _get_packet_channel() const;
  int32_t _get_packet_mode() const;
  void _set_transfer_channel(int32_t p_channel) { transfer_channel_ = p_channel; }
  int32_t _get_transfer_channel() const { return transfer_channel_; }
  void _set_transfer_mode(int32_t p_mode) { transfer_mode_ = p_mode; }
  int32_t _get_transfer_mode() const { return transfer_mode_; }
  void _set_target_peer(int32_t p_peer) { target_peer_ = p_peer; }
  int32_t _get_packet_peer() const;
  bool _is_server() const { return is_server_; }
  void _poll();
  void _close();
  void _disconnect_peer(int32_t p_peer, bool p_force);
  int32_t _get_unique_id() const { return unique_id_; }
  void _set_refuse_new_connections(bool p_enable);
  bool _is_refusing_new_connections() const { return refuse_new_connections_; }
  bool _is_server_relay_supported() const { return direct_; }
  int32_t _get_connection_status() const { return int32_t(status_); }

  // ---- scripting: direct starts ----
  int32_t create_server(int32_t port);
  int32_t create_client(const std::string& address, int32_t port);
  // ---- scripting: encrypted direct starts and keys (corvane_multiplayer_peer_keys.cc) ----
  int32_t create_server_with_keypair(int32_t port, const std::vector<uint8_t>& public_key,
                                     const std::vector<uint8_t>& secret_key);
  int32_t create_client_with_key(const std::string& address, int32_t port,
                                 const std::vector<uint8_t>& remote_public_key);
  // X25519 (32 + 32 bytes), for create_server_with_keypair.
  static ScriptKeyPair generate_keypair();
  // Ed25519 (32 + 64 bytes), the DHT identity.
  static ScriptKeyPair generate_dht_keypair();

  // ---- status queries ----
  PeerStats get_stats() const;
  // The peer's 32-byte public key (zero for a plain peer), empty when the peer is unknown.
  std::vector<uint8_t> get_peer_public_key(int32_t peer_id) const;
  std::optional<PeerRtt> get_peer_rtt(int32_t peer_id) const;

  // ---- scripting: the DHT (corvane_multiplayer_peer_dht.cc) ----
  // Keys: 32-byte public key, 64-byte Ed25519 secret key. Nodes "a.b.c.d:port"; none = the three
  // default nodes on loopback (127.0.0.1-3, port 49737), so a game names its own for a real network.
  int32_t join_dht(const std::vector<uint8_t>& public_key, const std::vector<uint8_t>& secret_key,
                   const std::vector<std::string>& bootstrap_nodes);
  int32_t listen_on_dht();
  int32_t connect_to_peer(const std::vector<uint8_t>& remote_public_key);
  int32_t announce_topic(const std::vector<uint8_t>& topic);
  int32_t lookup_topic(const std::vector<uint8_t>& topic);
  int32_t join_topic(const std::vector<uint8_t>& topic, bool server, bool client);
  int32_t leave_topic(const std::vector<uint8_t>& topic);
  int32_t swarm_join(const std::vector<uint8_t>& topic, bool server, bool client);
  int32_t swarm_leave(const std::vector<uint8_t>& topic);
  int32_t swarm_join_peer(const std::vector<uint8_t>& public_key);
  int32_t swarm_leave_peer(const std::vector<uint8_t>& public_key);
  // Values up to VaelDht::kMaxPutValue (1090) and kMaxMutableValue (982) bytes; larger: 31.
  int32_t dht_put(const std::vector<uint8_t>& data);
  int32_t dht_get(const std::vector<uint8_t>& key);
  int32_t dht_mutable_put(const std::vector<uint8_t>& data, int64_t seq);
  int32_t dht_mutable_get(const std::vector<uint8_t>& public_key, int64_t min_seq);
  // Extension: the local IPv4 host the next start binds its socket to ("" = every interface), so
  // that several nodes on one machine can each serve their own loopback address (31 for a bad
  // address, 22 while running).
  int32_t set_bind_address(const std::string& address);
  // Extension: run the relay service for other peers from the next start (22 while running). A
  // bootstrap node on a public address is the usual relay.
  int32_t set_relay_enabled(bool enabled);
  // Extension: from the next start, connect by key only through a relay, so that no other player
  // learns this player's address (22 while running).
  int32_t set_force_relay(bool enabled);
  DhtStatus get_dht_status() const;
  SwarmStatus get_swarm_status() const;
  std::vector<ConnectionDiagnostic> get_connection_diagnostics() const;
  // Extension: how a peer was reached ("direct", "LAN", "consistent punch", "random punch",
  // "relayed"; "" for an unknown id).
  std::string get_peer_path(int32_t peer_id) const;

  // What other parts of the library (the overlay node) reach the network through.
  UdxTransport& transport() { return transport_; }

 private:
  void _on_connection_event(const ConnectionEvent& e);
  void _lose_server(bool was_connected);
  void _drain_dht_events();
  // DHT (corvane_multiplayer_peer_dht.cc).
  int32_t _post_dht(Command c);
  void _drain_connect_failures();
  void _print(const std::string& line);
  // The checks and start shared by the plain and the encrypted client.
  int32_t _start_client(const std::string& address, int32_t port, const Key32* server_key);
  // Moves what the transport received into the inbox (one lock for all of it).
  void _fill_inbox() const;

  // Mutable: the engine's const packet questions move received packets into the inbox.
  mutable UdxTransport transport_;
  PeerSignalSink* signals_ = nullptr;
  PeerConsole* console_ = nullptr;
  int32_t unique_id_ = 0;
  int32_t target_peer_ = 0;
  int32_t transfer_channel_ = 0;
  int32_t transfer_mode_ = kModeReliable;
  ConnectionStatus status_ = ConnectionStatus::kDisconnected;
  bool is_server_ = false;
  bool refuse_new_connections_ = false;
  // Started by create_server or create_client (not through the DHT).
  bool direct_ = false;
  // A direct client whose server has accepted it.
  bool server_connected_ = false;
  std::vector<uint8_t> current_packet_;
  // Packets taken from the transport's queue, oldest first; main thread only, so the engine's
  // per-packet questions cost no lock.
  mutable PacketQueue inbox_;
  mutable PayloadPool returned_;
};

}  // namespace corvane
