/*
 * Pins the byte layout of the overlay messages and what their decoders return for short or cut
 * input. Expected bytes are built by hand with key_bytes and concat, then either compared with an
 * encoder's output or damaged and given to a decoder. Damage shows up as zero or empty fields,
 * while fields before the cut keep their values. The varint rules tested on WireReader explain the
 * numbers in the later layouts, such as FD 2C 01 for 300.
 */
#include "overlay/messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "overlay/wire_reader.h"

namespace vaeloverlay {
namespace {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> h;
  h.fill(v);
  return h;
}

// Fills the whole buffer with the length, then overwrites all but the first byte with the key.
// This matches the wire form only for keys under 253 characters, because from 0xFD on a first byte
// is a varint marker.
Bytes key_bytes(const std::string& key) {
  Bytes b(key.size() + 1, static_cast<uint8_t>(key.size()));
  std::copy(key.begin(), key.end(), b.begin() + 1);
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The prefix "content:" and 64 characters make 72, so the length takes one byte and the field
// after the key starts at offset 73, which is the kKey.size() + 1 used below.
const std::string kKey = transfer_key(std::string(64, 'a'));

TEST(MessageNames, FourteenIdsAndQuestionMarkOutside) {
  EXPECT_STREQ(msg::message_name(0), "syncState");
  EXPECT_STREQ(msg::message_name(3), "chunkHashes");
  EXPECT_STREQ(msg::message_name(4), "chunkNeed");
  EXPECT_STREQ(msg::message_name(5), "chunkData");
  EXPECT_STREQ(msg::message_name(6), "chunkCancel");
  EXPECT_STREQ(msg::message_name(11), "contentRequest");
  EXPECT_STREQ(msg::message_name(13), "transferProgress");
  EXPECT_STREQ(msg::message_name(14), "?");
  EXPECT_STREQ(msg::message_name(255), "?");
}

TEST(WireReader, TolerantRules) {
  struct Case {
    const char* name;
    Bytes input;
    uint64_t value;
    size_t position;
  };
  // The last column is how far the reader has moved. A missing payload gives 0 and uses up the
  // rest: FD 2C lacks its second byte, so the position is 2, the input size. Wider forms than
  // needed are accepted, as with FE and FF carrying 1.
  const Case cases[] = {
      {"one byte", {0x64}, 100, 1},
      {"fd two bytes", {0xFD, 0x2C, 0x01}, 300, 3},
      {"fe four bytes", {0xFE, 1, 0, 0, 0}, 1, 5},
      {"ff eight bytes", {0xFF, 1, 0, 0, 0, 0, 0, 0, 0}, 1, 9},
      {"fd payload missing", {0xFD, 0x2C}, 0, 2},
      {"ff payload missing", {0xFF, 1, 2}, 0, 3},
      {"empty", {}, 0, 0},
  };
  for (const Case& c : cases) {
    WireReader r(c.input.data(), c.input.size());
    EXPECT_EQ(r.varint(), c.value) << c.name;
    EXPECT_EQ(r.position(), c.position) << c.name;
  }
}

TEST(WireReader, ShortFixedFieldsAndBytes) {
  const Bytes in = {0x05, 1, 2};  // bytes of length 5 with two present
  WireReader r(in.data(), in.size());
  // The two bytes present are not handed out as a partial field. They are consumed, so the
  // fixed-size reads that follow find nothing and give 0.
  EXPECT_TRUE(r.bytes().empty());
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.u32le(), 0u);
  EXPECT_TRUE(r.short_read());
  const Bytes three = {1, 2, 3};
  WireReader q(three.data(), three.size());
  EXPECT_EQ(q.u32le(), 0u);
  EXPECT_TRUE(q.at_end());
}

TEST(ContentRequest, LayoutAsSent) {
  const auto h = filled(0x42);
  const Bytes m = encode_content_request(h.data(), "");
  // 35 is the length byte 0x20, 32 bytes of hash and the two bytes at offsets 33 and 34.
  ASSERT_EQ(m.size(), 35u);
  EXPECT_EQ(m[0], 0x20);
  EXPECT_EQ(0, std::memcmp(m.data() + 1, h.data(), 32));
  EXPECT_EQ(m[33], 0x00);
  EXPECT_EQ(m[34], 0x00);
  const msg::ContentRequest d = decode_content_request(m.data(), m.size());
  EXPECT_EQ(d.hash, h);
}

TEST(ContentRequest, WrongLengthOrCutReadsAsZeroHash) {
  Bytes len16 = {16};
  // Keeps the length byte and adds 16 bytes, giving a field that is complete but not 32 long. That
  // must read as a zero hash just like the cut field, which promises 32 bytes and holds 3.
  len16.resize(17, 0xAB);
  len16.push_back(0);
  len16.push_back(0);
  Bytes cut = {0x20, 1, 2, 3};
  for (const Bytes& in : {len16, cut, Bytes{}}) {
    EXPECT_EQ(decode_content_request(in.data(), in.size()).hash, filled(0));
  }
}

TEST(ChunkHashes, LayoutRoundTripAndLengths) {
  // 300 needs a three-byte varint and 100 a single byte, so the two entries take 35 and 33 bytes.
  std::vector<msg::ChunkInfo> list = {{filled(1), 300}, {filled(2), 100}};
  auto msgs = encode_chunk_hashes(kKey, 1, list);
  ASSERT_EQ(msgs.size(), 1u);
  const Bytes& m = msgs[0];
  Bytes expect = key_bytes(kKey);
  expect.push_back(1);                        // size_class
  expect.insert(expect.end(), {2, 0, 0, 0});  // u32le count
  expect = concat(expect, Bytes(32, 1));
  expect.insert(expect.end(), {0xFD, 0x2C, 0x01});  // 300
  expect = concat(expect, Bytes(32, 2));
  expect.push_back(0x64);  // 100
  expect.push_back(0);     // more
  EXPECT_EQ(m, expect);
  msg::ChunkHashes d = decode_chunk_hashes(m.data(), m.size());
  EXPECT_EQ(d.key, kKey);
  EXPECT_EQ(d.size_class, 1);
  EXPECT_EQ(d.entries, list);
  EXPECT_EQ(d.more, 0);
}

TEST(ChunkHashes, SplitsAtHundredThousandEntries) {
  // 250000 entries make two full messages and one of 50000; more is 1 on every message but the
  // last.
  std::vector<msg::ChunkInfo> list(250000, msg::ChunkInfo{filled(7), 70000});
  auto msgs = encode_chunk_hashes(kKey, 2, list);
  ASSERT_EQ(msgs.size(), 3u);
  const size_t sizes[] = {100000, 100000, 50000};
  const uint8_t more[] = {1, 1, 0};
  for (size_t i = 0; i < 3; ++i) {
    msg::ChunkHashes d = decode_chunk_hashes(msgs[i].data(), msgs[i].size());
    EXPECT_EQ(d.entries.size(), sizes[i]);
    EXPECT_EQ(d.more, more[i]);
  }
  // An empty list still produces one message, not none.
  EXPECT_EQ(encode_chunk_hashes(kKey, 0, {}).size(), 1u);
}

TEST(ChunkHashes, CutInsideAnEntryGivesOneZeroEntry) {
  // Sizes below 253 keep each entry at 32 + 1 = 33 bytes, which the cut position below relies on.
  std::vector<msg::ChunkInfo> list = {{filled(1), 10}, {filled(2), 20}, {filled(3), 30}};
  Bytes m = encode_chunk_hashes(kKey, 0, list)[0];
  // Key length byte, key, size_class and u32 count: 72 + 1 + 1 + 4 = 78.
  const size_t header = kKey.size() + 1 + 1 + 4;
  m.resize(header + 2 * 33 + 10);  // two whole entries, then 10 bytes of the third hash
  msg::ChunkHashes d = decode_chunk_hashes(m.data(), m.size());
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[1], list[1]);
  // The entry that was begun is kept with hash and size zeroed, so the list still has the
  // announced three entries.
  EXPECT_EQ(d.entries[2], (msg::ChunkInfo{filled(0), 0}));
  EXPECT_EQ(d.more, 0);
}

