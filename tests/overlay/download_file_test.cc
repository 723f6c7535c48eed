/*
 * Drives DownloadFile through real files in a temporary directory, from open() through
 * write_chunk() to finalize(). Chunks may arrive in any order: each is checked and written to a
 * partial file, while a running content hash advances over the unbroken run of chunks from the
 * start. finalize() compares that hash with the expected one and renames the partial file into
 * place. Reopening the same destination picks up earlier work, either by checking the partial
 * file's content again or from a journal written at a checkpoint. The last test exercises the
 * journal's encoding without a DownloadFile.
 */
#include "overlay/download_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <filesystem>

#include "overlay/journal.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::read_file;
using corvane::testkit::TempDir;
using corvane::testkit::write_file;
using test::TestContent;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

class DownloadFileTest : public ::testing::Test {
 protected:
  DownloadFileTest() : content(TestContent::uniform(10, 1000)) {}

  // The default budget of 16 MiB far exceeds the 10,000 bytes of content, so chunks waiting for an
  // earlier one all stay in memory unless a test passes less.
  bool open(DownloadFile& f, const TestContent& c, uint64_t budget = 16u << 20, std::string journal = "",
            DownloadFile::Progress progress = {}) {
    return f.open(dest(), c.slots, c.bytes.size(), c.hash_hex, budget, journal, std::move(progress));
  }
  WriteResult put(DownloadFile& f, const TestContent& c, size_t i) { return f.write_chunk(i, c.chunk(i), c.length(i)); }
  std::string dest() const { return dir.file("out.bin"); }
  std::string partial() const { return dest() + kPartialSuffix; }

  TempDir dir;
  TestContent content;
};

TEST_F(DownloadFileTest, WriteChunkRejectionsInOrder) {
  DownloadFile f;
  ASSERT_TRUE(open(f, content));
  std::string long7(reinterpret_cast<const char*>(content.chunk(7)), content.length(7));
  long7.push_back('x');
  std::string bad3(reinterpret_cast<const char*>(content.chunk(3)), content.length(3));
  // Flipping one bit keeps the length right, so only the hash check can refuse this chunk.
  bad3[0] ^= 1;
  struct Case {
    const char* name;
    uint64_t index;
    std::string bytes;
    std::string reason;
  };
  // The reasons pin the order of the checks. Index 10 comes with 3 bytes, yet the index is
  // reported; long7 has 1001 bytes and so cannot match its hash either, yet the length is
  // reported.
  const Case cases[] = {
      {"index out of range", 10, "abc", "index out of range"},
      {"one byte too many", 7, long7, "length mismatch at 7"},
      {"short", 2, "abc", "length mismatch at 2"},
      {"corrupted", 3, bad3, "hash mismatch at 3"},
  };
  for (const Case& c : cases) {
    WriteResult r = f.write_chunk(c.index, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.fatal) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  EXPECT_EQ(f.received_chunks(), 0u);
  // open() has already given the partial file its full 10,000 bytes, and they are still zero
  // because a refused chunk is not written.
  EXPECT_EQ(read_file(partial()), std::string(content.bytes.size(), '\0'));
  f.close();
  // The chunk itself is valid, so the refusal comes from the closed state alone.
  WriteResult closed = put(f, content, 0);
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.reason, "transfer closed");
}

TEST_F(DownloadFileTest, DuplicateChunkIsOkAndChangesNothing) {
  DownloadFile f;
  ASSERT_TRUE(open(f, content));
  ASSERT_TRUE(put(f, content, 4).ok);
  ASSERT_TRUE(put(f, content, 4).ok);
  EXPECT_EQ(f.received_chunks(), 1u);
  EXPECT_EQ(f.received_bytes(), 1000u);
  // Chunk 4 waits for chunks 0 to 3, so its 1000 bytes stay buffered; the duplicate must not be
  // buffered a second time.
  EXPECT_EQ(f.buffered_bytes(), 1000u);
}

