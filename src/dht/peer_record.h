#pragma once

// The peer record (FIND_PEER answers, lookup answers, announcements) and the lookup answer.
//
// Peer record:   public key fixed32 | relay count uint | count x IPv4Address
// Lookup answer: peer count uint | count x peer record | optional trailing uint
//
// Readers keep at most 8 relays per record and 16 peers per answer and step over the rest
// without passing the end of the input. A node writes its own record with no relays (33 bytes).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/message.h"
#include "encoding/records.h"

namespace corvane {

struct PeerRecord {
  static constexpr int kMaxRelays = 8;  // fixed by the protocol

  Key32 public_key{};
  IPv4Address relays[kMaxRelays];
  int relay_count = 0;
};

// A peer named by an answer, as the callbacks report it; `from` answered (and can relay).
struct FoundPeer {
  Key32 public_key{};
  IPv4Address relays[PeerRecord::kMaxRelays];
  int relay_count = 0;
  IPv4Address from;
};

struct LookupAnswer {
  static constexpr int kMaxPeers = 16;  // fixed by the protocol

  PeerRecord peers[kMaxPeers];
  int peer_count = 0;
  bool has_trailing = false;
  uint64_t trailing = 0;
};

// Both passes of encode_message.
template <class W>
void write_peer_record(W& w, const PeerRecord& p) {
  w.fixed32(p.public_key.data());
  w.ipv4_list(p.relays, static_cast<size_t>(p.relay_count));
}

std::vector<uint8_t> encode_peer_record(const PeerRecord& p);
// False when the key or the relay list is cut; the relays read so far are kept.
bool read_peer_record(TolerantReader& r, PeerRecord* out);
bool decode_peer_record(const uint8_t* data, size_t len, PeerRecord* out);

std::vector<uint8_t> encode_lookup_answer(const PeerRecord* peers, int count);
// False on a read error; the peers read completely before it are kept.
bool decode_lookup_answer(const uint8_t* data, size_t len, LookupAnswer* out);

}  // namespace corvane
