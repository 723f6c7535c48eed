#pragma once

// What remote nodes report as this node's address (the `to` of their responses), one sample per
// remote host, and the firewall class derived from them.

#include <cstdint>

#include "encoding/records.h"

namespace corvane {

// Shared firewall values: 0 unknown, 1 open, 2 consistent, 3 random.
enum class FirewallClass : int { kUnknown = 0, kOpen = 1, kConsistent = 2, kRandom = 3 };
const char* to_string(FirewallClass c);

struct NatSample {
  IPv4Address reported;  // our address as the remote node saw it
  uint8_t reporter[4] = {0, 0, 0, 0};
};

class NatSamples {
 public:
  static constexpr int kMaxSamples = 32;  // fixed by the protocol
  static constexpr int kMaxDistinct = 8;

  // Ignored when full, for hosts 0.x and 127.x, port 0, or a host that already reported.
  // Returns true when the sample was kept.
  bool add(const IPv4Address& reported, const IPv4Address& reporter);
  FirewallClass firewall_class() const;

  int count() const { return count_; }
  const NatSample& sample(int i) const { return samples_[i]; }
  int distinct_count() const { return distinct_count_; }
  const IPv4Address& distinct(int i) const { return distinct_[i]; }

 private:
  NatSample samples_[kMaxSamples];
  int count_ = 0;
  IPv4Address distinct_[kMaxDistinct];
  int distinct_count_ = 0;
};

}  // namespace corvane
