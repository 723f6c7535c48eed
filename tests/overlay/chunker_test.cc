/*
 * Checks how files are split into content-defined chunks and how chunks and whole files are
 * hashed. Each test builds pseudo-random bytes in memory, writes them to a temporary directory
 * where a file is needed, and compares what the file reader returns with values computed from the
 * same bytes. The size tier comes from the total file size, so the helpers pass that size to
 * chunk_params_for before they judge any cut. Cut positions are checked against cut_chunk run over
 * the whole buffer, and hashes against chunk_hash over the matching slice.
 */
#include "overlay/chunker.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <set>
#include <vector>

#include "overlay/hashing.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::TempDir;

// The seed fixes the generator's sequence, so a failing case repeats with the same bytes. One word
// more than n / 8 is generated to cover a remainder: n = 17 gives 3 words, 24 bytes, of which 17
// are kept. With n = 0 the result is empty.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> words(n / 8 + 1);
  for (auto& w : words) w = rng();
  return std::string(reinterpret_cast<const char*>(words.data()), n);
}

// The cut rule applied to the whole file in memory, as a reference for the block-wise reader.
std::vector<std::pair<uint64_t, uint64_t>> reference_cuts(const std::string& bytes) {
  const ChunkParams p = chunk_params_for(bytes.size());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Each call sees everything that is left, so no read block edge can influence a cut. The loop
    // ends only because cut_chunk returns at least 1 while bytes remain.
    size_t n = cut_chunk(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, bytes.size() - pos, p);
    out.emplace_back(pos, n);
    pos += n;
  }
  return out;
}

// Spans must start at 0, leave no gap or overlap, and add up to size. An empty list passes only
// for size 0.
void expect_invariants(const std::vector<ChunkSpan>& list, uint64_t size) {
  const ChunkParams p = chunk_params_for(size);
  uint64_t next = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].offset, next) << i;
    EXPECT_LE(list[i].length, p.max_size) << i;
    EXPECT_GT(list[i].length, 0u) << i;
    // The last chunk is whatever remains at the end of the file, so only the chunks before it must
    // reach the minimum.
    if (i + 1 < list.size()) {
      EXPECT_GE(list[i].length, p.min_size) << i;
    }
    next += list[i].length;
  }
  EXPECT_EQ(next, size);
}

TEST(Hashing, ContentHashOfAbcIsBlake2bOverPrefixedBytes) {
  // The hashed input is a zero byte, the content length as 8 little-endian bytes (3 here), then
  // the content: 1 + 8 + 3 = 12 bytes.
  const uint8_t twelve[] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  uint8_t expect[32];
  crypto_generichash(expect, 32, twelve, sizeof twelve, nullptr, 0);
  const Hash32 h = chunk_hash(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(hash_hex(h), hash_hex(expect));
  // The length precedes the content in the hash, so the streaming hasher needs the total up front.
  // How the content is split between updates must not matter.
  ContentHasher streamed(3);
  streamed.update(reinterpret_cast<const uint8_t*>("ab"), 2);
  streamed.update(reinterpret_cast<const uint8_t*>("c"), 1);
  EXPECT_EQ(streamed.finish(), h);
}

TEST(Hashing, ContentHashOfFile) {
  TempDir dir;
  const std::string bytes = random_bytes(3 * 1048576 + 17, 1);
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("f"), bytes));
  const Hash32 expect = chunk_hash(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(content_hash_of(dir.file("f")), hash_hex(expect));
  // A directory or a missing file gives an empty string, while an empty file, below, still has a
  // real hash: that of zero bytes of content.
  EXPECT_EQ(content_hash_of(dir.path()), "");
  EXPECT_EQ(content_hash_of(dir.file("missing")), "");
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("empty"), ""));
  EXPECT_EQ(content_hash_of(dir.file("empty")), hash_hex(chunk_hash(nullptr, 0)));
}

