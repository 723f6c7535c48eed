// Fetching and serving engines wired to each other in memory: whole files fetched and verified
// from one and from several holders, with queued or synchronous delivery, back-pressure, a
// lying holder and a resumed fetch.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "overlay/hashing.h"
#include "overlay/protocol.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::read_file;
using corvane::testkit::TempDir;
using corvane::testkit::write_file;
using test::TestNetwork;

// One side of a transfer: an index, the engine working on it and a log of the outcomes it
// reported. The callbacks capture this, so a Node must stay where it was built. The engine keeps a
// pointer to index, which is therefore declared first and destroyed last.
struct Node {
  explicit Node(const std::string& dir, unsigned workers) {
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(index.load(dir + kIndexLogName));
    ProtocolSettings s;
    s.worker_threads = workers;
    engine = std::make_unique<Protocol>(&index, s);
    engine->on_fetched = [this](const std::string& h, const std::string& d) {
      results.push_back("fetched " + h + " " + d);
    };
    engine->on_failed = [this](const std::string& h, const std::string& r) {
      results.push_back("failed " + h + " " + r);
    };
    engine->tick(1000);
  }
  ContentIndex index;
  std::unique_ptr<Protocol> engine;
  std::vector<std::string> results;
};

// The parameter is the number of worker threads of the fetching node a; the holders b and c run
// with none.
class EndToEndTest : public ::testing::TestWithParam<unsigned> {
 protected:
  EndToEndTest() : a(dir.file("a"), GetParam()), b(dir.file("b"), 0), c(dir.file("c"), 0) {
    bytes = test::random_bytes(6 * 1048576 + 12345, 21);
    EXPECT_TRUE(write_file(source(), bytes));
    hash = content_hash_of(source());
  }
  std::string source() const { return dir.file("source.bin"); }
  std::string dest() const { return dir.file("a/fetched.bin"); }
  void expect_fetched() {
    // Exactly one outcome is allowed, so a second report or an earlier failure shows up here as
    // well.
    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results[0], "fetched " + hash + " " + dest());
    EXPECT_EQ(read_file(dest()), bytes);
    EXPECT_FALSE(std::filesystem::exists(dest() + kPartialSuffix));
  }

  // The order of these members matters: the nodes create their directories under dir, and on
  // destruction net goes before the engines it links, with dir removed after them.
  TempDir dir;
  Node a, b, c;
  TestNetwork net;
  std::string bytes;
  std::string hash;
};

TEST_P(EndToEndTest, FromOneHolder) {
  b.engine->serve(hash, source());
  net.connect(a.engine.get(), b.engine.get(), "a", "b");
  a.engine->fetch(hash, dest());
  net.run();
  expect_fetched();
}

TEST_P(EndToEndTest, FromTwoHoldersUsingBoth) {
  b.engine->serve(hash, source());
  c.engine->serve(hash, source());
  // The first of the pair is a's end of the link and the second is the holder's, so ba counts the
  // chunk data that b sent.
  auto [ab, ba] = net.connect(a.engine.get(), b.engine.get(), "a", "b");
  auto [ac, ca] = net.connect(a.engine.get(), c.engine.get(), "a", "c");
  a.engine->fetch(hash, dest());
  net.run();
  expect_fetched();
  EXPECT_GT(ba->chunk_data_sent, 0u);
  EXPECT_GT(ca->chunk_data_sent, 0u);
}

