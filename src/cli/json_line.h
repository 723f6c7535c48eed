#pragma once

// One JSON object on one line, built field by field in insertion order. Strings are escaped
// (control characters, quotes, backslashes; bytes that are not UTF-8 become U+FFFD), so every line
// the tool prints under --json parses.

#include <cstdint>
#include <string>
#include <string_view>

namespace godot {
class Variant;
}

namespace corvane::cli {

class JsonLine {
 public:
  JsonLine() = default;
  // Starts the object with "event": name.
  explicit JsonLine(std::string_view event) { add("event", event); }

  JsonLine& add(std::string_view key, std::string_view value);
  JsonLine& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  JsonLine& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }
  JsonLine& add(std::string_view key, int64_t value);
  JsonLine& add(std::string_view key, int value) { return add(key, int64_t(value)); }
  JsonLine& add(std::string_view key, uint64_t value);
  JsonLine& add(std::string_view key, double value);
  JsonLine& add(std::string_view key, bool value);
  // Engine values: dictionaries become objects, arrays arrays, byte arrays hexadecimal strings.
  JsonLine& add(std::string_view key, const godot::Variant& value);
  // A value already in JSON form.
  JsonLine& add_raw(std::string_view key, std::string_view json);

  // The object without a newline.
  std::string str() const { return body_.empty() ? "{}" : body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_;
};

std::string json_quote(std::string_view text);
std::string json_of(const godot::Variant& value);
// The same value for people: "key=value key=value", nested dictionaries in braces.
std::string text_of(const godot::Variant& value);

}  // namespace corvane::cli
