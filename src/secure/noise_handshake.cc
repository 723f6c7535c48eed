/*
 * Drives a three-message exchange as a small state machine: the role and message_index_ decide
 * whether a call may write or read, and the index moves on only after a step succeeds. Writer and
 * reader must put the same tokens through the symmetric state in the same order, or the next
 * authenticated field fails to open. init() comes first, since it loads the static keys and seeds
 * that state; the third message derives the final keys.
 */
#include "secure/noise_handshake.h"

#include <sodium.h>

#include <cstring>

#include "common/log.h"

namespace corvane {
namespace {

void ensure_sodium() {
  if (sodium_init() < 0) log::write("NoiseHandshake: sodium_init failed\n");
}

}  // namespace

X25519KeyPair NoiseHandshake::generate_keypair() {
  ensure_sodium();
  X25519KeyPair kp;
  crypto_kx_keypair(kp.public_key, kp.secret_key);
  return kp;
}

void NoiseHandshake::init(bool initiator, const X25519KeyPair& static_keys, const uint8_t* expected_remote_static) {
  ensure_sodium();
  _init(initiator, static_keys, nullptr, 0);
  // Must follow _init, which clears the expected key; set earlier, it would be lost.
  if (expected_remote_static) {
    std::memcpy(expected_rs_, expected_remote_static, sizeof expected_rs_);
    has_expected_rs_ = true;
  }
}

void NoiseHandshake::_init(bool initiator, const X25519KeyPair& static_keys, const uint8_t* prologue,
                           size_t prologue_len) {
  sodium_memzero(expected_rs_, sizeof expected_rs_);
  has_expected_rs_ = false;
  _start(initiator, kProtocolName, prologue, prologue_len, static_keys.public_key, static_keys.secret_key);
}

std::vector<uint8_t> NoiseHandshake::write_message(const uint8_t* payload, size_t len) {
  if (!_turn(true)) return {};
  switch (message_index_) {
    case 0:
      return _write_message_1(payload, len);
    case 1:
      return _write_message_2(payload, len);
    case 2:
      return _write_message_3(payload, len);
  }
  return {};
}

std::vector<uint8_t> NoiseHandshake::read_message(const uint8_t* message, size_t len) {
  if (!_turn(false)) return {};
  const Input in{message, len};
  switch (message_index_) {
    case 0:
      return _read_message_1(in);
    case 1:
      return _read_message_2(in);
    case 2:
      return _read_message_3(in);
  }
  return {};
}

// -> e
std::vector<uint8_t> NoiseHandshake::_write_message_1(const uint8_t* payload, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(kPublicSize + len);
  _write_e(&out);
  // No DH result has been mixed in yet, so this payload travels in the clear and gains no tag.
  sym_.encrypt_and_hash(payload, len, &out);
  message_index_ = 1;
  return out;
}

std::vector<uint8_t> NoiseHandshake::_read_message_1(Input in) {
  if (in.left < kPublicSize) return _fail();
  _read_e(&in);
  std::vector<uint8_t> payload;
  if (!_read_payload(&in, &payload)) return _fail();
  message_index_ = 1;
  return payload;
}

// <- e, ee, s, es
std::vector<uint8_t> NoiseHandshake::_write_message_2(const uint8_t* payload, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(kPublicSize + kPublicSize + len + 2 * noise::kTagLen);
  _write_e(&out);
  // ee gives the cipher its first key, so the static key written next goes out encrypted.
  if (!_mix_dh(e_sec_, re_)) return _fail();
  _write_s(&out);
  if (!_mix_dh(s_sec_, re_)) return _fail();
  sym_.encrypt_and_hash(payload, len, &out);
  message_index_ = 2;
  return out;
}

std::vector<uint8_t> NoiseHandshake::_read_message_2(Input in) {
  if (in.left < kPublicSize + kPublicSize + noise::kTagLen) return _fail();
  _read_e(&in);
  if (!_mix_dh(e_sec_, re_) || !_read_s(&in)) return _fail();
  // Rejects a wrong responder before its key enters a DH. A matching key is still only claimed
  // here: the es step and the payload's tag prove that the peer holds its secret.
  if (has_expected_rs_ && sodium_memcmp(rs_, expected_rs_, sizeof rs_) != 0) return _fail();
  if (!_mix_dh(e_sec_, rs_)) return _fail();
  std::vector<uint8_t> payload;
  if (!_read_payload(&in, &payload)) return _fail();
  message_index_ = 2;
  return payload;
}

// -> s, se
std::vector<uint8_t> NoiseHandshake::_write_message_3(const uint8_t* payload, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(kPublicSize + len + 2 * noise::kTagLen);
  _write_s(&out);
  if (!_mix_dh(s_sec_, re_)) return _fail();
  sym_.encrypt_and_hash(payload, len, &out);
  message_index_ = 3;
  _split();
  return out;
}

std::vector<uint8_t> NoiseHandshake::_read_message_3(Input in) {
  // _read_s checks the length itself and must run first, because it fills rs_ for the DH. e_sec_
  // with rs_ gives the same secret as the writer's s_sec_ with re_.
  if (!_read_s(&in) || !_mix_dh(e_sec_, rs_)) return _fail();
  std::vector<uint8_t> payload;
  if (!_read_payload(&in, &payload)) return _fail();
  message_index_ = 3;
  _split();
  return payload;
}

}  // namespace corvane