TEST_P(EndToEndTest, SynchronousDeliveryAndBackPressure) {
  net.synchronous = true;
  b.engine->serve(hash, source());
  auto [ab, ba] = net.connect(a.engine.get(), b.engine.get(), "a", "b");
  // b's end takes a handful of frames and then reports itself blocked, which forces the holder to
  // stop in the middle of serving.
  ba->accept_budget = 5;
  a.engine->fetch(hash, dest());
  net.run();
  // The fetch may still be waiting for room at this point; what must not have happened is a
  // failure.
  EXPECT_TRUE(a.results.empty() || a.results[0].rfind("fetched", 0) == 0);
  // The bound turns a stalled transfer into a failed expectation instead of an endless loop.
  for (int round = 0; round < 1000 && a.results.empty(); ++round) {
    if (ba->blocked) {
      ba->accept_budget = 5;
      // Budget and flag are reset before on_drain(), because the holder may send at once and block
      // again; clearing the flag afterwards would lose that and stall the transfer.
      ba->blocked = false;
      b.engine->on_drain(ba);
    }
    net.run();
  }
  expect_fetched();
}

TEST_P(EndToEndTest, LyingHolderIsFoundOutChunkByChunk) {
  b.engine->serve(hash, source());
  c.engine->serve(hash, source());
  // The lying holder is connected first, so that it is there to be asked before the honest one.
  auto [ac, ca] = net.connect(a.engine.get(), c.engine.get(), "a", "c");
  ca->corrupt_chunk_data = true;
  auto [ab, ba] = net.connect(a.engine.get(), b.engine.get(), "a", "b");
  a.engine->fetch(hash, dest());
  net.run();
  expect_fetched();
  // Shows that the liar was really used: its bad chunks were refused and the right content still
  // came together from b.
  EXPECT_GT(ca->chunk_data_sent, 0u);
  EXPECT_GT(ba->chunk_data_sent, 0u);
}

TEST_P(EndToEndTest, InterruptedFetchResumesFromThePartialFile) {
  b.engine->serve(hash, source());
  auto [ab, ba] = net.connect(a.engine.get(), b.engine.get(), "a", "b");
  a.engine->fetch(hash, dest());
  // A limited run stops the exchange partway, so the disconnect hits an unfinished fetch that
  // already has chunks on disk.
  net.run(40);
  net.disconnect(ab);
  ASSERT_EQ(a.results.size(), 1u);
  EXPECT_EQ(a.results[0], "failed " + hash + " every holder disconnected");
  const size_t first_round = ba->chunk_data_sent;
  ASSERT_GT(first_round, 0u);
  a.results.clear();
  auto [ab2, ba2] = net.connect(a.engine.get(), b.engine.get(), "a", "b");
  a.engine->fetch(hash, dest());
  net.run();
  expect_fetched();
  const size_t total = b.index.find_chunk_list(hash)->size();
  // A fetch from scratch would need every chunk again, so fewer than the total proves that the
  // partial file was used.
  EXPECT_LT(ba2->chunk_data_sent, total);
}

TEST_P(EndToEndTest, CancelledFetchLeavesNoRequestsBehind) {
  b.engine->serve(hash, source());
  auto [ab, ba] = net.connect(a.engine.get(), b.engine.get(), "a", "b");
  a.engine->fetch(hash, dest());
  net.run(20);
  a.engine->cancel(hash, true);
  // Lets whatever a sent on cancelling reach b, whose queue for this link is then expected to be
  // empty.
  net.run();
  ASSERT_EQ(a.results.size(), 1u);
  // Cancelling is reported through on_failed like other failures, and only once.
  EXPECT_EQ(a.results[0], "failed " + hash + " cancelled");
  EXPECT_FALSE(std::filesystem::exists(dest() + kPartialSuffix));
  EXPECT_EQ(b.engine->queued_jobs(ba), 0u);
}

// The same flows with verification and writes inline (test_overlay) and on two worker threads
// (test_overlay_threads).
#if defined(OVERLAY_WORKER_THREADS) && OVERLAY_WORKER_THREADS > 0
INSTANTIATE_TEST_SUITE_P(Workers, EndToEndTest, ::testing::Values(unsigned{OVERLAY_WORKER_THREADS}));
#else
INSTANTIATE_TEST_SUITE_P(Inline, EndToEndTest, ::testing::Values(0u));
#endif

}  // namespace
}  // namespace vaeloverlay
