// What the tool prints: JSON lines, progress renderings, identity files, input lines and the
// path a connection took.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cli/connection_path.h"
#include "cli/json_line.h"
#include "cli/key_file.h"
#include "cli/line_reader.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "testkit/temp_dir.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;

TEST(JsonLine, EscapesAndKeepsOrder) {
  JsonLine j("message");
  // 1 << 63 is one more than the largest int64_t, so this fails if the value goes through a signed
  // type on its way to the text.
  j.add("text", "a \"quoted\"\\ line\n\t\x01").add("n", -3).add("big", uint64_t(1) << 63).add("ok", true);
  EXPECT_EQ(j.str(),
            "{\"event\":\"message\",\"text\":\"a \\\"quoted\\\"\\\\ line\\n\\t\\u0001\",\"n\":-3,"
            "\"big\":9223372036854775808,\"ok\":true}");
  // Without a name there is no "event" member at all, rather than an empty one.
  EXPECT_EQ(JsonLine().str(), "{}");
  // UTF-8 stays; broken sequences become U+FFFD so the line still parses.
  EXPECT_EQ(json_quote("\xc3\xbc\xff"), "\"\xc3\xbc\\ufffd\"");
  // The first two bytes of a three-byte sequence: each stray byte is replaced on its own, hence
  // two replacements and not one.
  EXPECT_EQ(json_quote("\xe2\x82"), "\"\\ufffd\\ufffd\"");
}

TEST(JsonLine, EngineValues) {
  // The expected texts below follow the order in which the keys are inserted, so reordering these
  // lines changes the result.
  godot::Dictionary d;
  d["active"] = true;
  d["bound_port"] = int64_t(49737);
  godot::Dictionary punches;
  punches["total"] = int64_t(2);
  d["punches"] = punches;
  godot::PackedByteArray key;
  key.push_back(0xAB), key.push_back(0x01);
  d["key"] = key;
  godot::Array list;
  list.push_back("1.2.3.4:5");
  list.push_back(0.5);
  d["list"] = list;
  EXPECT_EQ(json_of(d),
            "{\"active\":true,\"bound_port\":49737,\"punches\":{\"total\":2},\"key\":\"ab01\","
            "\"list\":[\"1.2.3.4:5\",0.5]}");
  // The outermost level has no braces and separates its pairs with blanks; a nested dictionary
  // gets braces. Packed bytes are quoted hexadecimal digits, as in the JSON.
  EXPECT_EQ(text_of(d), "active=true bound_port=49737 punches={total=2} key=\"ab01\" list=[\"1.2.3.4:5\",0.5]");
  EXPECT_EQ(json_of(godot::Variant()), "null");
}

TEST(Progress, RateOverARecentWindow) {
  RateMeter m;
  EXPECT_EQ(m.rate(), 0);
  m.add(0, 0);
  m.add(1, 1000);
  EXPECT_DOUBLE_EQ(m.rate(), 1000);
  // The last sample is 1000 + 9 * 4000 = 37000 at second 10. Had the sample of second 0 stayed in
  // the window, the rate would be 37000 / 10 = 3700.
  for (int t = 2; t <= 10; t++) m.add(t, 1000 + uint64_t(t - 1) * 4000);
  EXPECT_DOUBLE_EQ(m.rate(), 4000);  // the slow first second has left the window
  m.add(11, 10);                     // a restarted counter starts afresh
  // The counter fell from 37000 to 10, so the older samples are dropped, and one sample alone
  // gives no rate.
  EXPECT_EQ(m.rate(), 0);
}

