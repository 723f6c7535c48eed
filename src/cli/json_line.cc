/*
 * Turns strings and engine values into JSON text and, through text_of, into a form for people.
 * json_quote does all the escaping, and json_of builds on it, calling itself for nested
 * dictionaries and arrays. JsonLine collects its fields in one growing string: key() writes the
 * separator and the name, then an add overload appends the value. The closing brace is not stored
 * in that string; str() puts it on the copy it returns, so a line can still be extended after it
 * was read.
 */
#include "cli/json_line.h"

#include <cmath>
#include <cstdio>

#include "common/hex.h"
#include "godot/variant.h"

namespace corvane::cli {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
size_t utf8_length(std::string_view s, size_t i) {
  auto c = static_cast<uint8_t>(s[i]);
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // The lead bytes C0 and C1 could only encode ASCII in overlong form, so they are refused. The
  // size test stops a sequence cut off at the end of the text from being read past it.
  if (n == 0 || c == 0xC0 || c == 0xC1 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_length(text, i);
      out += n == 0 ? "\\ufffd" : std::string(text.substr(i, n));
      i += n == 0 ? 1 : n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
    i++;
  }
  return out + "\"";
}

std::string json_of(const godot::Variant& v) {
  using godot::Variant;
  switch (v.get_type()) {
    case Variant::NIL:
      return "null";
    case Variant::BOOL:
      return bool(v) ? "true" : "false";
    case Variant::INT:
      return std::to_string(int64_t(v));
    case Variant::FLOAT: {
      double d = v;
      // JSON has no spelling for NaN or infinity.
      if (!std::isfinite(d)) return "null";
      char buf[40];
      // 17 significant digits bring back the same double when parsed, at the price of longer text:
      // 0.1 prints as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    case Variant::DICTIONARY: {
      godot::Dictionary d = v;
      godot::Array keys = d.keys();
      std::string out = "{";
      for (int64_t i = 0; i < keys.size(); i++) {
        if (i > 0) out += ",";
        // JSON names must be strings, so a key of another type is stringified first: the integer
        // key 5 becomes "5".
        out += json_quote(keys[i].stringify().std_str()) + ":" + json_of(d[keys[i]]);
      }
      return out + "}";
    }
    case Variant::ARRAY: {
      godot::Array a = v;
      std::string out = "[";
      for (int64_t i = 0; i < a.size(); i++) out += (i > 0 ? "," : "") + json_of(a[i]);
      return out + "]";
    }
    case Variant::PACKED_BYTE_ARRAY: {
      godot::PackedByteArray b = v;
      return json_quote(to_hex(b.ptr(), size_t(b.size())));
    }
    case Variant::PACKED_STRING_ARRAY: {
      godot::PackedStringArray a = v;
      std::string out = "[";
      for (int64_t i = 0; i < a.size(); i++) out += (i > 0 ? "," : "") + json_quote(a[i].std_str());
      return out + "]";
    }
    default:
      // Strings come through here too, as do engine types with no JSON counterpart, such as
      // vectors.
      return json_quote(v.stringify().std_str());
  }
}

std::string text_of(const godot::Variant& v) {
  using godot::Variant;
  if (v.get_type() == Variant::DICTIONARY) {
    godot::Dictionary d = v;
    godot::Array keys = d.keys();
    std::string out;
    for (int64_t i = 0; i < keys.size(); i++) {
      const Variant& value = d[keys[i]];
      std::string t = text_of(value);
      // Only nested dictionaries get braces; the outermost stays bare, so {a: {b: 1}} reads
      // a={b=1}.
      if (value.get_type() == Variant::DICTIONARY) t = "{" + t + "}";
      out += (i > 0 ? " " : "") + keys[i].stringify().std_str() + "=" + t;
    }
    return out;
  }
  if (v.get_type() == Variant::PACKED_BYTE_ARRAY || v.get_type() == Variant::ARRAY ||
      v.get_type() == Variant::PACKED_STRING_ARRAY) {
    return json_of(v);
  }
  return v.stringify().std_str();
}

void JsonLine::key(std::string_view k) {
  // An empty body means no field was added yet, so this one opens the object.
  body_ += body_.empty() ? "{" : ",";
  body_ += json_quote(k);
  body_ += ':';
}

JsonLine& JsonLine::add(std::string_view k, std::string_view value) {
  key(k);
  body_ += json_quote(value);
  return *this;
}

JsonLine& JsonLine::add(std::string_view k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::add(std::string_view k, uint64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

// Goes through Variant so that json_of's handling of non-finite numbers applies here as well.
JsonLine& JsonLine::add(std::string_view k, double value) { return add(k, godot::Variant(value)); }

JsonLine& JsonLine::add(std::string_view k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::add(std::string_view k, const godot::Variant& value) {
  key(k);
  body_ += json_of(value);
  return *this;
}

// The text goes in unquoted and unchecked, so the caller must pass one complete JSON value without
// line breaks.
JsonLine& JsonLine::add_raw(std::string_view k, std::string_view json) {
  key(k);
  body_ += json;
  return *this;
}

}  // namespace corvane::cli
