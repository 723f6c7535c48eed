#include "cli/values.h"

#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/hex.h"

namespace corvane::cli {

namespace {

std::string quoted(std::string_view text) {
  // Long inputs are cut so an error stays one readable line.
  std::string t(text.substr(0, 80));
  if (text.size() > 80) t += "...";
  return "'" + t + "'";
}

}  // namespace

std::optional<Key32> parse_key32(std::string_view text, const char* what, std::string* error) {
  Key32 key{};
  if (text.size() == 64 && from_hex(text, key.data(), key.size())) return key;
  if (error != nullptr) {
    *error = std::string("bad ") + what + " " + quoted(text) + ": expected 64 hexadecimal digits";
    if (text.size() != 64 && !text.empty()) *error += " (got " + std::to_string(text.size()) + " characters)";
  }
  return std::nullopt;
}

std::optional<IPv4Address> parse_node_address(std::string_view text, std::string* error) {
  std::optional<IPv4Address> a = IPv4Address::parse(text);
  if (a && a->port != 0) return a;
  if (error != nullptr) *error = "bad address " + quoted(text) + ": expected a.b.c.d:port with a port from 1 to 65535";
  return std::nullopt;
}

std::optional<IPv4Address> parse_bind_address(std::string_view text, uint16_t default_port, std::string* error) {
  if (text.find(':') == std::string_view::npos) {
    std::optional<IPv4Address> a = IPv4Address::parse_host(text, default_port);
    if (a) return a;
    if (error != nullptr) *error = "bad address " + quoted(text) + ": expected a.b.c.d or a.b.c.d:port";
    return std::nullopt;
  }
  std::optional<IPv4Address> a = IPv4Address::parse(text);
  if (!a && error != nullptr)
    *error = "bad address " + quoted(text) + ": expected a.b.c.d:port with a port up to 65535";
  return a;
}

std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<double> parse_seconds(std::string_view text) {
  std::string t(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v) || v <= 0 || v > 1e7) return std::nullopt;
  return v;
}

Key32 topic_from_text(std::string_view text) {
  Key32 topic{};
  if (text.size() == 64 && from_hex(text, topic.data(), topic.size())) return topic;
  crypto_generichash(topic.data(), topic.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     nullptr, 0);
  return topic;
}

Key32 share_topic(const Key32& content_hash) {
  static constexpr char kPrefix[] = "corvane-share:";
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(kPrefix), sizeof kPrefix - 1);
  crypto_generichash_update(&st, content_hash.data(), content_hash.size());
  Key32 topic{};
  crypto_generichash_final(&st, topic.data(), topic.size());
  return topic;
}

std::string format_bytes(uint64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = double(bytes);
  int unit = 0;
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    unit++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return buf;
}

std::string format_eta(double seconds) {
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  auto s = static_cast<uint64_t>(std::llround(seconds));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", (unsigned long long)(s / 3600),
                  (unsigned long long)(s / 60 % 60), (unsigned long long)(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
  }
  return buf;
}

bool is_printable_text(const std::vector<uint8_t>& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t c = bytes[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
      i++;
      continue;
    }
    // A lead byte and its continuation bytes; overlong two-byte leads are refused.
    size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (n == 0 || c == 0xC0 || c == 0xC1 || n >= bytes.size() - i) return false;
    for (size_t k = 1; k <= n; k++) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace corvane::cli
