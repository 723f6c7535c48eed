#pragma once

// The Kademlia table of a DHT node: 256 buckets indexed by the number of leading bits an id shares
// with the own id, each holding up to 20 entries sorted by id. Buckets are allocated on first use
// and kept for the life of the table.

#include <array>
#include <cstdint>
#include <memory>

#include "encoding/records.h"

namespace corvane {

struct RoutingEntry {
  Key32 id{};
  IPv4Address address;
  uint64_t last_seen = 0;  // time of the last insertion or refresh
};

class RoutingTable {
 public:
  static constexpr int kBucketSize = 20;  // fixed by the protocol
  static constexpr int kBuckets = 256;

  enum class InsertResult { kAdded, kRefreshed, kBucketFull };

  explicit RoutingTable(const Key32& own_id = Key32{}) : own_(own_id) {}

  const Key32& own_id() const { return own_; }
  // Moves the table to a new own id: every entry is placed again (an entry equal to the new id and
  // entries that no longer fit are dropped).
  void set_own_id(const Key32& own_id);

  // Shared leading bits of id with own (0-255); an equal id gets 255.
  static int bucket_index(const Key32& own, const Key32& id);

  // Adds or refreshes. A full bucket keeps its entries and drops the newcomer.
  InsertResult insert(const Key32& id, const IPv4Address& address, uint64_t now);
  // Removes the entry with this id when it is at this address; true when one was removed.
  bool remove(const Key32& id, const IPv4Address& address);
  const RoutingEntry* find(const Key32& id) const;

  // The min(k, size()) entries nearest to target by XOR distance, nearest first. Returns the
  // number written.
  int closest(const Key32& target, int k, RoutingEntry* out) const;

  uint32_t size() const { return count_; }
  int bucket_size(int index) const { return buckets_[index] ? buckets_[index]->count : 0; }
  // The n-th entry in bucket order (0 <= n < size()), for picking one at random.
  const RoutingEntry* entry_at(uint32_t n) const;
  // Bytes the table holds beyond the object itself.
  size_t heap_bytes() const;

 private:
  struct Bucket {
    RoutingEntry entries[kBucketSize];
    int count = 0;
    int first_byte = 0;  // ids of the bucket may differ from here on
  };
  // Position of id in the bucket, or where it would go (found tells which).
  static int search(const Bucket& b, const Key32& id, bool* found);

  Key32 own_;
  uint32_t count_ = 0;
  std::array<std::unique_ptr<Bucket>, kBuckets> buckets_;
};

const char* to_string(RoutingTable::InsertResult r);

}  // namespace corvane
