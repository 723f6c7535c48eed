// The command line: what each command accepts and every kind of usage error.

#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;

// Splits at whitespace and knows no quoting, so an argument in these tests cannot contain a space.
// An empty line gives an empty vector, which is how the "no command given" case is made.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// 64 hexadecimal digits, the length asked of both public keys and content hashes, so it serves as
// either one below.
const std::string kKey(64, 'a');

TEST(Options, AcceptsEachCommandWithItsArguments) {
  const char* lines[] = {
      "keygen --key id.key",
      "keygen --key id.key --direct --force",
      "bootstrap",
      "bootstrap 127.0.0.1 127.0.0.2:4000 --relay --interval 2",
      "bootstrap --port 49737 --json",
      "listen --key id.key --port 7000",
      "listen --direct --port 7000 --duration 3",
      "swarm my-game --bootstrap 127.0.0.1:49737 --bootstrap 127.0.0.2:49737",
      "put hello --timeout 5",
      "mput score=3 --seq 9",
      "share a.bin b.bin --topic maps --store /tmp/s",
      "status --verbose --library /x/libcorvane_peer.so",
      "demo",
      "help",
      "help fetch",
  };
  // These lines are only checked for being accepted; the values that end up in the options are
  // checked for the commands after the loop.
  for (const char* line : lines) {
    ParseResult r = parse_command_line(words(line));
    EXPECT_TRUE(r.ok()) << line << ": " << r.error;
  }
  ParseResult r = parse_command_line(words("connect " + kKey + " --json --timeout 2.5"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.options.command, "connect");
  EXPECT_EQ(r.options.args, std::vector<std::string>{kKey});
  EXPECT_TRUE(r.options.json);
  EXPECT_DOUBLE_EQ(r.options.timeout_s, 2.5);
  // The word after --min-seq is taken as its value even though it starts with a dash. Negative
  // numbers are fine here, while mput refuses --seq -1.
  r = parse_command_line(words("mget " + kKey + " --min-seq -4"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.options.min_seq, -4);
  // The other spelling, --name=value, must give the same result as two separate words. The colon
  // in the address belongs to the value.
  r = parse_command_line(words("fetch " + kKey + " out.bin --port=7001 --bootstrap=10.0.0.1:5"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.options.port, 7001);
  EXPECT_EQ(r.options.bootstrap, std::vector<std::string>{"10.0.0.1:5"});
  // connect takes an address in front of the key only together with --direct; two arguments
  // without it are an error in the test below.
  r = parse_command_line(words("connect --direct 127.0.0.1:7000 " + kKey));
  EXPECT_TRUE(r.ok()) << r.error;
}

TEST(Options, ReportsUsageErrors) {
  struct Case {
    std::string line;
    // The messages are matched as substrings, so a case may give just the part that matters. The
    // key of 63 letters and a "g" has the right length and fails on its last digit alone, whereas
    // "abc" fails on its length.
    const char* message;
  } cases[] = {
      {"", "no command given"},
      {"frobnicate", "unknown command 'frobnicate'"},
      {"--json", "expected a command before '--json'"},
      {"keygen", "keygen needs --key FILE"},
      {"keygen --key", "option --key needs a value"},
      {"bootstrap 300.1.1.1", "bad address '300.1.1.1'"},
      {"bootstrap 127.0.0.1:70000", "bad address '127.0.0.1:70000'"},
      {"listen extra", "too many arguments; usage: corvane listen"},
      {"listen --seq 3", "option --seq does not apply to listen"},
      {"connect", "missing arguments; usage: corvane connect"},
      {"connect abc", "bad public key 'abc': expected 64 hexadecimal digits (got 3 characters)"},
      {"connect " + std::string(63, 'a') + "g", "bad public key"},
      {"connect " + kKey + " " + kKey, "only with --direct"},
      {"connect --direct localhost:7000", "bad address 'localhost:7000'"},
      {"swarm", "missing arguments; usage: corvane swarm TOPIC"},
      {"put", "missing arguments"},
      {"put a b", "too many arguments"},
      {"get nothex", "bad content hash 'nothex'"},
      {"mput v --seq -1", "--seq needs a whole number of at least 0"},
      {"mget 123", "bad public key '123'"},
      {"share", "missing arguments; usage: corvane share FILE..."},
      {"fetch " + kKey, "missing arguments; usage: corvane fetch HASH DEST"},
      {"fetch zz out", "bad content hash 'zz'"},
      {"status --bootstrap 1.2.3", "--bootstrap: bad address '1.2.3'"},
      {"status --bootstrap 1.2.3.4:99999", "--bootstrap: bad address"},
      {"status --port 70000", "--port needs a number from 0 to 65535"},
      {"status --timeout 0", "--timeout needs a positive number of seconds"},
      {"status --timeout soon", "--timeout needs a positive number of seconds, not 'soon'"},
      {"status --json=yes", "option --json takes no value"},
      {"status --frob", "unknown option '--frob'"},
      {"status --topic t", "option --topic does not apply to status"},
      {"help nothing", "unknown command 'nothing'"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_command_line(words(c.line));
    EXPECT_FALSE(r.ok()) << c.line;
    EXPECT_THAT(r.error, HasSubstr(c.message)) << c.line;
  }
}

TEST(Options, HelpNamesEveryCommandAndTheExitCodes) {
  const std::string help = help_text();
  for (const char* c : {"keygen", "bootstrap", "listen", "connect", "swarm", "put", "get", "mput", "mget", "share",
                        "fetch", "status", "demo"}) {
    // The two spaces in front tie the match to an indented command name. They also keep "get" from
    // being found inside "mget", and "put" inside "mput".
    EXPECT_THAT(help, HasSubstr(std::string("  ") + c)) << c;
    EXPECT_TRUE(is_command(c));
  }
  EXPECT_THAT(help, HasSubstr("2  usage error"));
  EXPECT_THAT(help, HasSubstr("3  time-out"));
  EXPECT_THAT(command_usage("fetch"), HasSubstr("usage: corvane fetch HASH DEST"));
  // --help after a command skips the argument checks, so `corvane get --help` shows its usage.
  ParseResult r = parse_command_line(words("get --help"));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.options.help);
}

TEST(Options, ArgumentsAfterDoubleDashAreTakenAsTheyStand) {
  // The double dash itself is dropped: one argument is left, and it is not looked up as an option.
  ParseResult r = parse_command_line(words("put -- --not-an-option"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.options.args, std::vector<std::string>{"--not-an-option"});
  // A single dash is an ordinary argument, not an option without a name.
  r = parse_command_line(words("put -"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.options.args, std::vector<std::string>{"-"});
}

}  // namespace
}  // namespace corvane::cli
