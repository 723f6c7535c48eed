#pragma once

// The download journal: a snapshot of which chunks of a partial file are on disk and of the
// running content hash, so a resumed fetch need not read the partial file again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/hashing.h"

namespace vaeloverlay {

constexpr uint32_t kJournalMagic = 0x4D4A5633;
constexpr uint64_t kMaxJournalBytes = 64ull << 20;

struct JournalImage {
  uint64_t state_size = 0;
  std::string partial_path;
  uint64_t total_size = 0;
  uint64_t chunk_count = 0;
  Hash32 content_hash{};
  uint64_t hashed_prefix = 0;
  uint64_t hashed_bytes = 0;
  std::vector<uint8_t> hash_state;
  std::vector<uint8_t> have_bitmap;
};

std::vector<uint8_t> encode_journal(const JournalImage& j);
// False unless the magic matches and every field is present.
bool decode_journal(const uint8_t* data, size_t len, JournalImage* out);

// Whether a serialised hash state is safe to continue: its internal fill count must lie within
// the state's buffer. A state that cannot be checked on this build is never trusted.
bool hash_state_plausible(const uint8_t* state, size_t len);

// Journal file name for a destination: hex BLAKE2b-256 of (0x00, length as 8 bytes LE, path).
std::string journal_file_name(const std::string& dest_path);

}  // namespace vaeloverlay
