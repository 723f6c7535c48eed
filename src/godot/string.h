#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace godot {

// The bytes of a String in UTF-8, as the engine's String::utf8() hands them out.
class CharString {
 public:
  CharString() = default;
  explicit CharString(std::string bytes) : data_(std::move(bytes)) {}

  const char* get_data() const { return data_.c_str(); }
  const char* ptr() const { return data_.c_str(); }
  // Bytes, without the terminating zero.
  int64_t length() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// Text in UTF-8. Invalid UTF-8 given to a constructor is repaired (each bad byte becomes U+FFFD),
// so a String always holds valid UTF-8. Unlike the engine, which reads a const char* as Latin-1,
// this model reads it as UTF-8; for the ASCII text of literals the two agree.
class String {
 public:
  String() = default;
  String(const char* text);  // NOLINT(google-explicit-constructor): literals convert as in the engine
  String(const char* text, int64_t length);
  String(const std::string& text) : String(text.data(), static_cast<int64_t>(text.size())) {}

  // UTF-8 bytes to text; p_len < 0 means up to the terminating zero.
  static String utf8(const char* p_utf8, int64_t p_len = -1);
  static String num_int64(int64_t p_num);
  static String num_uint64(uint64_t p_num);
  // As the engine prints a float: up to 14 significant digits, and ".0" for whole numbers.
  static String num_real(double p_num);

  CharString utf8() const { return CharString(data_); }
  // Characters (Unicode code points), as the engine counts them.
  int64_t length() const;
  bool is_empty() const { return data_.empty(); }

  String& operator+=(const String& other) {
    data_ += other.data_;
    return *this;
  }
  friend String operator+(String a, const String& b) { return a += b; }
  friend String operator+(String a, const char* b) { return a += String(b); }
  friend String operator+(const char* a, const String& b) { return String(a) += b; }

  bool operator==(const String& other) const { return data_ == other.data_; }
  bool operator!=(const String& other) const { return data_ != other.data_; }
  bool operator<(const String& other) const { return data_ < other.data_; }
  bool operator==(const char* other) const { return data_ == other; }
  bool operator!=(const char* other) const { return data_ != other; }

  // The UTF-8 bytes, for code that talks to plain C++.
  const std::string& std_str() const { return data_; }

 private:
  std::string data_;
};

// The engine interns names; here a name is simply text.
using StringName = String;

}  // namespace godot
