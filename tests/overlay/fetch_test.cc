// The fetching side of the protocol engine, driven message by message through recording
// transports and a fake clock.

#include <gtest/gtest.h>

#include <filesystem>

#include "overlay/protocol.h"
#include "overlay_test_util.h"
#include "testkit/fake_clock.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::FakeClock;
using corvane::testkit::read_file;
using corvane::testkit::TempDir;
using corvane::testkit::write_file;
using test::RecordingTransport;
using test::TestContent;

// Half-open: range(0, 12) gives 0 to 11, and a call with from >= to gives an empty vector.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// One callback's result. For a success, text holds the destination path; for a failure, it holds
// the reason, so check fetched before reading it.
struct Outcome {
  std::string hash;
  std::string text;
  bool fetched;
};

// The tests play the peers by dispatching encoded messages themselves. The engine keeps a pointer
// to index, so index must stay declared before it: it is then built first and destroyed last.
class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : content(TestContent::uniform(20, 500)), engine(&index) {
    EXPECT_TRUE(index.load(dir.path() + kIndexLogName));
    engine.on_fetched = [this](const std::string& h, const std::string& d) { outcomes.push_back({h, d, true}); };
    engine.on_failed = [this](const std::string& h, const std::string& r) { outcomes.push_back({h, r, false}); };
    // Every report must give the full size of the current content as its total, so a test that
    // swaps the content has to do so before it fetches.
    engine.on_progress = [this](const std::string&, uint64_t got, uint64_t total) {
      progress.emplace_back(clock.now(), got);
      EXPECT_EQ(total, content.bytes.size());
    };
    engine.tick(clock.now());
  }

  std::string dest() const { return dir.file("out.bin"); }
  // Call this before fetch(): the request, the hash list, the chunk messages and the expected
  // total are all read from content at the moment they are used.
  void use(TestContent c) { content = std::move(c); }
  void fetch() { engine.fetch(content.hash_hex, dest()); }
  // Dispatches just the first encoded message, so it suits lists that fit in one. Tests of longer
  // exchanges encode and dispatch the batches themselves.
  void hashes_from(RecordingTransport& t, const TestContent& c) {
    engine.dispatch(&t, msg::kChunkHashes, encode_chunk_hashes(c.key(), 0, c.infos)[0]);
  }
  void hashes_from(RecordingTransport& t) { hashes_from(t, content); }
  // Corruption flips the lowest bit of the message's last byte. Its length and the chunk index
  // stay as they were, so the message still parses and the damage has to be found by checking the
  // data.
  void data_from(RecordingTransport& t, uint64_t i, bool corrupt = false) {
    std::vector<uint8_t> m = encode_chunk_data(content.key(), i, content.chunk(i), content.length(i));
    if (corrupt) m.back() ^= 1;
    engine.dispatch(&t, msg::kChunkData, m);
  }
  // Ticks once, at the new time. A long jump is therefore seen as a single late tick, not as a
  // series of ticks on the way.
  void advance(uint64_t ms) {
    clock.advance(ms);
    engine.tick(clock.now());
  }

  TempDir dir;
  TestContent content;
  ContentIndex index;
  Protocol engine;
  FakeClock clock;
  RecordingTransport t1{"t1"}, t2{"t2"};
  std::vector<Outcome> outcomes;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// With no capacity hint a holder may have 12 chunks outstanding. Each arrival frees one slot and
// the next unrequested chunk takes it: 0 brings 12, 1 brings 13, and so on until 7 brings 19. The
// remaining arrivals only drain the window.
TEST_F(FetchTest, TwentyChunksFromOnePeer) {
  engine.add_transport(&t1);
  fetch();
  auto req = t1.of_type(msg::kContentRequest);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].payload, encode_content_request(hash_from_text(content.hash_hex).data(), ""));
  hashes_from(t1);
  ASSERT_EQ(t1.needs().size(), 1u);
  EXPECT_EQ(t1.needs()[0], range(0, 12));
  data_from(t1, 0);
  ASSERT_EQ(t1.needs().size(), 2u);
  EXPECT_EQ(t1.needs()[1], (std::vector<uint64_t>{12}));
  for (uint64_t i = 1; i < 20; ++i) data_from(t1, i);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].fetched);
  EXPECT_EQ(outcomes[0].hash, content.hash_hex);
  EXPECT_EQ(outcomes[0].text, dest());
  EXPECT_EQ(read_file(dest()), content.bytes);
  EXPECT_EQ(engine.transfer_count(), 0u);
}