TEST(ChunkNeed, LayoutAndShortLists) {
  std::vector<uint64_t> many(300);
  // Indices 0 to 299 cross 253, so the round trip covers one-byte and three-byte varints.
  for (size_t i = 0; i < many.size(); ++i) many[i] = i;
  Bytes m = encode_chunk_need(kKey, many);
  const size_t k = kKey.size() + 1;
  // The count here is a fixed u32, 2C 01 00 00 for 300, whereas chunkCancel below writes its count
  // as a varint.
  EXPECT_EQ(Bytes(m.begin() + k, m.begin() + k + 4), (Bytes{0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(decode_chunk_need(m.data(), m.size()).indices, many);

  struct Case {
    const char* name;
    Bytes input;
    std::vector<uint64_t> indices;
  };
  // The count is only an upper bound: reading stops at the end of the input without padding with
  // zeros, and bytes beyond the count are ignored. A cut count reads as 0.
  const Case cases[] = {
      {"count 5 holds 3", concat(key_bytes(kKey), {5, 0, 0, 0, 7, 8, 9}), {7, 8, 9}},
      {"ends after key", key_bytes(kKey), {}},
      {"count cut", concat(key_bytes(kKey), {5, 0}), {}},
      {"count 1 holds 3", concat(key_bytes(kKey), {1, 0, 0, 0, 7, 8, 9}), {7}},
  };
  for (const Case& c : cases) {
    msg::ChunkNeed d = decode_chunk_need(c.input.data(), c.input.size());
    EXPECT_EQ(d.key, kKey) << c.name;
    EXPECT_EQ(d.indices, c.indices) << c.name;
  }
}

TEST(ChunkCancel, LayoutAndShortLists) {
  std::vector<uint64_t> many(300, 1);
  Bytes m = encode_chunk_cancel(kKey, many);
  const size_t k = kKey.size() + 1;
  EXPECT_EQ(Bytes(m.begin() + k, m.begin() + k + 3), (Bytes{0xFD, 0x2C, 0x01}));
  // With no indices even the count is left out, and the decoder takes a bare key as an empty list.
  EXPECT_EQ(encode_chunk_cancel(kKey, {}), key_bytes(kKey));

  struct Case {
    const char* name;
    Bytes input;
    std::vector<uint64_t> indices;
  };
  const Case cases[] = {
      {"key alone", key_bytes(kKey), {}},
      {"count 5 holds 3", concat(key_bytes(kKey), {5, 1, 2, 3}), {1, 2, 3}},
      {"count 2 holds 3", concat(key_bytes(kKey), {2, 1, 2, 3}), {1, 2}},
      {"wide index", concat(key_bytes(kKey), {1, 0xFD, 0x2C, 0x01}), {300}},
  };
  for (const Case& c : cases) {
    msg::ChunkCancel d = decode_chunk_cancel(c.input.data(), c.input.size());
    EXPECT_EQ(d.key, kKey) << c.name;
    EXPECT_EQ(d.indices, c.indices) << c.name;
  }
}

TEST(ChunkData, LayoutAndCutData) {
  const Bytes data = {9, 8, 7, 6};
  Bytes m = encode_chunk_data(kKey, 300, data.data(), data.size());
  EXPECT_EQ(m, concat(concat(key_bytes(kKey), {0xFD, 0x2C, 0x01, 4}), data));
  msg::ChunkData d = decode_chunk_data(m.data(), m.size());
  EXPECT_EQ(d.index, 300u);
  ASSERT_EQ(d.length, 4u);
  EXPECT_EQ(Bytes(d.data, d.data + d.length), data);
  // The decoded data points into the message buffer, so that buffer must outlive the result and
  // stay unchanged while it is used.
  EXPECT_EQ(d.data, m.data() + d.data_offset);
  // Now length 4 faces three remaining bytes: the data is dropped as a whole, but the index read
  // before it stays.
  m.pop_back();
  d = decode_chunk_data(m.data(), m.size());
  EXPECT_EQ(d.index, 300u);
  EXPECT_EQ(d.length, 0u);
}

TEST(ChunkData, EmptyPayloadReadsAsEmptyFields) {
  msg::ChunkData d = decode_chunk_data(nullptr, 0);
  EXPECT_TRUE(d.key.empty());
  EXPECT_EQ(d.index, 0u);
  EXPECT_EQ(d.length, 0u);
  msg::ChunkHashes h = decode_chunk_hashes(nullptr, 0);
  EXPECT_TRUE(h.entries.empty());
}

TEST(SizeClass, Boundaries) {
  // Each limit is tested with the last size below it and the first size at it: 1 MiB, 100 MiB and
  // 10 GiB.
  const std::pair<uint64_t, uint8_t> cases[] = {{0, 0},         {1048575, 0},        {1048576, 1},       {104857599, 1},
                                                {104857600, 2}, {10737418239ull, 2}, {10737418240ull, 3}};
  for (auto [size, cls] : cases) EXPECT_EQ(size_class_of(size), cls) << size;
}

TEST(TransferKey, PrefixAndHashPart) {
  EXPECT_EQ(transfer_key("ab"), "content:ab");
  EXPECT_EQ(key_hash_part("content:ab"), "ab");
  // A string without the prefix comes back unchanged.
  EXPECT_EQ(key_hash_part("other"), "other");
}

}  // namespace
}  // namespace vaeloverlay