TEST(Progress, EtaAndPercent) {
  ProgressView v{"x", 250, 1000, 50, 1, false};
  // 750 bytes are left at 50 a second, which makes 15 seconds.
  EXPECT_DOUBLE_EQ(eta_seconds(v), 15);
  EXPECT_EQ(percent_done(v), 25);
  v.total = 0;
  // A negative result stands for an unknown time, here because the total is 0 and below because
  // the rate is. Once done is set, the time is 0 even with that rate.
  EXPECT_LT(eta_seconds(v), 0);
  EXPECT_EQ(percent_done(v), 0);
  v.total = 1000, v.rate = 0;
  EXPECT_LT(eta_seconds(v), 0);
  v.done = true;
  EXPECT_EQ(eta_seconds(v), 0);
  EXPECT_EQ(percent_done(v), 100);
}

TEST(Progress, BarHasTheRequestedWidth) {
  ProgressView v{"1a2b3c4d", 5 * 1024 * 1024, 10 * 1024 * 1024, 2 * 1024 * 1024, 2, false};
  // The text around the bar takes 70 columns at this width, which leaves 30 cells. At half the
  // total that is 15 filled and 15 empty, so the two counts below must be equal.
  std::string bar = render_progress_bar(v, 100);
  EXPECT_EQ(bar.size(), 100u);
  EXPECT_THAT(bar, HasSubstr("1a2b3c4d ["));
  // 5 MiB left at 2 MiB/s is 2.5 seconds, shown as 0:03.
  EXPECT_THAT(bar, HasSubstr(" 50%  5.00 MiB / 10.0 MiB  2.00 MiB/s  2 holders  ETA 0:03"));
  const size_t open = bar.find('['), close = bar.find(']');
  const std::string cells = bar.substr(open + 1, close - open - 1);
  EXPECT_EQ(std::count(cells.begin(), cells.end(), '#'), std::count(cells.begin(), cells.end(), '-'));
  // A narrower terminal drops the holders, then the rate, to keep ten cells of bar.
  EXPECT_EQ(render_progress_bar(v, 78),
            "1a2b3c4d [#########----------]  50%  5.00 MiB / 10.0 MiB  2.00 MiB/s  ETA 0:03");
  // Keeping the rate would leave a single cell here. Without it there are 13, and 6 of them are
  // filled.
  EXPECT_EQ(render_progress_bar(v, 60), "1a2b3c4d [######-------]  50%  5.00 MiB / 10.0 MiB  ETA 0:03");
  // Narrower still, the line is cut at the width.
  EXPECT_EQ(render_progress_bar(v, 30), "1a2b3c4d [#####-----]  50%  5.");
  v.done = true, v.received = v.total, v.holders = 1;
  EXPECT_THAT(render_progress_bar(v, 100), HasSubstr("100%  10.0 MiB / 10.0 MiB  2.00 MiB/s  1 holder  done"));
}

TEST(Progress, PlainLine) {
  ProgressView v{"1a2b3c4d", 512, 0, 0, 0, false};
  // A total of 0 means the size is not known yet: a question mark takes its place and the
  // percentage is left out.
  EXPECT_EQ(render_progress_line(v), "1a2b3c4d: 512 B of ?, 0 B/s, 0 holders, ETA --:--");
  v.total = 2048, v.rate = 512, v.holders = 3;
  EXPECT_EQ(render_progress_line(v), "1a2b3c4d: 512 B of 2.00 KiB (25%), 512 B/s, 3 holders, ETA 0:03");
}

TEST(Progress, RedrawReplacesThePreviousLines) {
  // The second argument is the number of lines drawn last time. With 0 the cursor does not move
  // up; each line is cleared before it is written.
  EXPECT_EQ(redraw_lines({"a", "b"}, 0), "\x1b[2Ka\n\x1b[2Kb\n");
  // Up two lines, then one new line and one cleared line for the bar that is gone. The cursor ends
  // below both, where the next redraw expects it.
  EXPECT_EQ(redraw_lines({"c"}, 2), "\x1b[2F\x1b[2Kc\n\x1b[2K\n");
}

