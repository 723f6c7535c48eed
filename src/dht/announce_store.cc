/*
 * Keeps announcements grouped by target, with a count per endpoint and a total beside them to
 * enforce the bounds. Records enter only through insert and leave only through erase_at, which
 * keep both counts in step; a refresh from the same endpoint overwrites in place and leaves them
 * alone. Lookups skip expired records themselves, but these occupy places until expire or an
 * eviction removes them.
 */
#include "dht/announce_store.h"

#include <algorithm>

#include "dht/dht_commands.h"

namespace corvane {

const char* to_string(AnnounceStoreResult r) {
  switch (r) {
    case AnnounceStoreResult::kStored:
      return "stored";
    case AnnounceStoreResult::kRefreshed:
      return "refreshed";
    case AnnounceStoreResult::kReplaced:
      return "replaced oldest";
    case AnnounceStoreResult::kRefusedEndpoint:
      return "refused (endpoint bound)";
    case AnnounceStoreResult::kRefusedFull:
      return "refused (store full)";
  }
  return "?";
}

// Returns -1 when nothing matches, and the lowest index among equal times. put calls it only once
// a bound has been reached, so a match exists there.
int AnnounceStore::oldest(const Records& v, const uint64_t* only_endpoint) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(v.size()); ++i) {
    if (only_endpoint && endpoint_key(v[i].from) != *only_endpoint) continue;
    if (best < 0 || v[i].stored_at < v[best].stored_at) best = i;
  }
  return best;
}

// The endpoint count goes down first, because its key is read from the slot about to be
// overwritten. The last record fills the gap, so order is not kept and indexes past i may change.
// An emptied target stays in the map for the caller to erase.
void AnnounceStore::erase_at(Records& v, int i) {
  auto it = per_endpoint_.find(endpoint_key(v[i].from));
  if (it != per_endpoint_.end() && --it->second <= 0) per_endpoint_.erase(it);
  v[i] = std::move(v.back());
  v.pop_back();
  --total_;
}

void AnnounceStore::insert(Records& v, const Key32& target, const PeerRecord& record, const IPv4Address& from,
                           uint64_t now) {
  HeldAnnouncement h;
  h.record = record;
  h.from = from;
  h.stored_at = now;
  h.self = blake2b256(record.public_key) == target;
  v.push_back(h);
  ++per_endpoint_[endpoint_key(from)];
  ++total_;
}

AnnounceStoreResult AnnounceStore::put(const Key32& target, const PeerRecord& record, const IPv4Address& from,
                                       uint64_t now) {
  // This creates an empty entry for an unknown target, which is why both refusals below erase it
  // again when it holds nothing.
  Records& v = by_target_[target];
  const uint64_t ep = endpoint_key(from);
  for (int i = 0; i < static_cast<int>(v.size()); ++i) {
    if (v[i].record.public_key != record.public_key) continue;
    if (endpoint_key(v[i].from) == ep) {
      v[i].record = record;
      v[i].from = from;
      v[i].stored_at = now;
      return AnnounceStoreResult::kRefreshed;
    }
    // Removing the old record before the bounds are checked frees its place: in a target with 20
    // records, 19 remain, so the move evicts nobody else.
    erase_at(v, i);  // moved: counted again under the new endpoint
    break;
  }
  AnnounceStoreResult result = AnnounceStoreResult::kStored;
  const int from_here = static_cast<int>(
      std::count_if(v.begin(), v.end(), [&](const HeldAnnouncement& h) { return endpoint_key(h.from) == ep; }));
  // The order of these tests matters. Replacing a record leaves the total as it was, so an
  // endpoint already at 256 records can still renew its 8 places under this target, going to 255
  // and back to 256. Likewise a target with 20 records can swap its oldest while the whole store
  // is full.
  if (from_here >= kMaxPerEndpointPerTarget) {
    erase_at(v, oldest(v, &ep));
    result = AnnounceStoreResult::kReplaced;
  } else if (endpoint_count(from) >= kMaxPerEndpoint) {
    if (v.empty()) by_target_.erase(target);
    return AnnounceStoreResult::kRefusedEndpoint;
  } else if (static_cast<int>(v.size()) >= kMaxPerTarget) {
    erase_at(v, oldest(v, nullptr));
    result = AnnounceStoreResult::kReplaced;
  } else if (total_ >= capacity_) {
    if (v.empty()) by_target_.erase(target);
    return AnnounceStoreResult::kRefusedFull;
  }
  insert(v, target, record, from, now);
  return result;
}

bool AnnounceStore::remove(const Key32& target, const Key32& public_key) {
  auto it = by_target_.find(target);
  if (it == by_target_.end()) return false;
  Records& v = it->second;
  for (int i = 0; i < static_cast<int>(v.size()); ++i) {
    if (v[i].record.public_key != public_key) continue;
    erase_at(v, i);
    if (v.empty()) by_target_.erase(it);
    return true;
  }
  return false;
}

// The pointer leads into the store and holds only until the store next changes.
const HeldAnnouncement* AnnounceStore::find_self(const Key32& target, uint64_t now) const {
  auto it = by_target_.find(target);
  if (it == by_target_.end()) return nullptr;
  for (const HeldAnnouncement& h : it->second) {
    if (h.self && live(h, now)) return &h;
  }
  return nullptr;
}

int AnnounceStore::newest(const Key32& target, uint64_t now, const HeldAnnouncement** out, int max) const {
  auto it = by_target_.find(target);
  if (it == by_target_.end() || max <= 0) return 0;
  std::vector<const HeldAnnouncement*> live_records;
  for (const HeldAnnouncement& h : it->second) {
    if (live(h, now)) live_records.push_back(&h);
  }
  // Only pointers are sorted, so the stored order stays as it is, and records with equal times
  // keep their stored order. The results point into the store, as with find_self.
  std::stable_sort(live_records.begin(), live_records.end(),
                   [](const HeldAnnouncement* a, const HeldAnnouncement* b) { return a->stored_at > b->stored_at; });
  const int n = std::min(max, static_cast<int>(live_records.size()));
  for (int i = 0; i < n; ++i) out[i] = live_records[i];
  return n;
}

void AnnounceStore::expire(uint64_t now) {
  for (auto it = by_target_.begin(); it != by_target_.end();) {
    Records& v = it->second;
    // Walking backwards is what makes erase_at usable here: the record it moves into slot i comes
    // from the end and has already been checked.
    for (int i = static_cast<int>(v.size()) - 1; i >= 0; --i) {
      if (!live(v[i], now)) erase_at(v, i);
    }
    it = v.empty() ? by_target_.erase(it) : std::next(it);
  }
}

int AnnounceStore::endpoint_count(const IPv4Address& from) const {
  auto it = per_endpoint_.find(endpoint_key(from));
  return it == per_endpoint_.end() ? 0 : it->second;
}

int AnnounceStore::target_count(const Key32& target) const {
  auto it = by_target_.find(target);
  return it == by_target_.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace corvane