TEST(Hashing, LenientTextParse) {
  Hash32 all_ff;
  all_ff.fill(0xff);
  EXPECT_EQ(hash_from_text(std::string(64, 'f')), all_ff);
  Hash32 h = hash_from_text("0a1gzz");
  EXPECT_EQ(h[0], 0x0a);
  EXPECT_EQ(h[1], 0x01);  // "1g" stops at g
  EXPECT_EQ(h[2], 0x00);  // "zz" has no digit
  EXPECT_EQ(h[3], 0x00);  // short text
  // Only text of full hash length, 64 digits, is lowercased; shorter text comes back unchanged.
  EXPECT_EQ(normalize_hash_text(std::string(64, 'A')), std::string(64, 'a'));
  EXPECT_EQ(normalize_hash_text("ABC"), "ABC");
}

TEST(Chunker, GearTableStartsWithFixedValuesAndIsDistinct) {
  const uint32_t* g = gear_table();
  EXPECT_EQ(g[0], 0x5c95c078u);
  EXPECT_EQ(g[1], 0x22408989u);
  EXPECT_EQ(g[2], 0x2d48a214u);
  EXPECT_EQ(g[3], 0x12842087u);
  // A set drops repeats, so it holds 256 values only if no table entry occurs twice.
  std::set<uint32_t> distinct(g, g + 256);
  EXPECT_EQ(distinct.size(), 256u);
}

TEST(Chunker, SizeTiers) {
  struct Case {
    uint64_t size, min, target, max;
  };
  // Sizes sit on both sides of the limits: 1048575 is still in the first tier and 1048576 (1 MiB)
  // already in the second. The later steps are at 100 MiB and 10 GiB.
  const Case cases[] = {{0, 4096, 16384, 65536},
                        {1048575, 4096, 16384, 65536},
                        {1048576, 16384, 65536, 262144},
                        {104857600, 65536, 262144, 1048576},
                        {10737418239ull, 65536, 262144, 1048576},
                        {10737418240ull, 262144, 1048576, 4194304}};
  for (const Case& c : cases) {
    ChunkParams p = chunk_params_for(c.size);
    EXPECT_EQ(p.min_size, c.min) << c.size;
    EXPECT_EQ(p.target_size, c.target) << c.size;
    EXPECT_EQ(p.max_size, c.max) << c.size;
    // Targets are powers of two, so target - 1 is a run of low one bits: 16384 gives 16383,
    // fourteen of them.
    EXPECT_EQ(p.mask, c.target - 1) << c.size;
  }
}

TEST(Chunker, SmallFiles) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t chunks;
  };
  // 4096 is exactly the first tier's minimum and stays whole. An empty file gives no chunk at all,
  // not one of length 0.
  for (const Case c : {Case{100, 1}, Case{4096, 1}, Case{0, 0}}) {
    const std::string bytes = random_bytes(c.size, 2);
    ASSERT_TRUE(corvane::testkit::write_file(dir.file("f"), bytes));
    auto list = chunk_file(dir.file("f"), c.size);
    ASSERT_EQ(list.size(), c.chunks) << c.size;
    if (c.chunks) {
      EXPECT_EQ(list[0].offset, 0u);
      EXPECT_EQ(list[0].length, c.size);
      EXPECT_EQ(list[0].hash_hex, hash_hex(chunk_hash(reinterpret_cast<const uint8_t*>(bytes.data()), c.size)));
    }
  }
}

TEST(Chunker, FailuresGiveEmptyList) {
  TempDir dir;
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("f"), random_bytes(5000, 3)));
  EXPECT_TRUE(chunk_file(dir.file("missing"), 5000).empty());
  EXPECT_TRUE(chunk_file(dir.file("f"), 9000).empty());  // shorter than the caller said
}

