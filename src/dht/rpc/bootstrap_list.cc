/*
 * Turns address strings into IPv4Address values, each accepted whole or not at all, and keeps the
 * accepted ones in a fixed array in the order given. Each set call starts over, and an address
 * listed twice takes two places.
 */
#include "dht/rpc/bootstrap_list.h"

#include <cstdint>

namespace corvane {
namespace {

// Decimal digits only; an empty text is 0 when allowed.
bool parse_decimal(std::string_view text, uint32_t max, bool allow_empty, uint32_t* out) {
  if (text.empty()) {
    *out = 0;
    return allow_empty;
  }
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // v is at most max before this step, so even with max 65535 it reaches no more than 655359 and
    // cannot overflow.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<IPv4Address> parse_bootstrap_string(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon > 15) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  IPv4Address a;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = host.find('.');
    // The first three numbers need a dot after them and the fourth must have none, so 1.2.3 and
    // 1.2.3.4.5 both fail.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    uint32_t octet;
    if (!parse_decimal(host.substr(0, dot), 255, false, &octet)) return std::nullopt;
    a.host[i] = static_cast<uint8_t>(octet);
    host = i < 3 ? host.substr(dot + 1) : std::string_view{};
  }
  uint32_t port;
  if (!parse_decimal(text.substr(colon + 1), 65535, true, &port)) return std::nullopt;
  a.port = static_cast<uint16_t>(port);
  return a;
}

void BootstrapList::set(const std::vector<std::string>& nodes) {
  count_ = 0;
  for (const auto& s : nodes) {
    if (count_ == kMaxNodes) break;
    if (auto a = parse_bootstrap_string(s)) nodes_[count_++] = *a;
  }
}

bool BootstrapList::contains(const IPv4Address& a) const {
  for (int i = 0; i < count_; ++i) {
    if (nodes_[i] == a) return true;
  }
  return false;
}

}  // namespace corvane
