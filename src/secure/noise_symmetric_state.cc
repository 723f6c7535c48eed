/*
 * Keeps the running hash h, chaining key ck and cipher key k of a Noise handshake. init seeds h
 * and ck from the protocol name, mix_hash folds transcript bytes into h, mix_key replaces ck and
 * k, and split draws the final keys from the last ck. Both sides must make matching calls in the
 * same order: h is the additional data of every encryption, so any difference in the transcript
 * makes the next decryption fail.
 */
#include "secure/noise_symmetric_state.h"

#include <sodium.h>

#include <cstring>

namespace corvane {

namespace noise {

void hash(uint8_t out[kHashLen], const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kHashLen);
  // An empty part may come with a null pointer, so it is skipped rather than passed on.
  if (a_len) crypto_generichash_update(&st, a, a_len);
  if (b_len) crypto_generichash_update(&st, b, b_len);
  crypto_generichash_final(&st, out, kHashLen);
  sodium_memzero(&st, sizeof st);
}

void hmac(uint8_t out[kHashLen], const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len) {
  uint8_t block[kBlockLen] = {};
  if (key_len > kBlockLen) {
    hash(block, key, key_len);
  } else if (key_len) {
    // The 64-byte keys that hkdf passes take this branch and leave the upper half of the block
    // zero.
    std::memcpy(block, key, key_len);
  }
  uint8_t pad[kBlockLen];
  for (size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x36;
  uint8_t inner[kHashLen];
  hash(inner, pad, kBlockLen, data, data_len);
  for (size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x5c;
  hash(out, pad, kBlockLen, inner, kHashLen);
  sodium_memzero(block, sizeof block);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner, sizeof inner);
}

// ck and ikm are first condensed into temp, which then keys each output: out1 = HMAC(temp, 0x01),
// out2 = HMAC(temp, out1 || 0x02), and out3 continues the chain from out2 with 0x03.
void hkdf(const uint8_t ck[kHashLen], const uint8_t* ikm, size_t ikm_len, uint8_t out1[kHashLen],
          uint8_t out2[kHashLen], uint8_t out3[kHashLen]) {
  uint8_t temp[kHashLen];
  hmac(temp, ck, kHashLen, ikm, ikm_len);
  const uint8_t one = 0x01;
  hmac(out1, temp, kHashLen, &one, 1);
  uint8_t chain[kHashLen + 1];
  std::memcpy(chain, out1, kHashLen);
  chain[kHashLen] = 0x02;
  hmac(out2, temp, kHashLen, chain, sizeof chain);
  if (out3) {
    std::memcpy(chain, out2, kHashLen);
    chain[kHashLen] = 0x03;
    hmac(out3, temp, kHashLen, chain, sizeof chain);
  }
  sodium_memzero(temp, sizeof temp);
  sodium_memzero(chain, sizeof chain);
}

}  // namespace noise

void NoiseSymmetricState::init(const char* protocol_name) {
  // Also supplies the zero padding, since a short name overwrites only its own length: a 35-byte
  // name leaves 29 zero bytes in h.
  wipe();
  const size_t len = std::strlen(protocol_name);
  const auto* name = reinterpret_cast<const uint8_t*>(protocol_name);
  if (len <= noise::kHashLen) {
    std::memcpy(h_, name, len);
  } else {
    noise::hash(h_, name, len);
  }
  std::memcpy(ck_, h_, noise::kHashLen);
}

// Empty data still changes h, to HASH(h), so neither side may skip the call when it has nothing to
// mix.
void NoiseSymmetricState::mix_hash(const uint8_t* data, size_t len) {
  uint8_t next[noise::kHashLen];
  noise::hash(next, h_, noise::kHashLen, data, len);
  std::memcpy(h_, next, noise::kHashLen);
}

void NoiseSymmetricState::mix_key(const uint8_t* ikm, size_t len) {
  uint8_t out1[noise::kHashLen], out2[noise::kHashLen];
  noise::hkdf(ck_, ikm, len, out1, out2);
  std::memcpy(ck_, out1, noise::kHashLen);
  std::memcpy(k_, out2, noise::kKeyLen);
  has_key_ = true;
  // Restarting at 0 reuses no nonce because k has just been replaced.
  n_ = 0;
  sodium_memzero(out1, sizeof out1);
  sodium_memzero(out2, sizeof out2);
}

void NoiseSymmetricState::nonce_bytes(uint8_t out[12]) const {
  std::memset(out, 0, 4);
  // Little-endian after four zero bytes: n = 1 sets out[4] to 1 and leaves the rest zero.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
}

// `plain` must not point into *out, because growing the vector can move its buffer.
void NoiseSymmetricState::encrypt_and_hash(const uint8_t* plain, size_t len, std::vector<uint8_t>* out) {
  const size_t at = out->size();
  if (!has_key_) {
    out->insert(out->end(), plain, plain + len);
  } else {
    out->resize(at + len + noise::kTagLen);
    uint8_t nonce[12];
    nonce_bytes(nonce);
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out->data() + at, &clen, plain, len, h_, noise::kHashLen, nullptr, nonce,
                                              k_);
    ++n_;
  }
  // Starting at `at` mixes only the bytes appended here, not what the message already held.
  mix_hash(out->data() + at, out->size() - at);
}

// A result of 0 is ambiguous: with a key, both 16 and 5 bytes give 0, and only decrypt_and_hash
// tells an empty plaintext from a short input.
size_t NoiseSymmetricState::plain_size(size_t len) const {
  if (!has_key_) return len;
  return len >= noise::kTagLen ? len - noise::kTagLen : 0;
}

bool NoiseSymmetricState::decrypt_and_hash(const uint8_t* cipher, size_t len, uint8_t* plain, size_t* plain_len) {
  *plain_len = 0;
  if (!has_key_) {
    if (len) std::memcpy(plain, cipher, len);
    *plain_len = len;
    mix_hash(cipher, len);
    return true;
  }
  if (len < noise::kTagLen) return false;
  uint8_t nonce[12];
  nonce_bytes(nonce);
  unsigned long long mlen = 0;
  const int r =
      crypto_aead_chacha20poly1305_ietf_decrypt(plain, &mlen, nullptr, cipher, len, h_, noise::kHashLen, nonce, k_);
  ++n_;
  // n has moved on but h has not taken in the ciphertext, so the state no longer matches the
  // sender's and the handshake cannot continue.
  if (r != 0) return false;
  *plain_len = static_cast<size_t>(mlen);
  mix_hash(cipher, len);
  return true;
}

// Both sides get k1 and k2 in the same order, so the caller must assign send and receive by role.
// The state itself is not wiped here.
void NoiseSymmetricState::split(uint8_t k1[noise::kKeyLen], uint8_t k2[noise::kKeyLen]) {
  uint8_t out1[noise::kHashLen], out2[noise::kHashLen];
  noise::hkdf(ck_, nullptr, 0, out1, out2);
  std::memcpy(k1, out1, noise::kKeyLen);
  std::memcpy(k2, out2, noise::kKeyLen);
  sodium_memzero(out1, sizeof out1);
  sodium_memzero(out2, sizeof out2);
}

void NoiseSymmetricState::wipe() {
  sodium_memzero(h_, sizeof h_);
  sodium_memzero(ck_, sizeof ck_);
  sodium_memzero(k_, sizeof k_);
  has_key_ = false;
  n_ = 0;
}

}  // namespace corvane
