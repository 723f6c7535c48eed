/*
 * Translates between multiplexer frames and plain values. Reading never reports an error: missing
 * fields come out as 0 or empty, and the caller decides what those mean. Writing either returns a
 * complete control frame or fills a caller's buffer that was sized with message_size().
 */
#include "mux/protomux_wire.h"

#include "common/hex.h"
#include "encoding/message.h"

namespace corvane::protomux_wire {

const char* control_type_name(uint64_t type) {
  switch (type) {
    case kBatch:
      return "batch";
    case kOpen:
      return "open";
    case kReject:
      return "reject";
    case kClose:
      return "close";
  }
  return "unknown";
}

OpenMessage read_open(const uint8_t* body, size_t len) {
  OpenMessage m;
  TolerantReader r(body, len);
  r.uint(&m.local_id);
  r.buffer(&m.protocol, &m.protocol_len);
  r.buffer(&m.id, &m.id_len);
  // The handshake has no length prefix, so it is whatever follows the id; after a failed field the
  // cursor marks no valid start and the handshake stays empty.
  if (!r.failed() && r.remaining() > 0) {
    m.handshake = r.cursor();
    m.handshake_len = r.remaining();
  }
  return m;
}

uint64_t read_id(const uint8_t* body, size_t len) {
  TolerantReader r(body, len);
  uint64_t id = 0;
  r.uint(&id);
  return id;
}

std::vector<uint8_t> encode_open(uint64_t local_id, std::string_view protocol, const std::vector<uint8_t>& id,
                                 const uint8_t* handshake, size_t handshake_len) {
  const auto* name = reinterpret_cast<const uint8_t*>(protocol.data());
  return encode_message(
      [&](auto& w) {
        w.uint(kOpen);
        w.uint(local_id);
        w.buffer(name, protocol.size());
        w.buffer(id.data(), id.size());
        w.raw(handshake, handshake ? handshake_len : 0);
      },
      1);
}

std::vector<uint8_t> encode_id_frame(ControlType type, uint64_t id) {
  return encode_message(
      [&](auto& w) {
        w.uint(type);
        w.uint(id);
      },
      1);
}

size_t message_size(uint64_t channel, uint64_t type, size_t payload_len) {
  return compact_detail::uint_size(channel) + compact_detail::uint_size(type) + payload_len;
}

void write_message(uint8_t* out, uint64_t channel, uint64_t type, const uint8_t* payload, size_t payload_len) {
  CompactState s{0, message_size(channel, type, payload_len), out};
  encode_uint(&s, channel);
  encode_uint(&s, type);
  // The two encode calls have moved s.start past the channel and type, which is where the payload
  // begins. An empty payload may be null, so the copy is skipped.
  if (payload_len) std::memcpy(out + s.start, payload, payload_len);
}

// Protocol "godot-rpc" with id bytes 0a ff gives "godot-rpc##0aff"; without an id the key still
// ends in "##".
std::string channel_key(std::string_view protocol, const uint8_t* id, size_t id_len) {
  std::string key;
  key.reserve(protocol.size() + 2 + 2 * id_len);
  key.append(protocol);
  key.append("##");
  if (id_len) key.append(to_hex(id, id_len));
  return key;
}

std::string printable(std::string_view text) {
  constexpr size_t kMax = 64;
  std::string out;
  out.reserve(std::min(text.size(), kMax + 3));
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Works on bytes, so a multi-byte character becomes several question marks. The single quote
    // is replaced too, which lets a log line put the name in quotes. A 70-byte name yields 64
    // characters plus "...".
    out.push_back(c >= 0x20 && c < 0x7F && c != '\'' ? static_cast<char>(c) : '?');
  }
  if (text.size() > kMax) out.append("...");
  return out;
}

}  // namespace corvane::protomux_wire