// Of 30 chunks the first holder takes 0 to 11 and the second 12 to 23. Chunks 24 to 29 wait for a
// free slot, so no chunk is asked of both peers.
TEST_F(FetchTest, SecondHolderGetsTheNextWindow) {
  use(TestContent::uniform(30, 100));
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  hashes_from(t1);
  EXPECT_EQ(t1.needs(), (std::vector<std::vector<uint64_t>>{range(0, 12)}));
  hashes_from(t2);
  EXPECT_EQ(t2.needs(), (std::vector<std::vector<uint64_t>>{range(12, 24)}));
  EXPECT_EQ(t1.needs().size(), 1u);  // no new file, no new requests to the first holder
  EXPECT_EQ(engine.find_transfer(content.hash_hex)->holders.size(), 2u);
}

// The first list fixed the count at 20. A peer offering 21 is not made a holder and gets no
// requests, while the running transfer keeps the holder it has.
TEST_F(FetchTest, ListOfAnotherLengthIsIgnored) {
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  hashes_from(t1);
  hashes_from(t2, TestContent::uniform(21, 500));
  EXPECT_TRUE(t2.needs().empty());
  EXPECT_EQ(engine.find_transfer(content.hash_hex)->holders.size(), 1u);
}

// Requests move only when another holder has nothing to do. The clock stands still during the
// setup, so t1's requests are exactly as old as the time advanced: at 1999 ms they stay, at 2000
// ms all twelve are cancelled at t1 and asked of t2.
TEST_F(FetchTest, SlowRequestMovesToAnIdleHolderAfter2000ms) {
  use(TestContent::uniform(14, 100));
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  hashes_from(t1);
  hashes_from(t2);
  EXPECT_EQ(t2.needs()[0], range(12, 14));
  // These two were all that t2 had been asked for, and no chunk is left unrequested, so it is now
  // idle and can take over t1's work.
  data_from(t2, 12);
  data_from(t2, 13);
  advance(1999);
  EXPECT_TRUE(t1.cancels().empty());
  EXPECT_EQ(t2.needs().size(), 1u);
  advance(1);
  ASSERT_EQ(t1.cancels().size(), 1u);
  EXPECT_EQ(t1.cancels()[0], range(0, 12));
  ASSERT_EQ(t2.needs().size(), 2u);
  EXPECT_EQ(t2.needs()[1], range(0, 12));
  // The slow holder's late copy is still welcome.
  data_from(t1, 0);
  for (uint64_t i = 1; i < 12; ++i) data_from(t2, i);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].fetched);
}

TEST_F(FetchTest, MovingCanBeTurnedOff) {
  // A negative value disables moving. The 5000 ms below is well past the usual 2000 ms but short
  // of the 30000 ms stall limit, so nothing else can end the fetch first.
  engine.settings().steal_after_ms = -1;
  use(TestContent::uniform(14, 100));
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  hashes_from(t1);
  hashes_from(t2);
  data_from(t2, 12);
  data_from(t2, 13);
  advance(5000);
  EXPECT_TRUE(t1.cancels().empty());
}

// Valid indexes are 0 to 19, so 20 is the first one out of range. The bytes are those of a good
// chunk, which leaves the index as the one thing wrong. No slot is freed, so no new request goes
// out.
TEST_F(FetchTest, ChunkBeyondTheListChangesNothing) {
  engine.add_transport(&t1);
  fetch();
  hashes_from(t1);
  engine.dispatch(&t1, msg::kChunkData, encode_chunk_data(content.key(), 20, content.chunk(0), content.length(0)));
  EXPECT_EQ(t1.needs().size(), 1u);
  EXPECT_EQ(engine.find_transfer(content.hash_hex)->missing.size(), 20u);
  EXPECT_TRUE(outcomes.empty());
}

// t1 is asked for 0 to 11 and t2 for the remaining 12 to 19, which fills 8 of its 12 slots. The
// rejected chunk can therefore go to t2 at once, without waiting for one of its chunks to arrive.
TEST_F(FetchTest, CorruptChunkIsAskedOfAnotherHolder) {
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  hashes_from(t1);
  hashes_from(t2);
  data_from(t1, 0, true);
  // t1's free slot stays empty (it has failed chunk 0 and nothing else is left); t2 is asked.
  EXPECT_EQ(t1.needs().size(), 1u);
  EXPECT_EQ(t2.needs().back(), (std::vector<uint64_t>{0}));
  for (uint64_t i = 1; i < 12; ++i) data_from(t1, i);
  // t2 delivers what it was asked for: chunk 0, moved over from t1, and its own 12 to 19.
  for (uint64_t i = 0; i < 20; ++i) {
    if (i == 0 || i >= 12) data_from(t2, i);
  }
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].fetched);
  EXPECT_EQ(read_file(dest()), content.bytes);
}

