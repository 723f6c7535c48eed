// Overlay nodes over real encrypted connections on loopback: two nodes fetching a 64 MiB file
// from its publisher at once, a fetch that uses both of its holders, a holder that corrupts what
// it serves, and a fetching process killed with SIGKILL that resumes when it is started again.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "encoding/records.h"
#include "fetch_helper_process.h"
#include "godot/host/signal_recorder.h"
#include "godot/printers.h"
#include "live_node.h"
#include "overlay/chunker.h"
#include "overlay/hashing.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace corvane::overlay_test {
namespace {

using godot::String;
using godot::host::SignalRecorder;
using testkit::TempDir;

constexpr size_t kFileBytes = 64u << 20;

// Nodes are locals of each test, so they are freed before the engine. The engine is declared after
// dir and goes before the directory is removed.
class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    EXPECT_EQ(engine.load_entry(&overlay_test_extension_init), godot::OK);
    source = dir.file("published.bin");
    EXPECT_TRUE(testkit::write_file(source, vaeloverlay::test::random_bytes(kFileBytes, 11)));
    hash = vaeloverlay::content_hash_of(source);
  }
  std::unique_ptr<LiveNode> node(const std::string& name, LiveNodeOptions options = {}) {
    auto n = make_live_node(engine, dir.file(name), options);
    EXPECT_NE(n, nullptr);
    return n;
  }
  // counts[i] belongs to nodes[i], so both lists need the same length. The match is exact: with
  // two clients the listener must see 2 and each client 1, as clients do not count one another.
  bool wait_for_peers(const std::vector<LiveNode*>& nodes, const std::vector<int64_t>& counts) {
    return run_frames_until(engine, [&] {
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i]->peer_count() != counts[i]) return false;
      }
      return true;
    });
  }
  void serve(LiveNode& n) { n.overlay.call("serve", String(hash), String(source)); }
  void fetch(LiveNode& n, const std::string& dest) { n.overlay.call("fetch", String(hash), String(dest)); }
  // The count is asserted first so that fetched[0] exists. The file is then hashed from disk,
  // which checks the result independently of what the signal claims.
  void expect_fetched(const SignalRecorder& fetched, const std::string& dest) {
    ASSERT_EQ(fetched.count(), 1u);
    EXPECT_EQ(fetched[0], godot::Array::make(String(hash), String(dest)));
    EXPECT_EQ(vaeloverlay::content_hash_of(dest), hash);
    EXPECT_EQ(std::filesystem::file_size(dest), kFileBytes);
  }

  TempDir dir;
  godot::host::Engine engine;
  std::string source;
  std::string hash;
};

TEST_F(LiveTest, TwoNodesFetchFromThePublisherAtOnce) {
  auto publisher = node("publisher");
  auto f1 = node("f1");
  auto f2 = node("f2");
  serve(*publisher);
  ASSERT_TRUE(connect_live_nodes(*publisher, {f1.get(), f2.get()}));
  ASSERT_TRUE(wait_for_peers({publisher.get(), f1.get(), f2.get()}, {2, 1, 1}));
  // The recorders are connected before the fetches start, so no early signal can be missed.
  SignalRecorder fetched1(f1->overlay, "content_fetched");
  SignalRecorder fetched2(f2->overlay, "content_fetched");
  SignalRecorder failed1(f1->overlay, "content_failed");
  SignalRecorder failed2(f2->overlay, "content_failed");
  fetch(*f1, f1->storage + "/copy.bin");
  fetch(*f2, f2->storage + "/copy.bin");
  // Waiting for either outcome lets a failed fetch end the test at once instead of using up the
  // whole time limit.
  ASSERT_TRUE(run_frames_until(
      engine, [&] { return fetched1.count() + failed1.count() > 0 && fetched2.count() + failed2.count() > 0; }));
  expect_fetched(fetched1, f1->storage + "/copy.bin");
  expect_fetched(fetched2, f2->storage + "/copy.bin");
}

// The fetcher is the one that listens here and the holders connect to it, so this also shows that
// content can flow from clients to the server.
TEST_F(LiveTest, AFetchFromTwoHoldersUsesBoth) {
  auto fetcher = node("fetcher");
  auto h1 = node("h1");
  auto h2 = node("h2");
  serve(*h1);
  serve(*h2);
  ASSERT_TRUE(connect_live_nodes(*fetcher, {h1.get(), h2.get()}));
  ASSERT_TRUE(wait_for_peers({fetcher.get(), h1.get(), h2.get()}, {2, 1, 1}));
  SignalRecorder fetched(fetcher->overlay, "content_fetched");
  SignalRecorder failed(fetcher->overlay, "content_failed");
  fetch(*fetcher, fetcher->storage + "/copy.bin");
  ASSERT_TRUE(run_frames_until(engine, [&] { return fetched.count() + failed.count() > 0; }));
  expect_fetched(fetched, fetcher->storage + "/copy.bin");
  EXPECT_GT(h1->chunks_sent->load(), 0u);
  EXPECT_GT(h2->chunks_sent->load(), 0u);
}

