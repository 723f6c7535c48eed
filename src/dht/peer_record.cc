/*
 * Encodes and decodes peer records and the lookup answers that list them. Both decoders read from
 * a TolerantReader through read_peer_record, which leaves the reader just past the record so that
 * the next one can follow.
 */
#include "dht/peer_record.h"

#include <algorithm>

namespace corvane {

std::vector<uint8_t> encode_peer_record(const PeerRecord& p) {
  return encode_message([&](auto& w) { write_peer_record(w, p); });
}

bool read_peer_record(TolerantReader& r, PeerRecord* out) {
  *out = PeerRecord{};
  if (!r.fixed32(out->public_key.data())) return false;
  size_t stored = 0;
  const bool ok = r.ipv4_list(out->relays, PeerRecord::kMaxRelays, &stored);
  out->relay_count = static_cast<int>(stored);
  return ok;
}

bool decode_peer_record(const uint8_t* data, size_t len, PeerRecord* out) {
  TolerantReader r(data, len);
  return read_peer_record(r, out);
}

std::vector<uint8_t> encode_lookup_answer(const PeerRecord* peers, int count) {
  count = std::max(count, 0);
  return encode_message([&](auto& w) {
    w.uint(static_cast<uint64_t>(count));
    for (int i = 0; i < count; ++i) write_peer_record(w, peers[i]);
  });
}

bool decode_lookup_answer(const uint8_t* data, size_t len, LookupAnswer* out) {
  // Only the counters are reset, so entries of peers at or beyond peer_count may hold old data.
  out->peer_count = 0;
  out->has_trailing = false;
  out->trailing = 0;
  TolerantReader r(data, len);
  uint64_t count = 0;
  if (!r.uint(&count)) return false;
  PeerRecord skipped;
  // Every record takes at least 33 bytes, so a huge count ends at the first failed read.
  for (uint64_t i = 0; i < count; ++i) {
    // Records past the sixteenth are still read, into a spare, to reach the trailing number: of 20
    // records, 16 are stored and 4 stepped over.
    PeerRecord* slot = out->peer_count < LookupAnswer::kMaxPeers ? &out->peers[out->peer_count] : &skipped;
    if (!read_peer_record(r, slot)) return false;
    if (slot != &skipped) ++out->peer_count;
  }
  if (!r.at_end()) out->has_trailing = r.uint(&out->trailing);
  return true;
}

}  // namespace corvane
