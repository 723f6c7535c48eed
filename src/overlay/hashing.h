#pragma once

// Content and chunk hashes: BLAKE2b-256 over the byte 0x00, the length as 8 bytes little-endian,
// then the bytes. Both use the same construction; a chunk is hashed as if it were content.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vaeloverlay {

using Hash32 = std::array<uint8_t, 32>;

// Hash of bytes held in memory.
Hash32 chunk_hash(const uint8_t* data, size_t len);

// Streaming form for content whose length is known up front.
class ContentHasher {
 public:
  explicit ContentHasher(uint64_t total_length);
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  void update(const uint8_t* data, size_t len);
  Hash32 finish();

 private:
  crypto_generichash_state state_;
};

// Starts a hash state with the prefix for `total_length` bytes.
void content_hash_init(crypto_generichash_state* state, uint64_t total_length);

// 64 lower-case hexadecimal digits.
std::string hash_hex(const Hash32& h);
std::string hash_hex(const uint8_t* h32);

// Converts text to 32 bytes the lenient way peers' hashes are parsed: each pair of characters as
// base-16 text the way strtoul reads it (a pair without a leading hexadecimal digit gives 0), at
// most 32 pairs; a short text leaves the remaining bytes 0.
Hash32 hash_from_text(std::string_view text);

// A 64-digit hexadecimal text in either case comes back in lower case; any other text unchanged.
std::string normalize_hash_text(std::string_view text);

// Content hash of a regular file, read with pread in 1 MiB blocks; the size is the one stat
// reported before reading. Empty text when the path is not a regular file or cannot be read.
std::string content_hash_of(const std::string& file_path);

}  // namespace vaeloverlay