// Files of the first two tiers, with one and with several hashing threads, against the
// whole-file reference (several 4 MiB read blocks, so every carry path is crossed).
TEST(Chunker, RandomFilesMatchTheWholeFileReference) {
  TempDir dir;
  // 700 KiB lies in the first tier. 9 MiB + 333 lies in the second and ends in a partly filled
  // third read block.
  for (size_t size : {size_t{700 * 1024}, size_t{9 * 1048576 + 333}}) {
    const std::string bytes = random_bytes(size, static_cast<uint32_t>(size));
    ASSERT_TRUE(corvane::testkit::write_file(dir.file("f"), bytes));
    auto parallel = chunk_file(dir.file("f"), size, 4);
    expect_invariants(parallel, size);
    auto ref = reference_cuts(bytes);
    ASSERT_EQ(parallel.size(), ref.size()) << size;
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(parallel[i].offset, ref[i].first) << size << " chunk " << i;
      ASSERT_EQ(parallel[i].length, ref[i].second) << size << " chunk " << i;
    }
    // This comparison includes the hashes, which the reference lacks, so it also shows that the
    // thread count changes neither the order nor the content of the list.
    EXPECT_EQ(chunk_file(dir.file("f"), size, 1), parallel) << size;
  }
}

// The third tier starts at 100 MiB: the offset invariant and a few hashes.
TEST(Chunker, HundredMegabyteTierKeepsTheOffsetInvariant) {
  TempDir dir;
  const size_t size = 104857600 + 4097;
  const std::string bytes = random_bytes(size, 3);
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("f"), bytes));
  auto list = chunk_file(dir.file("f"), size);
  expect_invariants(list, size);
  // 65536 is the third tier's minimum; the second tier would allow a first chunk of 16384.
  EXPECT_GE(list.front().length, 65536u);
  for (size_t i : {size_t{0}, list.size() / 2, list.size() - 1}) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + list[i].offset;
    EXPECT_EQ(list[i].hash_hex, hash_hex(chunk_hash(p, list[i].length)));
  }
}

TEST(Chunker, LargestTierCutRule) {
  // Only the parameters depend on the 20 GiB size, so the rule can run on a 24 MiB buffer without
  // a file that large.
  const ChunkParams p = chunk_params_for(20ull << 30);
  const std::string bytes = random_bytes(24 << 20, 9);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t pos = 0, cuts = 0;
  // Stopping once 4 MiB or less remain keeps the end of the buffer from forcing a short cut, so
  // the minimum holds for each cut here.
  while (bytes.size() - pos > p.max_size) {
    size_t n = cut_chunk(data + pos, bytes.size() - pos, p);
    EXPECT_GE(n, p.min_size);
    EXPECT_LE(n, p.max_size);
    pos += n;
    ++cuts;
  }
  // If each cut ran to the 4 MiB maximum there would be exactly 5, so a sixth proves that some cut
  // came from the content.
  EXPECT_GT(cuts, 5u);
  EXPECT_EQ(cut_chunk(data, p.min_size, p), p.min_size);
}

TEST(Chunker, BoundariesFollowTheContent) {
  TempDir dir;
  const std::string body = random_bytes(2 * 1048576, 5);
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("a"), body));
  // Both sizes, 2 MiB and 2 MiB + 1000, fall in the second tier, so the two files are cut with the
  // same parameters.
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("b"), random_bytes(1000, 6) + body));
  auto a = chunk_file(dir.file("a"), body.size());
  auto b = chunk_file(dir.file("b"), body.size() + 1000);
  std::set<std::string> hashes_a;
  for (auto& c : a) hashes_a.insert(c.hash_hex);
  size_t shared = 0;
  for (auto& c : b) shared += hashes_a.count(c.hash_hex);
  // The inserted prefix may disturb the first chunks, but the cuts must then fall back in step,
  // leaving at most two chunks of a unmatched. With chunks of at most 256 KiB, a has at least 8,
  // so the subtraction can't wrap.
  EXPECT_GE(shared, a.size() - 2);
}

}  // namespace
}  // namespace vaeloverlay
