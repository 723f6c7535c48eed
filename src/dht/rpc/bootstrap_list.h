#pragma once

// The bootstrap nodes a DHT node joins through: up to 8 dotted IPv4 literals with ports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/records.h"

namespace corvane {

// "a.b.c.d:port": host up to the first ':' (at most 15 characters, four decimal numbers below
// 256), port digits only and at most 65535; an empty port is port 0. Names are not resolved.
std::optional<IPv4Address> parse_bootstrap_string(std::string_view text);

class BootstrapList {
 public:
  static constexpr int kMaxNodes = 8;  // fixed by the protocol

  // Resets the list, then keeps the first 8 strings that parse; the others are skipped silently.
  void set(const std::vector<std::string>& nodes);
  int count() const { return count_; }
  const IPv4Address& at(int i) const { return nodes_[i]; }
  bool contains(const IPv4Address& a) const;

 private:
  IPv4Address nodes_[kMaxNodes];
  int count_ = 0;
};

}  // namespace corvane
