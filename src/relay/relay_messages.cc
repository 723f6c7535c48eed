/*
 * Derives the hashes under which relays and pairs are found, and turns the RELAY_CONNECT request
 * and answer into bytes and back. Both decoders read field by field, reject at the first bad one
 * and write to the caller's struct only after the last check, so a false return leaves it as it
 * was. The one thing kept between calls is the topic hash, computed on first use.
 */
#include "relay/relay_messages.h"

#include <sodium.h>

#include <cstring>

#include "dht/dht_commands.h"
#include "encoding/message.h"

namespace corvane {

const char* to_string(RelayStatus s) {
  switch (s) {
    case RelayStatus::kWaiting:
      return "waiting";
    case RelayStatus::kPaired:
      return "paired";
    case RelayStatus::kRefusedBusy:
      return "refused: relay busy";
    case RelayStatus::kRefusedSource:
      return "refused: too many from this address";
    case RelayStatus::kRefusedToken:
      return "refused: token taken";
    case RelayStatus::kRefusedMalformed:
      return "refused: malformed request";
    case RelayStatus::kNotARelay:
      return "not a relay";
    case RelayStatus::kNoAnswer:
      return "no answer";
  }
  return "unknown";
}

const Key32& relay_topic() {
  static const Key32 topic = [] {
    static const char kText[] = "corvane/relay/v1";
    // The terminating zero is left out, so 16 bytes are hashed; including it would give a
    // different topic.
    return blake2b256(reinterpret_cast<const uint8_t*>(kText), sizeof kText - 1);
  }();
  return topic;
}

Key32 relay_pairing_target(const uint8_t token[kRelayTokenSize]) { return blake2b256(token, kRelayTokenSize); }

Key32 make_relay_token() {
  Key32 t;
  randombytes_buf(t.data(), t.size());
  return t;
}

std::vector<uint8_t> encode_relay_connect_request(const RelayConnectRequest& r) {
  return encode_message([&](auto& w) {
    w.uint(kRelayVersion);
    w.uint(r.initiator ? kRelayFlagInitiator : 0);
    w.uint(r.stream_id);
  });
}

bool decode_relay_connect_request(const uint8_t* data, size_t len, RelayConnectRequest* out) {
  if (!data || !out) return false;
  TolerantReader r(data, len);
  uint64_t version = 0, flags = 0, id = 0;
  if (!r.uint(&version) || version != kRelayVersion) return false;
  if (!r.uint(&flags) || (flags & ~kRelayFlagInitiator) != 0) return false;
  // Checked at 64 bits before the cast below: 4294967296 would otherwise narrow to 0, which is no
  // valid id.
  if (!r.uint(&id) || id == 0 || id > UINT32_MAX) return false;
  out->initiator = (flags & kRelayFlagInitiator) != 0;
  out->stream_id = static_cast<uint32_t>(id);
  return true;
}

std::vector<uint8_t> encode_relay_connect_response(const RelayConnectResponse& r) {
  return encode_message([&](auto& w) {
    w.uint(kRelayVersion);
    w.uint(static_cast<uint32_t>(r.status));
    w.uint(relay_accepted(r.status) ? r.stream_id : 0);
  });
}

namespace {

// Relies on the wire statuses running without gaps from 0 to 5: 5 passes, 6 and the client-side
// 100 do not. A new wire status has to move this bound as well.
bool known_wire_status(uint64_t s) { return s <= static_cast<uint64_t>(RelayStatus::kRefusedMalformed); }

}  // namespace

bool decode_relay_connect_response(const uint8_t* data, size_t len, RelayConnectResponse* out) {
  if (!data || !out) return false;
  TolerantReader r(data, len);
  uint64_t version = 0, status = 0, id = 0;
  if (!r.uint(&version) || version != kRelayVersion) return false;
  if (!r.uint(&status) || !known_wire_status(status)) return false;
  if (!r.uint(&id) || id > UINT32_MAX) return false;
  const RelayStatus st = static_cast<RelayStatus>(status);
  if (relay_accepted(st) && id == 0) return false;
  out->status = st;
  // A refusal that carries an id still decodes; the id is dropped.
  out->stream_id = relay_accepted(st) ? static_cast<uint32_t>(id) : 0;
  return true;
}

}  // namespace corvane
