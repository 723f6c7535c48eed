/*
 * Keeps the used slots packed from 0 to count_ - 1, so lookup is a linear scan and an index or
 * pointer held across remove may afterwards refer to a different request.
 */
#include "dht/rpc/pending_table.h"

#include <utility>

namespace corvane {

PendingRequest* PendingTable::add() {
  if (count_ == kSlots) return nullptr;
  PendingRequest& s = slots_[count_++];
  s = PendingRequest{};
  s.active = true;
  return &s;
}

int PendingTable::find(uint16_t tid, const IPv4Address& from) const {
  for (int i = 0; i < count_; ++i) {
    if (slots_[i].tid == tid && slots_[i].to == from) return i;
  }
  return -1;
}

void PendingTable::remove(int i) {
  --count_;
  // The last used slot needs no move onto itself; it is just cleared below.
  if (i != count_) slots_[i] = std::move(slots_[count_]);
  slots_[count_] = PendingRequest{};
}

}  // namespace corvane