TEST_F(FetchTest, LosingTheOnlyHolderFailsTheFetch) {
  engine.add_transport(&t1);
  fetch();
  hashes_from(t1);
  data_from(t1, 0);
  engine.remove_transport(&t1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].fetched);
  EXPECT_EQ(outcomes[0].text, "every holder disconnected");
  // A lost holder ends the fetch but leaves the partial file, so a later fetch to the same
  // destination can continue from it.
  EXPECT_TRUE(std::filesystem::exists(dest() + kPartialSuffix));
}

// Peers that have not answered yet still count as possible holders. Removing t1 leaves t2 to wait
// for; only when the pool is empty does the fetch fail.
TEST_F(FetchTest, LosingTheLastPeerBeforeAnyListFailsTheFetch) {
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  engine.remove_transport(&t1);
  EXPECT_TRUE(outcomes.empty());
  engine.remove_transport(&t2);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "every holder disconnected");
}

TEST_F(FetchTest, LosingOneOfTwoHoldersRequestsItsChunksAgain) {
  use(TestContent::uniform(30, 100));
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  hashes_from(t1);
  hashes_from(t2);
  // Chunks 12 to 23 become free again, but t1 already has its full 12 outstanding. It can take one
  // only after chunk 0 arrives, and then gets 12, the lowest free index, ahead of the never
  // requested 24.
  engine.remove_transport(&t2);
  data_from(t1, 0);
  EXPECT_EQ(t1.needs().back(), (std::vector<uint64_t>{12}));
  EXPECT_TRUE(outcomes.empty());
}

// A fetch with no peers is not refused, it waits. The limit is exclusive: a silence of exactly
// 30000 ms is still allowed, and 30001 ms fails it.
TEST_F(FetchTest, UnansweredFetchStallsAfterThirtySeconds) {
  fetch();
  advance(30000);
  EXPECT_TRUE(outcomes.empty());
  advance(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "stalled: no progress");
}

// Accepting a list restarts the stall period. The fetch is still alive 50000 ms after it began,
// because only 30000 ms have passed since the list.
TEST_F(FetchTest, SilentHolderStalls) {
  engine.add_transport(&t1);
  fetch();
  advance(20000);
  hashes_from(t1);  // progress at 21000 after the start
  advance(30000);
  EXPECT_TRUE(outcomes.empty());
  advance(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "stalled: no progress");
}

// After 10000 + 20001 ms the first fetch would have stalled, but the second is only 20001 ms old
// and nothing is reported. Another 10000 ms takes it to 30001 ms, and the single outcome belongs
// to it.
TEST_F(FetchTest, SecondFetchReplacesTheFirstSilently) {
  fetch();
  advance(10000);
  fetch();
  advance(20001);
  EXPECT_TRUE(outcomes.empty());
  advance(10000);
  ASSERT_EQ(outcomes.size(), 1u);
}

// The list is what makes the existing bytes checkable. Every chunk already matches its hash, so
// the fetch finishes while the list is being handled, with neither a request nor a tick.
TEST_F(FetchTest, CompletePartialFileCompletesWithoutRequests) {
  ASSERT_TRUE(write_file(dest() + kPartialSuffix, content.bytes));
  engine.add_transport(&t1);
  fetch();
  hashes_from(t1);
  EXPECT_TRUE(t1.needs().empty());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].fetched);
  EXPECT_EQ(read_file(dest()), content.bytes);
}

TEST_F(FetchTest, HalfDonePartialRequestsOnlyTheRest) {
  std::string half = content.bytes;
  // Chunk 10 starts at byte 5000. Zeroing from there keeps the file at full length, so it is the
  // chunk contents, not the size, that show 10 to 19 are missing.
  for (size_t i = 10 * 500; i < half.size(); ++i) half[i] = 0;
  ASSERT_TRUE(write_file(dest() + kPartialSuffix, half));
  engine.add_transport(&t1);
  fetch();
  hashes_from(t1);
  ASSERT_EQ(t1.needs().size(), 1u);
  EXPECT_EQ(t1.needs()[0], range(10, 20));
}

