/*
 * Converts between stream packets on the wire and their header, SACK and payload parts. Decoding
 * checks length, magic and offsets before it forms pointers into the datagram, and SACK ranges
 * stay in wire form until sack_range() loads one. The encoders write to caller-sized buffers
 * without checking them.
 */
#include "udx/packet.h"

namespace corvane::udx {

const char* to_string(DecodeError e) {
  switch (e) {
    case DecodeError::kOk:
      return "ok";
    case DecodeError::kTooShort:
      return "Datagram shorter than the header.";
    case DecodeError::kBadMagic:
      return "Not a stream packet (magic or version).";
    case DecodeError::kBadOffset:
      return "Data offset past the end of the datagram.";
    case DecodeError::kBadSackCount:
      return "SACK ranges not a whole number of pairs.";
  }
  return "unknown";
}

bool is_stream_packet(const uint8_t* data, size_t len) {
  return len >= kHeaderSize && data[0] == kMagic && data[1] == kVersion;
}

// Reads bytes 4 to 7 with no length check, so is_stream_packet() must have passed first.
uint32_t peek_stream_id(const uint8_t* data) { return load_u32(data + 4); }

SackRange PacketView::sack_range(size_t i) const {
  const uint8_t* p = sack + i * kSackRangeSize;
  return SackRange{load_u32(p), load_u32(p + 4)};
}

// Use out only on kOk: the header is filled in before the offset and SACK checks, so a failed
// decode can leave it partly overwritten.
DecodeError decode_packet(const uint8_t* data, size_t len, PacketView* out) {
  if (len < kHeaderSize) return DecodeError::kTooShort;
  if (data[0] != kMagic || data[1] != kVersion) return DecodeError::kBadMagic;
  PacketHeader& h = out->header;
  h.type = data[2];
  h.data_offset = data[3];
  h.stream_id = load_u32(data + 4);
  h.window = load_u32(data + 8);
  h.seq = load_u32(data + 12);
  h.ack = load_u32(data + 16);
  const size_t rest = len - kHeaderSize;
  // Checked first so that neither payload pointer below can pass the end nor its length wrap.
  if (h.data_offset > rest) return DecodeError::kBadOffset;
  const uint8_t* body = data + kHeaderSize;
  out->sack = nullptr;
  out->sack_count = 0;
  if (h.type & kSack) {
    // An offset of 0 means every remaining byte is SACK ranges.
    size_t sack_bytes = h.data_offset ? h.data_offset : rest;
    // In a 60-byte datagram 40 bytes follow the header: offset 16 gives two ranges and 24 payload
    // bytes, offset 0 gives five ranges and no payload.
    if (sack_bytes % kSackRangeSize) return DecodeError::kBadSackCount;
    out->sack = body;
    out->sack_count = sack_bytes / kSackRangeSize;
    out->payload = body + sack_bytes;
    out->payload_len = rest - sack_bytes;
    return DecodeError::kOk;
  }
  // Without kSack, the bytes the offset covers are skipped unread.
  out->payload = body + h.data_offset;
  out->payload_len = rest - h.data_offset;
  return DecodeError::kOk;
}

void encode_header(const PacketHeader& h, uint8_t* out) {
  out[0] = kMagic;
  out[1] = kVersion;
  out[2] = h.type;
  out[3] = h.data_offset;
  store_u32(out + 4, h.stream_id);
  store_u32(out + 8, h.window);
  store_u32(out + 12, h.seq);
  store_u32(out + 16, h.ack);
}

void encode_sack(const SackRange* ranges, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; i++) {
    store_u32(out + i * kSackRangeSize, ranges[i].start);
    store_u32(out + i * kSackRangeSize + 4, ranges[i].end);
  }
}

}  // namespace corvane::udx
