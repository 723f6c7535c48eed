#pragma once

// Announcements a holder keeps for others: the signed peer record under the target it was
// announced for, with the address it came from (the announcer's NAT mapping as this node sees it,
// which the announcer's 3-second holder pings keep open), for kTtlMs after the last refresh.
// Callers verify token and signature before storing.
//
// Bounds, and how they choose:
//  - one record per public key and target; a new announcement refreshes it (a refresh from
//    another endpoint moves the record there, under that endpoint's bounds);
//  - at most kMaxPerEndpointPerTarget records of one target from one endpoint: beyond that the
//    endpoint's own oldest record under the target makes room;
//  - at most kMaxPerEndpoint records from one endpoint in all: beyond that new keys from it are
//    refused;
//  - at most kMaxPerTarget records per target: beyond that the target's oldest record makes room;
//  - at most kCapacity records in all: beyond that new keys are refused until records expire.
// So a flood from one address holds at most 8 of a target's 20 places and 256 records in total.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dht/key_hash.h"
#include "dht/peer_record.h"

namespace corvane {

struct HeldAnnouncement {
  PeerRecord record;
  IPv4Address from;
  uint64_t stored_at = 0;  // last refresh
  bool self = false;       // announced under BLAKE2b-256 of its own key (a listening peer)
};

enum class AnnounceStoreResult { kStored, kRefreshed, kReplaced, kRefusedEndpoint, kRefusedFull };
const char* to_string(AnnounceStoreResult r);

class AnnounceStore {
 public:
  // Our tuning constants: announcements refresh every 5 (self) and 10-12 minutes (topics).
  static constexpr uint64_t kTtlMs = 20 * 60 * 1000;
  static constexpr int kMaxPerTarget = 20;
  static constexpr int kMaxPerEndpointPerTarget = 8;
  static constexpr int kMaxPerEndpoint = 256;
  static constexpr size_t kCapacity = 65536;

  explicit AnnounceStore(size_t capacity = kCapacity) : capacity_(capacity) {}

  AnnounceStoreResult put(const Key32& target, const PeerRecord& record, const IPv4Address& from, uint64_t now);
  bool remove(const Key32& target, const Key32& public_key);
  // The live record a peer announced under BLAKE2b-256 of its own key (target), or null.
  const HeldAnnouncement* find_self(const Key32& target, uint64_t now) const;
  // Up to max live records of the target, most recently refreshed first.
  int newest(const Key32& target, uint64_t now, const HeldAnnouncement** out, int max) const;
  // Drops expired records.
  void expire(uint64_t now);

  size_t size() const { return total_; }
  int endpoint_count(const IPv4Address& from) const;
  int target_count(const Key32& target) const;

 private:
  using Records = std::vector<HeldAnnouncement>;
  static bool live(const HeldAnnouncement& h, uint64_t now) { return now < h.stored_at + kTtlMs; }
  static int oldest(const Records& v, const uint64_t* only_endpoint);
  void erase_at(Records& v, int i);
  void insert(Records& v, const Key32& target, const PeerRecord& record, const IPv4Address& from, uint64_t now);

  size_t capacity_;
  size_t total_ = 0;
  std::unordered_map<Key32, Records, KeyHash> by_target_;
  std::unordered_map<uint64_t, int> per_endpoint_;
};

}  // namespace corvane