TEST_F(FetchTest, ResumeByJournalRefetchesWhatCameAfterTheCheckpoint) {
  TempDir journal;
  engine.settings().journal_dir = journal.path();
  // A window of 600 lets every chunk be requested in one go, so the second run's single request
  // shows the whole of what it believes is missing.
  engine.settings().window_override = 600;
  use(TestContent::uniform(600, 40, 3));
  engine.add_transport(&t1);
  fetch();
  hashes_from(t1);
  for (uint64_t i = 0; i < 550; ++i) data_from(t1, i);  // checkpoint after 512
  // Cancelling without discard keeps the file and its journal. Chunks 512 to 549 were delivered
  // after the checkpoint, so those 38 are fetched again along with the 50 that never came.
  engine.cancel(content.hash_hex, false);
  // Clears the recorded messages, so that needs() below counts the second run alone.
  t1.take();
  fetch();
  hashes_from(t1);
  ASSERT_EQ(t1.needs().size(), 1u);
  EXPECT_EQ(t1.needs()[0], range(512, 600));
  for (uint64_t i = 512; i < 600; ++i) data_from(t1, i);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[1].fetched);
  EXPECT_EQ(read_file(dest()), content.bytes);
  // The journal is of use only while a fetch is unfinished, and completion removes it.
  EXPECT_TRUE(std::filesystem::is_empty(journal.path()));
}

TEST_F(FetchTest, UnopenablePartialFailsTheFetch) {
  engine.add_transport(&t1);
  // The parent directory does not exist and the engine does not create it, so the partial file
  // cannot be opened.
  const std::string d = dir.file("missing/out.bin");
  engine.fetch(content.hash_hex, d);
  hashes_from(t1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "could not open " + d + ".overlay-partial");
}

TEST_F(FetchTest, ListInBatchesIsJoinedPerPeer) {
  engine.add_transport(&t1);
  fetch();
  // Twenty hashes at 8 to a batch make batches of 8, 8 and 4. Nothing is requested until the last
  // one completes the list.
  auto batches = encode_chunk_hashes(content.key(), 0, content.infos, 8);
  ASSERT_EQ(batches.size(), 3u);
  advance(29000);
  engine.dispatch(&t1, msg::kChunkHashes, batches[0]);
  advance(29000);  // the batch that says more follows counts as progress
  engine.dispatch(&t1, msg::kChunkHashes, batches[1]);
  EXPECT_TRUE(t1.needs().empty());
  engine.dispatch(&t1, msg::kChunkHashes, batches[2]);
  ASSERT_EQ(t1.needs().size(), 1u);
  EXPECT_EQ(engine.find_transfer(content.hash_hex)->chunk_count, 20u);
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(FetchTest, OversizedPendingListIsDropped) {
  engine.settings().max_pending_hashes = 10;
  engine.add_transport(&t1);
  fetch();
  auto batches = encode_chunk_hashes(content.key(), 0, content.infos, 8);
  for (auto& b : batches) engine.dispatch(&t1, msg::kChunkHashes, b);
  // 8 kept, 16 > 10 dropped, then the last 4 alone arrive as a complete list of 4.
  EXPECT_EQ(engine.find_transfer(content.hash_hex)->chunk_count, 4u);
}

// A joining peer is sent the request for a fetch that is already running. Adding the same
// transport twice neither repeats that request nor enlarges the pool.
TEST_F(FetchTest, LateJoinerIsAskedForRunningFetches) {
  fetch();
  engine.add_transport(&t1);
  EXPECT_EQ(t1.of_type(msg::kContentRequest).size(), 1u);
  engine.add_transport(&t1);
  EXPECT_EQ(t1.of_type(msg::kContentRequest).size(), 1u);
  EXPECT_EQ(engine.pool_size(), 1u);
}

// The hash text is folded to one form before lookup. Otherwise the binary key in the peer's
// messages would not find this transfer.
TEST_F(FetchTest, UpperCaseHashIsTheSameContent) {
  engine.add_transport(&t1);
  std::string upper = content.hash_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  engine.fetch(upper, dest());
  hashes_from(t1);
  for (uint64_t i = 0; i < 20; ++i) data_from(t1, i);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].fetched);
}

