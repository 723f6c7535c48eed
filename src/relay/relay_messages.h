#pragma once

// The relay service's names and wire formats.
//
// A relay is a DHT node that pairs two udx streams by a one-time token and forwards their bytes
// blind, for two ends that cannot reach each other directly (or do not want to show each other
// their addresses). The ends agree on the relay (its public key) and a random 32-byte token in
// their Noise IK handshake, through the payload's relay-through fields, and each then sends the
// relay a RELAY_CONNECT request (DHT command 16, dht_cmd::kRelayConnect):
//
//   target   BLAKE2b-256(token), the pairing key; the token itself stays with the two ends
//   value    version uint (1) | flags uint (bit 0: the sender opened the handshake) | stream id uint
//
// The relay answers each end with the id of the stream it keeps for that end:
//
//   error    0 when accepted, 1 (dht_error::kRefused) when not
//   value    version uint (1) | status uint (RelayStatus) | stream id uint (0 when refused)
//
// The end connects its stream to (the relay's address, that id); the relay connects its stream
// for the end to (the request's source, the end's stream id). When both ends of a token are in,
// the relay joins the two streams. Both ends keep their secret stream end to end, so the relay
// sees ciphertext only, and anything it alters fails to decrypt at the far end.
//
// Why a DHT request and not a datagram type of its own: the request rides the transport's one
// socket and the RPC layer's retransmission and transaction matching, and a node without the
// service answers it with the general answer, which the client reads as "not a relay".
//
// Discovery: a relay announces the topic BLAKE2b-256("corvane/relay/v1") with its own address as
// the single relay address of its peer record, so a lookup of the topic gives key and address.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

// Fixed by our protocol.
constexpr uint32_t kRelayVersion = 1;
constexpr uint64_t kRelayFlagInitiator = 1u << 0;
constexpr size_t kRelayTokenSize = 32;

// What a relay answers. The values from 100 on are outcomes a client reaches by itself and are
// never on the wire.
enum class RelayStatus : uint32_t {
  kWaiting = 0,           // accepted; the other end has not arrived yet
  kPaired = 1,            // accepted; both ends are in and bytes flow
  kRefusedBusy = 2,       // the relay is at one of its bounds
  kRefusedSource = 3,     // the sender's address holds its share of pairings or splices
  kRefusedToken = 4,      // the token has both its ends already, or was used
  kRefusedMalformed = 5,  // no target, or a value that does not read
  kNotARelay = 100,       // the node answered without the service
  kNoAnswer = 101,        // no answer in time
};
const char* to_string(RelayStatus s);
inline bool relay_accepted(RelayStatus s) { return s == RelayStatus::kWaiting || s == RelayStatus::kPaired; }

// BLAKE2b-256("corvane/relay/v1"): the topic relays announce.
const Key32& relay_topic();
// BLAKE2b-256 of the token: the target of both ends' requests.
Key32 relay_pairing_target(const uint8_t token[kRelayTokenSize]);
// A fresh random token; the caller wipes it (sodium_memzero) when the connection no longer needs it.
Key32 make_relay_token();

struct RelayConnectRequest {
  bool initiator = false;
  uint32_t stream_id = 0;  // the sender's local stream id for this connection
};

struct RelayConnectResponse {
  RelayStatus status = RelayStatus::kRefusedMalformed;
  uint32_t stream_id = 0;  // the relay's stream for the asker; 0 unless accepted
};

std::vector<uint8_t> encode_relay_connect_request(const RelayConnectRequest& r);
// False for another version, a cut value, a flag outside bit 0 or a stream id of 0 or above
// 32 bits. Trailing bytes are ignored. Never reads past `len`.
bool decode_relay_connect_request(const uint8_t* data, size_t len, RelayConnectRequest* out);

std::vector<uint8_t> encode_relay_connect_response(const RelayConnectResponse& r);
// False for another version, a cut value, an unknown status, or an accepted status without a
// stream id.
bool decode_relay_connect_response(const uint8_t* data, size_t len, RelayConnectResponse* out);

}  // namespace corvane
