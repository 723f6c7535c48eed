/*
 * Reads little-endian integers, length-prefixed bytes and 32-byte blocks from a buffer, moving one
 * shared position forward. Lengths are checked before reading; input that is too short yields zero
 * or an empty view, which the value alone cannot tell from real data.
 */
#include "overlay/wire_reader.h"

#include <cstring>

namespace vaeloverlay {

namespace {

uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

uint64_t WireReader::varint() {
  if (at_end()) {
    short_read_ = true;
    return 0;
  }
  const uint8_t prefix = data_[pos_++];
  if (prefix < 0xFD) return prefix;
  // The bytes FD 2C 01 give 0x012C, which is 300, and use up three bytes.
  const size_t n = prefix == 0xFD ? 2 : prefix == 0xFE ? 4 : 8;
  if (remaining() < n) {
    to_end();
    return 0;
  }
  const uint64_t v = load_le(data_ + pos_, n);
  pos_ += n;
  return v;
}

uint8_t WireReader::u8() {
  if (at_end()) {
    short_read_ = true;
    return 0;
  }
  return data_[pos_++];
}

uint32_t WireReader::u32le() {
  if (remaining() < 4) {
    to_end();
    return 0;
  }
  const uint32_t v = static_cast<uint32_t>(load_le(data_ + pos_, 4));
  pos_ += 4;
  return v;
}

// The view points into the buffer and is valid only as long as the buffer is.
std::string_view WireReader::bytes() {
  const uint64_t n = varint();
  // Compared at 64 bits before the cast, so a huge length cannot be cut down to one that fits.
  if (n > remaining()) {
    to_end();
    return {};
  }
  std::string_view v(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return v;
}

bool WireReader::raw32(uint8_t* out) {
  if (remaining() < 32) {
    std::memset(out, 0, 32);
    to_end();
    return false;
  }
  std::memcpy(out, data_ + pos_, 32);
  pos_ += 32;
  return true;
}

}  // namespace vaeloverlay
