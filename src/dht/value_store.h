#pragma once

// The two value stores a node keeps for others and for its own gets: immutable values keyed by
// BLAKE2b-256 of the value, and signed mutable records keyed by BLAKE2b-256 of the signer's
// public key. Each holds up to 65,536 entries; entries never expire. Past the capacity the
// oldest stored key goes (first in, first out; replacing a record keeps its place), never the
// entry being stored.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "dht/key_hash.h"
#include "dht/mutable_record.h"
#include "encoding/records.h"

namespace corvane {

class ValueStore {
 public:
  static constexpr size_t kCapacity = 65536;  // fixed by the protocol

  // `mutable_ns` is the MUTABLE_PUT namespace the signatures are checked under.
  explicit ValueStore(const Key32& mutable_ns = Key32{}, size_t capacity = kCapacity)
      : mutable_ns_(mutable_ns), capacity_(capacity) {}
  void set_namespace(const Key32& mutable_ns) { mutable_ns_ = mutable_ns; }

  // Refuses an empty value or one that does not hash to the key.
  bool store_immutable(const Key32& key, const uint8_t* value, size_t len);
  bool load_immutable(const Key32& key, std::vector<uint8_t>* out) const;

  // 0 stored (or the same record again), 16 bad signature or same seq with another value,
  // 17 seq below the stored one.
  uint32_t store_mutable(const Key32& public_key, uint64_t seq, const uint8_t* value, size_t len,
                         const uint8_t signature[64]);
  // By target (BLAKE2b-256 of the public key); null when none.
  const MutableRecord* load_mutable(const Key32& target) const;

  size_t immutable_count() const { return immutable_.size(); }
  size_t mutable_count() const { return mutable_.size(); }

 private:
  template <class Map>
  static void evict(Map& map, std::deque<Key32>& order, size_t capacity);

  Key32 mutable_ns_;
  size_t capacity_;
  std::unordered_map<Key32, std::vector<uint8_t>, KeyHash> immutable_;
  std::unordered_map<Key32, MutableRecord, KeyHash> mutable_;
  std::deque<Key32> immutable_order_;
  std::deque<Key32> mutable_order_;
};

}  // namespace corvane
