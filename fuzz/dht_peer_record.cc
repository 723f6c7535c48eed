// The peer record and lookup answer readers on arbitrary bytes: never past the input, at most 8
// relays and 16 peers kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dht/peer_record.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PeerRecord p;
  if (decode_peer_record(data, size, &p)) {
    if (p.relay_count > PeerRecord::kMaxRelays) std::abort();
    PeerRecord back;
    const auto bytes = encode_peer_record(p);
    if (!decode_peer_record(bytes.data(), bytes.size(), &back) || back.public_key != p.public_key) std::abort();
  }
  LookupAnswer a;
  decode_lookup_answer(data, size, &a);
  if (a.peer_count < 0 || a.peer_count > LookupAnswer::kMaxPeers) std::abort();
  for (int i = 0; i < a.peer_count; ++i) {
    if (a.peers[i].relay_count > PeerRecord::kMaxRelays) std::abort();
  }
  return 0;
}
