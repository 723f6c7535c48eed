#include "connect/dht_connection.h"

#include <sodium.h>

namespace corvane {

const char* to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::kIdle:
      return "IDLE";
    case ConnectionState::kFinding:
      return "FINDING";
    case ConnectionState::kHandshaking:
      return "HANDSHAKING";
    case ConnectionState::kHolepunching:
      return "HOLEPUNCHING";
    case ConnectionState::kPunching:
      return "PUNCHING";
    case ConnectionState::kConnected:
      return "CONNECTED";
    case ConnectionState::kFailed:
      return "FAILED";
    case ConnectionState::kRelaying:
      return "RELAYING";
  }
  return "UNKNOWN";
}

void DhtConnection::clear() {
  prober.reset();
  punch_socket.reset();
  sodium_memzero(holepunch_secret, sizeof holepunch_secret);
  sodium_memzero(send_key, sizeof send_key);
  sodium_memzero(receive_key, sizeof receive_key);
  sodium_memzero(handshake_hash, sizeof handshake_hash);
  sodium_memzero(relay_token, sizeof relay_token);
  sodium_memzero(remote_payload.relay_token, sizeof remote_payload.relay_token);
  id = 0;
  state = ConnectionState::kIdle;
  active = initiator = false;
  remote_public_key.fill(0);
  relay_address = server_address = punched_address = IPv4Address{};
  has_relay_address = has_server_address = has_punched_address = false;
  find_peer_qid = handshake_id = 0;
  remote_payload = dht_msg::NoisePayload{};
  has_remote_payload = false;
  remote_stream_id = remote_seq = 0;
  round = firewall_remote = 0;
  prober_started = has_start_time = heard_remote = holds_random_guard = false;
  start_time = last_send_time = handshake_sent_at = 0;
  error.clear();
  has_agreed_relay = remote_hidden = has_relay_node = relay_told = relayed = false;
  held = held_complete = false;
  relay_key.fill(0);
  relay_node = IPv4Address{};
  relay_attempt = 0;
}

}  // namespace corvane
