/*
 * Verifies values and then keeps them in two bounded maps, each paired with a queue of keys in
 * insertion order. Both store paths check the hash or signature before touching a map, then
 * insert, then evict. A key joins its queue only when newly inserted, which keeps map and queue in
 * step.
 */
#include "dht/value_store.h"

#include <sodium.h>

#include <cstring>

#include "dht/dht_commands.h"

namespace corvane {

template <class Map>
void ValueStore::evict(Map& map, std::deque<Key32>& order, size_t capacity) {
  // The new key is already at the back of the queue, so older ones go first: with capacity 2 and
  // keys A, B, C, A is erased.
  while (map.size() > capacity && !order.empty()) {
    map.erase(order.front());
    order.pop_front();
  }
}

bool ValueStore::store_immutable(const Key32& key, const uint8_t* value, size_t len) {
  if (!value || len == 0 || blake2b256(value, len) != key) return false;
  auto [it, inserted] = immutable_.try_emplace(key);
  it->second.assign(value, value + len);
  if (inserted) {
    immutable_order_.push_back(key);
    evict(immutable_, immutable_order_, capacity_);
  }
  return true;
}

bool ValueStore::load_immutable(const Key32& key, std::vector<uint8_t>* out) const {
  auto it = immutable_.find(key);
  if (it == immutable_.end()) return false;
  if (out) *out = it->second;
  return true;
}

uint32_t ValueStore::store_mutable(const Key32& public_key, uint64_t seq, const uint8_t* value, size_t len,
                                   const uint8_t signature[64]) {
  if (!verify_mutable(mutable_ns_, public_key, seq, value, len, signature)) return dht_error::kBadSignature;
  const Key32 target = blake2b256(public_key);
  auto [it, inserted] = mutable_.try_emplace(target);
  MutableRecord& rec = it->second;
  if (!inserted) {
    // Both checks return before the record is written: with seq 7 stored, 6 is refused and 7
    // succeeds only for identical bytes.
    if (seq < rec.seq) return dht_error::kSeqTooLow;
    if (seq == rec.seq) {
      // Testing len first keeps memcmp from being given a null pointer for an empty value.
      const bool same = rec.value.size() == len && (len == 0 || std::memcmp(rec.value.data(), value, len) == 0);
      return same ? dht_error::kOk : dht_error::kBadSignature;
    }
  }
  rec.seq = seq;
  rec.value.assign(value, value + len);
  std::memcpy(rec.signature, signature, 64);
  if (inserted) {
    mutable_order_.push_back(target);
    evict(mutable_, mutable_order_, capacity_);
  }
  return dht_error::kOk;
}

const MutableRecord* ValueStore::load_mutable(const Key32& target) const {
  auto it = mutable_.find(target);
  return it == mutable_.end() ? nullptr : &it->second;
}

}  // namespace corvane
