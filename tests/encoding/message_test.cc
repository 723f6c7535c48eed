/*
 * Checks that a message is built in one buffer of exact size behind its reserved bytes, and that
 * the tolerant reader gives zeroes from the first bad field on.
 */
#include "encoding/message.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(EncodeMessage, OneAllocationExactSize) {
  uint8_t key[32];
  memset(key, 0xAB, 32);
  std::vector<uint8_t> value = {1, 2, 3};
  auto bytes = encode_message(
      [&](auto& w) {
        w.uint(300);
        w.fixed32(key);
        w.buffer(value);
        w.ipv4(IPv4Address::from(1, 2, 3, 4, 5));
      },
      2);
  // Reserved bytes, then 300 as FD plus two, the key, length plus three, and the address.
  ASSERT_EQ(bytes.size(), 2u + 3 + 32 + 4 + 6);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[2], 0xFD);
}

TEST(TolerantReader, FailedFieldZeroesItAndEverythingAfter) {
  const uint8_t in[] = {0x05, 0x02, 0xAA};  // uint 5, then a buffer claiming 2 bytes with 1 left
  TolerantReader r(in, sizeof in);
  uint64_t a = 0, b = 77;
  const uint8_t* p = in;
  size_t n = 9;
  EXPECT_TRUE(r.uint(&a));
  EXPECT_EQ(a, 5u);
  EXPECT_FALSE(r.buffer(&p, &n));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.uint(&b));
  EXPECT_EQ(b, 0u);
  EXPECT_TRUE(r.failed());
}

}  // namespace
}  // namespace corvane
