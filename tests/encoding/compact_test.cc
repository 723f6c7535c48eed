/*
 * Pins the compact codec down to exact bytes, return codes and cursor positions. Encoding takes
 * two passes over one CompactState: the preencode calls grow end to the size needed, then the
 * encode calls write into buffer and move start. Decoding walks start towards end and returns 0 or
 * -1. Several tests check start after a failure as well, because where a failed read leaves the
 * cursor depends on the kind of field.
 */
#include "encoding/compact.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

// Sizes first, then writes: the buffer can only be attached once preencode_uint has set end. If
// start does not land on the size afterwards, the two passes disagree about the length.
std::vector<uint8_t> enc_uint(uint64_t v) {
  CompactState s{};
  preencode_uint(&s, v);
  std::vector<uint8_t> out(s.end);
  s.buffer = out.data();
  s.start = 0;
  encode_uint(&s, v);
  EXPECT_EQ(s.start, out.size());
  return out;
}

struct UintCase {
  uint64_t value;
  std::vector<uint8_t> bytes;
};

TEST(CompactUint, BoundariesEncodeAndRoundTrip) {
  // Up to 252 the value is its own single byte; 0xFD, 0xFE and 0xFF announce 2, 4 or 8
  // little-endian bytes. So 253 needs three bytes even though it would fit in one, and 65536
  // becomes FE 00 00 01 00.
  const UintCase cases[] = {
      {0, {0x00}},
      {252, {0xFC}},
      {253, {0xFD, 0xFD, 0x00}},
      {65535, {0xFD, 0xFF, 0xFF}},
      {65536, {0xFE, 0x00, 0x00, 0x01, 0x00}},
      {0xFFFFFFFFull, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000ull, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(enc_uint(c.value), c.bytes);
    CompactState r = compact_reader(c.bytes.data(), c.bytes.size());
    // Not the value of any case, so a decoder that returned 0 without storing a result would be
    // noticed.
    uint64_t got = 12345;
    ASSERT_EQ(decode_uint(&r, &got), 0);
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(r.start, c.bytes.size());
  }
}

// The value counts only when result is 0; start_after is compared for failures too.
struct DecodeCase {
  std::vector<uint8_t> bytes;
  int result;
  uint64_t value;
  size_t start_after;
};

TEST(CompactUint, DecodeEdgeCases) {
  const DecodeCase cases[] = {
      {{0xFD, 0x05, 0x00}, 0, 5, 3},      // non-minimal form accepted
      {{0xFE, 0x01, 0x02}, -1, 0, 1},     // payload cut: prefix stays consumed
      {{0xFF, 1, 2, 3, 4, 5, 6, 7}, -1, 0, 1},
      {{0xFD}, -1, 0, 1},
      {{}, -1, 0, 0},
  };
  for (const auto& c : cases) {
    CompactState r = compact_reader(c.bytes.data(), c.bytes.size());
    uint64_t got = 0;
    EXPECT_EQ(decode_uint(&r, &got), c.result);
    if (c.result == 0) EXPECT_EQ(got, c.value);
    EXPECT_EQ(r.start, c.start_after);
  }
}

TEST(CompactBuffer, LengthChecksAndNoCopy) {
  std::vector<uint8_t> ten = {10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  CompactState r = compact_reader(ten.data(), ten.size());
  const uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(decode_buffer(&r, &p, &n), 0);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(p, ten.data() + 1);  // points into the input
  EXPECT_EQ(r.start, 11u);

  // The prefix still says 10 but only 9 bytes follow. Unlike a cut integer, whose prefix stays
  // consumed, a cut buffer puts start back on its length.
  std::vector<uint8_t> nine(ten.begin(), ten.end() - 1);
  r = compact_reader(nine.data(), nine.size());
  EXPECT_EQ(decode_buffer(&r, &p, &n), -1);
  EXPECT_EQ(r.start, 0u);  // start left where it was
}

TEST(CompactBuffer, AbsentAndEmptyAreTheSame) {
  // A null pointer and a real pointer of length 0 must both give the single byte 00.
  for (const uint8_t* data : {static_cast<const uint8_t*>(nullptr), reinterpret_cast<const uint8_t*>("")}) {
    CompactState s{};
    preencode_buffer(&s, data, 0);
    ASSERT_EQ(s.end, 1u);
    uint8_t out[1] = {0xAA};
    s.buffer = out;
    encode_buffer(&s, data, 0);
    EXPECT_EQ(out[0], 0x00);
    CompactState r = compact_reader(out, 1);
    // Both outputs start out wrong on purpose, to show that decoding an empty buffer overwrites
    // them with null and 0.
    const uint8_t* p = out;
    size_t n = 7;
    ASSERT_EQ(decode_buffer(&r, &p, &n), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
  }
}

TEST(CompactBuffer, NullOutputSkips) {
  std::vector<uint8_t> in = {3, 'a', 'b', 'c', 7};
  CompactState r = compact_reader(in.data(), in.size());
  // Skipping still moves start over the length and its three bytes, so the next read gets the 7.
  ASSERT_EQ(decode_buffer(&r, nullptr, nullptr), 0);
  uint8_t next = 0;
  ASSERT_EQ(decode_uint8(&r, &next), 0);
  EXPECT_EQ(next, 7);
}

TEST(CompactFixed, LayoutsAndShortInput) {
  uint8_t buf[32] = {};
  // Fixed-width fields need no size pass, so the state is set up directly as start, end, buffer.
  // The widths add up to 2 + 3 + 4 + 2 + 8 = 19 bytes, little-endian except for the _be call.
  CompactState s{0, sizeof buf, buf};
  encode_uint16(&s, 0x1234);
  encode_uint24(&s, 0x56789A);
  encode_uint32(&s, 0xDEADBEEF);
  encode_uint16_be(&s, 0x1234);
  encode_uint64(&s, 0x0102030405060708ull);
  const uint8_t expect[] = {0x34, 0x12, 0x9A, 0x78, 0x56, 0xEF, 0xBE, 0xAD, 0xDE, 0x12, 0x34,
                            8,    7,    6,    5,    4,    3,    2,    1};
  ASSERT_EQ(s.start, sizeof expect);
  EXPECT_EQ(0, memcmp(buf, expect, sizeof expect));

  // Three bytes cannot hold a uint32, and a failed fixed-width read consumes nothing.
  CompactState r = compact_reader(buf, 3);
  uint32_t v = 0;
  EXPECT_EQ(decode_uint32(&r, &v), -1);
  EXPECT_EQ(r.start, 0u);
  uint8_t key[32];
  r = compact_reader(buf, 31);
  EXPECT_EQ(decode_fixed32(&r, key), -1);
  EXPECT_EQ(r.start, 0u);
}

TEST(CompactBool, OnlyOneIsTrue) {
  const uint8_t bytes[] = {0x00, 0x01, 0x02, 0xFF};
  const bool expect[] = {false, true, false, false};
  for (int i = 0; i < 4; ++i) {
    CompactState r = compact_reader(&bytes[i], 1);
    // Starts as the opposite of the expected answer, so the decoder has to write it.
    bool b = !expect[i];
    ASSERT_EQ(decode_bool(&r, &b), 0);
    EXPECT_EQ(b, expect[i]);
  }
}

// Zigzag keeps small magnitudes short: v >= 0 becomes 2v and v < 0 becomes -2v - 1, so -2 gives 3
// and 2 gives 4.
TEST(CompactZigzag, MappingAndRoundTrip) {
  struct {
    int64_t value;
    uint8_t byte;
  } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}};
  for (auto c : cases) {
    uint8_t out[9] = {};
    CompactState s{0, 9, out};
    encode_int(&s, c.value);
    EXPECT_EQ(out[0], c.byte);
    CompactState r = compact_reader(out, s.start);
    int64_t back = 99;
    ASSERT_EQ(decode_int(&r, &back), 0);
    EXPECT_EQ(back, c.value);
  }
  // The extremes map to the top of the unsigned range and need all 9 bytes: INT64_MIN becomes 2^64
  // - 1.
  for (int64_t v : {INT64_MIN, INT64_MAX, int64_t{-300}}) {
    uint8_t out[9];
    CompactState s{0, 9, out};
    encode_int(&s, v);
    CompactState r = compact_reader(out, s.start);
    int64_t back;
    ASSERT_EQ(decode_int(&r, &back), 0);
    EXPECT_EQ(back, v);
  }
  for (int8_t v : {int8_t{-128}, int8_t{127}, int8_t{-1}}) {
    uint8_t out[1];
    CompactState s{0, 1, out};
    encode_int8(&s, v);
    CompactState r = compact_reader(out, 1);
    int8_t back;
    ASSERT_EQ(decode_int8(&r, &back), 0);
    EXPECT_EQ(back, v);
  }
}

// Both numbers are exact in binary, so plain equality is right here.
TEST(CompactFloat, RoundTrip) {
  uint8_t out[12];
  CompactState s{0, 12, out};
  encode_float32(&s, 1.5f);
  encode_float64(&s, -2.25);
  CompactState r = compact_reader(out, 12);
  float f;
  double d;
  ASSERT_EQ(decode_float32(&r, &f), 0);
  ASSERT_EQ(decode_float64(&r, &d), 0);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -2.25);
}

