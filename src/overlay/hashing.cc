/*
 * Computes length-prefixed BLAKE2b-256 digests of memory, streams and files, and converts digests
 * to and from hexadecimal text. The digest paths share content_hash_init, so equal bytes give
 * equal digests whether hashed at once, in pieces or from disk. The length goes in ahead of the
 * data, so a streaming caller has to feed exactly as many bytes as it announced.
 */
#include "overlay/hashing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/hex.h"
#include "overlay/file_io.h"

namespace vaeloverlay {

namespace {

constexpr size_t kHashBlockBytes = 1u << 20;

void length_prefix(uint64_t len, uint8_t out[9]) {
  out[0] = 0;
  // Shifting keeps the byte order independent of the host: len 258 gives 00 02 01 and then six
  // zero bytes.
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(len >> (8 * i));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void content_hash_init(crypto_generichash_state* state, uint64_t total_length) {
  uint8_t prefix[9];
  length_prefix(total_length, prefix);
  crypto_generichash_init(state, nullptr, 0, 32);
  crypto_generichash_update(state, prefix, sizeof prefix);
}

Hash32 chunk_hash(const uint8_t* data, size_t len) {
  crypto_generichash_state state;
  content_hash_init(&state, len);
  if (len) crypto_generichash_update(&state, data, len);
  Hash32 out;
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

ContentHasher::ContentHasher(uint64_t total_length) { content_hash_init(&state_, total_length); }

ContentHasher::~ContentHasher() { sodium_memzero(&state_, sizeof state_); }

void ContentHasher::update(const uint8_t* data, size_t len) {
  if (len) crypto_generichash_update(&state_, data, len);
}

// Call once, after the last update: finalising ends the state.
Hash32 ContentHasher::finish() {
  Hash32 out;
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

std::string hash_hex(const Hash32& h) { return corvane::to_hex(h.data(), h.size()); }
std::string hash_hex(const uint8_t* h32) { return corvane::to_hex(h32, 32); }

Hash32 hash_from_text(std::string_view text) {
  Hash32 out{};
  // An odd last character is ignored: "abc" is one pair, so out[0] becomes 0xab and the rest stay
  // 0.
  const size_t pairs = std::min<size_t>(32, text.size() / 2);
  for (size_t i = 0; i < pairs; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    out[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
  }
  return out;
}

std::string normalize_hash_text(std::string_view text) {
  std::string out(text);
  if (out.size() != 64) return out;
  for (char c : out) {
    if (!is_hex_digit(c)) return out;
  }
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string content_hash_of(const std::string& file_path) {
  uint64_t size = 0;
  if (!regular_file_size(file_path.c_str(), &size)) return {};
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ContentHasher hasher(size);
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(size, kHashBlockBytes)));
  uint64_t off = 0;
  bool ok = true;
  while (off < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - off, kHashBlockBytes));
    // Fewer bytes than asked means a read error or a file that shrank since stat. The prefix
    // already holds the old size, so the hash is given up.
    if (pread_full(fd, block.data(), want, off) != static_cast<long long>(want)) {
      ok = false;
      break;
    }
    hasher.update(block.data(), want);
    off += want;
  }
  ::close(fd);
  if (!ok) return {};
  return hash_hex(hasher.finish());
}

}  // namespace vaeloverlay
