#pragma once

// The state of one iterative query: the nodes it knows of (candidates), the closest nodes that
// answered (nearest first) and the counters of its walk and commit phases. The walking and
// sending steps live in DhtRpc; this record holds the selection rules.

#include <cstdint>
#include <functional>
#include <vector>

#include "encoding/records.h"

namespace corvane {

// Builds the commit value for one node from (target, token, node id, address).
using CommitFn = std::function<std::vector<uint8_t>(const Key32& target, const Key32& token, const Key32& node_id,
                                                    const IPv4Address& address)>;

struct QueryCandidate {
  Key32 id{};
  IPv4Address address;
  bool queried = false;
  bool answered = false;  // also set when the request failed
  uint8_t hop = 1;        // 1 for nodes known at start, else the answering node's hop + 1
};

struct QueryReply {
  Key32 id{};
  IPv4Address address;
  bool has_token = false;
  Key32 token{};
  bool recommitted = false;  // its commit went a second time, with a fresher token
};

enum class QueryState { kWalking, kCommitting, kFinished };
const char* to_string(QueryState s);

class DhtQuery {
 public:
  static constexpr int kMaxCandidates = 60;  // fixed by the protocol
  static constexpr int kMaxClosest = 20;
  static constexpr int kMaxInFlight = 10;

  enum class AddResult { kAdded, kDuplicate, kReplacedFarthest, kFull };

  // Unique by address. When all 60 places are taken, the newcomer replaces the farthest candidate
  // that has no request outstanding, if it is closer to the target; otherwise it is dropped.
  AddResult add_candidate(const Key32& id, const IPv4Address& address, uint8_t hop);
  // The unqueried candidate closest to the target (the first among equals), or -1.
  int next_candidate() const;
  // True while closest has room or id is strictly closer than its farthest entry.
  bool worth_asking(const Key32& id) const;
  // Keeps closest sorted nearest first; a reply no closer than a full list's last is not kept.
  void insert_reply(const QueryReply& reply);
  // The candidate at this address that was asked and has not answered, or -1.
  int find_waiting(const IPv4Address& address) const;
  // The entry of closest at this address, or null.
  QueryReply* find_reply(const IPv4Address& address);
  QueryState state() const;

  uint32_t id = 0;
  Key32 target{};
  bool internal = false;
  uint32_t command = 0;
  std::vector<uint8_t> value;
  uint32_t commit_command = 0;
  std::vector<uint8_t> commit_value;
  CommitFn commit_fn;
  bool commit_style = false;

  QueryCandidate candidates[kMaxCandidates];
  int candidate_count = 0;
  QueryReply closest[kMaxClosest];
  int closest_count = 0;

  int in_flight = 0;
  int successes = 0;
  int errors = 0;
  bool done = false;
  bool wants_commit = false;
  bool committing = false;
  int commits_pending = 0;
  int commits_sent = 0;
  int commit_replies = 0;
  bool sending_commits = false;  // inside the commit loop: the query ends after it

  // Measurements for tests and benchmarks.
  uint64_t started_at = 0;
  int requests_sent = 0;  // walking requests
  int max_hop = 0;        // deepest hop of an answering candidate: sequential request rounds
};

}  // namespace corvane
