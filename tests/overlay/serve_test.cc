// The serving side of the protocol engine: parked requests, rights, job queues and back-pressure.

#include <gtest/gtest.h>

#include "overlay/hashing.h"
#include "overlay/protocol.h"
#include "overlay_test_util.h"
#include "testkit/fake_clock.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::FakeClock;
using corvane::testkit::TempDir;
using corvane::testkit::write_file;
using test::RecordingTransport;

// Half-open: range(0, 4) is 0, 1, 2, 3, and from >= to gives an empty list.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Drives one engine by handing it encoded messages as if t1 or t2 had received them. The two
// transports are never added to the engine, so it knows them only from dispatch. Time stands still
// except in advance.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() : engine(&index) {
    EXPECT_TRUE(index.load(dir.path() + kIndexLogName));
    bytes = test::random_bytes(400 * 1024, 11);
    EXPECT_TRUE(write_file(file(), bytes));
    hash = content_hash_of(file());
    engine.on_failed = [this](const std::string& h, const std::string& r) { failures.emplace_back(h, r); };
    // Gives the engine its starting time, from which the ages of parked requests are counted.
    engine.tick(clock.now());
  }

  std::string file() const { return dir.file("served.bin"); }
  std::string key() const { return transfer_key(hash); }
  void request(RecordingTransport& t, const std::string& h) {
    const Hash32 b = hash_from_text(h);
    engine.dispatch(&t, msg::kContentRequest, encode_content_request(b.data(), ""));
  }
  // Always asks under the key of the served file; a test for another key has to dispatch its own
  // message.
  void need(RecordingTransport& t, const std::vector<uint64_t>& indices) {
    engine.dispatch(&t, msg::kChunkNeed, encode_chunk_need(key(), indices));
  }
  // Parked requests are answered or dropped in the tick, so moving the clock alone would change
  // nothing.
  void advance(uint64_t ms) {
    clock.advance(ms);
    engine.tick(clock.now());
  }
  std::vector<msg::ChunkInfo> advertised(const RecordingTransport& t) {
    std::vector<msg::ChunkInfo> all;
    for (const auto& m : t.of_type(msg::kChunkHashes)) {
      auto d = decode_chunk_hashes(m.payload.data(), m.payload.size());
      all.insert(all.end(), d.entries.begin(), d.entries.end());
    }
    return all;
  }

  TempDir dir;
  ContentIndex index;
  Protocol engine;
  FakeClock clock;
  std::string bytes;
  std::string hash;
  RecordingTransport t1{"t1"}, t2{"t2"};
  std::vector<std::pair<std::string, std::string>> failures;
};

TEST_F(ServeTest, ServedContentIsAdvertisedAndItsChunksSent) {
  engine.serve(hash, file());
  EXPECT_TRUE(failures.empty());
  request(t1, hash);
  auto lists = t1.of_type(msg::kChunkHashes);
  ASSERT_EQ(lists.size(), 1u);
  auto d = decode_chunk_hashes(lists[0].payload.data(), lists[0].payload.size());
  EXPECT_EQ(d.key, key());
  EXPECT_EQ(d.size_class, 0);
  EXPECT_EQ(d.more, 0);
  ASSERT_GE(d.entries.size(), 10u);
  // Asked for out of order on purpose: chunks leave in the order of the request, so index 2 must
  // be the first one sent.
  need(t1, {2, 0});
  auto data = t1.of_type(msg::kChunkData);
  ASSERT_EQ(data.size(), 2u);
  auto c = decode_chunk_data(data[0].payload.data(), data[0].payload.size());
  EXPECT_EQ(c.index, 2u);
  EXPECT_EQ(chunk_hash(c.data, c.length), d.entries[2].hash);
}

