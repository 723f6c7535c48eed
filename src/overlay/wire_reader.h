#pragma once

// The overlay's tolerant field reader. No read ever fails or passes the end of the input: a field
// that does not fit reads as its zero value and the cursor moves to the end, so every later field
// reads as zero too. `short_read()` tells whether that happened, for the few callers (journal,
// index log) that want every field present.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vaeloverlay {

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  // 1, 3, 5 or 9 bytes; a prefix whose payload is missing reads as 0 and moves to the end.
  uint64_t varint();
  // One byte, or 0 when none is left.
  uint8_t u8();
  // Four bytes little-endian, or 0 (and the cursor moves to the end) when fewer remain.
  uint32_t u32le();
  // varint length + bytes; a length beyond the input reads as empty and moves to the end.
  // The view points into the input.
  std::string_view bytes();
  std::string text() { return std::string(bytes()); }
  // 32 bytes without prefix; when fewer remain, out is zeroed, the cursor moves to the end and
  // the answer is false.
  bool raw32(uint8_t* out);

  size_t remaining() const { return len_ - pos_; }
  bool at_end() const { return pos_ >= len_; }
  size_t position() const { return pos_; }
  const uint8_t* cursor() const { return data_ + pos_; }
  bool short_read() const { return short_read_; }

 private:
  void to_end() {
    pos_ = len_;
    short_read_ = true;
  }

  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  bool short_read_ = false;
};

}  // namespace vaeloverlay
