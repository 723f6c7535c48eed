/*
 * Encodes, decodes, signs and verifies signed mutable values. The put form carries the public key
 * and the get answer leaves it out, but both share the reading of seq, value and signature.
 * Decoding checks only that the fields read; the signature is checked separately by
 * verify_mutable, which rebuilds the same 64 bytes that sign_mutable signed.
 */
#include "dht/mutable_record.h"

#include <sodium.h>

#include <cstring>

#include "encoding/message.h"

namespace corvane {

std::vector<uint8_t> encode_mutable_put(const Key32& public_key, uint64_t seq, const uint8_t* value, size_t len,
                                        const uint8_t signature[64]) {
  return encode_message([&](auto& w) {
    w.fixed32(public_key.data());
    w.uint(seq);
    w.buffer(value, len);
    w.fixed64(signature);
  });
}

namespace {

bool read_seq_value_signature(TolerantReader& r, MutableRecord* out) {
  const uint8_t* v = nullptr;
  size_t n = 0;
  r.uint(&out->seq);
  r.buffer(&v, &n);
  r.fixed64(out->signature);
  // The reader remembers a failed read, so this one check covers the three reads above, and value
  // is filled only when all of them succeeded.
  if (r.failed()) return false;
  out->value.assign(v, v + n);
  return true;
}

}  // namespace

bool decode_mutable_put(const uint8_t* data, size_t len, MutablePutValue* out) {
  *out = MutablePutValue{};
  TolerantReader r(data, len);
  if (!r.fixed32(out->public_key.data())) return false;
  return read_seq_value_signature(r, &out->record);
}

std::vector<uint8_t> encode_mutable_get_answer(const MutableRecord& rec) {
  return encode_message([&](auto& w) {
    w.uint(rec.seq);
    w.buffer(rec.value);
    w.fixed64(rec.signature);
  });
}

bool decode_mutable_get_answer(const uint8_t* data, size_t len, MutableRecord* out) {
  *out = MutableRecord{};
  TolerantReader r(data, len);
  return read_seq_value_signature(r, out);
}

std::vector<uint8_t> encode_mutable_get_request(uint64_t min_seq) {
  return encode_message([&](auto& w) { w.uint(min_seq); });
}

uint64_t decode_mutable_get_request(const uint8_t* data, size_t len) {
  TolerantReader r(data, len);
  uint64_t seq = 0;
  r.uint(&seq);
  return seq;
}

void mutable_signable(const Key32& ns, uint64_t seq, const uint8_t* value, size_t len, uint8_t out[64]) {
  // Seq and value are hashed in their encoded form, so changing how either is encoded would
  // invalidate existing signatures. The first half of the output is the plain namespace, the
  // second half the hash.
  const std::vector<uint8_t> body = encode_message([&](auto& w) {
    w.uint(seq);
    w.buffer(value, len);
  });
  std::memcpy(out, ns.data(), 32);
  crypto_generichash(out + 32, 32, body.data(), body.size(), nullptr, 0);
}

void sign_mutable(const Key32& ns, uint64_t seq, const uint8_t* value, size_t len, const Ed25519KeyPair& keys,
                  uint8_t signature[64]) {
  uint8_t signable[64];
  mutable_signable(ns, seq, value, len, signable);
  crypto_sign_detached(signature, nullptr, signable, sizeof signable, keys.secret_key);
}

bool verify_mutable(const Key32& ns, const Key32& public_key, uint64_t seq, const uint8_t* value, size_t len,
                    const uint8_t signature[64]) {
  uint8_t signable[64];
  mutable_signable(ns, seq, value, len, signable);
  // libsodium returns 0 for a valid signature and -1 otherwise.
  return crypto_sign_verify_detached(signature, signable, sizeof signable, public_key.data()) == 0;
}

}  // namespace corvane