TEST_F(DownloadFileTest, ReverseOrderIsBufferedAndHashedInOneSweep) {
  DownloadFile f;
  ASSERT_TRUE(open(f, content));
  // Stopping at 1 leaves chunk 0 as the gap that holds the hash at 0, and keeps the unsigned
  // counter from wrapping below zero.
  for (size_t i = 9; i >= 1; --i) {
    ASSERT_TRUE(put(f, content, i).ok);
    EXPECT_EQ(f.hashed_prefix(), 0u);
  }
  EXPECT_EQ(f.buffered_bytes(), 9000u);
  // Chunk 0 closes the gap, so this one call hashes all ten chunks and releases the 9000 buffered
  // bytes.
  ASSERT_TRUE(put(f, content, 0).ok);
  EXPECT_EQ(f.hashed_prefix(), 10u);
  EXPECT_EQ(f.hashed_bytes(), 10000u);
  EXPECT_EQ(f.buffered_bytes(), 0u);
  ASSERT_TRUE(f.finalize().ok);
  EXPECT_EQ(read_file(dest()), content.bytes);
  EXPECT_FALSE(exists(partial()));
}

TEST_F(DownloadFileTest, ChunksBeyondTheBudgetAreReadBack) {
  DownloadFile f;
  ASSERT_TRUE(open(f, content, 2500));
  for (size_t i = 9; i >= 1; --i) ASSERT_TRUE(put(f, content, i).ok);
  // Two chunks of 1000 bytes fit in 2500 and a third would make 3000, so the other seven are only
  // in the partial file and must be read from there once chunk 0 arrives.
  EXPECT_EQ(f.buffered_bytes(), 2000u);
  ASSERT_TRUE(put(f, content, 0).ok);
  EXPECT_EQ(f.hashed_prefix(), 10u);
  EXPECT_TRUE(f.finalize().ok);
}

TEST_F(DownloadFileTest, FinalizeIncomplete) {
  DownloadFile f;
  ASSERT_TRUE(open(f, content));
  for (size_t i = 0; i < 9; ++i) ASSERT_TRUE(put(f, content, i).ok);
  WriteResult r = f.finalize();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "incomplete: 9/10");
  // An early finalize() costs nothing already received: the partial file stays for a later resume.
  EXPECT_TRUE(exists(partial()));
}

TEST_F(DownloadFileTest, ContentHashMismatchDeletesThePartialFile) {
  DownloadFile f;
  std::string wrong = content.hash_hex;
  // Replacing one hex digit with a different one keeps the hash well formed but wrong. Each chunk
  // still passes its own check, so the mismatch can show only in finalize().
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  ASSERT_TRUE(f.open(dest(), content.slots, content.bytes.size(), wrong, 16u << 20, ""));
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(put(f, content, i).ok);
  WriteResult r = f.finalize();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "content-hash mismatch");
  // Had the partial file stayed, a retry would find every chunk good and fail on the same mismatch
  // again.
  EXPECT_FALSE(exists(partial()));
  EXPECT_FALSE(exists(dest()));
}

TEST_F(DownloadFileTest, RenameFailureIsReported) {
  // A directory with something in it at the destination path cannot be replaced by renaming a file
  // over it.
  std::filesystem::create_directories(dest() + "/occupied");
  DownloadFile f;
  ASSERT_TRUE(open(f, content));
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(put(f, content, i).ok);
  WriteResult r = f.finalize();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason.rfind("rename failed: ", 0), 0u) << r.reason;
  EXPECT_NE(r.error_code, 0);
  // The content was complete and verified, so a failed rename must not throw it away.
  EXPECT_TRUE(exists(partial()));
}

