/*
 * Completes a handshake in two messages, which works because the initiator knows the responder's
 * static key beforehand. Setup hashes that key on both sides, message 1 carries the initiator's
 * encrypted static key and a payload, and message 2 mixes in the responder's ephemeral key and
 * splits. If the initiator holds the wrong responder key, the two states differ and message 1
 * fails to read. _init() must run before any message.
 */
#include "secure/noise_ik.h"

#include <sodium.h>

#include "common/log.h"

namespace corvane {

template <class Dh>
void BasicNoiseIK<Dh>::_init(bool initiator, const uint8_t* s_pub, const uint8_t* s_sec, const uint8_t* prologue,
                             size_t prologue_len, const uint8_t* remote_static) {
  this->_start(initiator, protocol_name().c_str(), prologue, prologue_len, s_pub, s_sec);
  if (!initiator) {
    // Both branches hash the same key, the responder's static one: its own here, the expected one
    // on the initiator's side.
    this->sym_.mix_hash(this->s_pub_, Base::kPublicSize);
  } else if (remote_static) {
    this->_set_remote_static(remote_static);
    this->sym_.mix_hash(this->rs_, Base::kPublicSize);
  }
}

template <class Dh>
std::vector<uint8_t> BasicNoiseIK<Dh>::write_message(const uint8_t* payload, size_t len) {
  if (!this->_turn(true)) return {};
  switch (this->message_index_) {
    case 0:
      return _write_message_1(payload, len);
    case 1:
      return _write_message_2(payload, len);
  }
  return {};
}

template <class Dh>
std::vector<uint8_t> BasicNoiseIK<Dh>::read_message(const uint8_t* message, size_t len) {
  if (!this->_turn(false)) return {};
  const Input in{message, len};
  switch (this->message_index_) {
    case 0:
      return _read_message_1(in);
    case 1:
      return _read_message_2(in);
  }
  return {};
}

// -> e, es, s, ss
template <class Dh>
std::vector<uint8_t> BasicNoiseIK<Dh>::_write_message_1(const uint8_t* payload, size_t len) {
  // An initiator started without a remote key fails for good at its first write, unlike a call out
  // of turn, which changes nothing.
  if (!this->has_rs_) return this->_fail();
  std::vector<uint8_t> out;
  out.reserve(2 * Base::kPublicSize + len + 2 * noise::kTagLen);
  this->_write_e(&out);
  if (!this->_mix_dh(this->e_sec_, this->rs_)) return this->_fail();
  this->_write_s(&out);
  if (!this->_mix_dh(this->s_sec_, this->rs_)) return this->_fail();
  this->sym_.encrypt_and_hash(payload, len, &out);
  this->message_index_ = 1;
  return out;
}

template <class Dh>
std::vector<uint8_t> BasicNoiseIK<Dh>::_read_message_1(Input in) {
  // With 32-byte keys and a 16-byte tag this is 80 bytes: the ephemeral key and the encrypted
  // static key. The payload's tag is not counted.
  if (in.left < 2 * Base::kPublicSize + noise::kTagLen) return this->_fail();
  this->_read_e(&in);
  // The order matters: es must be mixed in before the static key can be decrypted, and _read_s
  // then supplies rs_ for the ss step.
  if (!this->_mix_dh(this->s_sec_, this->re_) || !this->_read_s(&in)) return this->_fail();
  if (!this->_mix_dh(this->s_sec_, this->rs_)) return this->_fail();
  std::vector<uint8_t> payload;
  if (!this->_read_payload(&in, &payload)) return this->_fail();
  this->message_index_ = 1;
  return payload;
}

// <- e, ee, se
template <class Dh>
std::vector<uint8_t> BasicNoiseIK<Dh>::_write_message_2(const uint8_t* payload, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(Base::kPublicSize + len + noise::kTagLen);
  this->_write_e(&out);
  // rs_ is the initiator's static key learned from message 1. The reader reaches the same two
  // secrets with e_sec_ and s_sec_ against re_.
  if (!this->_mix_dh(this->e_sec_, this->re_) || !this->_mix_dh(this->e_sec_, this->rs_)) return this->_fail();
  this->sym_.encrypt_and_hash(payload, len, &out);
  this->message_index_ = 2;
  // Comes after the payload is encrypted, because _split() wipes the symmetric state.
  this->_split();
  return out;
}

template <class Dh>
std::vector<uint8_t> BasicNoiseIK<Dh>::_read_message_2(Input in) {
  if (in.left < Base::kPublicSize) return this->_fail();
  this->_read_e(&in);
  if (!this->_mix_dh(this->e_sec_, this->re_) || !this->_mix_dh(this->s_sec_, this->re_)) return this->_fail();
  std::vector<uint8_t> payload;
  if (!this->_read_payload(&in, &payload)) return this->_fail();
  this->message_index_ = 2;
  this->_split();
  return payload;
}

template class BasicNoiseIK<X25519Dh>;
template class BasicNoiseIK<Ed25519Dh>;

namespace {

void ensure_sodium() {
  if (sodium_init() < 0) log::write("NoiseIK: sodium_init failed\n");
}

}  // namespace

Ed25519KeyPair NoiseIK::generate_keypair() {
  ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_keypair(kp.public_key, kp.secret_key);
  return kp;
}

void NoiseIK::init(bool initiator, const Ed25519KeyPair& static_keys, const uint8_t* prologue,
                   const uint8_t* remote_static) {
  ensure_sodium();
  // No length is passed in, so a non-null prologue must point to at least kPrologueSize readable
  // bytes; null counts as empty.
  _init(initiator, static_keys.public_key, static_keys.secret_key, prologue, prologue ? kPrologueSize : 0,
        remote_static);
}

}  // namespace corvane
