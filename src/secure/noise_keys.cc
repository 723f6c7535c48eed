/*
 * Copies, derives and wipes the fixed-size key records of the handshakes. The copy constructors
 * delegate to the assignment operators, and the destructors overwrite secrets with sodium_memzero,
 * which the compiler may not drop as a dead store.
 */
#include "secure/noise_keys.h"

#include <sodium.h>

#include <cstring>

namespace corvane {

X25519KeyPair::X25519KeyPair(const X25519KeyPair& o) { *this = o; }

X25519KeyPair& X25519KeyPair::operator=(const X25519KeyPair& o) {
  if (this != &o) {
    std::memcpy(public_key, o.public_key, sizeof public_key);
    std::memcpy(secret_key, o.secret_key, sizeof secret_key);
  }
  return *this;
}

// Only the secret half is wiped; the public key stays in memory as it was.
X25519KeyPair::~X25519KeyPair() { sodium_memzero(secret_key, sizeof secret_key); }

X25519KeyPair X25519KeyPair::from_secret(const uint8_t secret[32]) {
  X25519KeyPair kp;
  std::memcpy(kp.secret_key, secret, 32);
  crypto_scalarmult_base(kp.public_key, kp.secret_key);
  return kp;
}

NoiseKeys::NoiseKeys(const NoiseKeys& o) { *this = o; }

NoiseKeys& NoiseKeys::operator=(const NoiseKeys& o) {
  if (this != &o) {
    std::memcpy(send_key, o.send_key, sizeof send_key);
    std::memcpy(receive_key, o.receive_key, sizeof receive_key);
    std::memcpy(handshake_hash, o.handshake_hash, sizeof handshake_hash);
  }
  return *this;
}

NoiseKeys::~NoiseKeys() { wipe(); }

// Offsets 0, 32 and 64 fill all 128 bytes. The destructor cannot reach this copy, so wiping it
// falls to the caller.
void NoiseKeys::copy_to(uint8_t out[kSize]) const {
  std::memcpy(out, send_key, 32);
  std::memcpy(out + 32, receive_key, 32);
  std::memcpy(out + 64, handshake_hash, 64);
}

void NoiseKeys::wipe() {
  sodium_memzero(send_key, sizeof send_key);
  sodium_memzero(receive_key, sizeof receive_key);
  sodium_memzero(handshake_hash, sizeof handshake_hash);
}

}  // namespace corvane
