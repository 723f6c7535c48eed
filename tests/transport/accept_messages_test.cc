/*
 * Checks the wire format of the HELLO, WELCOME and REFUSE messages by encoding each, comparing its
 * size with the constant and decoding it again. The other tests compare the answer sizes with the
 * request and feed the decoders datagrams that are cut short, of another type or longer than
 * needed.
 */
#include "transport/accept_messages.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Consecutive bytes from seed, so a shifted or swapped byte would break the comparison.
AcceptNonce nonce_of(uint8_t seed) {
  AcceptNonce n;
  for (size_t i = 0; i < kAcceptNonceSize; i++) n.bytes[i] = uint8_t(seed + i);
  return n;
}

TEST(AcceptMessages, RoundTrips) {
  HelloMessage h;
  h.encrypted = true;
  h.client_stream_id = 0x01020304;
  h.client_peer_id = 0x7FFFFFFF;
  h.nonce = nonce_of(9);
  auto hb = encode_hello(h);
  ASSERT_EQ(hb.size(), kHelloSize);
  EXPECT_EQ(hb[0], kHelloType);
  // 0x04 is the low byte of 0x01020304, so this also pins the stream id's place at offset 3.
  EXPECT_EQ(hb[3], 0x04);  // little-endian
  auto hd = decode_hello(hb.data(), hb.size());
  ASSERT_TRUE(hd);
  EXPECT_TRUE(hd->encrypted);
  EXPECT_EQ(hd->client_stream_id, h.client_stream_id);
  EXPECT_EQ(hd->client_peer_id, h.client_peer_id);
  EXPECT_TRUE(hd->nonce == h.nonce);

  WelcomeMessage w{kAcceptVersion, 7, 9, nonce_of(1)};
  auto wb = encode_welcome(w);
  ASSERT_EQ(wb.size(), kWelcomeSize);
  auto wd = decode_welcome(wb.data(), wb.size());
  ASSERT_TRUE(wd);
  EXPECT_EQ(wd->client_stream_id, 7u);
  EXPECT_EQ(wd->server_stream_id, 9u);

  RefuseMessage r{kAcceptVersion, RefuseReason::kIdInUse, 7, nonce_of(2)};
  auto rb = encode_refuse(r);
  ASSERT_EQ(rb.size(), kRefuseSize);
  auto rd = decode_refuse(rb.data(), rb.size());
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->reason, RefuseReason::kIdInUse);
  EXPECT_TRUE(rd->nonce == r.nonce);
}

// Answers never outgrow the request, so a spoofed HELLO cannot amplify.
TEST(AcceptMessages, AnswersAreNoLargerThanHello) {
  EXPECT_LE(kWelcomeSize, kHelloSize);
  EXPECT_LE(kRefuseSize, kHelloSize);
}

TEST(AcceptMessages, ShortOrForeignDatagramsDoNotDecode) {
  auto hb = encode_hello(HelloMessage{});
  // One byte short must fail, while the extra byte below must pass: the size is a minimum, not an
  // exact match.
  EXPECT_FALSE(decode_hello(hb.data(), hb.size() - 1));
  EXPECT_FALSE(decode_welcome(hb.data(), hb.size()));
  EXPECT_FALSE(decode_refuse(hb.data(), hb.size()));
  hb.push_back(0xAA);  // later versions may append fields
  EXPECT_TRUE(decode_hello(hb.data(), hb.size()));
  // Type bytes stay apart from stream packets, DHT messages and probes.
  for (uint8_t b : {0x00, 0x03, 0x13, 0xFF}) EXPECT_FALSE(is_accept_message(&b, 1));
}

}  // namespace
}  // namespace corvane
