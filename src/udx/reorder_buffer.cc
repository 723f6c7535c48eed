/*
 * Holds out-of-order payloads in a circular table indexed by the low bits of the sequence number,
 * with one bitmap bit per slot. Buffers come from a free list that grows in chunks; take_done()
 * and clear() return them to it, and the chunks are kept for reuse.
 */
#include "udx/reorder_buffer.h"

#include <cstring>

namespace corvane::udx {

namespace {
constexpr uint32_t kMask = ReorderBuffer::kSlots - 1;
constexpr size_t kChunkBuffers = 32;
}  // namespace

uint8_t* ReorderBuffer::_alloc() {
  if (free_.empty()) {
    chunks_.emplace_back(new uint8_t[kChunkBuffers * kMaxPayload]);
    for (size_t i = 0; i < kChunkBuffers; i++) free_.push_back(chunks_.back().get() + i * kMaxPayload);
  }
  uint8_t* b = free_.back();
  free_.pop_back();
  return b;
}

bool ReorderBuffer::has(uint32_t seq) const {
  if (bitmap_.empty()) return false;
  uint32_t i = seq & kMask;
  // Sequence numbers 8192 apart share a bit: 8200 and 8 both map to word 0, bit 8. Callers must
  // therefore stay within kSlots of the next expected packet.
  return (bitmap_[i >> 6] >> (i & 63)) & 1;
}

bool ReorderBuffer::store(uint32_t seq, const uint8_t* data, size_t len) {
  if (len > kMaxPayload || has(seq)) return false;
  if (slots_.empty()) {
    slots_.resize(kSlots);
    bitmap_.assign(kSlots / 64, 0);
  }
  uint32_t i = seq & kMask;
  Slot& s = slots_[i];
  s.buf = _alloc();
  s.len = uint16_t(len);
  std::memcpy(s.buf, data, len);
  bitmap_[i >> 6] |= uint64_t(1) << (i & 63);
  count_++;
  bytes_ += len;
  return true;
}

const uint8_t* ReorderBuffer::peek(uint32_t seq, size_t* len) const {
  const Slot& s = slots_[seq & kMask];
  *len = s.len;
  return s.buf;
}

void ReorderBuffer::take_done(uint32_t seq) {
  uint32_t i = seq & kMask;
  Slot& s = slots_[i];
  free_.push_back(s.buf);
  bytes_ -= s.len;
  count_--;
  // Emptying the slot keeps clear() from freeing the same buffer twice.
  s = Slot{};
  bitmap_[i >> 6] &= ~(uint64_t(1) << (i & 63));
}

size_t ReorderBuffer::sack_ranges(uint32_t next, uint32_t highest, SackRange* out, size_t max) const {
  if (count_ == 0) return 0;
  size_t n = 0;
  // Unsigned arithmetic keeps this right across sequence wrap-around. With next 10, highest 14 and
  // 11, 12 and 14 held, span is 5 and the ranges are 11 to 13 and 14 to 15.
  uint32_t span = highest - next + 1;
  if (span > kSlots) span = kSlots;
  bool in_range = false;
  for (uint32_t d = 1; d < span && n < max; d++) {
    uint32_t seq = next + d;
    bool held = has(seq);
    if (held && !in_range) {
      out[n].start = seq;
      in_range = true;
    } else if (!held && in_range) {
      out[n++].end = seq;
      in_range = false;
    }
  }
  // Closes a run that reaches the end of the span, which the loop leaves open.
  if (in_range && n < max) out[n++].end = next + span;
  return n;
}

void ReorderBuffer::clear() {
  for (uint32_t i = 0; i < slots_.size(); i++) {
    if (slots_[i].buf) free_.push_back(slots_[i].buf);
    slots_[i] = Slot{};
  }
  if (!bitmap_.empty()) bitmap_.assign(kSlots / 64, 0);
  count_ = 0;
  bytes_ = 0;
}

}  // namespace corvane::udx
