// The stand-in peer's encrypted starts, over the transport's direct encrypted mode.

#include <sodium.h>

#include <cstdlib>

#include "node_test_extension.h"
#include "secure/noise_keys.h"

namespace overlay_test {

namespace {

corvane::X25519KeyPair fresh_keys() {
  corvane::X25519KeyPair kp;
  crypto_kx_keypair(kp.public_key, kp.secret_key);
  return kp;
}

}  // namespace

bool CorvaneMultiplayerPeer::listen(int32_t port) {
  keys_ = std::make_unique<corvane::X25519KeyPair>(fresh_keys());
  return transport_.start_server_encrypted(port, *keys_);
}

bool CorvaneMultiplayerPeer::connect_to(const std::string& host, int32_t port, const corvane::Key32& server_key) {
  // A client numbers itself; the server knows it by that id.
  const int32_t own_id = 2 + static_cast<int32_t>(randombytes_uniform(1u << 30));
  return transport_.start_client_encrypted(host, port, own_id, server_key);
}

corvane::Key32 CorvaneMultiplayerPeer::public_key() const {
  return keys_ ? corvane::key_from(keys_->public_key) : corvane::Key32{};
}

}  // namespace overlay_test
