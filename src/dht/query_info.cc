/*
 * Maps a QueryKind to its log name and to the matching boolean of QueryInfo, which has one per
 * kind. A new kind needs a case or line in all three functions.
 */
#include "dht/query_info.h"

namespace corvane {

const char* to_string(QueryKind k) {
  switch (k) {
    case QueryKind::kAnnounce:
      return "announce";
    case QueryKind::kLookup:
      return "lookup";
    case QueryKind::kFindPeer:
      return "find-peer";
    case QueryKind::kImmutableGet:
      return "immutable get";
    case QueryKind::kImmutablePut:
      return "immutable put";
    case QueryKind::kMutableGet:
      return "mutable get";
    case QueryKind::kMutablePut:
      return "mutable put";
  }
  return "?";
}

// Assigns all seven booleans, so the previous kind is cleared and at most one is true afterwards.
void QueryInfo::set_kind(QueryKind k) {
  announce = k == QueryKind::kAnnounce;
  lookup = k == QueryKind::kLookup;
  find_peer = k == QueryKind::kFindPeer;
  immutable_get = k == QueryKind::kImmutableGet;
  immutable_put = k == QueryKind::kImmutablePut;
  mutable_get = k == QueryKind::kMutableGet;
  mutable_put = k == QueryKind::kMutablePut;
}

bool QueryInfo::is(QueryKind k) const {
  switch (k) {
    case QueryKind::kAnnounce:
      return announce;
    case QueryKind::kLookup:
      return lookup;
    case QueryKind::kFindPeer:
      return find_peer;
    case QueryKind::kImmutableGet:
      return immutable_get;
    case QueryKind::kImmutablePut:
      return immutable_put;
    case QueryKind::kMutableGet:
      return mutable_get;
    case QueryKind::kMutablePut:
      return mutable_put;
  }
  // Reached only by a value outside the listed kinds, which matches nothing; set_kind leaves every
  // boolean false for such a value.
  return false;
}

}  // namespace corvane
