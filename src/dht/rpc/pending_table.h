#pragma once

// Requests awaiting their response: 256 slots, the used ones at the front. Removing a slot moves
// the last used slot into its place.

#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

struct PendingRequest {
  uint16_t tid = 0;
  uint64_t sent_at = 0;  // time of the last transmission
  IPv4Address to;
  bool internal = false;
  uint32_t command = 0;
  Key32 target{};
  bool has_target = false;
  int retries = 0;   // retransmissions left
  int attempts = 0;  // transmissions so far
  int32_t tag = 0;
  bool active = false;
  bool for_query = false;         // a walking or commit request of the query `tag`
  bool evict_on_failure = true;   // a dead destination leaves the routing table
  std::vector<uint8_t> datagram;  // the encoded request, for retransmission
};

class PendingTable {
 public:
  static constexpr int kSlots = 256;  // fixed by the protocol

  // A cleared, active slot at the end of the used ones; null when all 256 are used.
  PendingRequest* add();
  // Index of the active slot with this tid whose destination is `from`, or -1.
  int find(uint16_t tid, const IPv4Address& from) const;
  // Frees slot i (its datagram is released); the last used slot moves into i.
  void remove(int i);

  int count() const { return count_; }
  PendingRequest& at(int i) { return slots_[i]; }
  const PendingRequest& at(int i) const { return slots_[i]; }

 private:
  PendingRequest slots_[kSlots];
  int count_ = 0;
};

}  // namespace corvane
