/*
 * Judges from remote reports how steadily this node's address appears to others. add filters the
 * reports, keeps the useful ones and rebuilds the list of distinct addresses; firewall_class
 * counts the samples behind those addresses and goes by the best supported one.
 */
#include "dht/rpc/nat_samples.h"

#include <cstring>

namespace corvane {

const char* to_string(FirewallClass c) {
  switch (c) {
    case FirewallClass::kUnknown:
      return "unknown";
    case FirewallClass::kOpen:
      return "open";
    case FirewallClass::kConsistent:
      return "consistent";
    case FirewallClass::kRandom:
      return "random";
  }
  return "?";
}

bool NatSamples::add(const IPv4Address& reported, const IPv4Address& reporter) {
  if (count_ >= kMaxSamples) return false;
  if (reported.host[0] == 0 || reported.host[0] == 127 || reported.port == 0) return false;
  for (int i = 0; i < count_; ++i) {
    if (std::memcmp(samples_[i].reporter, reporter.host, 4) == 0) return false;
  }
  NatSample& s = samples_[count_++];
  s.reported = reported;
  std::memcpy(s.reporter, reporter.host, 4);
  // Rebuilt from scratch after a kept sample, in arrival order, stopping once eight addresses are
  // listed.
  distinct_count_ = 0;
  for (int i = 0; i < count_ && distinct_count_ < kMaxDistinct; ++i) {
    bool seen = false;
    for (int j = 0; j < distinct_count_ && !seen; ++j) seen = distinct_[j] == samples_[i].reported;
    if (!seen) distinct_[distinct_count_++] = samples_[i].reported;
  }
  return true;
}

FirewallClass NatSamples::firewall_class() const {
  if (count_ < 3) return FirewallClass::kUnknown;
  int most = 0;
  for (int d = 0; d < distinct_count_; ++d) {
    int n = 0;
    for (int i = 0; i < count_; ++i) n += samples_[i].reported == distinct_[d];
    if (n > most) most = n;
  }
  if (most >= 3) return FirewallClass::kConsistent;
  if (most <= 1) return FirewallClass::kRandom;
  // Here the best address has exactly two samples, so the host decides: ports 4000, 4000 and 4001
  // on one host give consistent, a second host among the samples gives unknown.
  for (int i = 1; i < count_; ++i) {
    if (!samples_[i].reported.same_host(samples_[0].reported)) return FirewallClass::kUnknown;
  }
  return FirewallClass::kConsistent;
}

}  // namespace corvane
