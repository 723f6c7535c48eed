// Values typed by users and the text forms the tool prints.

#include "cli/values.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace corvane::cli {
namespace {

TEST(Values, Keys) {
  std::string err;
  const std::string upper = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  std::optional<Key32> k = parse_key32(upper, "public key", &err);
  ASSERT_TRUE(k);
  // Two digits make one byte with the first digit high, so "AB" becomes 0xAB. Upper and lower case
  // are both accepted, while key_hex prints lower case only.
  EXPECT_EQ((*k)[0], 0xAB);
  EXPECT_EQ(key_hex(*k), "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_FALSE(parse_key32("", "content hash", &err));
  // The caller's name for the value appears in the message, so one parser serves keys and content
  // hashes.
  EXPECT_EQ(err, "bad content hash '': expected 64 hexadecimal digits");
  EXPECT_FALSE(parse_key32(std::string(200, 'a'), "public key", &err));
  EXPECT_NE(err.find("...'"), std::string::npos);  // long input cut in the message
  EXPECT_NE(err.find("(got 200 characters)"), std::string::npos);
}

TEST(Values, Addresses) {
  struct Case {
    const char* text;
    bool node, bind;
    const char* shown;  // the bind form, port defaulting to 49737
  } cases[] = {
      {"127.0.0.1:49737", true, true, "127.0.0.1:49737"},
      {"10.1.2.3:1", true, true, "10.1.2.3:1"},
      {"127.0.0.2", false, true, "127.0.0.2:49737"},
      {"0.0.0.0:5", true, true, "0.0.0.0:5"},
      {"127.0.0.1:0", false, true, "127.0.0.1:0"},
      {"127.0.0.1:65536", false, false, ""},
      {"256.0.0.1:5", false, false, ""},
      {"1.2.3:5", false, false, ""},
      {"host:5", false, false, ""},
      {":5", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(parse_node_address(c.text, &err).has_value(), c.node) << c.text;
    std::optional<IPv4Address> b = parse_bind_address(c.text, 49737, &err);
    EXPECT_EQ(b.has_value(), c.bind) << c.text;
    if (b) {
      EXPECT_EQ(b->to_string(), c.shown);
    } else {
      EXPECT_NE(err.find("bad address"), std::string::npos) << err;
    }
  }
}

TEST(Values, Numbers) {
  EXPECT_EQ(parse_integer("42", 0, 100), 42);
  EXPECT_EQ(parse_integer("-7", -10, 0), -7);
  EXPECT_FALSE(parse_integer("101", 0, 100));
  EXPECT_FALSE(parse_integer("4x", 0, 100));
  // The range includes 0, so a lone sign must be refused for having no digits and not for its
  // value.
  EXPECT_FALSE(parse_integer("-", -5, 5));
  // Twenty digits exceed INT64_MAX, which has 19, so overflow must be refused, not wrapped or
  // clamped.
  EXPECT_FALSE(parse_integer("99999999999999999999", 0, INT64_MAX));
  // 0.25 is exact in binary, so comparing with equality is sound.
  EXPECT_EQ(parse_seconds("0.25"), 0.25);
  EXPECT_FALSE(parse_seconds("0"));
  EXPECT_FALSE(parse_seconds("-1"));
  // Every ordered comparison with NaN is false, so a test for "zero or less" alone would let it
  // through.
  EXPECT_FALSE(parse_seconds("nan"));
  EXPECT_FALSE(parse_seconds("1s"));
}

TEST(Values, TopicsFromNamesAndHashes) {
  const Key32 a = topic_from_text("my-game");
  EXPECT_EQ(a, topic_from_text("my-game"));
  EXPECT_NE(a, topic_from_text("my-game2"));
  // 64 hex digits are the topic itself.
  EXPECT_EQ(topic_from_text(key_hex(a)), a);
  // A file's topic differs from the hash, so the hash alone does not name the swarm's members.
  EXPECT_NE(share_topic(a), a);
  // Everyone who holds the hash must arrive at the same topic without exchanging anything else.
  EXPECT_EQ(share_topic(a), share_topic(a));
}

TEST(Values, Formats) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  // 1536 / 1024 is 1.5. From KiB up three significant digits are shown: 1.50, 10.0, 300.
  EXPECT_EQ(format_bytes(1536), "1.50 KiB");
  EXPECT_EQ(format_bytes(10 * 1024 * 1024), "10.0 MiB");
  EXPECT_EQ(format_bytes(300ull * 1024 * 1024 * 1024), "300 GiB");
  EXPECT_EQ(format_eta(0), "0:00");
  EXPECT_EQ(format_eta(7.4), "0:07");
  EXPECT_EQ(format_eta(723), "12:03");
  // 3723 is 3600 + 2 * 60 + 3; the hours appear only when there are some, and the minutes are then
  // padded.
  EXPECT_EQ(format_eta(3723), "1:02:03");
  EXPECT_EQ(format_eta(-1), "--:--");
  // 1e9 seconds is over 31 years, so it is shown as unknown, like a negative estimate.
  EXPECT_EQ(format_eta(1e9), "--:--");
}

TEST(Values, PrintableText) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(is_printable_text(bytes("hello\tworld")));
  // Covers UTF-8 sequences of two, three and four bytes.
  EXPECT_TRUE(is_printable_text(bytes("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae")));
  EXPECT_TRUE(is_printable_text({}));
  EXPECT_FALSE(is_printable_text(bytes("bell\a")));
  // Tab is the one control character accepted above; a newline would break one-line output.
  EXPECT_FALSE(is_printable_text(bytes("line\n")));
  EXPECT_FALSE(is_printable_text({0xC3}));              // cut short
  EXPECT_FALSE(is_printable_text({0xC0, 0x80}));        // overlong
  EXPECT_FALSE(is_printable_text({0xE2, 0x82, 0x41}));  // bad continuation
  EXPECT_FALSE(is_printable_text({0xFF}));
}

}  // namespace
}  // namespace corvane::cli
