/*
 * Tracks two independent facts, an address that enough reporters agree on and an address that a
 * stranger has reached, and claims the id when both name the same address. note_sent feeds the
 * contact record that is_stranger reads. Reports and proofs may come in either order, so
 * add_report and add_request_proof both end in try_claim.
 */
#include "dht/rpc/node_identity.h"

#include <algorithm>

#include "dht/rpc/dht_message.h"

namespace corvane {

const char* to_string(IdentityState s) {
  switch (s) {
    case IdentityState::kLearning:
      return "learning";
    case IdentityState::kAdopted:
      return "adopted";
    case IdentityState::kClaimed:
      return "claimed";
  }
  return "?";
}

IdentityState NodeIdentity::state() const {
  if (claimed_) return IdentityState::kClaimed;
  return adopted_ ? IdentityState::kAdopted : IdentityState::kLearning;
}

uint64_t NodeIdentity::endpoint_key(const IPv4Address& a) {
  const uint64_t host = a.host_u32();
  return a.host[0] == 127 ? (host << 16) | a.port : host << 16;
}

bool NodeIdentity::same_endpoint(const IPv4Address& a, const IPv4Address& b) {
  return endpoint_key(a) == endpoint_key(b);
}

void NodeIdentity::note_sent(const IPv4Address& to) {
  if (claimed_) return;
  const uint64_t key = endpoint_key(to);
  auto it = std::lower_bound(contacted_.begin(), contacted_.end(), key);
  if (it != contacted_.end() && *it == key) return;
  if (contacted_.size() >= kMaxContacted) {
    contacted_overflow_ = true;
    return;
  }
  // Inserting at the lower bound keeps the vector sorted, which the binary search in is_stranger
  // depends on.
  contacted_.insert(it, key);
}

bool NodeIdentity::is_stranger(const IPv4Address& from) const {
  // After an overflow some contacted hosts are missing from the record, so absence from it no
  // longer proves anything.
  if (contacted_overflow_) return false;
  return !std::binary_search(contacted_.begin(), contacted_.end(), endpoint_key(from));
}

bool NodeIdentity::add_report(const IPv4Address& reported, const IPv4Address& reporter) {
  if (adopted_ || !usable(reported)) return false;
  int slot = -1;
  for (int i = 0; i < report_count_ && slot < 0; ++i) {
    if (same_endpoint(reports_[i].reporter, reporter)) slot = i;
  }
  if (slot < 0 && report_count_ < kMaxReporters) slot = report_count_++;
  // With all 16 slots taken, a 17th reporter overwrites slot 0, the next one slot 1, and so on
  // round the ring.
  if (slot < 0) slot = next_report_++ % kMaxReporters;
  // A known reporter reuses its slot, so repeating a report cannot raise the agreement count.
  reports_[slot] = Report{reporter, reported};
  int agreeing = 0;
  for (int i = 0; i < report_count_; ++i) agreeing += reports_[i].reported == reported;
  if (agreeing < kAgreeingReports) return false;
  adopted_ = true;
  address_ = reported;
  id_ = node_id_of(reported);
  return try_claim();
}

bool NodeIdentity::add_request_proof(const IPv4Address& to, const IPv4Address& from) {
  // claimed_ is tested first because the claim empties the contact record, after which contacted
  // hosts could pass for strangers.
  if (claimed_ || !usable(to) || !is_stranger(from)) return false;
  for (int i = 0; i < proof_count_; ++i) {
    if (proofs_[i] == to) return false;
  }
  // When all four places are taken, a new proof replaces the last one and the first three stay.
  if (proof_count_ < kMaxProofs)
    proofs_[proof_count_++] = to;
  else
    proofs_[kMaxProofs - 1] = to;
  return try_claim();
}

bool NodeIdentity::try_claim() {
  if (claimed_ || !adopted_) return false;
  for (int i = 0; i < proof_count_; ++i) {
    if (proofs_[i] == address_) {
      claimed_ = true;
      // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
      std::vector<uint64_t>().swap(contacted_);
      return true;
    }
  }
  return false;
}

void NodeIdentity::assume(const IPv4Address& address) {
  adopted_ = true;
  claimed_ = true;
  address_ = address;
  id_ = node_id_of(address);
  std::vector<uint64_t>().swap(contacted_);
}

}  // namespace corvane
