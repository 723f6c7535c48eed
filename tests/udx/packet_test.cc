/*
 * Pins the wire layout of packets by encoding headers and sack ranges and decoding raw bytes into
 * a PacketView. One test compares the encoded header byte for byte and reads it back; the other
 * feeds hand-built datagrams to decode_packet and checks the error code, the sack count and the
 * payload bounds. The view points into the decoded buffer, so that buffer has to stay alive while
 * the view is used.
 */
#include "udx/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::udx {
namespace {

TEST(PacketTest, HeaderRoundTripsLittleEndian) {
  PacketHeader h;
  h.type = kData | kSack;
  h.data_offset = 16;
  h.stream_id = 0x04030201;
  h.window = 0x08070605;
  h.seq = 0x0c0b0a09;
  h.ack = 0x100f0e0d;
  // 36 bytes hold the 20-byte header plus two sack ranges of 8 bytes each, which is also why
  // data_offset is 16.
  uint8_t buf[36] = {};
  encode_header(h, buf);
  SackRange r[2] = {{5, 9}, {12, 20}};
  encode_sack(r, 2, buf + kHeaderSize);
  const uint8_t expect[20] = {0xFF, 1, 0x05, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), std::vector<uint8_t>(expect, expect + 20));
  PacketView v;
  ASSERT_EQ(decode_packet(buf, sizeof buf, &v), DecodeError::kOk);
  EXPECT_EQ(v.header.stream_id, h.stream_id);
  EXPECT_EQ(v.header.window, h.window);
  EXPECT_EQ(v.header.seq, h.seq);
  EXPECT_EQ(v.header.ack, h.ack);
  ASSERT_EQ(v.sack_count, 2u);
  EXPECT_EQ(v.sack_range(1).start, 12u);
  EXPECT_EQ(v.sack_range(1).end, 20u);
  EXPECT_EQ(v.payload_len, 0u);
  EXPECT_TRUE(is_stream_packet(buf, 20));
  EXPECT_EQ(peek_stream_id(buf), h.stream_id);
}

TEST(PacketTest, DecodeCases) {
  struct Case {
    const char* name;
    size_t len;
    uint8_t magic, version, type, offset;
    DecodeError expect;
    size_t sacks, payload;
  };
  // With kSack set, offset splits the bytes after the 20-byte header: 40 bytes with offset 16 give
  // 16 / 8 = 2 ranges and 40 - 20 - 16 = 4 payload bytes. Offset 0 gives the sack all 44 - 20 = 24
  // bytes, so 3 ranges.
  const Case cases[] = {
      {"short", 19, 0xFF, 1, kData, 0, DecodeError::kTooShort, 0, 0},
      {"magic", 20, 0xFE, 1, kData, 0, DecodeError::kBadMagic, 0, 0},
      {"version", 20, 0xFF, 2, kData, 0, DecodeError::kBadMagic, 0, 0},
      {"header only", 20, 0xFF, 1, kHeartbeat, 0, DecodeError::kOk, 0, 0},
      {"data", 30, 0xFF, 1, kData, 0, DecodeError::kOk, 0, 10},
      {"offset past end", 24, 0xFF, 1, kData, 5, DecodeError::kBadOffset, 0, 0},
      {"sack then payload", 40, 0xFF, 1, kSack | kData, 16, DecodeError::kOk, 2, 4},
      {"sack offset 0 takes the rest", 44, 0xFF, 1, kSack, 0, DecodeError::kOk, 3, 0},
      {"sack rest not pairs", 30, 0xFF, 1, kSack, 0, DecodeError::kBadSackCount, 0, 0},
      {"sack offset not pairs", 30, 0xFF, 1, kSack, 6, DecodeError::kBadSackCount, 0, 0},
      {"offset without sack skips", 30, 0xFF, 1, kData, 4, DecodeError::kOk, 0, 6},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d(c.len, 0);
    d[0] = c.magic;
    d[1] = c.version;
    d[2] = c.type;
    d[3] = c.offset;
    PacketView v;
    EXPECT_EQ(decode_packet(d.data(), d.size(), &v), c.expect) << c.name;
    if (c.expect != DecodeError::kOk) continue;
    EXPECT_EQ(v.sack_count, c.sacks) << c.name;
    EXPECT_EQ(v.payload_len, c.payload) << c.name;
    EXPECT_EQ(v.payload + v.payload_len, d.data() + d.size()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::udx
