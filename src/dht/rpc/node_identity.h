#pragma once

// How a DHT node learns its address and when it may claim a node id.
//
// A node id is the node id of the address other nodes see the node at, so the node learns that
// address from what others report: the `to` field of every response it matches and of every
// request it receives. Loopback and LAN addresses count here (the NAT samples ignore 127.x).
//
//  1. Adoption. An address is adopted once kAgreeingReports distinct reporters (distinct hosts;
//     on 127/8, where every node shares a host, distinct host and port) report it. The first
//     address to get there stays adopted for the life of the node. Each reporter's latest report
//     counts, at most kMaxReporters of them.
//  2. Proof of reachability. A request that arrives from a host the node never sent to shows that
//     strangers reach it at the request's `to`. Such requests come naturally (a node that was
//     listed as a closer node) or on demand: the node sends the internal command
//     REQUEST_PING_BACK (0x20) to a node that answered it, naming as helper a routing-table node
//     it has never sent to (6-byte address value; empty when it has none). The asked node answers
//     at once and sends PING_ADDRESS (0x21, value: the requester's address as it saw it) to the
//     helper, or to one it picks itself from its recent requesters or table; the helper PINGs that
//     address, untracked, at most 32 times a second. The ping only ever goes to the requester's
//     own address, so the commands cannot aim traffic at third parties. Nodes that lack these
//     commands ignore them, as they ignore any unknown internal command; an unanswered
//     REQUEST_PING_BACK does not count against the node asked. The ping also brings the second
//     report, so a node that only ever talks to one bootstrap node is adopted and proven in the
//     same step. Retries back off from 2 s to 2 min, each to another table node.
//  3. Claim. When the adopted address has been proven, the node claims its id: it writes the id in
//     its requests and answers and so enters other nodes' routing tables. Until then, and for
//     ever behind a NAT that filters unsolicited traffic, it is a client: it queries, announces
//     and connects, but sends no id. A bootstrap node with no bootstrap list is proven by the
//     first request it receives and adopts its address from the requests that follow.
//
// The node records the hosts it sends to only while it has not claimed; the record is dropped at
// the claim. An operator that knows the node's public address may assume it (adopted and claimed
// at once).

#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

enum class IdentityState { kLearning, kAdopted, kClaimed };
const char* to_string(IdentityState s);

class NodeIdentity {
 public:
  static constexpr int kAgreeingReports = 2;  // our tuning constants
  static constexpr int kMaxReporters = 16;
  static constexpr int kMaxProofs = 4;
  static constexpr size_t kMaxContacted = 4096;  // beyond this no request counts as a proof

  // The `to` of a matched response or received request, from `reporter`. Returns true when this
  // report made the node claim its id.
  bool add_report(const IPv4Address& reported, const IPv4Address& reporter);
  // A request from `from` addressed to `to`: when `from` is a stranger, `to` is proven. Returns
  // true when this made the node claim its id. Call it before add_report for the same request.
  bool add_request_proof(const IPv4Address& to, const IPv4Address& from);
  // Every destination the node sends to, while it has not claimed.
  void note_sent(const IPv4Address& to);
  bool is_stranger(const IPv4Address& from) const;
  void assume(const IPv4Address& address);

  IdentityState state() const;
  bool claimed() const { return claimed_; }
  bool adopted() const { return adopted_; }
  const IPv4Address& address() const { return address_; }
  const Key32& id() const { return id_; }
  int reporter_count() const { return report_count_; }

  // Hosts on 127/8 are told apart by port as well.
  static bool same_endpoint(const IPv4Address& a, const IPv4Address& b);
  static bool usable(const IPv4Address& a) { return a.host[0] != 0 && a.port != 0; }

 private:
  static uint64_t endpoint_key(const IPv4Address& a);
  bool try_claim();

  struct Report {
    IPv4Address reporter;
    IPv4Address reported;
  };
  Report reports_[kMaxReporters];
  int report_count_ = 0;
  int next_report_ = 0;  // ring position once full
  IPv4Address proofs_[kMaxProofs];
  int proof_count_ = 0;
  bool adopted_ = false;
  bool claimed_ = false;
  IPv4Address address_;
  Key32 id_{};
  std::vector<uint64_t> contacted_;  // sorted endpoint keys
  bool contacted_overflow_ = false;
};

}  // namespace corvane
