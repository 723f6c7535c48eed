#include "common/hex.h"

#include <cstdio>

namespace corvane {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(const uint8_t* data, size_t len) {
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string short_hex(const uint8_t* key32) { return to_hex(key32, 4); }

bool from_hex(std::string_view text, uint8_t* out, size_t out_len) {
  if (text.size() != out_len * 2) return false;
  for (size_t i = 0; i < out_len; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
  }
  for (size_t i = 0; i < out_len; ++i) {
    out[i] = static_cast<uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
  }
  return true;
}

bool from_hex(std::string_view text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes(text.size() / 2);
  if (!from_hex(text, bytes.data(), bytes.size())) return false;
  *out = std::move(bytes);
  return true;
}

}  // namespace corvane
