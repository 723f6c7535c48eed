#pragma once

// Key material that the Noise handshakes take and give back. Both records wipe their secrets
// when they go away, so copies held by callers never outlive their owners in memory.

#include <cstddef>
#include <cstdint>

namespace corvane {

// An X25519 key pair as crypto_kx_keypair makes it: the static key of direct encrypted connections.
struct X25519KeyPair {
  uint8_t public_key[32] = {};
  uint8_t secret_key[32] = {};

  X25519KeyPair() = default;
  X25519KeyPair(const X25519KeyPair& o);
  X25519KeyPair& operator=(const X25519KeyPair& o);
  ~X25519KeyPair();

  // Builds the pair from a secret key (the public key is derived from it).
  static X25519KeyPair from_secret(const uint8_t secret[32]);
};

// The result of a completed handshake, laid out as it is stored: send key, receive key, hash.
struct NoiseKeys {
  static constexpr size_t kSize = 128;

  uint8_t send_key[32] = {};
  uint8_t receive_key[32] = {};
  uint8_t handshake_hash[64] = {};

  NoiseKeys() = default;
  NoiseKeys(const NoiseKeys& o);
  NoiseKeys& operator=(const NoiseKeys& o);
  ~NoiseKeys();

  // The 128 bytes in stored order.
  void copy_to(uint8_t out[kSize]) const;
  void wipe();
};

}  // namespace corvane