TEST_F(ServeTest, ServeOfAMissingFileFails) {
  engine.serve(hash, dir.file("nope"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, hash);
  EXPECT_EQ(failures[0].second, "serve: no such file: " + dir.file("nope"));
  engine.serve(hash, dir.path());  // a directory is no file either
  EXPECT_EQ(failures.size(), 2u);
}

TEST_F(ServeTest, ServeRecordsTheFileAndItsChunkListInTheIndex) {
  engine.serve(hash, file());
  // The log is closed before a second index reads it, so what is found below comes from disk. The
  // first index still answers from memory after closing, as the last comparison needs.
  index.close();
  ContentIndex reloaded;
  ASSERT_TRUE(reloaded.load(dir.path() + kIndexLogName));
  ContentLocation loc;
  ASSERT_TRUE(reloaded.resolve(hash, &loc));
  EXPECT_EQ(loc.path, file());
  EXPECT_EQ(loc.size, bytes.size());
  ASSERT_NE(reloaded.find_chunk_list(hash), nullptr);
  EXPECT_EQ(*reloaded.find_chunk_list(hash), *index.find_chunk_list(hash));
}

// Two equal requests from one peer take one parking place and get one answer. Serve itself does
// not answer: the list goes out in the next tick, here at an age of 19100 ms, inside the limit of
// 20000.
TEST_F(ServeTest, EarlyRequestIsParkedAndAnsweredAfterServe) {
  request(t1, hash);
  request(t1, hash);
  EXPECT_EQ(engine.parked_count(), 1u);
  EXPECT_TRUE(t1.of_type(msg::kChunkHashes).empty());
  advance(19000);
  engine.serve(hash, file());
  EXPECT_TRUE(t1.of_type(msg::kChunkHashes).empty());
  advance(100);
  EXPECT_EQ(t1.of_type(msg::kChunkHashes).size(), 1u);
  EXPECT_EQ(engine.parked_count(), 0u);
}

// The limit is exact: at 19999 ms the request is still parked, at 20000 it is gone, and serving
// the content afterwards brings no answer.
TEST_F(ServeTest, ParkedRequestExpires) {
  request(t1, hash);
  advance(19999);
  EXPECT_EQ(engine.parked_count(), 1u);
  advance(1);
  EXPECT_EQ(engine.parked_count(), 0u);
  engine.serve(hash, file());
  advance(1);
  EXPECT_TRUE(t1.of_type(msg::kChunkHashes).empty());
}

TEST_F(ServeTest, SixtyFifthParkedRequestIsDropped) {
  // Hashing the numbers 0 to 63 gives 64 different contents, so none of them is merged as a
  // duplicate. When the places are full the newcomer is dropped, and no older request makes room
  // for it.
  for (int i = 0; i < 64; ++i) request(t1, hash_hex(chunk_hash(reinterpret_cast<const uint8_t*>(&i), sizeof i)));
  EXPECT_EQ(engine.parked_count(), 64u);
  request(t1, hash);
  EXPECT_EQ(engine.parked_count(), 64u);
  engine.serve(hash, file());
  advance(1);
  EXPECT_TRUE(t1.of_type(msg::kChunkHashes).empty());
}

// The right to chunks belongs to a peer and a key together: t2 was never sent the list, and t1 was
// sent it only for this content. A bad index does not spoil the rest of its request.
TEST_F(ServeTest, ChunksOnlyForPeersThatWereSentTheList) {
  engine.serve(hash, file());
  request(t1, hash);
  need(t2, {0, 1});
  EXPECT_TRUE(t2.of_type(msg::kChunkData).empty());
  engine.dispatch(&t1, msg::kChunkNeed, encode_chunk_need(transfer_key(std::string(64, '0')), {0}));
  EXPECT_TRUE(t1.of_type(msg::kChunkData).empty());
  need(t1, {0, 1000000});  // out of range: skipped
  EXPECT_EQ(t1.data_indices(), (std::vector<uint64_t>{0}));
}

TEST_F(ServeTest, CancelOfAQueuedChunk) {
  engine.serve(hash, file());
  request(t1, hash);
  // Set after the request, because the chunk list goes through the same transport and would use up
  // the budget. Chunk 0 counts as sent although the answer was false, so the drain goes on with 1.
  t1.accept_budget = 0;  // the first chunk handed over makes the stream wait
  need(t1, range(0, 10));
  EXPECT_EQ(t1.data_indices(), (std::vector<uint64_t>{0}));
  EXPECT_TRUE(engine.is_blocked(&t1));
  engine.dispatch(&t1, msg::kChunkCancel, encode_chunk_cancel(key(), {5}));
  t1.accept_budget = -1;
  engine.on_drain(&t1);
  EXPECT_EQ(t1.data_indices(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
}

TEST_F(ServeTest, BackPressureAfterChunkThreeThenDrain) {
  engine.serve(hash, file());
  request(t1, hash);
  // Chunks 0, 1 and 2 are accepted; 3 goes out but answers false. Left over are the first job with
  // 4 to 9 and a second with 10, so the count of 2 is in requests and not in chunks.
  t1.accept_budget = 3;
  need(t1, range(0, 10));
  need(t1, {10});
  EXPECT_EQ(t1.data_indices(), range(0, 4));
  EXPECT_EQ(engine.queued_jobs(&t1), 2u);
  need(t1, {11});  // queued behind, not sent while blocked
  EXPECT_EQ(t1.data_indices(), range(0, 4));
  t1.accept_budget = -1;
  engine.on_drain(&t1);
  EXPECT_EQ(t1.data_indices(), range(0, 12));
  EXPECT_EQ(engine.queued_jobs(&t1), 0u);
}

TEST_F(ServeTest, DrainDuringTheSendThatBlocksIsNotLost) {
  engine.serve(hash, file());
  request(t1, hash);
  // The stream reports its drain from inside the very send that asks us to wait.
  t1.accept_budget = 1;
  bool drained = false;
  // Chunk 0 uses the budget and chunk 1 is refused, so on_drain runs before the engine has seen
  // that false answer. If the engine marked the peer blocked afterwards, 2 to 5 would stay queued,
  // as no second drain comes. The exact list also shows that the nested call sends no chunk twice.
  t1.on_send = [&](uint8_t type, const std::vector<uint8_t>&) {
    if (type == msg::kChunkData && !t1.last_result && !drained) {
      drained = true;
      t1.accept_budget = -1;
      engine.on_drain(&t1);
    }
  };
  need(t1, range(0, 6));
  EXPECT_EQ(t1.data_indices(), range(0, 6));
}

// Serve reports no failure, yet the request is treated like one for unknown content: it is parked
// and expires after 20000 ms.
TEST_F(ServeTest, EmptyFileIsNeverAnswered) {
  ASSERT_TRUE(write_file(dir.file("empty"), ""));
  const std::string empty = content_hash_of(dir.file("empty"));
  engine.serve(empty, dir.file("empty"));
  EXPECT_TRUE(failures.empty());
  request(t1, empty);
  EXPECT_EQ(engine.parked_count(), 1u);
  advance(20000);
  EXPECT_EQ(engine.parked_count(), 0u);
  EXPECT_TRUE(t1.of_type(msg::kChunkHashes).empty());
}

TEST_F(ServeTest, LongListsAreSplit) {
  engine.settings().hashes_per_message = 4;
  engine.serve(hash, file());
  request(t1, hash);
  auto lists = t1.of_type(msg::kChunkHashes);
  const size_t n = index.find_chunk_list(hash)->size();
  // Rounds up: 10 chunks would make (10 + 3) / 4 = 3 messages with 4, 4 and 2 entries, and more
  // set to 1, 1 and 0.
  ASSERT_EQ(lists.size(), (n + 3) / 4);
  for (size_t i = 0; i < lists.size(); ++i) {
    auto d = decode_chunk_hashes(lists[i].payload.data(), lists[i].payload.size());
    EXPECT_EQ(d.more, i + 1 < lists.size() ? 1 : 0);
  }
  EXPECT_EQ(advertised(t1).size(), n);
}

// These ids must cause no reply, whether their payload is junk or empty. An empty content request,
// in contrast, is still read and parked.
TEST_F(ServeTest, DeclaredOnlyMessagesAreIgnored) {
  engine.serve(hash, file());
  const std::vector<uint8_t> junk = {1, 2, 3, 0xFF};
  for (uint8_t id : {0, 1, 2, 7, 8, 9, 10, 12, 13, 14, 200}) {
    engine.dispatch(&t1, id, junk);
    engine.dispatch(&t1, id, std::vector<uint8_t>{});
  }
  EXPECT_TRUE(t1.sent.empty());
  engine.dispatch(&t1, msg::kContentRequest, std::vector<uint8_t>{});  // reads as the all-zero hash
  EXPECT_EQ(engine.parked_count(), 1u);
}

TEST_F(ServeTest, RemovingAPeerForgetsItsQueuesAndRights) {
  engine.serve(hash, file());
  request(t1, hash);
  // Content that is not served, so that one request is parked when the peer is removed. The need
  // below, with a budget of 0, adds a queue and a block.
  request(t1, std::string(64, 'e'));
  t1.accept_budget = 0;
  need(t1, range(0, 5));
  engine.remove_transport(&t1);
  EXPECT_EQ(engine.parked_count(), 0u);
  EXPECT_EQ(engine.queued_jobs(&t1), 0u);
  EXPECT_FALSE(engine.is_blocked(&t1));
  // The budget is restored and the record emptied, so silence after the next need can only come
  // from the lost right and not from back-pressure.
  t1.accept_budget = -1;
  t1.take();
  need(t1, {1});
  EXPECT_TRUE(t1.sent.empty());
}

}  // namespace
}  // namespace vaeloverlay
