#pragma once

// The 20-byte header every stream packet starts with, and the SACK ranges that may follow it.
//
//   0  magic 0xFF        1  version 1        2  type bits          3  data offset
//   4  receiver's stream id (u32 LE)         8  sender's free receive window in bytes (u32 LE)
//  12  sequence number (u32 LE)             16  acknowledgement: next sequence expected (u32 LE)
//
// With kSack set, (start, end) pairs of u32 sequence numbers follow the header; end is exclusive.
// Their count is the data offset divided by 8, or all the rest of the datagram when the offset is
// 0. The payload follows the data offset. A range that ends at or below the acknowledgement cannot
// select anything; we use it to report a duplicate (a needless retransmission) to the sender.

#include <cstddef>
#include <cstdint>

namespace corvane::udx {

// Fixed by the wire format.
inline constexpr uint8_t kMagic = 0xFF;
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kSackRangeSize = 8;

enum PacketType : uint8_t {
  kData = 0x01,
  kEnd = 0x02,
  kSack = 0x04,
  kMessage = 0x08,
  kDestroy = 0x10,
  kHeartbeat = 0x20,
};

// Our own limit: no datagram above 1,280 bytes (no path-MTU probing).
inline constexpr size_t kMaxDatagram = 1280;
inline constexpr size_t kMaxPayload = kMaxDatagram - kHeaderSize;

struct PacketHeader {
  uint8_t type = 0;
  uint8_t data_offset = 0;
  uint32_t stream_id = 0;
  uint32_t window = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
};

struct SackRange {
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive
};

// A decoded packet. Pointers refer into the datagram; nothing is copied.
struct PacketView {
  PacketHeader header;
  const uint8_t* sack = nullptr;  // sack_count ranges, 8 bytes each, still in wire form
  size_t sack_count = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;

  SackRange sack_range(size_t i) const;
};

enum class DecodeError {
  kOk,
  kTooShort,      // "Datagram shorter than the header."
  kBadMagic,      // "Not a stream packet (magic or version)."
  kBadOffset,     // "Data offset past the end of the datagram."
  kBadSackCount,  // "SACK ranges not a whole number of pairs."
};
const char* to_string(DecodeError e);

// True when the datagram has the routing prefix: at least 20 bytes starting 0xFF, 0x01.
bool is_stream_packet(const uint8_t* data, size_t len);
// The receiver id of a datagram for which is_stream_packet() holds.
uint32_t peek_stream_id(const uint8_t* data);

DecodeError decode_packet(const uint8_t* data, size_t len, PacketView* out);

// Writes the 20 header bytes to out (which must hold kHeaderSize bytes).
void encode_header(const PacketHeader& h, uint8_t* out);
// Writes ranges as wire pairs; out must hold count * 8 bytes.
void encode_sack(const SackRange* ranges, size_t count, uint8_t* out);

inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace corvane::udx
