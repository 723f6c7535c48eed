#pragma once

// Received packets that arrived ahead of a gap, held until the gap fills. Each is copied into a
// pooled 1,280-byte buffer, so the steady state allocates nothing; a bitmap marks the sequence
// numbers held and gives the SACK ranges.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "udx/packet.h"

namespace corvane::udx {

class ReorderBuffer {
 public:
  // How far ahead of the next expected packet we hold packets (our tuning).
  static constexpr uint32_t kSlots = 8192;

  // Holds a copy of a packet `distance` (1..kSlots-1) ahead of `next`. False if already held.
  bool store(uint32_t seq, const uint8_t* data, size_t len);
  bool has(uint32_t seq) const;
  // The held payload of seq (which must be held); valid until take_done(seq).
  const uint8_t* peek(uint32_t seq, size_t* len) const;
  void take_done(uint32_t seq);

  size_t count() const { return count_; }
  size_t bytes() const { return bytes_; }
  // Writes up to max ranges of held sequence numbers above `next` (exclusive ends), lowest first.
  size_t sack_ranges(uint32_t next, uint32_t highest, SackRange* out, size_t max) const;
  void clear();

 private:
  struct Slot {
    uint8_t* buf = nullptr;
    uint16_t len = 0;
  };
  uint8_t* _alloc();

  std::vector<Slot> slots_;
  std::vector<uint64_t> bitmap_;
  std::vector<uint8_t*> free_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace corvane::udx
