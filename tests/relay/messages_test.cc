// RELAY_CONNECT request and answer codecs, the relay topic and pairing target, and the token
// bucket on a fake clock.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "dht/dht_commands.h"
#include "relay/relay_messages.h"
#include "relay/token_bucket.h"

namespace corvane {
namespace {

TEST(RelayMessages, RequestRoundTripsAndItsBytesAreFixed) {
  const std::vector<uint8_t> bytes = encode_relay_connect_request({true, 0x40000001});
  // One version byte, one flag byte with 1 for the initiator, then the stream id: the prefix 0xFE
  // announces four bytes, lowest first, so 01 00 00 40 reads as 0x40000001. A literal is compared
  // because a round trip alone would still pass if both codecs changed together.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 1, 0xFE, 0x01, 0x00, 0x00, 0x40}));
  RelayConnectRequest r;
  ASSERT_TRUE(decode_relay_connect_request(bytes.data(), bytes.size(), &r));
  EXPECT_TRUE(r.initiator);
  EXPECT_EQ(r.stream_id, 0x40000001u);
}

TEST(RelayMessages, RequestDecoderRefusesWhatItCannotUse) {
  // The id's prefix sets how many bytes must follow. 0xFF takes eight, and 0, 0, 0, 0, 1, 0, 0, 0
  // is 2^32, the first value too big for the 32-bit field; 0xFE takes four, so an id with two left
  // is cut.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"responder", {1, 0, 7}, true},
      {"trailing bytes ignored", {1, 0, 7, 9, 9}, true},
      {"empty", {}, false},
      {"version 2", {2, 0, 7}, false},
      {"unknown flag", {1, 2, 7}, false},
      {"cut before the id", {1, 0}, false},
      {"stream id 0", {1, 0, 0}, false},
      {"stream id over 32 bits", {1, 0, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0}, false},
      {"cut inside the id", {1, 0, 0xFE, 1, 2}, false},
  };
  for (const Case& c : cases) {
    RelayConnectRequest r;
    EXPECT_EQ(decode_relay_connect_request(c.bytes.data(), c.bytes.size(), &r), c.ok) << c.name;
  }
  RelayConnectRequest r;
  EXPECT_FALSE(decode_relay_connect_request(nullptr, 0, &r));
}

TEST(RelayMessages, ResponseRoundTripsAndRefusalsCarryNoStream) {
  struct Case {
    RelayStatus status;
    uint32_t id;
    // Differs from `id` only for the refused token: 9 goes in and 0 comes out, so a caller can't
    // pick up a stream id from a refusal.
    uint32_t decoded_id;
  } cases[] = {{RelayStatus::kWaiting, 0x60000001, 0x60000001},
               {RelayStatus::kPaired, 5, 5},
               {RelayStatus::kRefusedToken, 9, 0},
               {RelayStatus::kRefusedMalformed, 0, 0}};
  for (const Case& c : cases) {
    const auto bytes = encode_relay_connect_response({c.status, c.id});
    RelayConnectResponse r;
    ASSERT_TRUE(decode_relay_connect_response(bytes.data(), bytes.size(), &r)) << to_string(c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.stream_id, c.decoded_id);
  }
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {{"empty", {}},
             {"version 0", {0, 0, 5}},
             {"accepted without a stream", {1, 1, 0}},
             {"local outcome on the wire", {1, 100, 0}},
             {"unknown status", {1, 6, 0}},
             {"cut", {1, 0}}};
  for (const Bad& b : bad) {
    RelayConnectResponse r;
    EXPECT_FALSE(decode_relay_connect_response(b.bytes.data(), b.bytes.size(), &r)) << b.name;
  }
}

TEST(RelayMessages, TopicAndTargetAreBlake2bOfTheirBytes) {
  const std::string text = "corvane/relay/v1";
  // Hashes the 16 characters without the terminating zero; including it would give another topic.
  EXPECT_EQ(relay_topic(), blake2b256(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const Key32 token = make_relay_token();
  EXPECT_EQ(relay_pairing_target(token.data()), blake2b256(token.data(), token.size()));
  EXPECT_NE(make_relay_token(), token);
  EXPECT_STREQ(to_string(RelayStatus::kNotARelay), "not a relay");
}

TEST(TokenBucket, RefillsAtItsRateUpToItsBurst) {
  TokenBucket b(1000, 250, 0);  // 1000 B/s, 250 B burst
  EXPECT_EQ(b.tokens(), 250);
  b.spend(250);
  EXPECT_FALSE(b.positive());
  // 100 ms at 1000 B/s earns 100 bytes. The next call passes the same time, so the elapsed time is
  // zero.
  b.refill(100);
  EXPECT_EQ(b.tokens(), 100);
  b.refill(100);  // the same time adds nothing
  EXPECT_EQ(b.tokens(), 100);
  b.refill(10000);
  EXPECT_EQ(b.tokens(), 250);
  // Fractions of a byte per millisecond are carried, not lost.
  TokenBucket slow(300, 1000, 0);
  // Empties the bucket, then refills it in 1 ms steps worth 0.3 byte each. Rounding every step
  // down would leave 0 after a second instead of 300.
  slow.spend(1000);
  for (uint64_t t = 1; t <= 1000; ++t) slow.refill(t);
  EXPECT_EQ(slow.tokens(), 300);
}

TEST(TokenBucket, DebtHoldsBackUntilPaidAndMessagesNeedTheWholeSize) {
  TokenBucket b(1000, 100, 0);
  // Spending is never refused here: 100 - 400 leaves a debt of 300, which takes 300 ms to pay. At
  // exactly zero the bucket still isn't positive; one more millisecond gives the single byte that
  // covers(1) needs.
  b.spend(400);  // ordered bytes already read go on whole
  EXPECT_EQ(b.tokens(), -300);
  b.refill(300);
  EXPECT_FALSE(b.positive());
  b.refill(301);
  EXPECT_TRUE(b.positive());
  EXPECT_FALSE(b.covers(2));
  EXPECT_TRUE(b.covers(1));
  // A default-constructed bucket has no limit, so even a huge spend leaves no debt.
  TokenBucket unlimited;
  unlimited.spend(1u << 30);
  EXPECT_TRUE(unlimited.positive());
  EXPECT_TRUE(unlimited.covers(1u << 30));
}

}  // namespace
}  // namespace corvane
