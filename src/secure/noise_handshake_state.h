#pragma once

// What the XX and IK patterns share: the fields of a handshake in progress (role, message index,
// static and ephemeral pairs, remote keys, symmetric state, result) and the pattern tokens built
// from the symmetric steps (e, s, a DH mixed into the key, the payload, Split). A pattern class
// derives from this and lays the tokens out in its order; the DH policy picks the curve.
//
// A message that fails to read (too short, a static key or payload that does not authenticate, an
// unusable peer key) ends the handshake: it is marked failed, never completes and produces no more
// messages, so a damaged or forged message can never lead to a split with unproven keys.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "secure/noise_keys.h"
#include "secure/noise_symmetric_state.h"

namespace corvane {

enum class NoiseStatus {
  kInProgress,  // more messages to read or write
  kComplete,    // Split done; keys and hash are valid
  kFailed,      // a message did not read or could not be written; nothing more happens
};
const char* to_string(NoiseStatus s);

struct NoiseTestHook;

template <class Dh>
class NoiseHandshakeState {
 public:
  static constexpr size_t kPublicSize = Dh::kPublicSize;
  static constexpr size_t kSecretSize = Dh::kSecretSize;

  NoiseHandshakeState(const NoiseHandshakeState&) = delete;
  NoiseHandshakeState& operator=(const NoiseHandshakeState&) = delete;
  ~NoiseHandshakeState() { wipe(); }

  bool initiator() const { return initiator_; }
  // Messages read or written so far by this side.
  uint32_t message_index() const { return message_index_; }
  bool complete() const { return complete_; }
  bool failed() const { return failed_; }
  NoiseStatus status() const;

  // Valid once complete(): send key, receive key and the final handshake hash.
  const NoiseKeys& keys() const { return result_; }
  const uint8_t* send_key() const { return result_.send_key; }
  const uint8_t* receive_key() const { return result_.receive_key; }
  const uint8_t* handshake_hash() const { return result_.handshake_hash; }
  // The peer's static public key, once known (given at init or learned from a message).
  const uint8_t* remote_static() const { return rs_; }
  bool has_remote_static() const { return has_rs_; }
  const uint8_t* local_static_public() const { return s_pub_; }

  // Clears every field, secrets with sodium_memzero.
  void wipe();

 protected:
  // A read cursor over one incoming message.
  struct Input {
    const uint8_t* p;
    size_t left;
  };

  NoiseHandshakeState() = default;

  void _start(bool initiator, const char* protocol_name, const uint8_t* prologue, size_t prologue_len,
              const uint8_t* s_pub, const uint8_t* s_sec);
  // True when it is this side's turn to write (or, with false, to read).
  bool _turn(bool write) const;
  void _set_remote_static(const uint8_t* rs);

  void _write_e(std::vector<uint8_t>* out);
  void _read_e(Input* in);
  bool _mix_dh(const uint8_t* secret, const uint8_t* pub);
  void _write_s(std::vector<uint8_t>* out);
  bool _read_s(Input* in);
  bool _read_payload(Input* in, std::vector<uint8_t>* out);
  void _split();
  // Marks the handshake failed, wipes what it was building and gives the empty result.
  std::vector<uint8_t> _fail();

  bool initiator_ = false;
  uint32_t message_index_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  uint8_t s_pub_[kPublicSize] = {};
  uint8_t s_sec_[kSecretSize] = {};
  uint8_t e_pub_[kPublicSize] = {};
  uint8_t e_sec_[kSecretSize] = {};
  bool has_ephemeral_ = false;
  uint8_t rs_[kPublicSize] = {};
  bool has_rs_ = false;
  uint8_t re_[kPublicSize] = {};
  NoiseSymmetricState sym_;
  NoiseKeys result_;

  friend struct NoiseTestHook;
};

}  // namespace corvane
