// Feeds arbitrary bytes to the XX handshake at each point where a peer's message is read: the
// responder's message 1, the initiator's message 2 (after a valid message 1) and the responder's
// message 3 (after valid messages 1 and 2). Fixed keys keep runs reproducible.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "secure/noise_handshake.h"
#include "secure/noise_test_hook.h"

using namespace corvane;

namespace {

X25519KeyPair fixed_pair(uint8_t seed) {
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(seed + i);
  return X25519KeyPair::from_secret(secret);
}

void start(NoiseHandshake& hs, bool initiator, uint8_t seed) {
  hs.init(initiator, fixed_pair(seed));
  const X25519KeyPair e = fixed_pair(seed + 100);
  NoiseTestHook::set_ephemeral(hs, e.public_key, e.secret_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<uint8_t> msg(data + 1, data + size);  // exact copy: any overread is caught
  NoiseHandshake client, server;
  start(client, true, 1);
  start(server, false, 2);
  switch (data[0] % 3) {
    case 0:
      server.read_message(msg.data(), msg.size());
      server.write_message();
      break;
    case 1:
      server.read_message(client.write_message());
      client.read_message(msg.data(), msg.size());
      client.write_message();
      break;
    default:
      server.read_message(client.write_message());
      client.read_message(server.write_message());
      server.read_message(msg.data(), msg.size());
      break;
  }
  if (client.complete() != (client.status() == NoiseStatus::kComplete)) __builtin_trap();
  return 0;
}