TEST_F(DownloadFileTest, ResumeByRecheckKeepsTheGoodChunks) {
  {
    // This object is destroyed at the end of the block without finalize(), which leaves the
    // partial file behind as an interrupted run would.
    DownloadFile f;
    ASSERT_TRUE(open(f, content));
    for (size_t i : {0, 1, 2, 5, 7}) ASSERT_TRUE(put(f, content, i).ok);
  }
  std::vector<double> fractions;
  DownloadFile f;
  ASSERT_TRUE(open(f, content, 16u << 20, "", [&](double x) { fractions.push_back(x); }));
  // resumed() tells of a resume from a journal; here the five chunks were found by hashing the
  // partial file's content.
  EXPECT_FALSE(f.resumed());
  EXPECT_EQ(f.received_chunks(), 5u);
  // Chunks 0, 1 and 2 are contiguous; 5 and 7 are held but lie beyond the gap at 3.
  EXPECT_EQ(f.hashed_prefix(), 3u);
  for (size_t i : {0, 1, 2, 5, 7}) EXPECT_TRUE(f.has(i)) << i;
  EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0}));
  for (size_t i : {3, 4, 6, 8, 9}) ASSERT_TRUE(put(f, content, i).ok);
  ASSERT_TRUE(f.finalize().ok);
  EXPECT_EQ(read_file(dest()), content.bytes);
}

TEST_F(DownloadFileTest, WrongSizePartialIsRecreatedAndItsJournalDeleted) {
  TempDir journal;
  const std::string jpath = journal.path() + "/" + journal_file_name(dest());
  ASSERT_TRUE(write_file(partial(), "short"));
  ASSERT_TRUE(write_file(jpath, "stale"));
  DownloadFile f;
  ASSERT_TRUE(open(f, content, 16u << 20, journal.path()));
  EXPECT_EQ(f.received_chunks(), 0u);
  EXPECT_EQ(read_file(partial()), std::string(content.bytes.size(), '\0'));
  // The journal described a partial file that has just been replaced, so keeping it could credit
  // chunks that are now zeros.
  EXPECT_FALSE(exists(jpath));
}

TEST_F(DownloadFileTest, WriteErrorIsFatal) {
  DownloadFile f;
  ASSERT_TRUE(open(f, content));
  // A file-size limit below chunk 9's offset makes its write fail with EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Chunk 1 covers bytes 1000 to 1999 and fits, while chunk 9 starts at 9000. Only the soft limit
  // is lowered, so the old value can be restored without privileges.
  small.rlim_cur = 5000;
  setrlimit(RLIMIT_FSIZE, &small);
  WriteResult low = put(f, content, 1);
  WriteResult high = put(f, content, 9);
  // The limit covers the whole process, so it is lifted before any expectation can write output.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(low.ok);
  EXPECT_FALSE(high.ok);
  EXPECT_TRUE(high.fatal);
  EXPECT_EQ(high.error_code, EFBIG);
  EXPECT_EQ(high.reason, std::string("write failed at 9: ") + std::strerror(EFBIG));
  // A chunk counts as held only after its write succeeded, so it can be asked for again.
  EXPECT_FALSE(f.has(9));
}

TEST_F(DownloadFileTest, OpenFailsWhereThePartialCannotBeCreated) {
  DownloadFile f;
  EXPECT_FALSE(f.open(dir.file("no/such/dir/out"), content.slots, content.bytes.size(), content.hash_hex, 0, ""));
}

// 600 chunks: one checkpoint at the 512th write.
class JournalTest : public DownloadFileTest {
 protected:
  JournalTest() { content = TestContent::uniform(600, 64, 7); }
  std::string jpath() const { return journal.path() + "/" + journal_file_name(dest()); }
  // Makes exactly 512 writes and leaves a gap in the middle: with skip_from 500, chunks 599 down
  // to 500, then 0 to 411. The test i < 600 ends the first loop if the counter wraps below zero.
  // skip_from must be at least 88, or the unsigned count in the second loop wraps.
  void write_all_but(DownloadFile& f, size_t skip_from) {
    for (size_t i = 599; i >= skip_from && i < 600; --i) ASSERT_TRUE(put(f, content, i).ok);
    for (size_t i = 0; i < 512 - (600 - skip_from); ++i) ASSERT_TRUE(put(f, content, i).ok);
  }
  TempDir journal;
};

