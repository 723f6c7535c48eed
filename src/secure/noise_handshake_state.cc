/*
 * Supplies the steps from which handshake patterns assemble their messages, all working on one
 * running symmetric state. _start() resets and seeds it, the token methods absorb keys and DH
 * results, and _split() or _fail() wipes it at the end. The pattern classes choose the token order
 * and advance message_index_ themselves; the turn check relies on that index being right.
 */
#include "secure/noise_handshake_state.h"

#include <sodium.h>

#include <cstring>

#include "secure/noise_dh.h"

namespace corvane {

const char* to_string(NoiseStatus s) {
  switch (s) {
    case NoiseStatus::kInProgress:
      return "in_progress";
    case NoiseStatus::kComplete:
      return "complete";
    case NoiseStatus::kFailed:
      return "failed";
  }
  return "unknown";
}

template <class Dh>
NoiseStatus NoiseHandshakeState<Dh>::status() const {
  if (failed_) return NoiseStatus::kFailed;
  return complete_ ? NoiseStatus::kComplete : NoiseStatus::kInProgress;
}

template <class Dh>
void NoiseHandshakeState<Dh>::wipe() {
  initiator_ = false;
  message_index_ = 0;
  complete_ = false;
  failed_ = false;
  sodium_memzero(s_pub_, sizeof s_pub_);
  sodium_memzero(s_sec_, sizeof s_sec_);
  sodium_memzero(e_pub_, sizeof e_pub_);
  sodium_memzero(e_sec_, sizeof e_sec_);
  has_ephemeral_ = false;
  sodium_memzero(rs_, sizeof rs_);
  has_rs_ = false;
  sodium_memzero(re_, sizeof re_);
  sym_.wipe();
  result_.wipe();
}

template <class Dh>
void NoiseHandshakeState<Dh>::_start(bool initiator, const char* protocol_name, const uint8_t* prologue,
                                     size_t prologue_len, const uint8_t* s_pub, const uint8_t* s_sec) {
  // This also clears has_ephemeral_, so a fixed ephemeral pair has to be placed after the start,
  // not before.
  wipe();
  initiator_ = initiator;
  std::memcpy(s_pub_, s_pub, kPublicSize);
  std::memcpy(s_sec_, s_sec, kSecretSize);
  sym_.init(protocol_name);
  sym_.mix_hash(prologue, prologue ? prologue_len : 0);
}

template <class Dh>
bool NoiseHandshakeState<Dh>::_turn(bool write) const {
  if (complete_ || failed_) return false;
  // Even indexes are the initiator's to write. At index 1 `even` is false, so the responder may
  // write and the initiator may read.
  const bool even = message_index_ % 2 == 0;
  return write ? even == initiator_ : even != initiator_;
}

template <class Dh>
void NoiseHandshakeState<Dh>::_set_remote_static(const uint8_t* rs) {
  std::memcpy(rs_, rs, kPublicSize);
  has_rs_ = true;
}

template <class Dh>
void NoiseHandshakeState<Dh>::_write_e(std::vector<uint8_t>* out) {
  // Tests may have placed a fixed ephemeral pair here beforehand.
  if (!has_ephemeral_) {
    Dh::generate(e_pub_, e_sec_);
    has_ephemeral_ = true;
  }
  sym_.mix_hash(e_pub_, kPublicSize);
  out->insert(out->end(), e_pub_, e_pub_ + kPublicSize);
}

template <class Dh>
void NoiseHandshakeState<Dh>::_read_e(Input* in) {
  // There is no length check here: the caller must already have made sure that kPublicSize bytes
  // are left.
  std::memcpy(re_, in->p, kPublicSize);
  in->p += kPublicSize;
  in->left -= kPublicSize;
  sym_.mix_hash(re_, kPublicSize);
}

template <class Dh>
bool NoiseHandshakeState<Dh>::_mix_dh(const uint8_t* secret, const uint8_t* pub) {
  uint8_t shared[noise::kDhLen];
  const bool ok = Dh::dh(shared, secret, pub);
  if (ok) sym_.mix_key(shared, sizeof shared);
  sodium_memzero(shared, sizeof shared);
  return ok;
}

template <class Dh>
void NoiseHandshakeState<Dh>::_write_s(std::vector<uint8_t>* out) {
  sym_.encrypt_and_hash(s_pub_, kPublicSize, out);
}

template <class Dh>
bool NoiseHandshakeState<Dh>::_read_s(Input* in) {
  // The tag is there only once a key has been mixed in: 32 + 16 = 48 bytes after a DH, 32 before.
  const size_t len = kPublicSize + (sym_.has_key() ? noise::kTagLen : 0);
  if (in->left < len) return false;
  uint8_t plain[kPublicSize + noise::kTagLen];
  size_t plain_len = 0;
  const bool ok = sym_.decrypt_and_hash(in->p, len, plain, &plain_len) && plain_len == kPublicSize;
  if (ok) _set_remote_static(plain);
  in->p += len;
  in->left -= len;
  return ok;
}

template <class Dh>
bool NoiseHandshakeState<Dh>::_read_payload(Input* in, std::vector<uint8_t>* out) {
  // At least one byte, so the cipher never gets a null output pointer for an empty payload.
  const size_t room = sym_.plain_size(in->left);
  out->resize(room ? room : 1);
  size_t plain_len = 0;
  const bool ok = sym_.decrypt_and_hash(in->p, in->left, out->data(), &plain_len);
  // On failure the payload is emptied, so bytes that did not authenticate never reach the caller.
  out->resize(ok ? plain_len : 0);
  in->p += in->left;
  in->left = 0;
  return ok;
}

template <class Dh>
void NoiseHandshakeState<Dh>::_split() {
  uint8_t k1[noise::kKeyLen], k2[noise::kKeyLen];
  sym_.split(k1, k2);
  // Both sides derive the same k1 and k2. The initiator sends with k1 and the responder receives
  // with it, hence the swap by role.
  std::memcpy(result_.send_key, initiator_ ? k1 : k2, noise::kKeyLen);
  std::memcpy(result_.receive_key, initiator_ ? k2 : k1, noise::kKeyLen);
  // Has to be copied before sym_ is wiped below.
  std::memcpy(result_.handshake_hash, sym_.h(), noise::kHashLen);
  complete_ = true;
  sodium_memzero(k1, sizeof k1);
  sodium_memzero(k2, sizeof k2);
  sodium_memzero(e_pub_, sizeof e_pub_);
  sodium_memzero(e_sec_, sizeof e_sec_);
  sodium_memzero(re_, sizeof re_);
  sym_.wipe();
}

template <class Dh>
std::vector<uint8_t> NoiseHandshakeState<Dh>::_fail() {
  // From here _turn() refuses both reads and writes until a new start. The static keys stay in
  // place until wipe().
  failed_ = true;
  sodium_memzero(e_sec_, sizeof e_sec_);
  sym_.wipe();
  return {};
}

// The member definitions live in this .cc, so another DH policy needs its own instantiation here
// to link.
template class NoiseHandshakeState<X25519Dh>;
template class NoiseHandshakeState<Ed25519Dh>;

}  // namespace corvane
