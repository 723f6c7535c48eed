#pragma once

// The two DHT RPC datagrams (request 0x03, response 0x13), their decoded forms and their codec.
//
// Request:  type, flags (uint), tid (uint16), to (IPv4Address), [id fixed32, bit 0],
//           [token fixed32, bit 1], command (uint), [target fixed32, bit 3], [value buffer, bit 4];
//           bit 2 marks an internal command.
// Response: type, flags (uint), tid (uint16), to (IPv4Address), [id fixed32, bit 0],
//           [token fixed32, bit 1], [closer nodes: uint count + addresses, bit 2],
//           [error uint, bit 3], [value buffer, bit 4].
//
// Reading is tolerant: a field cut by the end of the datagram reads as zero or empty, except a cut
// id or token, which makes the datagram invalid. At most 20 closer nodes are kept.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

// Fixed by the protocol.
constexpr uint8_t kDhtRequestType = 0x03;
constexpr uint8_t kDhtResponseType = 0x13;
constexpr size_t kDhtMaxDatagram = 1200;
constexpr int kDhtMaxCloserNodes = 20;

namespace dht_flags {
constexpr uint64_t kId = 1u << 0;
constexpr uint64_t kToken = 1u << 1;
constexpr uint64_t kInternal = 1u << 2;  // requests
constexpr uint64_t kCloser = 1u << 2;    // responses
constexpr uint64_t kTarget = 1u << 3;    // requests
constexpr uint64_t kError = 1u << 3;     // responses
constexpr uint64_t kValue = 1u << 4;
}  // namespace dht_flags

// Node id of an address: BLAKE2b-256 over the four host octets and the little-endian port.
Key32 node_id_of(const IPv4Address& address);

// XOR distance comparison as 256-bit big-endian numbers: true when a is strictly closer to target
// than b.
bool closer_to(const Key32& target, const Key32& a, const Key32& b);
// -1, 0 or 1 as the distance of a to target is below, equal or above that of b.
int compare_distance(const Key32& target, const Key32& a, const Key32& b);

// A decoded request. `value` points into the datagram and is valid only during the call.
struct DhtRequest {
  uint16_t tid = 0;
  IPv4Address from;  // taken from the socket
  IPv4Address to;    // what the sender wrote as destination
  Key32 id{};        // zeroed when absent or invalid
  bool id_valid = false;
  Key32 token{};
  bool has_token = false;
  bool internal = false;
  uint32_t command = 0;
  Key32 target{};
  bool has_target = false;
  const uint8_t* value = nullptr;
  size_t value_len = 0;
};

// A decoded response; `rtt` and the closer nodes are filled in before delivery.
struct DhtResponse {
  uint16_t tid = 0;
  IPv4Address from;
  IPv4Address to;  // the requester's address as the responder saw it
  Key32 id{};
  bool id_valid = false;
  Key32 token{};
  bool has_token = false;
  IPv4Address closer_nodes[kDhtMaxCloserNodes];
  int closer_count = 0;
  uint32_t error = 0;
  const uint8_t* value = nullptr;
  size_t value_len = 0;
  uint32_t rtt = 0;
};

// What the encoder writes for a request. Null pointers are absent fields.
struct RequestFields {
  uint16_t tid = 0;
  IPv4Address to;
  const Key32* id = nullptr;
  const Key32* token = nullptr;
  bool internal = false;
  uint32_t command = 0;
  const Key32* target = nullptr;
  const uint8_t* value = nullptr;
  size_t value_len = 0;
};

struct ResponseFields {
  uint16_t tid = 0;
  IPv4Address to;
  const Key32* id = nullptr;
  const Key32* token = nullptr;
  const IPv4Address* closer_nodes = nullptr;
  size_t closer_count = 0;
  uint32_t error = 0;
  const uint8_t* value = nullptr;
  size_t value_len = 0;
};

// Both return an empty vector when the datagram would exceed kDhtMaxDatagram.
std::vector<uint8_t> encode_request(const RequestFields& f);
std::vector<uint8_t> encode_response(const ResponseFields& f);

enum class DecodeResult { kOk, kWrongType, kTooShort, kCutId, kCutToken, kBadCommand };
const char* to_string(DecodeResult r);

// `from` is the sender as the socket reported it; the id is checked against its node id.
DecodeResult decode_request(const uint8_t* data, size_t len, const IPv4Address& from, DhtRequest* out);
DecodeResult decode_response(const uint8_t* data, size_t len, const IPv4Address& from, DhtResponse* out);

}  // namespace corvane