TEST_F(LiveTest, ACorruptingHolderIsFoundOutAndTheHonestOneCompletesTheFetch) {
  auto fetcher = node("fetcher");
  // Every chunk this node serves is damaged, so all the bytes in the finished file must have come
  // from the good holder. The count check at the end shows that the bad one really was asked and
  // did answer.
  LiveNodeOptions liar;
  liar.corrupt_chunks = true;
  auto bad = node("bad", liar);
  auto good = node("good");
  serve(*bad);
  serve(*good);
  ASSERT_TRUE(connect_live_nodes(*fetcher, {bad.get(), good.get()}));
  ASSERT_TRUE(wait_for_peers({fetcher.get(), bad.get(), good.get()}, {2, 1, 1}));
  SignalRecorder fetched(fetcher->overlay, "content_fetched");
  SignalRecorder failed(fetcher->overlay, "content_failed");
  fetch(*fetcher, fetcher->storage + "/copy.bin");
  ASSERT_TRUE(run_frames_until(engine, [&] { return fetched.count() + failed.count() > 0; }));
  expect_fetched(fetched, fetcher->storage + "/copy.bin");
  EXPECT_GT(bad->chunks_sent->load(), 0u);
  EXPECT_GT(good->chunks_sent->load(), 0u);
}

// The fetcher runs as a separate process, because SIGKILL must end it without any cleanup while
// the holder lives on in this one.
TEST_F(LiveTest, AFetcherKilledMidwayResumesWhenStartedAgain) {
  auto holder = node("holder");
  serve(*holder);
  ASSERT_TRUE(holder->net()->listen(0));
  // Both runs get the same arguments, and so the same storage and destination. That is how the
  // second finds what the first left behind.
  const std::vector<std::string> args = {dir.file("fetcher"), std::to_string(holder->net()->port()),
                                         key_hex(holder->net()->public_key()), hash, dir.file("fetcher/copy.bin")};
  std::filesystem::create_directories(dir.file("fetcher"));
  {
    Helper first(args);
    ASSERT_TRUE(first.started());
    // Once part of the file is in, the holder's network thread is held, so the fetch cannot
    // finish before the kill, and the fetcher dies mid-transfer.
    bool midway = false;
    ASSERT_TRUE(run_frames_until(engine, [&] {
      for (const std::string& l : first.lines()) {
        // The prefix is 9 characters long, so substr(9) is the number after it. A report of
        // "progress 0" does not count, as nothing would be there to resume.
        if (l.rfind("progress ", 0) == 0 && std::stoull(l.substr(9)) > 0) midway = true;
      }
      // Also stops when the process exits, so that an early end fails the next assertion instead
      // of waiting for the time limit.
      return midway || first.poll_exit() >= 0;
    }));
    ASSERT_TRUE(midway) << "the first run ended before any progress";
    holder->net()->hold_network_thread(true);
    first.kill_now();
    // Must be released again, or the holder could not serve the second run.
    holder->net()->hold_network_thread(false);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.file("fetcher/copy.bin") + ".overlay-partial"));
  // The counter runs on across both fetches, so the second run's share is found by subtracting
  // this value.
  const size_t served_before = holder->chunks_sent->load();
  Helper second(args);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(run_frames_until(engine, [&] { return second.poll_exit() >= 0; }));
  EXPECT_EQ(second.poll_exit(), 0);
  EXPECT_EQ(vaeloverlay::content_hash_of(dir.file("fetcher/copy.bin")), hash);
  // The second run asked only for what the first one had not written.
  const size_t chunk_count = vaeloverlay::chunk_file(source, kFileBytes).size();
  const size_t served_again = holder->chunks_sent->load() - served_before;
  // Zero would mean the first run had already finished. Reaching chunk_count would mean the second
  // had started over and gained nothing from the partial file.
  EXPECT_GT(served_again, 0u);
  EXPECT_LT(served_again, chunk_count);
}

}  // namespace
}  // namespace corvane::overlay_test
