/*
 * Covers the records built on the compact codec: addresses in wire and text form, address lists
 * that may be too long or cut off, and the hex form of keys. A last test checks how an Ed25519 key
 * pair is laid out.
 */
#include "encoding/records.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

TEST(IPv4Address, WireAndTextForms) {
  IPv4Address a = IPv4Address::from(10, 0, 1, 2, 49737);
  EXPECT_EQ(a.to_string(), "10.0.1.2:49737");
  uint8_t out[6];
  CompactState s{0, 6, out};
  encode_ipv4_address(&s, a);
  // The port is little-endian on the wire: 49737 is 0xC249, so 49 goes before C2.
  const uint8_t expect[] = {10, 0, 1, 2, 0x49, 0xC2};
  EXPECT_EQ(0, memcmp(out, expect, 6));
  CompactState r = compact_reader(out, 6);
  IPv4Address b;
  ASSERT_EQ(decode_ipv4_address(&r, &b), 0);
  EXPECT_EQ(a, b);
}

TEST(IPv4Address, Parse) {
  EXPECT_EQ(IPv4Address::parse("127.0.0.1:49737")->to_string(), "127.0.0.1:49737");
  EXPECT_EQ(IPv4Address::parse("1.2.3.4:0")->port, 0);
  for (const char* bad : {"10.0.0.256:1", "host:1", "10.0.0.1", "10.0.0.1:70000", "1.2.3:4", "1.2.3.4.5:6",
                          "1..2.3:4", ""}) {
    EXPECT_FALSE(IPv4Address::parse(bad).has_value()) << bad;
  }
}

// Writes a count that may claim more records than follow; it must stay below 253 to fit the
// one-byte prefix.
std::vector<uint8_t> address_list(size_t count, size_t present) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(count)};
  for (size_t i = 0; i < present; ++i) {
    // The index sits in the last octet, so a kept record can be told from its neighbours.
    uint8_t rec[6] = {1, 2, 3, static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    v.insert(v.end(), rec, rec + 6);
  }
  return v;
}

TEST(IPv4AddressList, KeepsCapacityAndStepsOverRest) {
  struct Case {
    size_t count, present, capacity;
    int result;
    size_t stored;
  } cases[] = {
      {12, 12, 8, 0, 8},   // overflow: first 8 kept, start after the 12th
      {3, 3, 8, 0, 3},
      {12, 10, 8, -1, 8},  // input stops early: start at end
      {5, 2, 8, -1, 2},
      {0, 0, 8, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = address_list(c.count, c.present);
    bytes.push_back(0x77);  // a following field
    if (c.result != 0) bytes.pop_back();
    CompactState r = compact_reader(bytes.data(), bytes.size());
    IPv4Address out[8];
    size_t stored = 99;
    EXPECT_EQ(decode_ipv4_list(&r, out, c.capacity, &stored), c.result);
    EXPECT_EQ(stored, c.stored);
    if (c.result == 0) {
      // Twelve records end at 1 + 6 * 12 = 73 although only eight were stored, so the following
      // field stays readable.
      EXPECT_EQ(r.start, 1 + 6 * c.count);
      if (c.stored > 7) EXPECT_EQ(out[7].host[3], 7);
    } else {
      EXPECT_EQ(r.start, r.end);
    }
  }
}

TEST(KeyText, HexAndShortForm) {
  Key32 k{};
  // Gives bytes 1, 9, 17, 25 and so on up to 249, hence the text 01091119.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i * 8 + 1);
  std::string hex = key_hex(k);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "01091119");
  EXPECT_EQ(key_short(k), "01091119");
  EXPECT_EQ(*key_from_hex(hex), k);
  // 63 digits, then 64 characters that are not hex.
  EXPECT_FALSE(key_from_hex(hex.substr(1)).has_value());
  EXPECT_FALSE(key_from_hex(std::string(64, 'g')).has_value());
}

TEST(Ed25519KeyPair, SecretEndsWithPublic) {
  Ed25519KeyPair kp = Ed25519KeyPair::generate();
  EXPECT_EQ(0, memcmp(kp.secret_key + 32, kp.public_key, 32));
  uint8_t seed[32] = {7};
  EXPECT_EQ(0, memcmp(Ed25519KeyPair::from_seed(seed).public_key, Ed25519KeyPair::from_seed(seed).public_key, 32));
}

}  // namespace
}  // namespace corvane
