#pragma once

// Frame layouts of the channel multiplexer. Every frame starts with a `uint` channel id and a
// `uint` message type; channel 0 carries the control messages below, any other id is the sender's
// local id of a channel and the rest of the frame is that message's payload.
//
//   batch  (0): uint channel id, then items: uint length (> 0) and that many bytes (message type
//               and payload); a length of 0 is followed by a uint that switches the channel id
//   open   (1): uint opener's local id, protocol (uint length + bytes), id (buffer; 0x00 when
//               absent), handshake (the rest of the frame)
//   reject (2): uint the opener's local id that is refused
//   close  (3): uint local id of the closing side

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/compact.h"

namespace corvane::protomux_wire {

constexpr uint64_t kControlChannel = 0;

enum ControlType : uint64_t {
  kBatch = 0,
  kOpen = 1,
  kReject = 2,
  kClose = 3,
};

const char* control_type_name(uint64_t type);

// A received open, read tolerantly: a field that fails to read and everything after it come out
// as 0 or empty. Pointers point into the received bytes.
struct OpenMessage {
  uint64_t local_id = 0;
  const uint8_t* protocol = nullptr;
  size_t protocol_len = 0;
  const uint8_t* id = nullptr;
  size_t id_len = 0;
  const uint8_t* handshake = nullptr;
  size_t handshake_len = 0;
};

// `body` is the open message after its channel id and type.
OpenMessage read_open(const uint8_t* body, size_t len);
// Reject and close carry a single uint; a missing one reads as 0.
uint64_t read_id(const uint8_t* body, size_t len);

// Whole control frames, starting with the channel byte 0x00.
std::vector<uint8_t> encode_open(uint64_t local_id, std::string_view protocol, const std::vector<uint8_t>& id,
                                 const uint8_t* handshake, size_t handshake_len);
std::vector<uint8_t> encode_id_frame(ControlType type, uint64_t id);

// A channel message frame: uint channel, uint type, payload.
size_t message_size(uint64_t channel, uint64_t type, size_t payload_len);
// Writes exactly message_size() bytes to `out`.
void write_message(uint8_t* out, uint64_t channel, uint64_t type, const uint8_t* payload, size_t payload_len);

// Walks the items of a received batch body (after the leading 0x00 0x00), calling
// fn(channel id, item bytes, item length) for each item whose bytes are all present. Stops at the
// end of the body or at a length that overruns it. `fn` returns false to stop early.
template <class Fn>
void for_each_batch_item(const uint8_t* body, size_t len, Fn&& fn) {
  CompactState s = compact_reader(body, len);
  uint64_t channel = 0;
  if (decode_uint(&s, &channel) != 0) return;
  for (;;) {
    uint64_t n = 0;
    if (decode_uint(&s, &n) != 0) return;
    if (n == 0) {
      if (decode_uint(&s, &channel) != 0) return;
      continue;
    }
    if (n > compact_detail::remaining(&s)) return;
    const uint8_t* item = s.buffer + s.start;
    s.start += static_cast<size_t>(n);
    if (!fn(channel, item, static_cast<size_t>(n))) return;
  }
}

// The key that identifies a channel: the protocol, "##", then the id in lower-case hex.
std::string channel_key(std::string_view protocol, const uint8_t* id, size_t id_len);
inline std::string channel_key(std::string_view protocol, const std::vector<uint8_t>& id) {
  return channel_key(protocol, id.data(), id.size());
}

// A protocol name as it may appear in a log line: printable ASCII only, at most 64 characters.
std::string printable(std::string_view text);

}  // namespace corvane::protomux_wire
