#pragma once

// NoiseIK: the IK pattern, the handshake carried in DHT handshake messages. The initiator knows
// the responder's static key in advance (the pre-message), so two messages suffice:
//
//   pre-message: <- s
//   initiator: write 1 (e, es, s, ss)   read 2 (e, ee, se) -> complete
//   responder: read 1 (e, es, s, ss)    write 2 (e, ee, se) -> complete
//
// Message 1 is 80 bytes (e, encrypted s) plus the encrypted payload (payload + 16); message 2 is
// 32 bytes plus the encrypted payload.
// BasicNoiseIK is the pattern over any DH policy; NoiseIK is the production form over Ed25519
// identity keys ("Noise_IK_Ed25519_ChaChaPoly_BLAKE2b").

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoding/records.h"
#include "secure/noise_dh.h"
#include "secure/noise_handshake_state.h"

namespace corvane {

template <class Dh>
class BasicNoiseIK : public NoiseHandshakeState<Dh> {
  using Base = NoiseHandshakeState<Dh>;

 public:
  static std::string protocol_name() { return std::string("Noise_IK_") + Dh::kName + "_ChaChaPoly_BLAKE2b"; }

  std::vector<uint8_t> write_message(const uint8_t* payload, size_t len);
  std::vector<uint8_t> write_message(const std::vector<uint8_t>& payload = {}) {
    return write_message(payload.data(), payload.size());
  }
  std::vector<uint8_t> read_message(const uint8_t* message, size_t len);
  std::vector<uint8_t> read_message(const std::vector<uint8_t>& message) {
    return read_message(message.data(), message.size());
  }

 protected:
  BasicNoiseIK() = default;

  // Protocol name, prologue, then the pre-message: the initiator mixes the responder's key it was
  // given (none: message 1 cannot be written), the responder mixes its own.
  void _init(bool initiator, const uint8_t* s_pub, const uint8_t* s_sec, const uint8_t* prologue, size_t prologue_len,
             const uint8_t* remote_static);

 private:
  using typename Base::Input;
  std::vector<uint8_t> _write_message_1(const uint8_t* payload, size_t len);
  std::vector<uint8_t> _write_message_2(const uint8_t* payload, size_t len);
  std::vector<uint8_t> _read_message_1(Input in);
  std::vector<uint8_t> _read_message_2(Input in);

  friend struct NoiseTestHook;
};

class NoiseIK : public BasicNoiseIK<Ed25519Dh> {
 public:
  static constexpr const char* kProtocolName = "Noise_IK_Ed25519_ChaChaPoly_BLAKE2b";
  static constexpr size_t kPrologueSize = 32;

  NoiseIK() = default;

  // A fresh Ed25519 key pair (crypto_sign_keypair), the form of a DHT identity.
  static Ed25519KeyPair generate_keypair();

  // `prologue` is 32 bytes or null (none); `remote_static` is the responder's public key, given
  // to the initiator and ignored for the responder.
  void init(bool initiator, const Ed25519KeyPair& static_keys, const uint8_t* prologue,
            const uint8_t* remote_static = nullptr);
};

}  // namespace corvane
