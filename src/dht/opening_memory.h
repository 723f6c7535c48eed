#pragma once

// OpeningMemory: the Noise IK openings a listening node answered lately, by the opening's
// ephemeral key, with the answer it sent. An opening carries no time and reads the same however
// often it is sent, so without this a copy of one, sent again from any address, would cost a
// fresh handshake (four Diffie-Hellman operations, a pool slot and an answer to whoever the
// sender claims to be). With it, a copy from the opening's own sender (and, through a relay, for
// the same client) is a retransmission and gets the first answer again (the same keys on both
// sides), and any other copy is dropped before any work.
//
// A fixed ring of kEntries; entries are kept for kKeepMs. When more openings than that are
// answered within kKeepMs the oldest are forgotten early, and a copy of one of those is served
// as new.

#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

class OpeningMemory {
 public:
  // Our tuning constants.
  static constexpr int kEntries = 256;
  static constexpr uint64_t kKeepMs = 30000;
  static constexpr size_t kEphemeralSize = 32;  // the opening's first bytes

  struct Entry {
    uint8_t ephemeral[kEphemeralSize] = {};
    IPv4Address from;    // the request's sender (the relay, in relay mode)
    IPv4Address client;  // the client: the relay's peer address in relay mode, else `from`
    uint64_t at = 0;
    bool used = false;
    bool relay_mode = false;      // the answer went back as a FROM_SERVER request
    std::vector<uint8_t> answer;  // the handshake message sent
  };

  // The live entry for an opening (at least kEphemeralSize bytes), or null.
  const Entry* find(const uint8_t* opening, size_t len, uint64_t now) const;
  void remember(const uint8_t* opening, size_t len, const IPv4Address& from, const IPv4Address& client, bool relay_mode,
                std::vector<uint8_t> answer, uint64_t now);
  // Live entries.
  int count(uint64_t now) const;

 private:
  Entry entries_[kEntries];
  int next_ = 0;
};

}  // namespace corvane