TEST(Output, JsonModePrintsOnlyJsonOnStandardOutput) {
  testkit::TempDir dir;
  FILE* out = std::fopen(dir.file("out").c_str(), "w+");
  FILE* err = std::fopen(dir.file("err").c_str(), "w+");
  {
    // The inner block ends the life of the Output before its two streams are closed.
    Output o(true, out, err);
    o.set_draws_bars(true);  // never under --json
    EXPECT_FALSE(o.draws_bars());
    o.emit(JsonLine("ready").add("port", 5), "ready on 5");
    o.note("for people only");
    o.error("it broke");
    o.show_bars({ProgressView{"x", 1, 2, 0, 0, false}});
  }
  std::fclose(out), std::fclose(err);
  EXPECT_EQ(testkit::read_file(dir.file("out")),
            "{\"event\":\"ready\",\"port\":5}\n"
            "{\"event\":\"error\",\"message\":\"it broke\"}\n");
  // The error goes to both streams, as an event and as plain text. The note and the bar must show
  // up in neither.
  EXPECT_EQ(testkit::read_file(dir.file("err")), "corvane: it broke\n");
}

TEST(Output, BarsStayBelowOtherLines) {
  testkit::TempDir dir;
  FILE* out = std::fopen(dir.file("out").c_str(), "w+");
  {
    // Both streams are the same file, so the order of everything written can be checked.
    Output o(false, out, out);
    o.set_draws_bars(true);
    o.show_bars({ProgressView{"x", 1, 2, 0, 0, false}});
    o.emit(JsonLine("a"), "a line");
  }
  std::fclose(out);
  const std::string text = testkit::read_file(dir.file("out"));
  // The bar, then: up over it, clear, the line, and the bar again.
  const size_t line = text.find("\x1b[1F\x1b[Ja line\n");
  ASSERT_NE(line, std::string::npos) << text;
  // The search starts at the line, so the bar drawn before it does not count.
  EXPECT_NE(text.find("x [", line), std::string::npos);
}

Identity sample_identity() {
  Identity id;
  for (int i = 0; i < 32; i++) id.secret_key[i] = uint8_t(i);
  // The second half of the 64-byte secret key repeats the public key. The parser checks that the
  // two belong together, so an identity without this copy would be refused.
  for (int i = 0; i < 32; i++) id.public_key[size_t(i)] = id.secret_key[32 + i] = uint8_t(0xA0 + i);
  return id;
}

TEST(KeyFile, RoundTripWithPrivateMode) {
  testkit::TempDir dir;
  const Identity id = sample_identity();
  std::string err;
  ASSERT_TRUE(write_identity_file(dir.file("id.key"), id, false, &err)) << err;
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("id.key").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::optional<Identity> back = read_identity_file(dir.file("id.key"), &err);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(back->public_key, id.public_key);
  EXPECT_EQ(std::memcmp(back->secret_key, id.secret_key, 64), 0);
  // An existing file is kept unless replacing is asked for.
  EXPECT_FALSE(write_identity_file(dir.file("id.key"), id, false, &err));
  EXPECT_THAT(err, HasSubstr("exists already (use --force"));
  EXPECT_TRUE(write_identity_file(dir.file("id.key"), id, true, &err)) << err;
  EXPECT_FALSE(read_identity_file(dir.file("missing.key"), &err));
  EXPECT_THAT(err, HasSubstr("cannot read key file"));
}