TEST_F(FetchTest, CancelWithdrawsRequestsAndKeepsThePartial) {
  use(TestContent::uniform(30, 100));
  engine.add_transport(&t1);
  engine.add_transport(&t2);
  fetch();
  hashes_from(t1);
  hashes_from(t2);
  data_from(t1, 0);
  engine.cancel(content.hash_hex, false);
  ASSERT_EQ(t1.cancels().size(), 1u);
  std::vector<uint64_t> t1_asked = range(1, 12);
  t1_asked.push_back(24);  // chunk 0's slot went to the next free chunk
  EXPECT_EQ(t1.cancels()[0], t1_asked);
  ASSERT_EQ(t2.cancels().size(), 1u);
  EXPECT_EQ(t2.cancels()[0], range(12, 24));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].fetched);
  EXPECT_EQ(outcomes[0].text, "cancelled");
  EXPECT_EQ(engine.transfer_count(), 0u);
  // Chunk 0 is the first 100 bytes, and the only part that was delivered.
  EXPECT_EQ(read_file(dest() + kPartialSuffix).substr(0, 100), content.bytes.substr(0, 100));
  // The fetch is gone: late chunks and ticks do nothing, a second cancel does nothing.
  data_from(t1, 1);
  // Twice the stall limit, so a transfer left behind by the cancel would show up here as a second
  // outcome.
  advance(60000);
  engine.cancel(content.hash_hex, false);
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(FetchTest, CancelWithDiscardDeletesThePartial) {
  engine.add_transport(&t1);
  fetch();
  hashes_from(t1);
  ASSERT_TRUE(std::filesystem::exists(dest() + kPartialSuffix));
  engine.cancel(content.hash_hex, true);
  EXPECT_FALSE(std::filesystem::exists(dest() + kPartialSuffix));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "cancelled");
}

// Cancelling unknown content reports nothing. Cancelling a fetch that has no list yet reports one
// failure but sends no cancel messages, since no chunk had been requested.
TEST_F(FetchTest, CancelBeforeAnyListAndOfUnknownContent) {
  engine.cancel(content.hash_hex, false);
  EXPECT_TRUE(outcomes.empty());
  engine.add_transport(&t1);
  fetch();
  engine.cancel(content.hash_hex, true);
  EXPECT_TRUE(t1.cancels().empty());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "cancelled");
}

TEST_F(FetchTest, ProgressAtMostEveryHundredMillisecondsAndAtCompletion) {
  engine.add_transport(&t1);
  fetch();
  hashes_from(t1);
  advance(10);
  ASSERT_EQ(progress.size(), 1u);  // the size is known: 0 of it so far
  EXPECT_EQ(progress[0].second, 0u);
  data_from(t1, 0);
  advance(10);
  EXPECT_EQ(progress.size(), 1u);  // too soon
  // This brings the time since the first report to exactly 100 ms, which is enough for the next
  // one.
  advance(90);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].second, 500u);
  data_from(t1, 1);
  advance(50);
  EXPECT_EQ(progress.size(), 2u);
  advance(50);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2].second, 1000u);
  advance(500);
  EXPECT_EQ(progress.size(), 3u);  // unchanged
  // No tick happens in this loop, so the chunks before the last report nothing. The last chunk
  // reports the full size from within its own dispatch.
  for (uint64_t i = 2; i < 20; ++i) data_from(t1, i);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[3].second, content.bytes.size());
  ASSERT_EQ(outcomes.size(), 1u);
}

TEST(TransferWindow, FromCapacityHints) {
  struct Case {
    uint32_t override_window;
    uint32_t hint;
    size_t holders;
    uint32_t window;
  };
  // Without a hint the window is 12, and an override replaces that. Hinted windows stay within 4
  // to 64 here: a hint of 1 is raised to 4 and 10000 is cut to 64. More holders shrink each one's
  // window, though not in plain proportion: a hint of 800 gives 64 to a lone holder and 32 to each
  // of four.
  const Case cases[] = {
      {0, 0, 1, 12},   {0, 1, 1, 4},    {0, 50, 3, 4},     {0, 51, 1, 4}, {0, 100, 1, 8},  {0, 110, 1, 9},
      {0, 800, 1, 64}, {0, 800, 4, 32}, {0, 10000, 4, 64}, {7, 0, 1, 7},  {0, 400, 3, 21},
  };
  for (const Case& c : cases) {
    Transfer tr("h", "d", 0, FetchSettings{c.override_window, 30000, 2000});
    // Sized once and never grown, so the pointers handed to add_holder stay valid.
    std::vector<RecordingTransport> peers(c.holders);
    for (auto& p : peers) tr.add_holder(&p);
    tr.capacity_of = [&](Transport*) { return c.hint; };
    EXPECT_EQ(tr.window_for(&peers[0]), c.window) << c.hint << " x" << c.holders;
  }
}

}  // namespace
}  // namespace vaeloverlay
