/*
 * Builds Strings from raw bytes and numbers and counts their characters. Both pointer constructors
 * run their input through a repair pass that checks one UTF-8 sequence at a time, and length
 * relies on the valid result.
 */
#include "godot/string.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace godot {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t sequence_length(const unsigned char* s, size_t i, size_t n) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len = 0;
  // Smallest code point that needs this many bytes; it rejects overlong forms, such as C0 80,
  // which decodes to 0, below 0x80.
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  // Keeps the loop below from reading past the end when the text stops mid-sequence.
  if (n - i < len) return 0;
  // Keeps the lead byte's payload bits: for len 2, 0x7F >> 2 is 0x1F, five bits.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string repaired(const char* text, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t len = sequence_length(s, i, n);
    if (len == 0) {
      out += kReplacement;
      // Skips one byte only, so E2 41 becomes U+FFFD followed by an intact "A".
      i++;
    } else {
      out.append(text + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace

String::String(const char* text) {
  if (text != nullptr) data_ = repaired(text, std::strlen(text));
}

String::String(const char* text, int64_t length) {
  if (text != nullptr && length > 0) data_ = repaired(text, static_cast<size_t>(length));
}

String String::utf8(const char* p_utf8, int64_t p_len) {
  if (p_utf8 == nullptr) return String();
  if (p_len < 0) return String(p_utf8);
  return String(p_utf8, p_len);
}

String String::num_int64(int64_t p_num) { return String(std::to_string(p_num)); }

String String::num_uint64(uint64_t p_num) { return String(std::to_string(p_num)); }

String String::num_real(double p_num) {
  if (std::isnan(p_num)) return "nan";
  if (std::isinf(p_num)) return p_num > 0 ? "inf" : "-inf";
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%.14g", p_num);
  std::string s(buf);
  // 3.0 prints as "3" and gains ".0", while "1e+20" already reads as a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return String(s);
}

int64_t String::length() const {
  int64_t count = 0;
  for (unsigned char c : data_) {
    // Continuation bytes (10xxxxxx) are skipped, so a two-byte character counts once.
    if ((c & 0xC0) != 0x80) count++;
  }
  return count;
}

}  // namespace godot
