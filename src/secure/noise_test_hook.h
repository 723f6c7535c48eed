#pragma once

// Test seam for the handshakes: known-answer tests need a given prologue and fixed ephemeral keys,
// which the normal API never takes. Production code does not include this header.

#include <cstring>

#include "secure/noise_dh.h"
#include "secure/noise_handshake.h"
#include "secure/noise_ik.h"

namespace corvane {

// The IK pattern over X25519, for checking the shared machinery against published vectors.
class NoiseIKX25519ForTest : public BasicNoiseIK<X25519Dh> {};

struct NoiseTestHook {
  static void init_xx(NoiseHandshake& hs, bool initiator, const X25519KeyPair& static_keys, const uint8_t* prologue,
                      size_t prologue_len) {
    hs._init(initiator, static_keys, prologue, prologue_len);
  }

  template <class Dh>
  static void init_ik(BasicNoiseIK<Dh>& hs, bool initiator, const uint8_t* s_pub, const uint8_t* s_sec,
                      const uint8_t* prologue, size_t prologue_len, const uint8_t* remote_static) {
    hs._init(initiator, s_pub, s_sec, prologue, prologue_len, remote_static);
  }

  // Used by the next write of an `e` token instead of a generated pair.
  template <class Dh>
  static void set_ephemeral(NoiseHandshakeState<Dh>& hs, const uint8_t* pub, const uint8_t* sec) {
    std::memcpy(hs.e_pub_, pub, Dh::kPublicSize);
    std::memcpy(hs.e_sec_, sec, Dh::kSecretSize);
    hs.has_ephemeral_ = true;
  }

  // The running handshake hash h.
  template <class Dh>
  static const uint8_t* current_hash(const NoiseHandshakeState<Dh>& hs) {
    return hs.sym_.h();
  }
};

}  // namespace corvane
