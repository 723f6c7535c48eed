/*
 * Encodes, signs and checks announcements. The signature covers a 64-byte block: the namespace,
 * then a hash over target, node id, token and the encoded peer record. Decoding notes where the
 * record lay in the message, so that verification hashes the bytes as received and not a new
 * encoding of them.
 */
#include "dht/announcement.h"

#include <sodium.h>

#include <cstring>

#include "encoding/message.h"

namespace corvane {

std::vector<uint8_t> encode_announcement(const Announcement& a) {
  return encode_message([&](auto& w) {
    w.uint(a.flags);
    if (a.flags & announce_flags::kPeer) write_peer_record(w, a.peer);
    if (a.flags & announce_flags::kRefresh) w.fixed32(a.refresh.data());
    if (a.flags & announce_flags::kSignature) w.fixed64(a.signature);
    if (a.flags & announce_flags::kNumber) w.uint(a.number);
  });
}

bool decode_announcement(const uint8_t* data, size_t len, Announcement* out) {
  *out = Announcement{};
  TolerantReader r(data, len);
  // The flags decide which fields follow, in the same order as they are encoded. On failure out
  // may be partly filled.
  if (!r.uint(&out->flags)) return false;
  if (out->flags & announce_flags::kPeer) {
    // The offset is the number of bytes read so far: with 100 bytes in all and 99 remaining, the
    // record starts at 1.
    out->peer_offset = len - r.remaining();
    if (!read_peer_record(r, &out->peer)) return false;
    out->peer_len = len - r.remaining() - out->peer_offset;
  }
  if ((out->flags & announce_flags::kRefresh) && !r.fixed32(out->refresh.data())) return false;
  if ((out->flags & announce_flags::kSignature) && !r.fixed64(out->signature)) return false;
  if ((out->flags & announce_flags::kNumber) && !r.uint(&out->number)) return false;
  return true;
}

void announcement_signable(const Key32& ns, const Key32& target, const Key32& node_id, const Key32& token,
                           const uint8_t* record, size_t record_len, uint8_t out[64]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, target.data(), 32);
  crypto_generichash_update(&st, node_id.data(), 32);
  crypto_generichash_update(&st, token.data(), 32);
  // The record is the only part of variable length and comes last, after three of 32 bytes each,
  // so no length needs to be hashed.
  crypto_generichash_update(&st, record, record_len);
  std::memcpy(out, ns.data(), 32);
  crypto_generichash_final(&st, out + 32, 32);
}

std::vector<uint8_t> make_announcement(const Key32& ns, const Key32& target, const Key32& node_id, const Key32& token,
                                       const Ed25519KeyPair& keys, const IPv4Address* relays, int relay_count) {
  Announcement a;
  a.flags = announce_flags::kPeer | announce_flags::kSignature;
  a.peer.public_key = key_from(keys.public_key);
  // Null relays give a record without any, and those beyond kMaxRelays are dropped.
  for (int i = 0; relays && i < relay_count && i < PeerRecord::kMaxRelays; ++i) {
    a.peer.relays[a.peer.relay_count++] = relays[i];
  }
  // The signature is made over this separate encoding, while the receiver hashes the record inside
  // the message. encode_peer_record and write_peer_record must therefore yield identical bytes.
  const std::vector<uint8_t> record = encode_peer_record(a.peer);
  uint8_t signable[64];
  announcement_signable(ns, target, node_id, token, record.data(), record.size(), signable);
  crypto_sign_detached(a.signature, nullptr, signable, sizeof signable, keys.secret_key);
  return encode_announcement(a);
}

bool verify_announcement(const Key32& ns, const Key32& target, const Key32& node_id, const Key32& token,
                         const Announcement& a, const uint8_t* raw, size_t raw_len) {
  // raw must be the buffer the announcement was decoded from, since the offsets refer to it. The
  // sum check keeps the slice within raw_len.
  if (!a.has_peer() || !a.has_signature() || a.peer_offset + a.peer_len > raw_len) return false;
  uint8_t signable[64];
  announcement_signable(ns, target, node_id, token, raw + a.peer_offset, a.peer_len, signable);
  return crypto_sign_verify_detached(a.signature, signable, sizeof signable, a.peer.public_key.data()) == 0;
}

}  // namespace corvane
