// Feeds arbitrary bytes to the IK handshake where a peer's message is read: the responder's
// message 1, and the initiator's message 2 after it wrote a valid message 1.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "secure/noise_ik.h"
#include "secure/noise_test_hook.h"

using namespace corvane;

namespace {

Ed25519KeyPair fixed_pair(uint8_t seed) {
  uint8_t s[32];
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(seed * 7 + i);
  return Ed25519KeyPair::from_seed(s);
}

const uint8_t kPrologue[32] = {1, 2, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Ed25519KeyPair client_keys = fixed_pair(1), server_keys = fixed_pair(2), eph = fixed_pair(3);
  const std::vector<uint8_t> msg(data + 1, data + size);
  NoiseIK client, server;
  client.init(true, client_keys, kPrologue, server_keys.public_key);
  server.init(false, server_keys, kPrologue);
  NoiseTestHook::set_ephemeral(client, eph.public_key, eph.secret_key);
  if (data[0] % 2 == 0) {
    server.read_message(msg.data(), msg.size());
    server.write_message(msg.data(), msg.size() > 8 ? 8 : msg.size());
  } else {
    const std::vector<uint8_t> m1 = client.write_message(msg.data(), msg.size() > 4 ? 4 : msg.size());
    if (m1.empty()) __builtin_trap();
    client.read_message(msg.data(), msg.size());
  }
  return 0;
}
