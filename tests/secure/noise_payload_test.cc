/*
 * Checks the binary form of a payload made of a version, a flag word, an error and a firewall
 * value, followed by optional groups in a fixed order, each present when its flag is set. Some
 * tests encode a struct and read it back or compare the exact bytes; others write the wire by hand
 * to choose list lengths and numbers freely. Nothing on the wire marks where a group starts, so
 * one misread list would shift all later fields, and the list tests therefore look at what follows
 * the list.
 */
#include "secure/noise_payload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/hex.h"
#include "encoding/message.h"

namespace corvane::dht_msg {
namespace {

using Bytes = std::vector<uint8_t>;

NoisePayload full_payload() {
  NoisePayload p;
  p.error = 0;
  p.firewall = 2;
  p.has_holepunch = true;
  p.holepunch_id = 77;
  p.address_count = 3;
  for (uint8_t i = 0; i < 3; ++i) p.addresses[i] = IPv4Address::from(10, 0, 0, i + 1, 4000 + i);
  p.has_udx = true;
  p.udx_reusable_socket = true;
  p.udx_id = 123456;
  p.udx_seq = 0;
  p.has_secret_stream = true;
  p.has_relay_through = true;
  std::memset(p.relay_public_key, 0xAB, 32);
  std::memset(p.relay_token, 0xCD, 32);
  return p;
}

TEST(NoisePayload, RoundTripsEverythingTheWriterWrites) {
  const NoisePayload in = full_payload();
  const NoisePayload out = decode_noise_payload(encode_noise_payload(in));
  EXPECT_EQ(out.version, 1u);
  EXPECT_EQ(out.error, 0u);
  EXPECT_EQ(out.firewall, 2u);
  EXPECT_TRUE(out.has_holepunch);
  EXPECT_EQ(out.holepunch_id, 77u);
  ASSERT_EQ(out.address_count, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.addresses[i], in.addresses[i]);
  EXPECT_TRUE(out.has_udx);
  EXPECT_EQ(out.udx_version, 1u);
  EXPECT_TRUE(out.udx_reusable_socket);
  EXPECT_EQ(out.udx_id, 123456u);
  EXPECT_EQ(out.udx_seq, 0u);
  EXPECT_TRUE(out.has_secret_stream);
  EXPECT_TRUE(out.has_relay_through);
  EXPECT_EQ(0, std::memcmp(out.relay_public_key, in.relay_public_key, 32));
  EXPECT_EQ(0, std::memcmp(out.relay_token, in.relay_token, 32));
}

TEST(NoisePayload, WriterLayout) {
  NoisePayload bare;
  bare.error = 300;
  bare.firewall = 3;
  // Version 01, flags 00, then 300 = 0x012c as the marker fd and two little-endian bytes 2c 01,
  // then firewall 03. With no flags set, nothing follows.
  EXPECT_EQ(to_hex(encode_noise_payload(bare)), "0100fd2c0103");

  NoisePayload p;
  p.has_holepunch = true;
  p.holepunch_id = 5;
  p.address_count = 1;
  p.addresses[0] = IPv4Address::from(127, 0, 0, 1, 0x1234);
  p.has_udx = true;
  p.udx_version = 9;  // always written as 1
  p.udx_id = 7;
  p.has_secret_stream = true;
  // version, flags 0x1b, error, firewall | holepunch id, empty relay list | 1 address |
  // udx 1, flags 0, id 7, seq 0 | secret stream 1
  EXPECT_EQ(to_hex(encode_noise_payload(p)),
            "011b0000"
            "0500"
            "017f0000013412"
            "01000700"
            "01");
}

TEST(NoisePayload, TwelveAddressesKeepTheFirstEightAndLaterFieldsStillRead) {
  IPv4Address addrs[12];
  for (uint8_t i = 0; i < 12; ++i) addrs[i] = IPv4Address::from(192, 168, 1, i, 1000 + i);
  const Bytes wire = encode_message([&](auto& w) {
    w.uint(1);
    w.uint(NoisePayload::kFlagIPv4 | NoisePayload::kFlagUdx | NoisePayload::kFlagSecretStream);
    w.uint(0);
    w.uint(1);
    // The decoder keeps eight entries but must still step over the other four, 4 * 6 = 24 bytes,
    // or the udx fields would be read out of address data.
    w.ipv4_list(addrs, 12);
    w.uint(1), w.uint(0), w.uint(4242), w.uint(0);
    w.uint(1);
  });
  const NoisePayload p = decode_noise_payload(wire);
  ASSERT_EQ(p.address_count, 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.addresses[i], addrs[i]);
  EXPECT_EQ(p.firewall, 1u);
  EXPECT_TRUE(p.has_udx);
  EXPECT_EQ(p.udx_id, 4242u);
  EXPECT_TRUE(p.has_secret_stream);
}

TEST(NoisePayload, IPv6ListIsSteppedOver) {
  const Bytes wire = encode_message([&](auto& w) {
    w.uint(1);
    w.uint(NoisePayload::kFlagIPv6 | NoisePayload::kFlagUdx);
    w.uint(0), w.uint(0);
    w.uint(2);
    // Two entries of 18 bytes each, a 16-byte address and a 2-byte port.
    const Bytes v6(36, 0xEE);
    w.raw(v6.data(), v6.size());
    w.uint(1), w.uint(1), w.uint(99), w.uint(3);
  });
  const NoisePayload p = decode_noise_payload(wire);
  EXPECT_EQ(p.address_count, 0u);
  EXPECT_TRUE(p.udx_reusable_socket);
  EXPECT_EQ(p.udx_id, 99u);
  EXPECT_EQ(p.udx_seq, 3u);
}

TEST(NoisePayload, OverrunningListsLeaveEveryLaterFieldZero) {
  struct Case {
    const char* name;
    uint32_t list_flag;
    uint64_t count;
  };
  // After the count only 76 bytes remain: 6 for udx and 70 of filler. Fifty IPv4 entries need 300
  // and forty IPv6 entries need 720, so neither list fits. The ~0 count also checks that
  // multiplying by an entry size does not wrap into a small length.
  const Case cases[] = {{"holepunch relays", NoisePayload::kFlagHolepunch, 1000},
                        {"holepunch relays, huge count", NoisePayload::kFlagHolepunch, ~0ull},
                        {"ipv4", NoisePayload::kFlagIPv4, 50},
                        {"ipv6", NoisePayload::kFlagIPv6, 40}};
  for (const Case& c : cases) {
    const uint32_t later = NoisePayload::kFlagUdx | NoisePayload::kFlagRelayThrough;
    const Bytes wire = encode_message([&](auto& w) {
      w.uint(1), w.uint(c.list_flag | later), w.uint(3), w.uint(2);
      // The holepunch id comes before its relay list, so it survives the overrun while everything
      // after the list reads as zero.
      if (c.list_flag == NoisePayload::kFlagHolepunch) w.uint(9);
      w.uint(c.count);
      w.uint(1), w.uint(1), w.uint(4242), w.uint(0);  // udx
      const Bytes rest(70, 0x55);                     // relay-through: version, flags, key, token
      w.raw(rest.data(), rest.size());
    });
    const NoisePayload p = decode_noise_payload(wire);
    EXPECT_EQ(p.error, 3u) << c.name;
    EXPECT_EQ(p.firewall, 2u) << c.name;
    EXPECT_EQ(p.holepunch_id, c.list_flag == NoisePayload::kFlagHolepunch ? 9u : 0u) << c.name;
    // Twelve whole IPv4 addresses would fit in the remaining 76 bytes, but a list that overruns is
    // dropped entirely instead of being kept in part.
    EXPECT_EQ(p.address_count, 0u) << c.name;
    EXPECT_EQ(p.addresses[0], IPv4Address{}) << c.name;
    EXPECT_EQ(p.udx_version, 0u) << c.name;
    EXPECT_FALSE(p.udx_reusable_socket) << c.name;
    EXPECT_EQ(p.udx_id, 0u) << c.name;
    EXPECT_EQ(p.relay_public_key[0], 0) << c.name;
    EXPECT_EQ(p.relay_token[31], 0) << c.name;
  }
}

TEST(NoisePayload, OtherVersionsCarryNothingElse) {
  // 0x3B includes the four flag bits of 0x1b seen in WriterLayout, so these bytes would set fields
  // if the decoder went on past the version.
  const Bytes v2 = {0x02, 0x3B, 0x05, 0x01, 0x09, 0x00};
  const NoisePayload p = decode_noise_payload(v2);
  EXPECT_EQ(p.version, 2u);
  EXPECT_EQ(p.error, 0u);
  EXPECT_EQ(p.firewall, 0u);
  EXPECT_FALSE(p.has_holepunch || p.has_udx || p.has_secret_stream || p.has_relay_through);
  EXPECT_EQ(p.holepunch_id, 0u);

  EXPECT_EQ(decode_noise_payload(Bytes{}).version, 0u) << "empty input reads as version 0";
}

TEST(NoisePayload, NumbersBeyond32BitsSaturateInsteadOfWrapping) {
  // 1 << 32 has zero in its low 32 bits, so plain narrowing would turn this error into 0.
  const Bytes wire = encode_message([&](auto& w) { w.uint(1), w.uint(0), w.uint(1ull << 32), w.uint(0); });
  EXPECT_EQ(decode_noise_payload(wire).error, 0xFFFFFFFFu) << "a refusal must not read as success";
}

TEST(NoisePayload, EveryTruncationReadsAPrefixAndZeros) {
  const Bytes wire = encode_noise_payload(full_payload());
  for (size_t n = 0; n < wire.size(); ++n) {
    const Bytes cut(wire.begin(), wire.begin() + n);
    const NoisePayload p = decode_noise_payload(cut);
    // The token's last byte ends the encoding, so every shorter cut must leave it zero.
    EXPECT_EQ(0, p.relay_token[31]) << "cut at " << n;
    // The id is either read whole or left zero; a cut through its bytes must not give a partial
    // number.
    if (p.udx_id != 0) {
      EXPECT_EQ(p.udx_id, 123456u) << "cut at " << n;
    }
  }
}

}  // namespace
}  // namespace corvane::dht_msg
