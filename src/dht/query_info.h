#pragma once

// QueryInfo: what VaelDht remembers about one client query that reports results, from its start
// until the query ends.

#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

enum class QueryKind { kAnnounce, kLookup, kFindPeer, kImmutableGet, kImmutablePut, kMutableGet, kMutablePut };
const char* to_string(QueryKind k);

struct QueryInfo {
  uint32_t qid = 0;
  Key32 key{};  // topic (announce, lookup), target (find-peer), signer's key (mutable kinds)
  bool announce = false;
  bool lookup = false;
  bool find_peer = false;
  bool immutable_get = false;
  bool immutable_put = false;
  bool mutable_get = false;
  bool mutable_put = false;
  Key32 target{};    // hashed key of the storage kinds
  uint64_t seq = 0;  // mutable kinds: minimum (get) or given (put), then the best found
  std::vector<uint8_t> value;
  bool has_value = false;  // gets: a verified value arrived
  uint8_t signature[64] = {};
  int commits_accepted = 0;    // mutable put: commit answers that stored the record
  bool local_pending = false;  // lookup, find-peer: our own announce store has yet to answer
  bool active = false;

  void set_kind(QueryKind k);
  bool is(QueryKind k) const;
};

}  // namespace corvane
