#pragma once

// Content-defined chunking: boundaries follow the bytes (a gear fingerprint), so an unchanged
// region of two versions of a file yields the same chunks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vaeloverlay {

struct ChunkSpan {
  std::string hash_hex;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ChunkSpan&) const = default;
};

struct ChunkParams {
  uint64_t min_size = 0;
  uint64_t target_size = 0;
  uint64_t max_size = 0;
  uint32_t mask = 0;
};

// The size tier of a file: below 1 MiB 4/16/64 KiB, below 100 MiB 16/64/256 KiB, up to
// 10 GiB - 1 64 KiB/256 KiB/1 MiB, larger 256 KiB/1 MiB/4 MiB.
ChunkParams chunk_params_for(uint64_t file_size);

// The fingerprint's table of 256 well-mixed values.
const uint32_t* gear_table();

// Length of the next chunk cut from the front of `avail` bytes.
size_t cut_chunk(const uint8_t* data, size_t avail, const ChunkParams& p);

// Chunks and hashes a file of the given size; empty on any failure and for size 0. Large files
// are hashed on a few internal threads while this thread cuts; the result does not depend on
// the thread count. `threads` 0 picks a count from the machine and the size.
std::vector<ChunkSpan> chunk_file(const std::string& path, uint64_t size, unsigned threads = 0);

}  // namespace vaeloverlay
