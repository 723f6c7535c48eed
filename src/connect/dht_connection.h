#pragma once

// DhtConnection: one connection attempt of the DhtConnector, from a public key (or an incoming
// handshake) to a punched address with agreed keys. The record handed to on_connected carries
// what the transport needs: initiator flag, remote public key, keys, handshake hash, punched
// address, handshake id (the local stream id), remote stream id and, when the punch succeeded on
// a birthday socket, that socket (see udx_punch_socket.h for taking the udx socket out of it).
// A relayed connection (`relayed`) has the relay's address as punched address and the relay's
// stream for this end as remote stream id; the relay joins that stream to the far end's.

#include <cstdint>
#include <memory>
#include <string>

#include "connect/holepuncher.h"
#include "connect/punch_socket.h"
#include "encoding/records.h"
#include "secure/noise_payload.h"

namespace corvane {

enum class ConnectionState : int {
  kIdle = 0,
  kFinding = 1,
  kHandshaking = 2,
  kHolepunching = 3,
  kPunching = 4,
  kConnected = 5,
  kFailed = 6,
  // Ours: pairing with the relay agreed in the handshake, when punching is impossible, failed, or
  // an address is to stay hidden.
  kRelaying = 7,
};
// "IDLE", "FINDING", ..., "RELAYING" as the diagnostics show them.
const char* to_string(ConnectionState state);

struct DhtConnection {
  static constexpr int kMaxPayloadAddresses = 8;

  uint32_t id = 0;
  ConnectionState state = ConnectionState::kIdle;
  bool active = false;
  bool initiator = false;
  Key32 remote_public_key{};
  IPv4Address relay_address;
  bool has_relay_address = false;
  // The remote node's own address; for a responder, the client's address.
  IPv4Address server_address;
  bool has_server_address = false;
  uint32_t find_peer_qid = 0;
  uint64_t handshake_sent_at = 0;  // initiator: when the opening went out
  // Id of the handshake in VaelDht; also this side's local UDX stream id.
  uint32_t handshake_id = 0;
  uint8_t holepunch_secret[32] = {};
  uint8_t send_key[32] = {};
  uint8_t receive_key[32] = {};
  uint8_t handshake_hash[64] = {};
  dht_msg::NoisePayload remote_payload;
  bool has_remote_payload = false;
  uint32_t remote_stream_id = 0;
  uint32_t remote_seq = 0;
  Holepuncher prober;
  int round = 0;  // hole-punch messages sent
  IPv4Address punched_address;
  bool has_punched_address = false;
  int firewall_remote = 0;
  bool prober_started = false;
  bool has_start_time = false;
  uint64_t start_time = 0;
  uint64_t last_send_time = 0;
  // A payload from the far end has arrived (the first one is always answered).
  bool heard_remote = false;
  // This connection is the one random-firewall punch allowed at a time.
  bool holds_random_guard = false;
  std::unique_ptr<PunchSocket> punch_socket;
  std::string error;
  // Relaying: the relay both ends agreed on in the handshake (key and one-time token), its
  // address once known, the pairing request in flight, and the outcome.
  bool has_agreed_relay = false;
  Key32 relay_key{};
  uint8_t relay_token[32] = {};
  // The remote keeps its address from us (hide-address bit, or a payload without addresses): only
  // a relay can join us.
  bool remote_hidden = false;
  IPv4Address relay_node;
  bool has_relay_node = false;
  uint32_t relay_attempt = 0;
  bool relay_told = false;  // the far end was told, through the hole-punch path, that we relay
  bool relayed = false;
  // An incoming connection from a key we are still dialling, unanswered: it waits, unreported,
  // until our own attempt is answered (then it goes) or stuck or gone (then it takes over).
  bool held = false;
  bool held_complete = false;  // its handshake completed while it waited

  DhtConnection() = default;
  DhtConnection(const DhtConnection&) = delete;
  DhtConnection& operator=(const DhtConnection&) = delete;
  ~DhtConnection() { clear(); }

  // Resets every field, the prober and its sockets; the secrets are wiped.
  void clear();
};

// One active connection as the diagnostics show it.
struct ConnectionSnapshot {
  static constexpr int kMaxRemoteAddresses = 8;

  uint32_t id = 0;
  ConnectionState state = ConnectionState::kIdle;
  bool initiator = false;
  Key32 remote_public_key{};
  IPv4Address relay_address;
  bool has_relay_address = false;
  IPv4Address server_address;
  bool has_server_address = false;
  IPv4Address punched_address;
  bool has_punched_address = false;
  int round = 0;
  int firewall_local = 0;
  int firewall_remote = 0;
  uint64_t start_time = 0;
  uint64_t elapsed = 0;
  std::string error;
  IPv4Address remote_addresses[kMaxRemoteAddresses];
  int remote_address_count = 0;
  // Relaying or relayed, and through which relay (once its address is known).
  bool relayed = false;
  IPv4Address relay_node;
  bool has_relay_node = false;
};

struct ConnectorStats {
  uint64_t total = 0;
  uint64_t consistent = 0;
  uint64_t random = 0;
  uint64_t open = 0;
  uint64_t timeouts = 0;
  uint64_t relayed = 0;  // ours: connections through a relay (also counted in total)
};

}  // namespace corvane
