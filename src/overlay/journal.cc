/*
 * Turns a JournalImage into bytes and back, judges whether a saved hash state can be continued,
 * and names journal files. The encoder and the decoder must keep the same field order, because the
 * fields carry no tags. Decoding accepts a hash state of whatever length was stored, so
 * hash_state_plausible has to be asked separately before the state is used.
 */
#include "overlay/journal.h"

#include <sodium.h>

#include <cstring>

#include "encoding/message.h"
#include "overlay/wire_reader.h"

namespace vaeloverlay {

namespace {

constexpr size_t kNoOffset = static_cast<size_t>(-1);
// BLAKE2b keeps at most two 128-byte blocks buffered.
constexpr uint64_t kMaxBufferedBytes = 256;

uint64_t word_at(const crypto_generichash_state& s, size_t off) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&s) + off, sizeof v);
  return v;
}

// Finds where the state keeps its count of buffered bytes by watching which word follows
// updates of 0, 1 and 5 bytes. Done once; the layout is the library's own.
size_t find_fill_offset() {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  crypto_generichash_state s0, s1, s5;
  crypto_generichash_init(&s0, nullptr, 0, 32);
  crypto_generichash_init(&s1, nullptr, 0, 32);
  crypto_generichash_init(&s5, nullptr, 0, 32);
  crypto_generichash_update(&s1, bytes, 1);
  crypto_generichash_update(&s5, bytes, 5);
  size_t found = kNoOffset;
  for (size_t off = 0; off + sizeof(uint64_t) <= sizeof s0; off += sizeof(uint64_t)) {
    // Asking for 0, 1 and 5 in the same word rules out words that are constant or merely differ
    // between the states.
    if (word_at(s0, off) == 0 && word_at(s1, off) == 1 && word_at(s5, off) == 5) {
      // Two candidates leave the offset ambiguous, so the search gives up and hash_state_plausible
      // then refuses every state.
      if (found != kNoOffset) return kNoOffset;
      found = off;
    }
  }
  return found;
}

}  // namespace

std::vector<uint8_t> encode_journal(const JournalImage& j) {
  return corvane::encode_message([&](auto& w) {
    w.uint32(kJournalMagic);
    w.uint(j.state_size);
    w.buffer(reinterpret_cast<const uint8_t*>(j.partial_path.data()), j.partial_path.size());
    w.uint(j.total_size);
    w.uint(j.chunk_count);
    w.raw(j.content_hash.data(), 32);
    w.uint(j.hashed_prefix);
    w.uint(j.hashed_bytes);
    w.buffer(j.hash_state.data(), j.hash_state.size());
    w.buffer(j.have_bitmap.data(), j.have_bitmap.size());
  });
}

bool decode_journal(const uint8_t* data, size_t len, JournalImage* out) {
  if (len < 4) return false;
  WireReader r(data, len);
  if (r.u32le() != kJournalMagic) return false;
  out->state_size = r.varint();
  out->partial_path = r.text();
  out->total_size = r.varint();
  out->chunk_count = r.varint();
  r.raw32(out->content_hash.data());
  out->hashed_prefix = r.varint();
  out->hashed_bytes = r.varint();
  std::string_view state = r.bytes();
  out->hash_state.assign(state.begin(), state.end());
  std::string_view bitmap = r.bytes();
  out->have_bitmap.assign(bitmap.begin(), bitmap.end());
  // Missing fields are noticed only here, so on false *out may already be partly overwritten; a
  // wrong magic leaves it untouched.
  return !r.short_read();
}

bool hash_state_plausible(const uint8_t* state, size_t len) {
  // A local static, so the probe runs on the first call and concurrent first calls wait for it.
  static const size_t fill_offset = find_fill_offset();
  if (len != sizeof(crypto_generichash_state) || fill_offset == kNoOffset) return false;
  uint64_t fill;
  std::memcpy(&fill, state + fill_offset, sizeof fill);
  return fill <= kMaxBufferedBytes;
}

std::string journal_file_name(const std::string& dest_path) {
  // Hashing gives a name of fixed length without path separators: 64 digits plus ".journal", 72
  // characters for a path of any length.
  return hash_hex(chunk_hash(reinterpret_cast<const uint8_t*>(dest_path.data()), dest_path.size())) + ".journal";
}

}  // namespace vaeloverlay
