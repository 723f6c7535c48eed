// A hostile peer on the overlay channel: at a serving node it asks for chunks of content it was
// never offered, floods content requests for hashes nobody has and for one it has (while it does
// not read), queues huge and empty chunk requests and withdraws chunks under long made-up keys;
// at a fetching node it sends chunk lists for content nobody fetches, endless unfinished lists,
// a list with wrong hashes and chunks that do not match. A real fetcher and holder do their work
// beside it, and every table the peer can fill stays within its bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "overlay/hashing.h"
#include "overlay/protocol.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::read_file;
using corvane::testkit::TempDir;
using corvane::testkit::write_file;
using test::RecordingTransport;
using test::TestNetwork;

struct Node {
  explicit Node(const std::string& dir) {
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(index.load(dir + kIndexLogName));
    engine = std::make_unique<Protocol>(&index);
    engine->on_fetched = [this](const std::string& h, const std::string&) { fetched.push_back(h); };
    engine->on_failed = [this](const std::string& h, const std::string& r) { failed.push_back(h + ": " + r); };
    engine->tick(now);
  }
  void advance(uint64_t ms) {
    now += ms;
    engine->tick(now);
  }
  ContentIndex index;
  std::unique_ptr<Protocol> engine;
  std::vector<std::string> fetched, failed;
  uint64_t now = 1000;
};

std::array<uint8_t, 32> random_hash(std::mt19937_64& rng) {
  std::array<uint8_t, 32> h;
  for (auto& b : h) b = uint8_t(rng());
  return h;
}

std::string random_text(std::mt19937_64& rng, size_t n) {
  std::string s(n, ' ');
  for (auto& c : s) c = char('a' + rng() % 26);
  return s;
}

std::vector<uint64_t> indices(std::mt19937_64& rng, size_t n) {
  std::vector<uint64_t> v(n);
  for (auto& i : v) i = rng() % 64;
  return v;
}

class HostileOverlay : public ::testing::Test {
 protected:
  HostileOverlay() : server(dir.file("server")), fetcher(dir.file("fetcher")) {
    bytes = test::random_bytes(4 * 1048576 + 777, 5);
    EXPECT_TRUE(write_file(source(), bytes));
    hash = content_hash_of(source());
    server.engine->serve(hash, source());
  }
  std::string source() const { return dir.file("source.bin"); }
  std::string dest() const { return dir.file("fetcher/fetched.bin"); }
  void expect_fetched() {
    ASSERT_EQ(fetcher.fetched, std::vector<std::string>{hash}) << (fetcher.failed.empty() ? "" : fetcher.failed[0]);
    EXPECT_EQ(read_file(dest()), bytes);
  }

  TempDir dir;
  Node server, fetcher;
  TestNetwork net;
  std::string bytes, hash;
  std::mt19937_64 rng{17};
};

TEST_F(HostileOverlay, FloodAtAServingNodeBesideARealFetch) {
  RecordingTransport evil("evil");
  Protocol& s = *server.engine;
  s.add_transport(&evil);
  const std::string key = transfer_key(hash);
  const Hash32 served = hash_from_text(hash);

  // Before it was offered the content, its chunk requests are ignored.
  for (int i = 0; i < 100; ++i) {
    s.dispatch(&evil, msg::kChunkNeed, encode_chunk_need(key, indices(rng, 32)));
    s.dispatch(&evil, msg::kChunkNeed, encode_chunk_need("content:" + random_text(rng, 64), indices(rng, 32)));
  }
  EXPECT_TRUE(evil.of_type(msg::kChunkData).empty());
  EXPECT_EQ(s.queued_jobs(&evil), 0u);
  // It asks once, takes the list, then stops reading.
  s.dispatch(&evil, msg::kContentRequest, encode_content_request(served.data(), ""));
  ASSERT_EQ(evil.of_type(msg::kChunkHashes).size(), 1u);
  evil.accept = false;

  net.connect(fetcher.engine.get(), &s, "fetcher", "server");
  fetcher.engine->fetch(hash, dest());
  size_t max_parked = 0, max_jobs = 0, max_cancelled = 0, handed_after_block = 0;
  uint64_t bogus = 0;
  const size_t sent_before = evil.sent.size();
  // The flood goes on for 500 rounds of 10 ms whatever the fetch does; the fetch has 3,000.
  for (int round = 0; round < 3000 && (round < 500 || (fetcher.fetched.empty() && fetcher.failed.empty())); ++round) {
    for (int i = 0; i < 20 && round < 500; ++i, ++bogus) {
      switch (rng() % 6) {
        case 0: {  // content nobody has: parked at most 64, for at most 20 s
          const auto h = random_hash(rng);
          s.dispatch(&evil, msg::kContentRequest, encode_content_request(h.data(), ""));
          break;
        }
        case 1:  // the content it has, again and again, while not reading
          s.dispatch(&evil, msg::kContentRequest, encode_content_request(served.data(), ""));
          break;
        case 2:
          s.dispatch(&evil, msg::kChunkNeed, encode_chunk_need(key, indices(rng, 1 + rng() % 2000)));
          break;
        case 3:
          s.dispatch(&evil, msg::kChunkNeed, encode_chunk_need(key, {}));
          break;
        case 4:  // long made-up keys
          s.dispatch(&evil, msg::kChunkCancel, encode_chunk_cancel(random_text(rng, 4096), indices(rng, 256)));
          break;
        default:
          s.dispatch(&evil, msg::kChunkCancel, encode_chunk_cancel(key, indices(rng, 256)));
          break;
      }
    }
    net.run(8);
    server.advance(10);
    fetcher.advance(10);
    max_parked = std::max(max_parked, s.parked_count());
    max_jobs = std::max(max_jobs, s.queued_jobs(&evil));
    max_cancelled = std::max(max_cancelled, s.cancelled_count(&evil));
  }
  for (size_t i = sent_before; i < evil.sent.size(); ++i) handed_after_block += evil.sent[i].payload.size();
  net.run();
  expect_fetched();
  // Bounds: the parked requests, the peer's queued requests, its remembered cancels (only under the
  // key it may ask for), and what was put in front of its stream once it stopped reading: the one
  // chunk that found the stream full.
  EXPECT_LE(max_parked, 64u);
  EXPECT_LE(max_jobs, 4096u);
  EXPECT_LE(max_cancelled, 64u) << "only (key, index) pairs under the key it was offered: 64 indices";
  EXPECT_LE(handed_after_block, 1u << 20) << "one chunk at most";
  EXPECT_EQ(evil.of_type(msg::kChunkHashes).size(), 1u) << "no second list while it does not read";
  s.remove_transport(&evil);
  EXPECT_EQ(s.queued_jobs(&evil), 0u);
  EXPECT_EQ(s.cancelled_count(&evil), 0u);
  std::fprintf(stderr,
               "[hostile] overlay serving flood: %llu bogus messages beside a %zu-byte fetch, at most %zu parked, "
               "%zu jobs queued and %zu cancels held for the peer, %zu bytes put before its full stream\n",
               (unsigned long long)bogus, bytes.size(), max_parked, max_jobs, max_cancelled, handed_after_block);
}

