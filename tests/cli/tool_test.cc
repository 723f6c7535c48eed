// The corvane tool as a user runs it: separate processes, their exit codes and their --json output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "testkit/temp_dir.h"

namespace {

using corvane::testing::ChildProcess;
using corvane::testing::run_to_end;
using corvane::testing::RunResult;
using ::testing::HasSubstr;

const std::string kTool = CORVANE_TOOL;
const std::string kKey(64, 'b');

// The value of a field in one --json line: a string's text, or a number or literal as written.
std::string field(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  if (line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

auto event(const std::string& name) {
  return [name](const std::string& line) { return field(line, "event") == name; };
}

std::vector<std::string> tool(std::initializer_list<std::string> args) {
  std::vector<std::string> v{kTool};
  v.insert(v.end(), args);
  return v;
}

TEST(Tool, EveryCommandsArgumentErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"nonsense"}, "unknown command 'nonsense'"},
      {{"keygen"}, "keygen needs --key FILE"},
      {{"bootstrap", "1.2.3.400"}, "bad address '1.2.3.400'"},
      {{"bootstrap", "--interval", "-2"}, "--interval needs a positive number"},
      {{"listen", "extra"}, "too many arguments"},
      {{"connect"}, "missing arguments"},
      {{"connect", "12ab"}, "bad public key '12ab'"},
      {{"connect", "--direct", "127.0.0.1"}, "bad address '127.0.0.1'"},
      {{"swarm"}, "missing arguments"},
      {{"put"}, "missing arguments"},
      {{"get", "xyz"}, "bad content hash 'xyz'"},
      {{"mput", "v", "--seq", "x"}, "--seq needs a whole number"},
      {{"mget", std::string(65, 'a')}, "bad public key"},
      {{"share"}, "missing arguments"},
      {{"fetch", kKey}, "missing arguments"},
      {{"fetch", "nothex", "out"}, "bad content hash 'nothex'"},
      {{"status", "--bootstrap", "localhost:49737"}, "--bootstrap: bad address 'localhost:49737'"},
      {{"status", "--port", "-1"}, "--port needs a number from 0 to 65535"},
      {{"demo", "--topic", "x"}, "option --topic does not apply to demo"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_to_end(argv);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Under --json the error is also an object on standard output.
  RunResult r = run_to_end(tool({"get", "xyz", "--json"}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.out, HasSubstr("{\"event\":\"error\",\"message\":\"bad content hash 'xyz'"));
}

TEST(Tool, HelpListsCommandsAndExitCodes) {
  RunResult r = run_to_end(tool({"--help"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("exit codes:"));
  EXPECT_THAT(r.out, HasSubstr("fetch HASH DEST"));
  r = run_to_end(tool({"help", "share"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("usage: corvane share FILE..."));
}

TEST(Tool, KeygenWritesOnceAndBadKeyFilesAreNamed) {
  corvane::testkit::TempDir dir;
  const std::string key = dir.file("me.key");
  RunResult r = run_to_end(tool({"keygen", "--key", key, "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string pk = field(r.out, "public_key");
  EXPECT_EQ(pk.size(), 64u);
  EXPECT_EQ(field(r.out, "type"), "ed25519");
  EXPECT_THAT(corvane::testkit::read_file(key), HasSubstr("public_key=" + pk));
  EXPECT_EQ(r.out.find("secret"), std::string::npos);  // the secret stays in the file
  r = run_to_end(tool({"keygen", "--key", key}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("exists already"));
  // A damaged key file is a usage error that names the file and the line.
  corvane::testkit::write_file(dir.file("bad.key"), "type=ed25519\npublic_key=00\n");
  r = run_to_end(tool({"status", "--key", dir.file("bad.key"), "--timeout", "2"}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("bad key file '" + dir.file("bad.key") + "': line 2: public_key is not 64"));
}

TEST(Tool, AMissingLibraryIsARunTimeFailure) {
  RunResult r = run_to_end(tool({"status", "--library", "/nonexistent/libcorvane_peer.so"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot find libcorvane_peer.so (looked at /nonexistent/libcorvane_peer.so)"));
}

TEST(Tool, DirectListenAndConnectChat) {
  ChildProcess server;
  ASSERT_TRUE(server.start(tool({"listen", "--direct", "--json"})));
  const std::string listening = server.wait_line(event("listening"), 10);
  ASSERT_FALSE(listening.empty()) << server.stderr_text();
  const std::string port = field(listening, "port");

  ChildProcess client;
  ASSERT_TRUE(client.start(tool({"connect", "--direct", "127.0.0.1:" + port, "--json"})));
  const std::string connected = client.wait_line(event("connected"), 15);
  ASSERT_FALSE(connected.empty()) << client.stderr_text();
  EXPECT_EQ(field(connected, "peer"), "1");
  EXPECT_EQ(field(connected, "path"), "direct (127.0.0.1:" + port + ")");
  ASSERT_FALSE(server.wait_line(event("connected"), 10).empty());

  client.write_stdin("hello from the client\n");
  std::string got = server.wait_line(event("message"), 10);
  EXPECT_EQ(field(got, "text"), "hello from the client");
  server.write_stdin("hello back\n");
  got = client.wait_line(event("message"), 10);
  EXPECT_EQ(field(got, "text"), "hello back");
  EXPECT_EQ(field(got, "peer"), "1");
  ASSERT_FALSE(client.wait_line(event("link"), 10).empty());

  // The end of the client's input ends its chat; the server sees it leave and stops on SIGTERM.
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(10), 0) << client.stderr_text();
  EXPECT_FALSE(server.wait_line(event("disconnected"), 15).empty());
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
