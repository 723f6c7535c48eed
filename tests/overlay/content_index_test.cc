/*
 * Checks that the content index rebuilds its entries, chunk lists and strings by replaying an
 * append-only log, and that it recovers from a damaged one. Tests either write through one index
 * and load the log into a second, or build the log bytes by hand with index_frame. Replay stops at
 * the first frame that is incomplete or fails its check; load still succeeds, counts the rest as
 * discarded and cuts it off the file.
 */
#include "overlay/content_index.h"

#include <gtest/gtest.h>

#include "encoding/message.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::read_file;
using corvane::testkit::TempDir;
using corvane::testkit::write_file;

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Builds a record body: the type byte, then each text after a single length byte, so it suits only
// short texts. {"a", "b"} becomes type, 1, 'a', 1, 'b'.
std::vector<uint8_t> body_of(IndexRecord type, std::initializer_list<std::string> texts) {
  std::vector<uint8_t> b{static_cast<uint8_t>(type)};
  for (const std::string& t : texts) {
    b.push_back(static_cast<uint8_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

class ContentIndexTest : public ::testing::Test {
 protected:
  // No separator is added, so kIndexLogName has to bring its own.
  std::string log() const { return dir.path() + kIndexLogName; }
  TempDir dir;
};

TEST_F(ContentIndexTest, EntriesAndChunkListsSurviveReload) {
  {
    // The inner scope destroys the writing index before the log is loaded again, so what is found
    // below can only come from the file.
    ContentIndex index;
    ASSERT_TRUE(index.load(log()));
    index.put_entry("/mir/abc", IndexEntry{"abc", 300, 0, false, false, "/some/file"});
    index.put_chunk_list("abc", {{"h1", 0, 100}, {"h2", 100, 200}});
  }
  ContentIndex index;
  ASSERT_TRUE(index.load(log()));
  EXPECT_EQ(index.discarded_bytes(), 0u);
  ASSERT_EQ(index.entries.count("/mir/abc"), 1u);
  EXPECT_EQ(index.entries["/mir/abc"].size, 300u);
  EXPECT_EQ(index.entries["/mir/abc"].path, "/some/file");
  const auto* list = index.find_chunk_list("abc");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<ChunkSpan>{{"h1", 0, 100}, {"h2", 100, 200}}));
  ContentLocation loc;
  ASSERT_TRUE(index.resolve("abc", &loc));
  EXPECT_EQ(loc.path, "/some/file");
  EXPECT_EQ(loc.size, 300u);
  EXPECT_FALSE(index.resolve("abd", &loc));
}

TEST_F(ContentIndexTest, ResolveNeedsAPath) {
  ContentIndex index;
  ASSERT_TRUE(index.load(log()));
  // Set directly in the map, so nothing is logged. The hash matches, but an entry with an empty
  // path gives no location.
  index.entries["/mir/x"] = IndexEntry{"x", 1, 0, false, false, ""};
  EXPECT_FALSE(index.resolve("x", nullptr));
}

TEST_F(ContentIndexTest, TornTailIsCutOff) {
  std::string good = as_string(index_frame(body_of(IndexRecord::kSetString, {"a", "b"})));
  std::string torn = as_string(index_frame({5, 1, 'x', 1, 'y', 0}));  // a 6-byte body
  // Keeps the 12-byte frame header and 3 of the 6 body bytes, which makes the 15 discarded bytes
  // expected below.
  torn.resize(12 + 3);
  ASSERT_TRUE(write_file(log(), good + torn));
  ContentIndex index;
  ASSERT_TRUE(index.load(log()));
  EXPECT_EQ(index.discarded_bytes(), 15u);
  EXPECT_EQ(index.strings["a"], "b");
  EXPECT_EQ(read_file(log()), good);
}

TEST_F(ContentIndexTest, DamagedFramesEndTheReplay) {
  const std::string f1 = as_string(index_frame(body_of(IndexRecord::kSetString, {"one", "1"})));
  std::string f2 = as_string(index_frame(body_of(IndexRecord::kSetString, {"two", "2"})));
  const std::string f3 = as_string(index_frame(body_of(IndexRecord::kSetString, {"three", "3"})));
  std::string bad_check = f2;
  bad_check[5] ^= 1;
  std::string too_long = f2;
  // The frame starts with its body length; this value makes it reach beyond the bytes left in the
  // log.
  too_long[0] = static_cast<char>(0x7f);
  struct Case {
    const char* name;
    std::string second;
  };
  for (const Case& c : {Case{"bad check", bad_check}, Case{"length past end", too_long}}) {
    ASSERT_TRUE(write_file(log(), f1 + c.second + f3));
    ContentIndex index;
    ASSERT_TRUE(index.load(log())) << c.name;
    EXPECT_EQ(index.strings.size(), 1u) << c.name;
    // The intact third frame is lost too, since replay doesn't search for a later good frame. Here
    // that is 19 + 21 = 40 bytes.
    EXPECT_EQ(index.discarded_bytes(), c.second.size() + f3.size()) << c.name;
    EXPECT_EQ(read_file(log()), f1) << c.name;
  }
}

TEST_F(ContentIndexTest, ShortHeaderAloneIsTorn) {
  // One byte less than a frame header, so not even a length and check can be read.
  ASSERT_TRUE(write_file(log(), std::string(11, '\0')));
  ContentIndex index;
  ASSERT_TRUE(index.load(log()));
  EXPECT_EQ(index.discarded_bytes(), 11u);
  EXPECT_EQ(read_file(log()), "");
}

TEST_F(ContentIndexTest, ReplaysEveryRecordType) {
  ContentIndex writer;
  ASSERT_TRUE(writer.load(log()));
  writer.put_entry("/mir/k", IndexEntry{"k", 5, 0, false, false, "/p"});
  writer.put_chunk_list("k", {{"h", 0, 5}});
  // A "p:" list of the entry, which removing the entry drops as well.
  const std::string pkey = "p:/mir/k";
  // append takes the payload without the type byte, unlike index_frame, whose body starts with it.
  // The 0 is the chunk count.
  writer.append(IndexRecord::kChunkList, corvane::encode_message([&](auto& w) {
                  w.buffer(reinterpret_cast<const uint8_t*>(pkey.data()), pkey.size());
                  w.uint(0);
                }));
  writer.append(IndexRecord::kRemoveEntry, {6, '/', 'm', 'i', 'r', '/', 'k'});
  // The list stored by put_chunk_list("k") has the log key "h:k" and is dropped here by a record
  // of its own.
  writer.append(IndexRecord::kDropChunkList, {3, 'h', ':', 'k'});
  writer.append(static_cast<IndexRecord>(9), {1, 2, 3});  // unknown: skipped
  // Placed after the unknown record to show that replay goes on past a type it doesn't know,
  // unlike past a damaged frame.
  writer.append(IndexRecord::kSetString, {1, 'a', 1, 'b'});
  writer.close();
  ContentIndex index;
  ASSERT_TRUE(index.load(log()));
  EXPECT_TRUE(index.entries.empty());
  EXPECT_TRUE(index.chunk_lists.empty());
  EXPECT_EQ(index.strings["a"], "b");
}

TEST_F(ContentIndexTest, ChunkListCountBeyondEntries) {
  // count 9, one entry present
  std::vector<uint8_t> payload = {3, 'h', ':', 'z', 9, 2, 'a', 'b', 4, 5};
  ContentIndex writer;
  ASSERT_TRUE(writer.load(log()));
  writer.append(IndexRecord::kChunkList, payload);
  writer.close();
  ContentIndex index;
  ASSERT_TRUE(index.load(log()));
  const auto* list = index.find_chunk_list("z");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<ChunkSpan>{{"ab", 4, 5}}));
}

TEST_F(ContentIndexTest, MissingDirectoryFailsToOpen) {
  ContentIndex index;
  // load doesn't create the missing directory; it returns false and leaves the index closed.
  EXPECT_FALSE(index.load(dir.path() + "/nope" + kIndexLogName));
  EXPECT_FALSE(index.is_open());
  index.append(IndexRecord::kSetString, {1, 'a', 1, 'b'});  // dropped quietly
}

}  // namespace
}  // namespace vaeloverlay