// The array functions know nothing of element types: they hand each callback the untyped array and
// an index, and the cast here must match what the caller passed.
int element_u16(CompactState* s, void* array, size_t i, void*) {
  return encode_uint16(s, static_cast<uint16_t*>(array)[i]);
}
int preencode_element_u16(CompactState* s, void* array, size_t i, void*) {
  return preencode_uint16(s, static_cast<uint16_t*>(array)[i]);
}
int decode_element_u16(CompactState* s, void* array, size_t i, void*) {
  return decode_uint16(s, array ? &static_cast<uint16_t*>(array)[i] : nullptr);
}
// Called with the decoded count; ctx is the vector given as the last argument of decode_array. The
// returned pointer holds until that vector is resized again.
void* alloc_u16(size_t count, void* ctx) {
  auto* v = static_cast<std::vector<uint16_t>*>(ctx);
  v->resize(count);
  return v->data();
}

TEST(CompactArray, RoundTripAndCutInput) {
  uint16_t values[] = {1, 500, 65535};
  CompactState s{};
  preencode_array(&s, values, 3, preencode_element_u16, nullptr);
  std::vector<uint8_t> out(s.end);
  s.buffer = out.data();
  encode_array(&s, values, 3, element_u16, nullptr);
  // One byte for the count and two for each of the three values.
  EXPECT_EQ(out.size(), 7u);

  std::vector<uint16_t> back;
  void* arr = nullptr;
  size_t counter = 99;
  CompactState r = compact_reader(out.data(), out.size());
  ASSERT_EQ(decode_array(&r, &arr, &counter, alloc_u16, decode_element_u16, &back), 0);
  EXPECT_EQ(counter, 3u);
  EXPECT_EQ(back, (std::vector<uint16_t>{1, 500, 65535}));

  // One byte short, the third element fails, and counter reports the two that were read whole.
  r = compact_reader(out.data(), out.size() - 1);
  EXPECT_EQ(decode_array(&r, &arr, &counter, alloc_u16, decode_element_u16, &back), -1);
  EXPECT_EQ(counter, 2u);
}

TEST(CompactString, ReadsPointerAndLength) {
  const uint8_t in[] = {5, 'h', 'e', 'l', 'l', 'o'};
  CompactState r = compact_reader(in, sizeof in);
  const char* p;
  size_t n;
  ASSERT_EQ(decode_string(&r, &p, &n), 0);
  // The text is not null-terminated in the input, so the length has to go with the pointer.
  EXPECT_EQ(std::string(p, n), "hello");
}

}  // namespace
}  // namespace corvane
