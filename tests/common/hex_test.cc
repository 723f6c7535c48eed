/*
 * Checks that bytes survive the trip through hex and that malformed or wrongly sized input is
 * refused.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Hex, RoundTripAndStrictParse) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff};
  EXPECT_EQ(to_hex(bytes, 4), "000ff0ff");
  std::vector<uint8_t> back;
  ASSERT_TRUE(from_hex("000FF0ff", &back));
  EXPECT_EQ(back, std::vector<uint8_t>(bytes, bytes + 4));
  EXPECT_FALSE(from_hex("abc", &back));
  EXPECT_FALSE(from_hex("zz", &back));
  uint8_t two[2];
  // Six digits make three bytes, not two.
  EXPECT_FALSE(from_hex("0011aa", two, 2));
}

}  // namespace
}  // namespace corvane
