// The handshake message reader on arbitrary bytes, and a round trip of what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dht/handshake_message.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HandshakeMessage m;
  if (!decode_handshake_message(data, size, &m)) return 0;
  if (m.noise.size() > size) std::abort();
  const auto bytes = encode_handshake_message(m);
  HandshakeMessage back;
  if (!decode_handshake_message(bytes.data(), bytes.size(), &back)) std::abort();
  if (back.mode != m.mode || back.noise != m.noise || back.has_peer_address != m.has_peer_address) std::abort();
  return 0;
}
