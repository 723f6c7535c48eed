/*
 * Checks that a hole-punch payload survives encoding and sealing, and that damaged or oversized
 * input is refused or cut down. One well-filled payload feeds both the plain codec tests and the
 * sealed ones, which wrap it with a random secret drawn for each test. Messages and boxes built by
 * hand cover input the encoder is not asked to produce here.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "connect/holepunch_payload.h"
#include "connect/holepunch_seal.h"
#include "encoding/message.h"

namespace corvane {
namespace {

// The two tokens hold different bytes, 0 to 31 and 0xA0 to 0xBF, so a codec that swapped them
// would fail expect_same.
HolepunchPayload full_payload() {
  HolepunchPayload p;
  p.connected = true;
  p.punching = true;
  p.error = 3;
  p.firewall = 2;
  p.round = 300;  // three-byte uint
  p.address_count = 2;
  p.addresses[0] = IPv4Address::from(203, 0, 113, 7, 40000);
  p.addresses[1] = IPv4Address::from(192, 168, 1, 7, 40001);
  p.has_remote_address = true;
  p.remote_address = IPv4Address::from(198, 51, 100, 1, 9);
  p.has_token = true;
  p.has_remote_token = true;
  for (int i = 0; i < 32; ++i) {
    p.token[i] = static_cast<uint8_t>(i);
    p.remote_token[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return p;
}

// The remote address and both tokens are compared even when their flags are off, so decoding must
// leave absent fields as a default-constructed payload has them. The ASSERT on the count keeps the
// loop from running over lists of different length; it leaves this helper, not the calling test.
void expect_same(const HolepunchPayload& a, const HolepunchPayload& b) {
  EXPECT_EQ(a.connected, b.connected);
  EXPECT_EQ(a.punching, b.punching);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.firewall, b.firewall);
  EXPECT_EQ(a.round, b.round);
  ASSERT_EQ(a.address_count, b.address_count);
  for (uint32_t i = 0; i < a.address_count; ++i) EXPECT_EQ(a.addresses[i], b.addresses[i]);
  EXPECT_EQ(a.has_remote_address, b.has_remote_address);
  EXPECT_EQ(a.remote_address, b.remote_address);
  EXPECT_EQ(a.has_token, b.has_token);
  EXPECT_EQ(0, memcmp(a.token, b.token, 32));
  EXPECT_EQ(a.has_remote_token, b.has_remote_token);
  EXPECT_EQ(0, memcmp(a.remote_token, b.remote_token, 32));
}

TEST(HolepunchPayload, RoundTrips) {
  HolepunchPayload minimal;
  minimal.firewall = 3;
  minimal.round = 1;
  for (const HolepunchPayload& p : {minimal, full_payload()}) {
    std::vector<uint8_t> bytes = encode_holepunch_payload(p);
    HolepunchPayload back;
    ASSERT_TRUE(decode_holepunch_payload(bytes.data(), bytes.size(), &back));
    expect_same(p, back);
  }
  // Pins the byte order: flags 0, error 0, firewall 3, round 1. Absent fields take no bytes.
  EXPECT_EQ(encode_holepunch_payload(minimal), (std::vector<uint8_t>{0, 0, 3, 1}));
}

TEST(HolepunchPayload, KeepsEightAddressesAndReadsTheFieldsAfterThem) {
  std::vector<IPv4Address> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(IPv4Address::from(10, 0, 0, static_cast<uint8_t>(i), 1000));
  const IPv4Address remote = IPv4Address::from(1, 2, 3, 4, 5);
  std::vector<uint8_t> bytes = encode_message([&](auto& w) {
    w.uint(HolepunchPayload::kFlagAddresses | HolepunchPayload::kFlagRemoteAddress);
    w.uint(0);
    w.uint(2);
    w.uint(4);
    w.ipv4_list(twelve.data(), twelve.size());
    w.ipv4(remote);
  });
  HolepunchPayload p;
  ASSERT_TRUE(decode_holepunch_payload(bytes.data(), bytes.size(), &p));
  ASSERT_EQ(p.address_count, 8u);
  EXPECT_EQ(p.addresses[7], twelve[7]);
  EXPECT_TRUE(p.has_remote_address);
  EXPECT_EQ(p.remote_address, remote);
}

TEST(HolepunchPayload, EveryTruncationFailsWithoutReadingPastTheEnd) {
  std::vector<uint8_t> bytes = encode_holepunch_payload(full_payload());
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);  // exact size, so ASan sees overreads
    HolepunchPayload p;
    EXPECT_FALSE(decode_holepunch_payload(cut.data(), cut.size(), &p)) << n;
    // The flag must stay off after a failed decode, even when just the last byte is cut away.
    EXPECT_FALSE(p.has_remote_token) << n;
  }
}

TEST(HolepunchPayload, HugeNumbersSaturate) {
  std::vector<uint8_t> bytes = encode_message([&](auto& w) {
    w.uint(0);
    // The low 32 bits of 2^40 and of 2^33 are all zero, so a plain narrowing cast would give 0
    // here instead of the maximum.
    w.uint(uint64_t{1} << 40);
    w.uint(2);
    w.uint(uint64_t{1} << 33);
  });
  HolepunchPayload p;
  ASSERT_TRUE(decode_holepunch_payload(bytes.data(), bytes.size(), &p));
  EXPECT_EQ(p.error, 0xFFFFFFFFu);
  EXPECT_EQ(p.round, 0xFFFFFFFFu);
}

class HolepunchSealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already set up, as it is from the second test on,
    // so just a negative result is an error.
    ASSERT_GE(sodium_init(), 0);
    randombytes_buf(secret_, sizeof secret_);
  }
  uint8_t secret_[32];
};

TEST_F(HolepunchSealTest, OpensWhatItSealed) {
  const HolepunchPayload p = full_payload();
  std::vector<uint8_t> sealed = seal_holepunch_payload(secret_, p);
  // A sealed payload is a 24-byte nonce, a 16-byte authentication tag and the ciphertext, which is
  // as long as the plain encoding.
  EXPECT_EQ(sealed.size(), 24 + 16 + encode_holepunch_payload(p).size());
  HolepunchPayload back;
  ASSERT_EQ(open_holepunch_payload(secret_, sealed.data(), sealed.size(), &back), OpenResult::kOk);
  expect_same(p, back);
  // Fresh nonce each time.
  EXPECT_NE(seal_holepunch_payload(secret_, p), sealed);
}

TEST_F(HolepunchSealTest, RejectsShortTamperedAndForeignBoxes) {
  std::vector<uint8_t> sealed = seal_holepunch_payload(secret_, full_payload());
  HolepunchPayload out;
  // 39 bytes is one short of nonce plus tag, 24 + 16, so even an empty plaintext could not fit.
  EXPECT_EQ(open_holepunch_payload(secret_, sealed.data(), 39, &out), OpenResult::kDecryptFailed);
  EXPECT_EQ(open_holepunch_payload(secret_, nullptr, 0, &out), OpenResult::kDecryptFailed);
  std::vector<uint8_t> tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_EQ(open_holepunch_payload(secret_, tampered.data(), tampered.size(), &out), OpenResult::kDecryptFailed);
  uint8_t other[32] = {1};
  EXPECT_EQ(open_holepunch_payload(other, sealed.data(), sealed.size(), &out), OpenResult::kDecryptFailed);
  // The same output served all four failed opens. The sealed payload has firewall 2, so a 0 here
  // shows that none of them wrote it through.
  EXPECT_EQ(out.firewall, 0u);
}

TEST_F(HolepunchSealTest, ABoxThatDoesNotReadIsADecodeFailure) {
  // Both plaintexts are sealed correctly, so decryption succeeds and the decoder has to refuse
  // them: they hold zero and two bytes, while the smallest payload above takes four.
  for (std::vector<uint8_t> plain : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF, 1}}) {
    std::vector<uint8_t> box(24 + 16 + plain.size());
    randombytes_buf(box.data(), 24);
    crypto_secretbox_easy(box.data() + 24, plain.data(), plain.size(), box.data(), secret_);
    HolepunchPayload out;
    EXPECT_EQ(open_holepunch_payload(secret_, box.data(), box.size(), &out), OpenResult::kDecodeFailed);
  }
}

}  // namespace
}  // namespace corvane
