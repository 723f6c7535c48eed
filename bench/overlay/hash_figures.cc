// Hashing figures: the content hash of a file and the chunker with its chunk hashes, against
// the raw BLAKE2b rate over memory in the same run.

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "figures.h"
#include "overlay/chunker.h"
#include "overlay/hashing.h"

namespace vaeloverlay::bench {

namespace {

constexpr int kRounds = 3;

template <class Step>
double best_mb_per_s(size_t bytes, Step&& step) {
  double best = 0;
  for (int i = 0; i < kRounds; ++i) {
    const double start = now_seconds();
    step();
    const double secs = now_seconds() - start;
    best = std::max(best, static_cast<double>(bytes) / 1e6 / secs);
  }
  return best;
}

}  // namespace

void hash_figures(Report& report, const std::string& dir, size_t file_bytes) {
  const std::string path = dir + "/hash-input.bin";
  if (!write_random_file(path, file_bytes, 42)) {
    std::fprintf(stderr, "bench_overlay: cannot write %s\n", path.c_str());
    return;
  }
  std::fprintf(stderr, "hashing %zu MiB (file in page cache after the first read)\n", file_bytes >> 20);
  content_hash_of(path);  // warms the page cache

  std::vector<uint8_t> memory(file_bytes, 0x5a);
  const double raw = best_mb_per_s(file_bytes, [&] {
    uint8_t out[32];
    crypto_generichash(out, sizeof out, memory.data(), memory.size(), nullptr, 0);
  });
  memory = {};
  report.figure("hash_throughput", raw, "MB/s", "libsodium");

  std::string hash;
  report.figure("hash_throughput", best_mb_per_s(file_bytes, [&] { hash = content_hash_of(path); }), "MB/s", "ours");
  report.ratio("hash_throughput", "ours", "libsodium");

  size_t chunks = 0;
  report.figure("chunk_hash_throughput",
                best_mb_per_s(file_bytes, [&] { chunks = chunk_file(path, file_bytes).size(); }), "MB/s", "ours");
  // Against the raw rate: the goal is at least 0.8.
  report.ratio("chunk_hash_throughput", "ours", "libsodium", "hash_throughput");
  report.figure("chunk_hash_throughput", best_mb_per_s(file_bytes, [&] { chunk_file(path, file_bytes, 1); }), "MB/s",
                "ours_1_thread");
  std::fprintf(stderr, "content hash %.12s..., %zu chunks\n", hash.c_str(), chunks);
  std::remove(path.c_str());
}

}  // namespace vaeloverlay::bench
