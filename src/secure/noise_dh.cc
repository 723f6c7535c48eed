#include "secure/noise_dh.h"

#include <sodium.h>

#include <cstring>

namespace corvane {

void X25519Dh::generate(uint8_t public_key[32], uint8_t secret_key[32]) { crypto_kx_keypair(public_key, secret_key); }

bool X25519Dh::dh(uint8_t out[32], const uint8_t secret_key[32], const uint8_t public_key[32]) {
  // A low-order peer key gives the all-zero result, which libsodium reports as -1.
  if (crypto_scalarmult(out, secret_key, public_key) == 0) return true;
  sodium_memzero(out, 32);
  return false;
}

void Ed25519Dh::generate(uint8_t public_key[32], uint8_t secret_key[64]) {
  crypto_sign_keypair(public_key, secret_key);
}

bool Ed25519Dh::dh(uint8_t out[32], const uint8_t secret_key[64], const uint8_t public_key[32]) {
  uint8_t h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, secret_key, 32);
  h[0] &= 0xF8;
  h[31] &= 0x7F;
  h[31] |= 0x40;
  // libsodium leaves `out` untouched when it refuses the point, so start from zeros.
  std::memset(out, 0, 32);
  const bool ok = crypto_scalarmult_ed25519_noclamp(out, h, public_key) == 0;
  sodium_memzero(h, sizeof h);
  if (!ok) sodium_memzero(out, 32);
  return ok;
}

}  // namespace corvane