TEST(KeyFile, NamesWhatIsWrong) {
  const std::string good = format_identity(sample_identity());
  // 11 is the length of "public_key=" and 64 that of its digits, so pub is that line without its
  // newline.
  std::string pub = good.substr(good.find("public_key="), 11 + 64);
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "missing public_key"},
      {"type=ed25519\n" + pub + "\n", "missing secret_key"},
      {"type=rsa\n", "line 1: unknown type 'rsa'"},
      {"# c\npublic_key=12\n", "line 2: public_key is not 64 hexadecimal digits"},
      {"type=ed25519\nsecret_key=00\n", "line 2: secret_key is not 128 hexadecimal digits"},
      {"hello\n", "line 1: unexpected line"},
      {"type=ed25519\npublic_key=" + std::string(64, '0') + "\nsecret_key=" + std::string(128, '1') + "\n",
       "public_key does not belong to secret_key"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(parse_identity(c.text, &err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  std::string err;
  EXPECT_TRUE(parse_identity(good, &err)) << err;
  // Windows line ends and blanks around values are fine.
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(parse_identity(crlf, &err)) << err;
}

TEST(LineSplitter, SplitsJoinsAndCuts) {
  LineSplitter s(8);
  std::vector<std::string> lines;
  s.feed("one\r\ntw", &lines);
  s.feed("o\n\nthree-is-long\n", &lines);
  // The limit of 8 cuts "three-is-long" after "three-is", and the rest becomes a line of its own.
  // "two" is joined from two feeds, and the empty line is kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three-is", "-long"}));
  std::string last;
  s.feed("tail", &lines);
  // A last line without a newline is handed out by finish(), and only once.
  EXPECT_TRUE(s.finish(&last));
  EXPECT_EQ(last, "tail");
  EXPECT_FALSE(s.finish(&last));
}

TEST(InputLines, ReadsWhatIsReadyAndSeesTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  InputLines in(fds[0]);
  EXPECT_TRUE(in.poll().empty());  // nothing ready: no wait
  ASSERT_EQ(::write(fds[1], "a\nb", 3), 3);
  // "b" has no newline yet, so it is held back until closing the write end shows that nothing more
  // will follow.
  EXPECT_EQ(in.poll(), std::vector<std::string>{"a"});
  ::close(fds[1]);
  EXPECT_EQ(in.poll(), std::vector<std::string>{"b"});
  EXPECT_TRUE(in.eof());
  ::close(fds[0]);
}

godot::Dictionary diag(const char* state, int64_t round, const char* server, int64_t fw_local, int64_t fw_remote) {
  godot::Dictionary d;
  d["state"] = state;
  d["holepunch_round"] = round;
  d["server"] = server;
  d["firewall_local"] = fw_local;
  d["firewall_remote"] = fw_remote;
  return d;
}

TEST(ConnectionPath, FromDiagnostics) {
  // Either a state that names punching or a round above 0 makes it a hole punch: HOLEPUNCHING
  // counts with round 0, and FINDING with round 2. The words in brackets come from the local and
  // then the remote firewall value, where 0 reads unknown, 2 consistent and 3 random.
  struct Case {
    godot::Dictionary d;
    const char* path;
  } cases[] = {
      {godot::Dictionary(), "unknown"},
      {diag("HANDSHAKING", 0, "127.0.0.1:4000", 0, 0), "direct (LAN 127.0.0.1:4000)"},
      {diag("HANDSHAKING", 0, "192.168.1.9:4000", 1, 1), "direct (LAN 192.168.1.9:4000)"},
      {diag("HANDSHAKING", 0, "8.8.4.4:4000", 1, 1), "direct (8.8.4.4:4000)"},
      {diag("HANDSHAKING", 0, "", 1, 1), "direct"},
      {diag("PUNCHING", 1, "8.8.4.4:4000", 2, 3), "hole punch (consistent/random)"},
      {diag("HOLEPUNCHING", 0, "", 2, 2), "hole punch (consistent/consistent)"},
      {diag("FINDING", 2, "", 0, 2), "hole punch (unknown/consistent)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_path(c.d), c.path);
  godot::Dictionary relayed = diag("CONNECTED", 0, "", 0, 0);
  // With this entry present the answer is taken from it; state, round and server are not needed.
  relayed["path"] = "relayed";
  EXPECT_EQ(describe_path(relayed), "relayed");
  EXPECT_TRUE(is_lan_host("172.20.0.1"));
  EXPECT_FALSE(is_lan_host("172.32.0.1"));
  EXPECT_TRUE(is_lan_host("169.254.3.3:1"));
  EXPECT_FALSE(is_lan_host("nonsense"));
}

}  // namespace
}  // namespace corvane::cli
