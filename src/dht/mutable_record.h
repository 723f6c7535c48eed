#pragma once

// Signed mutable values.
//
// Mutable record with key (value of MUTABLE_PUT):
//   public key fixed32 | seq uint | value buffer | signature fixed64
// Mutable get request value: the minimum seq as a uint.
// Mutable get answer value:  seq uint | value buffer | signature fixed64
//
// The signature is Ed25519 over 64 bytes: the MUTABLE_PUT namespace, then BLAKE2b-256 of the
// encoding of seq (uint) || value (buffer).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

// What a node stores per signer (keyed by BLAKE2b-256 of the public key).
struct MutableRecord {
  uint64_t seq = 0;
  std::vector<uint8_t> value;
  uint8_t signature[64] = {};
};

struct MutablePutValue {
  Key32 public_key{};
  MutableRecord record;
};

std::vector<uint8_t> encode_mutable_put(const Key32& public_key, uint64_t seq, const uint8_t* value, size_t len,
                                        const uint8_t signature[64]);
// True only when every field reads, the signature complete.
bool decode_mutable_put(const uint8_t* data, size_t len, MutablePutValue* out);

std::vector<uint8_t> encode_mutable_get_answer(const MutableRecord& r);
bool decode_mutable_get_answer(const uint8_t* data, size_t len, MutableRecord* out);

std::vector<uint8_t> encode_mutable_get_request(uint64_t min_seq);
// 0 when the value is absent or does not read.
uint64_t decode_mutable_get_request(const uint8_t* data, size_t len);

void mutable_signable(const Key32& ns, uint64_t seq, const uint8_t* value, size_t len, uint8_t out[64]);
void sign_mutable(const Key32& ns, uint64_t seq, const uint8_t* value, size_t len, const Ed25519KeyPair& keys,
                  uint8_t signature[64]);
bool verify_mutable(const Key32& ns, const Key32& public_key, uint64_t seq, const uint8_t* value, size_t len,
                    const uint8_t signature[64]);

}  // namespace corvane
