#include "transport/stream_framing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "transport/packet_header.h"

namespace corvane {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

// Feeds `wire` to a reader in chunks of the given sizes (the last size repeats) and collects bodies.
std::vector<std::vector<uint8_t>> read_in_chunks(const std::vector<uint8_t>& wire, const std::vector<size_t>& sizes) {
  FrameReader reader;
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0, i = 0;
  while (at < wire.size()) {
    size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], wire.size() - at);
    reader.feed(wire.data() + at, n, [&](const uint8_t* b, size_t len) { out.emplace_back(b, b + len); });
    at += n;
  }
  EXPECT_EQ(reader.buffered(), 0u);
  return out;
}

TEST(StreamFraming, PrefixIsLittleEndian24Bit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> body = pattern(65536, 1);
  append_frame(&out, body.data(), body.size());
  ASSERT_EQ(out.size(), 3 + body.size());
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0x01);
  EXPECT_EQ(read_frame_length(out.data()), 65536u);
  auto p = frame_prefix(0xFFFFFF);
  EXPECT_EQ(read_frame_length(p.data()), kMaxFrameBody);
}

// Frames of assorted sizes (empty, one byte, 65,536 and 1,048,576 bytes) survive any read pattern:
// reads that cut prefixes and bodies, datagram-sized reads, mixed sizes, one read for everything.
TEST(StreamFraming, FramesSurviveAnyReadPattern) {
  std::vector<std::vector<uint8_t>> bodies = {
      pattern(5, 1), {}, pattern(1, 2), pattern(65536, 3), pattern(2, 4), pattern(1048576, 5), pattern(300, 6)};
  std::vector<uint8_t> wire;
  for (auto& b : bodies) append_frame(&wire, b.data(), b.size());
  const std::vector<std::vector<size_t>> patterns = {{3}, {2, 1, 5}, {1260}, {7, 65536, 1}, {wire.size()}};
  for (const auto& sizes : patterns) {
    SCOPED_TRACE(sizes[0]);
    EXPECT_EQ(read_in_chunks(wire, sizes), bodies);
  }
}

TEST(StreamFraming, ByteByByte) {
  std::vector<std::vector<uint8_t>> bodies = {pattern(5, 1), {}, pattern(1, 2), pattern(300, 6)};
  std::vector<uint8_t> wire;
  for (auto& b : bodies) append_frame(&wire, b.data(), b.size());
  EXPECT_EQ(read_in_chunks(wire, {1}), bodies);
}

TEST(StreamFraming, PartialFrameWaitsForTheRest) {
  FrameReader reader;
  std::vector<uint8_t> wire;
  auto body = pattern(10, 9);
  append_frame(&wire, body.data(), body.size());
  int frames = 0;
  auto count = [&](const uint8_t*, size_t) { frames++; };
  reader.feed(wire.data(), 2, count);
  reader.feed(wire.data() + 2, 5, count);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(reader.buffered(), 7u);
  reader.feed(wire.data() + 7, wire.size() - 7, count);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(reader.buffered(), 0u);
}

// A frame that announces more than the peer may send ends the reading, whether its prefix arrives
// whole or in pieces; the frames before it are delivered.
TEST(StreamFraming, RefusesOversizedFrames) {
  std::vector<uint8_t> wire;
  auto ok = pattern(100, 1);
  append_frame(&wire, ok.data(), ok.size());  // 103 bytes
  auto prefix = frame_prefix(101);
  wire.insert(wire.end(), prefix.begin(), prefix.end());
  // The first read ends after everything, after the good frame, or inside the bad prefix.
  for (size_t first : {wire.size(), size_t(103), size_t(104)}) {
    FrameReader reader;
    reader.set_max_body(100);
    int frames = 0;
    auto count = [&](const uint8_t*, size_t) { frames++; };
    reader.feed(wire.data(), first, count);
    if (first < wire.size()) reader.feed(wire.data() + first, wire.size() - first, count);
    EXPECT_TRUE(reader.refused()) << first;
    EXPECT_EQ(frames, 1);
    EXPECT_FALSE(reader.feed(ok.data(), 3, count));
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(PacketHeader, ChannelAndModeBits) {
  EXPECT_EQ(packet_header_byte(10, 2), 0x2A);
  EXPECT_EQ(packet_header_channel(0x2A), 10);
  EXPECT_EQ(packet_header_byte(63, 0), 0xFC);
  EXPECT_EQ(packet_header_channel(0xFF), 63);
  EXPECT_EQ(packet_header_byte(0, 7), 0x03);  // only the low two mode bits are written
}

}  // namespace
}  // namespace corvane
