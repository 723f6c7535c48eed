#pragma once

// The two Diffie-Hellman functions the handshakes are built over. Each is a policy type with the
// same shape, so one handshake implementation serves both curves:
//   kName        the DH token of the protocol name
//   kPublicSize  bytes of a public key (what goes on the wire)
//   kSecretSize  bytes of a secret key as this side keeps it
//   generate     a fresh key pair
//   dh           32 shared bytes; false when the peer's key is unusable
//
// A failed DH leaves zeros in `out`, never uninitialised bytes, and the handshake treats it as a
// failed message: a peer that sends a low-order or invalid point learns nothing and gets nowhere.

#include <cstddef>
#include <cstdint>

namespace corvane {

struct X25519Dh {
  static constexpr const char* kName = "25519";
  static constexpr size_t kPublicSize = 32;
  static constexpr size_t kSecretSize = 32;
  static void generate(uint8_t public_key[32], uint8_t secret_key[32]);
  static bool dh(uint8_t out[32], const uint8_t secret_key[32], const uint8_t public_key[32]);
};

// Edwards-curve DH over Ed25519 signing keys: the clamped SHA-512 of the seed times the peer's
// point, so a node's identity key doubles as its static Noise key.
struct Ed25519Dh {
  static constexpr const char* kName = "Ed25519";
  static constexpr size_t kPublicSize = 32;
  static constexpr size_t kSecretSize = 64;
  static void generate(uint8_t public_key[32], uint8_t secret_key[64]);
  static bool dh(uint8_t out[32], const uint8_t secret_key[64], const uint8_t public_key[32]);
};

}  // namespace corvane
