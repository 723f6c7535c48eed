// Encrypted direct starts and the key generators of CorvaneMultiplayerPeer.
#include <sodium.h>

#include <cstring>

#include "engine/corvane_multiplayer_peer.h"
#include "secure/noise_handshake.h"

namespace corvane {

// An empty vector may have a null data() pointer, so it is skipped. sodium_memzero is used because
// a compiler may drop a plain memset on memory that is about to be freed.
ScriptKeyPair::~ScriptKeyPair() {
  if (!secret_key.empty()) sodium_memzero(secret_key.data(), secret_key.size());
}

// The three refusals come before any change, so a refused call leaves a running peer and its
// transport untouched. Port 0 passes the range check, which is why the console line asks the
// transport for its port instead of printing the argument.
int32_t CorvaneMultiplayerPeer::create_server_with_keypair(int32_t port, const std::vector<uint8_t>& public_key,
                                                           const std::vector<uint8_t>& secret_key) {
  if (status_ != ConnectionStatus::kDisconnected) return kErrAlreadyInUse;
  if (public_key.size() != 32 || secret_key.size() != 32) return kErrInvalidParameter;
  if (port < 0 || port > 65535) return kErrInvalidParameter;
  X25519KeyPair keys;  // wipes its secret when it goes
  std::memcpy(keys.public_key, public_key.data(), 32);
  std::memcpy(keys.secret_key, secret_key.data(), 32);
  transport_.stop();
  if (!transport_.start_server_encrypted(port, keys)) return kErrCantCreate;
  // These fields change only after the transport has started, so a failed start leaves status_ at
  // kDisconnected and the call can be repeated.
  is_server_ = true;
  unique_id_ = kServerPeerId;
  direct_ = true;
  status_ = ConnectionStatus::kConnected;
  _print("[CorvanePeer] Encrypted server started on port " + std::to_string(transport_.port()));
  return kOk;
}

int32_t CorvaneMultiplayerPeer::create_client_with_key(const std::string& address, int32_t port,
                                                       const std::vector<uint8_t>& remote_public_key) {
  if (status_ != ConnectionStatus::kDisconnected) return kErrAlreadyInUse;
  if (remote_public_key.size() != 32) return kErrInvalidParameter;
  // key_from gets a bare pointer without a length, so the size check above must stay in front of
  // it.
  Key32 server_key = key_from(remote_public_key.data());
  int32_t rc = _start_client(address, port, &server_key);
  if (rc == kOk) _print("[CorvanePeer] Encrypted connection to " + address + ":" + std::to_string(port));
  return rc;
}

ScriptKeyPair CorvaneMultiplayerPeer::generate_keypair() {
  X25519KeyPair kp = NoiseHandshake::generate_keypair();
  ScriptKeyPair out;
  out.public_key.assign(kp.public_key, kp.public_key + 32);
  out.secret_key.assign(kp.secret_key, kp.secret_key + 32);
  return out;
}

// Makes a signing pair, whose secret is 64 bytes, not the 32 of generate_keypair.
// create_server_with_keypair therefore refuses it with kErrInvalidParameter.
ScriptKeyPair CorvaneMultiplayerPeer::generate_dht_keypair() {
  ScriptKeyPair out;
  out.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  out.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  if (sodium_init() < 0) return out;  // cannot happen once the transport initialised libsodium
  crypto_sign_keypair(out.public_key.data(), out.secret_key.data());
  return out;
}

}  // namespace corvane
