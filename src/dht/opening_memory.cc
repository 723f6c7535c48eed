/*
 * Remembers answered handshake openings in a ring, matching them by their first 32 bytes; shorter
 * openings are neither stored nor found.
 */
#include "dht/opening_memory.h"

#include <cstring>

namespace corvane {

const OpeningMemory::Entry* OpeningMemory::find(const uint8_t* opening, size_t len, uint64_t now) const {
  if (len < kEphemeralSize) return nullptr;
  for (const Entry& e : entries_) {
    // An entry stored at 1000 matches up to 30999 and no longer at 31000.
    if (e.used && now < e.at + kKeepMs && std::memcmp(e.ephemeral, opening, kEphemeralSize) == 0) return &e;
  }
  return nullptr;
}

void OpeningMemory::remember(const uint8_t* opening, size_t len, const IPv4Address& from, const IPv4Address& client,
                             bool relay_mode, std::vector<uint8_t> answer, uint64_t now) {
  if (len < kEphemeralSize) return;
  // The slot at next_ is the oldest once the ring has filled, and is overwritten even if still
  // live.
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kEntries;
  std::memcpy(e.ephemeral, opening, kEphemeralSize);
  e.from = from;
  e.client = client;
  e.at = now;
  e.used = true;
  e.relay_mode = relay_mode;
  e.answer = std::move(answer);
}

int OpeningMemory::count(uint64_t now) const {
  int n = 0;
  for (const Entry& e : entries_) n += e.used && now < e.at + kKeepMs;
  return n;
}

}  // namespace corvane
