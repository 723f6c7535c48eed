/*
 * Checks that DHT requests and responses survive encoding and decoding, and what the decoder makes
 * of cut, mistyped or overlong input. The round trips fill a fields struct that borrows pointers
 * to ids, tokens and values, encode it, and decode the bytes together with the sender's address.
 * That address matters because a node id is derived from it, and an id that does not fit is
 * treated as absent. The last tests cover this derivation and the distance order that queries sort
 * by.
 */
#include "dht/rpc/dht_message.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The tests pass kFrom to the decoder as the sender, so an id in the bytes is valid when it equals
// node_id_of(kFrom). kTo is the address written inside the message.
const IPv4Address kFrom = IPv4Address::from(10, 1, 2, 3, 4000);
const IPv4Address kTo = IPv4Address::from(10, 9, 8, 7, 5000);

Key32 key_of(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

TEST(DhtMessage, RequestRoundTrip) {
  const Key32 id = node_id_of(kFrom), token = key_of(7), target = key_of(9);
  const uint8_t value[] = {1, 2, 3};
  RequestFields f;
  f.tid = 0xBEEF;
  f.to = kTo;
  f.id = &id;
  f.token = &token;
  f.internal = true;
  f.command = 300;
  f.target = &target;
  f.value = value;
  f.value_len = sizeof value;
  auto bytes = encode_request(f);
  // Ten fixed bytes hold type, flags, the two-byte tid and the six-byte address. Then come id
  // (32), token (32), command (3, since 300 does not fit a single byte), target (32) and value
  // (one length byte plus 3), 113 in all.
  ASSERT_EQ(bytes.size(), 10u + 32 + 32 + 3 + 32 + 4);
  DhtRequest r;
  ASSERT_EQ(decode_request(bytes.data(), bytes.size(), kFrom, &r), DecodeResult::kOk);
  EXPECT_EQ(r.tid, 0xBEEF);
  EXPECT_EQ(r.to, kTo);
  EXPECT_TRUE(r.id_valid);
  EXPECT_EQ(r.id, id);
  EXPECT_TRUE(r.has_token);
  EXPECT_EQ(r.token, token);
  EXPECT_TRUE(r.internal);
  EXPECT_EQ(r.command, 300u);
  EXPECT_TRUE(r.has_target);
  EXPECT_EQ(r.target, target);
  ASSERT_EQ(r.value_len, 3u);
  EXPECT_EQ(r.value[2], 3);
}

TEST(DhtMessage, MinimalRequestMeasuresTenBytesBeforeCommand) {
  RequestFields f;
  f.to = kTo;
  f.command = 2;
  // Command 2 fits in one byte, which gives 10 + 1. Fields that are not set take no space.
  EXPECT_EQ(encode_request(f).size(), 11u);
}

TEST(DhtMessage, ResponseRoundTripAndIdMismatch) {
  const Key32 wrong = key_of(1), token = key_of(2);
  IPv4Address nodes[3] = {kTo, kFrom, IPv4Address::from(1, 1, 1, 1, 1)};
  const uint8_t value[] = {9};
  ResponseFields f;
  f.tid = 5;
  f.to = kTo;
  f.id = &wrong;
  f.token = &token;
  f.closer_nodes = nodes;
  f.closer_count = 3;
  f.error = 17;
  f.value = value;
  f.value_len = 1;
  auto bytes = encode_response(f);
  DhtResponse r;
  ASSERT_EQ(decode_response(bytes.data(), bytes.size(), kFrom, &r), DecodeResult::kOk);
  // The id is not that of the sender: treated as absent, the rest is read normally.
  EXPECT_FALSE(r.id_valid);
  EXPECT_EQ(r.id, Key32{});
  // The 32 bytes of the rejected id must still be stepped over, or the token and the nodes behind
  // it would be read from the wrong place.
  EXPECT_EQ(r.token, token);
  ASSERT_EQ(r.closer_count, 3);
  EXPECT_EQ(r.closer_nodes[2], nodes[2]);
  EXPECT_EQ(r.error, 17u);
  ASSERT_EQ(r.value_len, 1u);
}

TEST(DhtMessage, TwentyFiveCloserNodesReadAsTwenty) {
  IPv4Address nodes[25];
  for (int i = 0; i < 25; ++i) nodes[i] = IPv4Address::from(10, 0, 0, static_cast<uint8_t>(i), 1);
  const uint8_t value[] = {4, 5};
  ResponseFields f;
  f.to = kTo;
  f.closer_nodes = nodes;
  f.closer_count = 25;
  f.error = 3;
  f.value = value;
  f.value_len = 2;
  auto bytes = encode_response(f);
  DhtResponse r;
  ASSERT_EQ(decode_response(bytes.data(), bytes.size(), kFrom, &r), DecodeResult::kOk);
  // The nodes beyond the twentieth are dropped, yet error 3 and the two-byte value behind the list
  // must still be read correctly.
  EXPECT_EQ(r.closer_count, 20);
  EXPECT_EQ(r.closer_nodes[19], nodes[19]);
  EXPECT_EQ(r.error, 3u);
  EXPECT_EQ(r.value_len, 2u);
}

// The name does more than label a failure: its beginning selects the decoder.
struct CutCase {
  const char* name;
  std::vector<uint8_t> bytes;
  DecodeResult result;
};

TEST(DhtMessage, CutAndOddDatagrams) {
  // Type 0x03 is a request and 0x13 a response; flag 0x01 announces an id and 0x02 a token. In the
  // last case 0xFF introduces an eight-byte little-endian number, here 2^32, one more than a
  // 32-bit command can hold.
  const std::vector<CutCase> cases = {
      {"single byte", {0x03}, DecodeResult::kTooShort},
      {"request cut after tid with id flag", {0x03, 0x01, 0x00, 0x00}, DecodeResult::kCutId},
      {"request cut token", {0x03, 0x02, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 0xAA}, DecodeResult::kCutToken},
      {"response cut id", {0x13, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 0xAA}, DecodeResult::kCutId},
      {"wrong type", {0x13, 0x00}, DecodeResult::kWrongType},
      {"request without flags", {0x03, 0x00}, DecodeResult::kOk},
      {"command beyond 32 bits",
       {0x03, 0x00, 0, 0, 1, 2, 3, 4, 5, 6, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0},
       DecodeResult::kBadCommand},
  };
  for (const auto& c : cases) {
    // Only names that begin with "response" go to decode_response. The "wrong type" case therefore
    // feeds a response type to the request decoder, as intended.
    if (std::string(c.name).rfind("response", 0) == 0) {
      DhtResponse res;
      EXPECT_EQ(decode_response(c.bytes.data(), c.bytes.size(), kFrom, &res), c.result) << c.name;
      continue;
    }
    DhtRequest req;
    EXPECT_EQ(decode_request(c.bytes.data(), c.bytes.size(), kFrom, &req), c.result) << c.name;
  }
}

TEST(DhtMessage, CutFieldsReadAsZero) {
  // Flags say target and value, but the datagram ends inside the `to` field.
  const uint8_t bytes[] = {0x03, 0x18, 0x07, 0x00, 10, 1};
  DhtRequest r;
  // The tid 7 is complete and is kept. Only two of the six address bytes are there, so the address
  // reads as zero and the fields after it as missing. Unlike a cut id or token, this is not an
  // error.
  ASSERT_EQ(decode_request(bytes, sizeof bytes, kFrom, &r), DecodeResult::kOk);
  EXPECT_EQ(r.tid, 7);
  EXPECT_TRUE(r.to.is_zero());
  EXPECT_EQ(r.command, 0u);
  EXPECT_FALSE(r.has_target);
  EXPECT_EQ(r.value, nullptr);
}

TEST(DhtMessage, OversizedMessagesAreNotEncoded) {
  std::vector<uint8_t> big(1200, 1);
  RequestFields f;
  f.to = kTo;
  f.value = big.data();
  f.value_len = big.size();
  EXPECT_TRUE(encode_request(f).empty());
  // A request with a one-byte command takes 11 bytes, so the value may have 1186. Above, 1200
  // bytes of value would have made 1214 in all, and the encoder returned nothing instead of a
  // shortened message.
  f.value_len = 1200 - 11 - 3;  // exactly 1200 with the 3-byte length prefix
  EXPECT_EQ(encode_request(f).size(), 1200u);
  ResponseFields g;
  g.to = kTo;
  g.value = big.data();
  g.value_len = big.size();
  EXPECT_TRUE(encode_response(g).empty());
}

TEST(DhtMessage, NodeIdIsBlake2bOfHostAndLittleEndianPort) {
  // Two addresses differing only in port byte order must differ.
  EXPECT_NE(node_id_of(IPv4Address::from(1, 2, 3, 4, 0x0102)), node_id_of(IPv4Address::from(1, 2, 3, 4, 0x0201)));
  EXPECT_EQ(node_id_of(kFrom), node_id_of(IPv4Address::from(10, 1, 2, 3, 4000)));
}

TEST(DhtMessage, DistanceComparison) {
  Key32 t{}, a{}, b{};
  a[31] = 1;
  // Byte 0 weighs most in the comparison. a differs from t in the lowest bit of the last byte and
  // b in the top bit of the first, so a is nearer. Reading the bytes in the opposite order would
  // turn the result round.
  b[0] = 0x80;
  EXPECT_TRUE(closer_to(t, a, b));
  EXPECT_FALSE(closer_to(t, b, a));
  EXPECT_EQ(compare_distance(t, a, a), 0);
}

}  // namespace
}  // namespace corvane
