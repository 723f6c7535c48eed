#include "transport/peer_connection.h"

#include <sodium.h>

namespace corvane {

const char* to_string(PeerPhase p) {
  switch (p) {
    case PeerPhase::kDialing:
      return "dialing";
    case PeerPhase::kAccepting:
      return "accepting";
    case PeerPhase::kOpen:
      return "open";
    case PeerPhase::kClosed:
      return "closed";
  }
  return "unknown";
}

PeerConnection::~PeerConnection() {
  release_secure_state();
  sodium_memzero(receive_key, sizeof receive_key);
  sodium_memzero(handshake_hash, sizeof handshake_hash);
}

void PeerConnection::release_secure_state() {
  if (mux) {
    // Closing channels may send close frames; nothing may reach the stream any more.
    mux->set_send_function({});
    mux->destroy();
    mux.reset();
  }
  engine_channel_open = false;
  handshake.reset();
  secure.reset();  // SecretStream wipes itself
}

}  // namespace corvane
