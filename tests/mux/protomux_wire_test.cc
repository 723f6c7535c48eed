/*
 * Pins the exact bytes of the multiplexer's frames and the arithmetic of its batch buffer, without
 * any endpoint running. Frames are encoded, compared with literal bytes and partly read back, so a
 * change that would break peers speaking the same format shows up here.
 */
#include "mux/protomux_wire.h"

#include <gtest/gtest.h>

#include "mux/protomux_batch.h"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ProtomuxWire, OpenFrameLayoutAndTolerantRead) {
  const Bytes hs{0xDE, 0xAD};
  const Bytes frame = protomux_wire::encode_open(300, "ab", Bytes{0x07}, hs.data(), hs.size());
  // 300 is written as FD 2C 01, a marker and two little-endian bytes, while small values take a
  // single byte. The handshake has no length: it runs to the end of the frame.
  EXPECT_EQ(frame, (Bytes{0x00, 0x01, 0xFD, 0x2C, 0x01, 0x02, 'a', 'b', 0x01, 0x07, 0xDE, 0xAD}));
  EXPECT_EQ(protomux_wire::encode_open(1, "x", {}, nullptr, 0), (Bytes{0x00, 0x01, 0x01, 0x01, 'x', 0x00}));

  // The reader starts after the channel and type bytes, hence the offset of 2.
  const auto m = protomux_wire::read_open(frame.data() + 2, frame.size() - 2);
  EXPECT_EQ(m.local_id, 300u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.protocol), m.protocol_len), "ab");
  EXPECT_EQ(Bytes(m.id, m.id + m.id_len), Bytes{0x07});
  EXPECT_EQ(Bytes(m.handshake, m.handshake + m.handshake_len), hs);

  // Cut inside the protocol: the id, the protocol and the handshake come out empty.
  const auto cut = protomux_wire::read_open(frame.data() + 2, 5);
  // The five bytes are FD 2C 01 02 'a': the id is whole, but the name claims 2 bytes and has 1.
  EXPECT_EQ(cut.local_id, 300u);
  EXPECT_EQ(cut.protocol_len, 0u);
  EXPECT_EQ(cut.id_len, 0u);
  EXPECT_EQ(cut.handshake_len, 0u);
  EXPECT_EQ(protomux_wire::read_id(nullptr, 0), 0u);
}

TEST(ProtomuxWire, BatchEstimateAndFrame) {
  ProtomuxBatch batch;
  EXPECT_EQ(batch.estimate(), 2u);
  const uint8_t aa = 0xAA, bb = 0xBB, cc = 0xCC;
  batch.append_message(1, 0, &aa, 1);
  // 2 for the batch header, 2 for changing channel, then length, type and payload byte. A second
  // message on the same channel adds only the last 3.
  EXPECT_EQ(batch.estimate(), 2u + 2 + 3);
  batch.append_message(1, 0, &cc, 1);
  EXPECT_EQ(batch.estimate(), 7u + 3);
  batch.append_message(2, 0, &bb, 1);
  EXPECT_EQ(batch.estimate(), 10u + 2 + 3);
  Bytes frame(batch.frame_size());
  batch.write_frame(frame.data());
  // 14 bytes against an estimate of 15, as the first channel needs no 00 marker before it.
  EXPECT_EQ(frame, (Bytes{0x00, 0x00, 0x01, 0x02, 0x00, 0xAA, 0x02, 0x00, 0xCC, 0x00, 0x02, 0x02, 0x00, 0xBB}));

  std::vector<std::pair<uint64_t, Bytes>> items;
  protomux_wire::for_each_batch_item(frame.data() + 2, frame.size() - 2, [&](uint64_t ch, const uint8_t* p, size_t n) {
    items.emplace_back(ch, Bytes(p, p + n));
    return true;
  });
  ASSERT_EQ(items.size(), 3u);
  // An item still begins with its message type; only channel and length are stripped.
  EXPECT_EQ(items[2], (std::pair<uint64_t, Bytes>{2, Bytes{0x00, 0xBB}}));

  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.estimate(), 2u);
  EXPECT_EQ(batch.frame_size(), 0u);
  Bytes big(60000, 1);
  batch.append_raw(300, big.data(), big.size());
  EXPECT_TRUE(batch.wants_flush());
}

TEST(ProtomuxWire, MessageFrameAndPrintableNames) {
  const uint8_t payload[] = {9, 8};
  Bytes f(protomux_wire::message_size(253, 1, 2));
  protomux_wire::write_message(f.data(), 253, 1, payload, 2);
  // 253 is the first value that needs the FD form.
  EXPECT_EQ(f, (Bytes{0xFD, 0xFD, 0x00, 0x01, 9, 8}));
  EXPECT_EQ(protomux_wire::printable("godot-rpc"), "godot-rpc");
  // The length is passed because a plain literal would end at the NUL. Newline, quote and NUL each
  // turn into '?'.
  EXPECT_EQ(protomux_wire::printable(std::string("a\nb'\0c", 6)), "a?b??c");
  EXPECT_EQ(protomux_wire::printable(std::string(70, 'x')), std::string(64, 'x') + "...");
  EXPECT_STREQ(protomux_wire::control_type_name(2), "reject");
}

}  // namespace
}  // namespace corvane