TEST_F(JournalTest, CheckpointThenResumeFromJournal) {
  {
    DownloadFile f;
    ASSERT_TRUE(open(f, content, 16u << 20, journal.path()));
    write_all_but(f, 500);  // 100 from the end, then 412 from the start: 512 writes
    ASSERT_TRUE(exists(jpath()));
    // No temporary file is left beside the journal once the checkpoint is done.
    EXPECT_FALSE(exists(jpath() + ".tmp"));
    EXPECT_EQ(f.hashed_prefix(), 412u);
    ASSERT_TRUE(put(f, content, 412).ok);  // after the checkpoint: not in the journal
  }
  DownloadFile f;
  ASSERT_TRUE(open(f, content, 16u << 20, journal.path()));
  EXPECT_TRUE(f.resumed());
  // 512 and not 513: the resume goes by the journal, although chunk 412 is in the partial file
  // too. It is simply written again below.
  EXPECT_EQ(f.received_chunks(), 512u);
  EXPECT_EQ(f.hashed_prefix(), 412u);
  EXPECT_FALSE(f.has(412));
  for (size_t i = 412; i < 500; ++i) ASSERT_TRUE(put(f, content, i).ok);
  ASSERT_TRUE(f.finalize().ok);
  EXPECT_EQ(read_file(dest()), content.bytes);
  EXPECT_FALSE(exists(jpath()));
}

TEST_F(JournalTest, JournalOfAnotherDestinationOrDamagedIsIgnored) {
  {
    DownloadFile f;
    ASSERT_TRUE(open(f, content, 16u << 20, journal.path()));
    write_all_but(f, 500);
  }
  const std::string image = read_file(jpath());
  struct Case {
    const char* name;
    std::string image;
  };
  std::string other_dest = image;
  const size_t at = other_dest.find("out.bin");
  ASSERT_NE(at, std::string::npos);
  // Changing one letter keeps the path's length, so the fields after it stay where they were and
  // the image differs only in the destination it names.
  other_dest[at] = 'O';
  std::string bad_magic = image;
  bad_magic[0] ^= 1;
  std::string cut = image.substr(0, image.size() - 3);
  for (const Case& c : {Case{"other destination", other_dest}, Case{"magic", bad_magic}, Case{"cut", cut}}) {
    // Each round puts its own damaged image in place, since the open() before it may have changed
    // or removed the file.
    ASSERT_TRUE(write_file(jpath(), c.image));
    DownloadFile f;
    ASSERT_TRUE(open(f, content, 16u << 20, journal.path())) << c.name;
    EXPECT_FALSE(f.resumed()) << c.name;
    EXPECT_EQ(f.received_chunks(), 512u) << c.name;  // found again by the re-check
  }
}

TEST(Journal, RoundTripAndStateCheck) {
  JournalImage j;
  j.state_size = sizeof(crypto_generichash_state);
  j.partial_path = "/x.overlay-partial";
  j.total_size = 12345;
  j.chunk_count = 9;
  j.content_hash.fill(3);
  j.hashed_prefix = 2;
  j.hashed_bytes = 77;
  crypto_generichash_state st;
  content_hash_init(&st, 12345);
  j.hash_state.assign(reinterpret_cast<uint8_t*>(&st), reinterpret_cast<uint8_t*>(&st) + sizeof st);
  // Nine chunks need two bytes of bitmap; 0x03 sets two bits, in agreement with hashed_prefix.
  j.have_bitmap = {0x03, 0x00};
  std::vector<uint8_t> bytes = encode_journal(j);
  // Pins the leading bytes of the encoding, which a round trip alone would not notice changing.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0x33, 0x56, 0x4A, 0x4D}));
  JournalImage d;
  ASSERT_TRUE(decode_journal(bytes.data(), bytes.size(), &d));
  EXPECT_EQ(d.partial_path, j.partial_path);
  EXPECT_EQ(d.hash_state, j.hash_state);
  EXPECT_EQ(d.have_bitmap, j.have_bitmap);
  EXPECT_TRUE(hash_state_plausible(d.hash_state.data(), d.hash_state.size()));
  // A state claiming more buffered bytes than the hash can hold is refused.
  std::vector<uint8_t> wild(d.hash_state.size(), 0xFF);
  EXPECT_FALSE(hash_state_plausible(wild.data(), wild.size()));
  // An image one byte short must be refused rather than decoded in part.
  EXPECT_FALSE(decode_journal(bytes.data(), bytes.size() - 1, &d));
}

}  // namespace
}  // namespace vaeloverlay
