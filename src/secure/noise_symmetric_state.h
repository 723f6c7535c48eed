#pragma once

// The hashing, key-derivation and cipher steps both handshake patterns share: HASH (BLAKE2b-512),
// HMAC-HASH, HKDF, and the symmetric state (h, ck, k, n) with MixHash, MixKey, EncryptAndHash,
// DecryptAndHash and Split. Cipher: ChaCha20-Poly1305 IETF, AD = h, nonce = 4 zero bytes and n LE.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

namespace noise {

constexpr size_t kHashLen = 64;
constexpr size_t kBlockLen = 128;
constexpr size_t kKeyLen = 32;
constexpr size_t kTagLen = 16;
constexpr size_t kDhLen = 32;

// HASH(a || b); either part may be empty.
void hash(uint8_t out[kHashLen], const uint8_t* a, size_t a_len, const uint8_t* b = nullptr, size_t b_len = 0);

// HMAC-HASH(key, data) with a 128-byte block; every pad and intermediate is wiped.
void hmac(uint8_t out[kHashLen], const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len);

// HKDF(ck, ikm) giving two outputs, or three when out3 is not null.
void hkdf(const uint8_t ck[kHashLen], const uint8_t* ikm, size_t ikm_len, uint8_t out1[kHashLen],
          uint8_t out2[kHashLen], uint8_t out3[kHashLen] = nullptr);

}  // namespace noise

class NoiseSymmetricState {
 public:
  NoiseSymmetricState() = default;
  NoiseSymmetricState(const NoiseSymmetricState&) = delete;
  NoiseSymmetricState& operator=(const NoiseSymmetricState&) = delete;
  ~NoiseSymmetricState() { wipe(); }

  // h = the name padded with zeros (or HASH(name) when longer than 64 bytes), ck = h, no key.
  void init(const char* protocol_name);

  void mix_hash(const uint8_t* data, size_t len);
  // (ck, k) = HKDF(ck, ikm, 2), n = 0. The caller wipes its ikm.
  void mix_key(const uint8_t* ikm, size_t len);
  // Appends the ciphertext (or the plaintext while no key is set) to `out`, then mixes it into h.
  void encrypt_and_hash(const uint8_t* plain, size_t len, std::vector<uint8_t>* out);
  // Writes the plaintext (len - 16 bytes with a key, else len) to `plain`; false when the
  // ciphertext is shorter than a tag or does not authenticate. n advances either way.
  bool decrypt_and_hash(const uint8_t* cipher, size_t len, uint8_t* plain, size_t* plain_len);
  // (k1, k2) = the first 32 bytes of each HKDF(ck, empty, 2) output.
  void split(uint8_t k1[noise::kKeyLen], uint8_t k2[noise::kKeyLen]);

  const uint8_t* h() const { return h_; }
  const uint8_t* ck() const { return ck_; }
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return n_; }
  // Plaintext bytes a ciphertext of `len` carries under the current key (0 when too short).
  size_t plain_size(size_t len) const;

  void wipe();

 private:
  void nonce_bytes(uint8_t out[12]) const;

  uint8_t h_[noise::kHashLen] = {};
  uint8_t ck_[noise::kHashLen] = {};
  uint8_t k_[noise::kKeyLen] = {};
  bool has_key_ = false;
  uint64_t n_ = 0;
};

}  // namespace corvane
