/*
 * Files node ids by how many leading bits they share with the own id and answers nearest-node
 * queries from that layout. insert, remove and find pick a bucket with bucket_index and a position
 * with search, which relies on the entries staying sorted by id. Both the layout and the byte
 * offset in a bucket follow from own_, so changing the own id means refiling the entries through
 * insert.
 */
#include "dht/rpc/routing_table.h"

#include "dht/rpc/dht_message.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvane {

const char* to_string(RoutingTable::InsertResult r) {
  switch (r) {
    case RoutingTable::InsertResult::kAdded:
      return "added";
    case RoutingTable::InsertResult::kRefreshed:
      return "refreshed";
    case RoutingTable::InsertResult::kBucketFull:
      return "bucket full";
  }
  return "?";
}

int RoutingTable::bucket_index(const Key32& own, const Key32& id) {
  for (int i = 0; i < 32; ++i) {
    const uint8_t x = own[i] ^ id[i];
    // x is widened to 32 bits, which adds 24 leading zeros that are subtracted again. If the first
    // difference is 0x10 in byte 2, the result is 16 + 27 - 24 = 19. x must be nonzero, as
    // __builtin_clz is undefined for 0.
    if (x) return 8 * i + __builtin_clz(x) - 24;
  }
  return 255;
}

int RoutingTable::search(const Bucket& b, const Key32& id, bool* found) {
  int lo = 0, hi = b.count;
  // Ids in one bucket agree with the own id, and so with each other, in the bytes before
  // first_byte; bucket 19 shares 19 bits, so comparison can start at byte 2.
  const size_t off = static_cast<size_t>(b.first_byte);
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const int c = std::memcmp(b.entries[mid].id.data() + off, id.data() + off, 32 - off);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = false;
  // lo is now the first position whose id is greater, which is where insert places a new entry.
  return lo;
}

RoutingTable::InsertResult RoutingTable::insert(const Key32& id, const IPv4Address& address, uint64_t now) {
  const int index = bucket_index(own_, id);
  auto& slot = buckets_[index];
  if (!slot) {
    slot = std::make_unique<Bucket>();
    slot->first_byte = index / 8;
  }
  Bucket& b = *slot;
  bool found = false;
  const int pos = search(b, id, &found);
  // Checked before the size, so that a known id is still refreshed in a full bucket.
  if (found) {
    b.entries[pos].address = address;
    b.entries[pos].last_seen = now;
    return InsertResult::kRefreshed;
  }
  if (b.count == kBucketSize) return InsertResult::kBucketFull;
  // Shifts from the end down, so no entry is overwritten before it has been copied.
  for (int i = b.count; i > pos; --i) b.entries[i] = b.entries[i - 1];
  b.entries[pos] = RoutingEntry{id, address, now};
  ++b.count;
  ++count_;
  return InsertResult::kAdded;
}

bool RoutingTable::remove(const Key32& id, const IPv4Address& address) {
  auto& slot = buckets_[bucket_index(own_, id)];
  if (!slot) return false;
  Bucket& b = *slot;
  bool found = false;
  const int pos = search(b, id, &found);
  // An id that is now stored with another address stays, so a failure at its old address does not
  // remove it.
  if (!found || b.entries[pos].address != address) return false;
  for (int i = pos; i + 1 < b.count; ++i) b.entries[i] = b.entries[i + 1];
  --b.count;
  --count_;
  return true;
}

const RoutingEntry* RoutingTable::find(const Key32& id) const {
  const auto& slot = buckets_[bucket_index(own_, id)];
  if (!slot) return nullptr;
  bool found = false;
  const int pos = search(*slot, id, &found);
  return found ? &slot->entries[pos] : nullptr;
}

int RoutingTable::closest(const Key32& target, int k, RoutingEntry* out) const {
  if (k <= 0) return 0;
  const int d = bucket_index(own_, target);
  // Entries of buckets d..255 share more than d bits with the target or exactly d; those of bucket
  // j < d share j bits. So the nearest come from d..255 (one distance class, sorted here), then
  // d-1, d-2, ... 0, each bucket nearest first when it does not fit whole.
  std::vector<RoutingEntry> group;
  int n = 0;
  auto take_group = [&] {
    const auto nearer = [&](const RoutingEntry& a, const RoutingEntry& b) { return closer_to(target, a.id, b.id); };
    const size_t room = static_cast<size_t>(k - n);
    const size_t m = std::min(room, group.size());
    // Only the m entries that fit are put in order. With k = 20 and 12 entries already written, a
    // bucket of 15 yields its nearest 8.
    std::partial_sort(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(m), group.end(), nearer);
    for (size_t i = 0; i < m; ++i) out[n++] = group[i];
    group.clear();
  };
  for (int i = d; i < kBuckets; ++i) {
    if (const auto& b = buckets_[i]) group.insert(group.end(), b->entries, b->entries + b->count);
  }
  take_group();
  // Testing n < k before each bucket also keeps room from going negative in take_group.
  for (int i = d - 1; i >= 0 && n < k; --i) {
    if (const auto& b = buckets_[i]) {
      group.assign(b->entries, b->entries + b->count);
      take_group();
    }
  }
  return n;
}

const RoutingEntry* RoutingTable::entry_at(uint32_t n) const {
  for (const auto& b : buckets_) {
    if (!b) continue;
    if (n < static_cast<uint32_t>(b->count)) return &b->entries[n];
    // n becomes the offset into the buckets that follow: with sizes 3 and 5, n = 4 ends as entry 1
    // of the second.
    n -= static_cast<uint32_t>(b->count);
  }
  return nullptr;
}

void RoutingTable::set_own_id(const Key32& own_id) {
  std::vector<RoutingEntry> all;
  all.reserve(count_);
  for (auto& b : buckets_) {
    if (!b) continue;
    // Entries are copied out before their bucket is freed, since insert will file them under
    // different indexes.
    for (int i = 0; i < b->count; ++i) all.push_back(b->entries[i]);
    b.reset();
  }
  own_ = own_id;
  count_ = 0;
  for (const auto& e : all) {
    // Passing the stored last_seen keeps the entry's age; moving the table does not count as a
    // sighting.
    if (e.id != own_) insert(e.id, e.address, e.last_seen);
  }
}

size_t RoutingTable::heap_bytes() const {
  size_t n = 0;
  // Entries live inside the Bucket, so an allocated bucket costs the same whether empty or full.
  for (const auto& b : buckets_) n += b ? sizeof(Bucket) : 0;
  return n;
}

}  // namespace corvane