// A peer whose stream is full and that keeps asking for a list gets it once, when the stream has
// drained, not once per request into the full stream.
TEST_F(HostileOverlay, RepeatedRequestsWhileTheStreamIsFullAreAnsweredOnceItDrains) {
  RecordingTransport slow("slow");
  Protocol& s = *server.engine;
  s.add_transport(&slow);
  const Hash32 served = hash_from_text(hash);
  s.dispatch(&slow, msg::kContentRequest, encode_content_request(served.data(), ""));
  slow.accept_budget = 0;  // the next chunk finds the stream full
  s.dispatch(&slow, msg::kChunkNeed, encode_chunk_need(transfer_key(hash), {0, 1}));
  ASSERT_TRUE(s.is_blocked(&slow));
  for (int i = 0; i < 100; ++i) s.dispatch(&slow, msg::kContentRequest, encode_content_request(served.data(), ""));
  server.advance(10);
  EXPECT_EQ(slow.of_type(msg::kChunkHashes).size(), 1u);
  EXPECT_EQ(s.parked_count(), 1u);
  slow.accept_budget = -1;
  s.on_drain(&slow);
  server.advance(10);
  EXPECT_EQ(slow.of_type(msg::kChunkHashes).size(), 2u);
  EXPECT_EQ(slow.data_indices(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(s.parked_count(), 0u);
}

TEST_F(HostileOverlay, BogusChunkListsAndChunksAtAFetchingNode) {
  Protocol& f = *fetcher.engine;
  f.settings().max_pending_hashes = 20000;
  RecordingTransport evil("evil");
  f.add_transport(&evil);
  auto [fs, sf] = net.connect(&f, server.engine.get(), "fetcher", "server");
  (void)fs;
  (void)sf;
  f.fetch(hash, dest());
  ASSERT_EQ(evil.of_type(msg::kContentRequest).size(), 1u);
  const std::string key = transfer_key(hash);
  // Lists for content nobody fetches, and an unfinished list that never ends.
  std::vector<msg::ChunkInfo> junk(1000);
  for (auto& c : junk) c = msg::ChunkInfo{random_hash(rng), 1 + rng() % 4096};
  size_t max_pending = 0;
  for (int i = 0; i < 100; ++i) {
    f.dispatch(&evil, msg::kChunkHashes,
               encode_chunk_hashes_batch("content:" + random_text(rng, 64), 0, junk.data(), junk.size(), i % 2));
    f.dispatch(&evil, msg::kChunkHashes, encode_chunk_hashes_batch(key, 0, junk.data(), junk.size(), true));
    max_pending = std::max(max_pending, f.pending_hash_entries());
  }
  EXPECT_LE(max_pending, f.settings().max_pending_hashes + junk.size());
  // The real list arrives; then the hostile peer offers a list of the same length with wrong
  // hashes, and chunks that match nothing.
  net.run();
  const Transfer* tr = f.find_transfer(hash);
  if (tr) {
    std::vector<msg::ChunkInfo> wrong(tr->chunk_count);
    for (auto& c : wrong) c = msg::ChunkInfo{random_hash(rng), 1024};
    f.dispatch(&evil, msg::kChunkHashes, encode_chunk_hashes_batch(key, 0, wrong.data(), wrong.size(), false));
    for (uint64_t i = 0; i < tr->chunk_count && f.find_transfer(hash); ++i) {
      const std::string garbage = test::random_bytes(1024, uint32_t(i));
      f.dispatch(&evil, msg::kChunkData,
                 encode_chunk_data(key, i, reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()));
    }
  }
  for (int round = 0; round < 200 && fetcher.fetched.empty() && fetcher.failed.empty(); ++round) {
    net.run();
    fetcher.advance(100);
    server.advance(100);
  }
  expect_fetched();
  EXPECT_EQ(f.pending_hash_entries(), 0u);
  std::fprintf(stderr,
               "[hostile] overlay fetching flood: bogus lists for other content and an endless list (at most %zu "
               "entries held), a wrong list and bad chunks; the fetch completed from the honest holder\n",
               max_pending);
}

}  // namespace
}  // namespace vaeloverlay
