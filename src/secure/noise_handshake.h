#pragma once

// NoiseHandshake: the XX pattern over X25519, the handshake of direct encrypted connections.
//
//   initiator: write 1 (e)            read 2 (e, ee, s, es)     write 3 (s, se) -> complete
//   responder: read 1 (e)             write 2 (e, ee, s, es)    read 3 (s, se)  -> complete
//
// With empty payloads the messages are 32, 96 and 64 bytes. A call that does not match this side's
// next step gives an empty vector and changes nothing; a message that fails to read gives an empty
// vector and fails the handshake (see NoiseHandshakeState).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "secure/noise_dh.h"
#include "secure/noise_handshake_state.h"
#include "secure/noise_keys.h"

namespace corvane {

class NoiseHandshake : public NoiseHandshakeState<X25519Dh> {
 public:
  static constexpr const char* kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2b";

  NoiseHandshake() = default;

  // A fresh X25519 key pair (crypto_kx_keypair), for a client's per-connection key and for
  // scripts that set up an encrypted server.
  static X25519KeyPair generate_keypair();

  // Starts the handshake with an empty prologue. An initiator may name the server key it expects:
  // message 2 then fails unless the responder proves exactly that key.
  void init(bool initiator, const X25519KeyPair& static_keys, const uint8_t* expected_remote_static = nullptr);

  std::vector<uint8_t> write_message(const uint8_t* payload, size_t len);
  std::vector<uint8_t> write_message(const std::vector<uint8_t>& payload = {}) {
    return write_message(payload.data(), payload.size());
  }
  std::vector<uint8_t> read_message(const uint8_t* message, size_t len);
  std::vector<uint8_t> read_message(const std::vector<uint8_t>& message) {
    return read_message(message.data(), message.size());
  }

 private:
  void _init(bool initiator, const X25519KeyPair& static_keys, const uint8_t* prologue, size_t prologue_len);
  std::vector<uint8_t> _write_message_1(const uint8_t* payload, size_t len);
  std::vector<uint8_t> _write_message_2(const uint8_t* payload, size_t len);
  std::vector<uint8_t> _write_message_3(const uint8_t* payload, size_t len);
  std::vector<uint8_t> _read_message_1(Input in);
  std::vector<uint8_t> _read_message_2(Input in);
  std::vector<uint8_t> _read_message_3(Input in);

  uint8_t expected_rs_[32] = {};
  bool has_expected_rs_ = false;

  friend struct NoiseTestHook;
};

}  // namespace corvane
