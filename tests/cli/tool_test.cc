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
// Since b is a hex digit, 64 of them pass as a well-formed public key or content hash, so a
// command given this value fails for some reason other than its form.
const std::string kKey(64, 'b');

// The value of a field in one --json line: a string's text, or a number or literal as written.
std::string field(const std::string& line, const std::string& key) {
  // The opening quote is part of the tag, so asking for "key" does not match inside "public_key".
  // The colon must follow the name with no space, as the tool writes it.
  const std::string tag = "\"" + key + "\":";
  // The first match wins, even when the text holds several lines, so callers with a whole output
  // cut it to the event they want first.
  size_t at = line.find(tag);
  // A missing field and an empty string both give "", so a comparison with "" can only show that a
  // field has some content.
  if (at == std::string::npos) return "";
  at += tag.size();
  if (line[at] == '"') {
    // The text ends at the next quote and escapes are not decoded, so the values compared in these
    // tests contain no quotes or backslashes.
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  // In {"peer":1,"verified":true} the value of peer ends at the comma and gives 1, while verified
  // ends at the brace and gives true.
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

auto event(const std::string& name) {
  // The name is captured by copy, because the predicate is used after the temporary string made
  // from the caller's literal may be gone.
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
    // Built by hand because tool() takes an initializer_list, which cannot be made from the vector
    // in the table.
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_to_end(argv);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Without --json an argument error goes to standard error alone, so a script reading standard
    // output gets nothing to misparse.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Under --json the error is also an object on standard output.
  RunResult r = run_to_end(tool({"get", "xyz", "--json"}));
  EXPECT_EQ(r.exit_code, 2);
  // The expected text stops before the message's closing quote, since an explanation may follow
  // the rejected value.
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
  // An ed25519 public key is 32 bytes, so 64 hex digits.
  EXPECT_EQ(pk.size(), 64u);
  EXPECT_EQ(field(r.out, "type"), "ed25519");
  EXPECT_THAT(corvane::testkit::read_file(key), HasSubstr("public_key=" + pk));
  EXPECT_EQ(r.out.find("secret"), std::string::npos);  // the secret stays in the file
  // A second keygen on the same path must refuse, as overwriting the file would lose the first
  // secret key. The arguments are well formed, so this is exit code 1 and not 2.
  r = run_to_end(tool({"keygen", "--key", key}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("exists already"));
  // A damaged key file is a usage error that names the file and the line.
  corvane::testkit::write_file(dir.file("bad.key"), "type=ed25519\npublic_key=00\n");
  r = run_to_end(tool({"status", "--key", dir.file("bad.key"), "--timeout", "2"}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("bad key file '" + dir.file("bad.key") + "': line 2: public_key is not 64"));
}

TEST(Tool, AFileThatCannotBeSharedIsAUsageError) {
  // Checked before the peer joins anything, so no bootstrap node is needed.
  RunResult r = run_to_end(tool({"share", "/nonexistent/map.bin", "--bootstrap", "127.0.0.1:9"}));
  // The path came from the command line, so a file that cannot be read counts as a bad argument:
  // 2, not the 1 of a run-time failure.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("cannot share '/nonexistent/map.bin': not a readable file"));
}

TEST(Tool, AMissingLibraryIsARunTimeFailure) {
  RunResult r = run_to_end(tool({"status", "--library", "/nonexistent/libcorvane_peer.so"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot find libcorvane_peer.so (looked at /nonexistent/libcorvane_peer.so)"));
}

TEST(Tool, DirectListenAndConnectChat) {
  ChildProcess server;
  ASSERT_TRUE(server.start(tool({"listen", "--direct", "--json"})));
  // The client can only start after this event: no port was given to the server, and the event is
  // where the test learns which one it got.
  const std::string listening = server.wait_line(event("listening"), 10);
  ASSERT_FALSE(listening.empty()) << server.stderr_text();
  const std::string port = field(listening, "port");

  ChildProcess client;
  ASSERT_TRUE(client.start(tool({"connect", "--direct", "127.0.0.1:" + port, "--json"})));
  const std::string connected = client.wait_line(event("connected"), 15);
  ASSERT_FALSE(connected.empty()) << client.stderr_text();
  EXPECT_EQ(field(connected, "peer"), "1");
  EXPECT_EQ(field(connected, "path"), "direct (127.0.0.1:" + port + ")");
  // The client's own event says nothing about the server's progress, so both ends must report the
  // connection before any text is sent.
  ASSERT_FALSE(server.wait_line(event("connected"), 10).empty());

  // The newline ends the message and is not part of it: the server reports the text without it.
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

// Bootstrap nodes of their own on free loopback ports, for the tests that meet through the DHT.
// Three, as the default list has: a node that joins learns its id from a node other than the
// one it asked.
class ToolOnDht : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port for each node, so test runs side by side do not
    // collide. The real ports are read back from the node events.
    ASSERT_TRUE(boot_.start(tool({"bootstrap", "127.0.0.1:0", "127.0.0.2:0", "127.0.0.3:0", "--json"})));
    for (int i = 1; i <= 3; i++) {
      // The predicate counts node events from zero in every call and accepts the i-th one. This
      // relies on wait_line going through the output from its first line each time, not from where
      // the last call stopped.
      const std::string node = boot_.wait_line(
          [&, n = 0](const std::string& l) mutable { return field(l, "event") == "node" && ++n == i; }, 10);
      ASSERT_FALSE(node.empty()) << boot_.stderr_text();
      const std::string address = field(node, "address");
      ASSERT_EQ(address.rfind("127.0.0." + std::to_string(i) + ":", 0), 0u) << node;
      bootstrap_.push_back(address);
    }
  }
  // GoogleTest runs this even when SetUp ended at a failed assertion. The nodes must outlive every
  // process of the test body, which is why they stop here.
  void TearDown() override { EXPECT_EQ(boot_.stop(), 0) << boot_.stderr_text(); }

  // Appends the fixture's nodes and --json to a command. The caller's arguments go first so that
  // the command name stays right behind the program name; --bootstrap is repeated once per node.
  std::vector<std::string> on_dht(std::vector<std::string> args) {
    std::vector<std::string> v{kTool};
    v.insert(v.end(), args.begin(), args.end());
    for (const std::string& b : bootstrap_) v.insert(v.end(), {"--bootstrap", b});
    v.push_back("--json");
    return v;
  }

  ChildProcess boot_;
  std::vector<std::string> bootstrap_;
};

TEST_F(ToolOnDht, ListenAndConnectByKeyChat) {
  ChildProcess listener;
  ASSERT_TRUE(listener.start(on_dht({"listen"})));
  const std::string listening = listener.wait_line(event("listening"), 20);
  ASSERT_FALSE(listening.empty()) << listener.stderr_text();
  // No --key was given, so the event is the test's only source for the key the caller has to dial.
  const std::string key = field(listening, "public_key");
  ASSERT_EQ(key.size(), 64u);

  ChildProcess caller;
  ASSERT_TRUE(caller.start(on_dht({"connect", key, "--timeout", "30"})));
  // The wait is longer than the tool's own 30 s limit, so a failed attempt ends with the tool's
  // explanation on standard error before the test gives up.
  const std::string connected = caller.wait_line(event("connected"), 40);
  ASSERT_FALSE(connected.empty()) << caller.stderr_text();
  EXPECT_EQ(field(connected, "public_key"), key);
  // Which path the two find is left open; it only has to be reported, and to be the same again in
  // the link event below.
  EXPECT_FALSE(field(connected, "path").empty());
  const std::string heard = listener.wait_line(event("connected"), 10);
  ASSERT_FALSE(heard.empty()) << listener.stderr_text();

  caller.write_stdin("hello over the DHT\n");
  std::string got = listener.wait_line(event("message"), 10);
  EXPECT_EQ(field(got, "text"), "hello over the DHT");
  // Peer numbers belong to the process that prints them, so the message is matched with the
  // listener's own connected event.
  EXPECT_EQ(field(got, "peer"), field(heard, "peer"));
  listener.write_stdin("and back\n");
  got = caller.wait_line(event("message"), 10);
  EXPECT_EQ(field(got, "text"), "and back");
  // The round trip, and the path again, a moment after the connection.
  const std::string link = caller.wait_line(event("link"), 10);
  EXPECT_NE(field(link, "srtt_ms"), "");
  EXPECT_EQ(field(link, "path"), field(connected, "path"));

  caller.close_stdin();
  EXPECT_EQ(caller.wait_exit(10), 0) << caller.stderr_text();
  EXPECT_FALSE(listener.wait_line(event("disconnected"), 20).empty());
  EXPECT_EQ(listener.stop(), 0);
}

TEST_F(ToolOnDht, ShareAndFetchWithJsonOutput) {
  corvane::testkit::TempDir dir;
  std::string content;
  // 7919 leaves 15 when divided by 26, so the text runs a, p, e and on through the whole alphabet.
  // The largest product is about 2.38 billion, which still fits in 32 bits.
  for (uint32_t i = 0; i < 300000; i++) content += char('a' + (i * 7919u) % 26);
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("map.bin"), content));

  ChildProcess sharer;
  ASSERT_TRUE(sharer.start(on_dht({"share", dir.file("map.bin"), "--store", dir.file("share-store")})));
  const std::string sharing = sharer.wait_line(event("sharing"), 20);
  ASSERT_FALSE(sharing.empty()) << sharer.stderr_text();
  const std::string hash = field(sharing, "hash");
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(field(sharing, "bytes"), std::to_string(content.size()));

  ChildProcess fetcher;
  ASSERT_TRUE(fetcher.start(on_dht({"fetch", hash, dir.file("copy.bin"), "--timeout", "45"})));
  // The wait exceeds the fetcher's 45 s limit, so the tool reports a time-out itself. After the
  // exit its list of lines is complete and can be checked as a whole.
  EXPECT_EQ(fetcher.wait_exit(50), 0) << fetcher.stderr_text();
  const std::vector<std::string>& lines = fetcher.lines();
  std::string fetched;
  for (const std::string& l : lines) {
    // Every line is one JSON object.
    EXPECT_EQ(l.front(), '{') << l;
    EXPECT_EQ(l.back(), '}') << l;
    if (field(l, "event") == "fetched") fetched = l;
  }
  ASSERT_FALSE(fetched.empty()) << fetcher.stderr_text();
  EXPECT_EQ(field(fetched, "hash"), hash);
  EXPECT_EQ(field(fetched, "verified"), "true");
  EXPECT_EQ(field(fetched, "bytes"), std::to_string(content.size()));
  EXPECT_EQ(corvane::testkit::read_file(dir.file("copy.bin")), content);
  // The fetched event found above proves that there is at least one line, so front() is valid
  // here.
  EXPECT_EQ(field(lines.front(), "event"), "ready");
  // The sharer is stopped last because the fetcher needs it as the source of the content.
  EXPECT_EQ(sharer.stop(), 0);
}

TEST_F(ToolOnDht, ImmutableAndMutableRecords) {
  RunResult r = run_to_end(on_dht({"put", "a value for later"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Other events may come before this one, and field() would take a hash from the first line that
  // has one. If the event is missing, substr throws on npos and the test fails.
  const std::string put = r.out.substr(r.out.find("{\"event\":\"put\""));
  const std::string hash = field(put, "hash");
  // The process that stored the value has already exited, so the answer has to come from the nodes
  // that keep it.
  r = run_to_end(on_dht({"get", hash}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"value\":\"a value for later\""));

  corvane::testkit::TempDir dir;
  ASSERT_EQ(run_to_end(tool({"keygen", "--key", dir.file("id.key")})).exit_code, 0);
  // The sequence number is given explicitly so that the lookups below can ask for exactly 4 and
  // for something above it.
  r = run_to_end(on_dht({"mput", "score=10", "--seq", "4", "--key", dir.file("id.key")}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string pk = field(r.out.substr(r.out.find("{\"event\":\"mput\"")), "public_key");
  r = run_to_end(on_dht({"mget", pk}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"seq\":4,\"value\":\"score=10\""));
  // A value newer than any stored one is not found: a run-time failure, not a time-out.
  r = run_to_end(on_dht({"mget", pk, "--min-seq", "5"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("no value stored under public key " + pk));
}

TEST_F(ToolOnDht, TwoSwarmMembersMeetAndChat) {
  ChildProcess a, b;
  ASSERT_TRUE(a.start(on_dht({"swarm", "tool-test-lobby"})));
  ASSERT_TRUE(b.start(on_dht({"swarm", "tool-test-lobby"})));
  const std::string a_met = a.wait_line(event("swarm_connection"), 30);
  ASSERT_FALSE(a_met.empty()) << a.stderr_text();
  ASSERT_FALSE(b.wait_line(event("connected"), 30).empty()) << b.stderr_text();
  // Sent only after both members have reported their connection, so that there is a peer to
  // receive the line.
  a.write_stdin("anyone here?\n");
  EXPECT_EQ(field(b.wait_line(event("message"), 10), "text"), "anyone here?");
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST(Tool, UnreachableBootstrapNodesTimeOutWithAMessage) {
  // The discard port: nothing answers there.
  RunResult r = run_to_end(tool({"status", "--bootstrap", "127.0.0.1:9", "--timeout", "2"}), 30);
  // Exit code 3 is kept for time-outs, apart from 1 for run-time failures and 2 for usage errors.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("no answer from the bootstrap nodes 127.0.0.1:9 within 2 s"));
  r = run_to_end(tool({"get", kKey, "--bootstrap", "127.0.0.1:9", "--timeout", "2", "--json"}), 30);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, HasSubstr("\"event\":\"error\""));
}

}  // namespace
