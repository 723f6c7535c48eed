/*
 * Fills and reads the relay fields of handshake payloads: the server's answer settles on one key
 * and token, and both ends then take the pair from that answer through agreed_relay.
 */
#include "relay/relay_agreement.h"

#include <sodium.h>

#include <cstring>

namespace corvane {

// sodium_memzero is not optimised away, as a plain memset just before destruction may be; each
// copy wipes its own token.
AgreedRelay::~AgreedRelay() { sodium_memzero(token.data(), token.size()); }

void write_relay_offer(const Key32& relay_key, const Key32& token, dht_msg::NoisePayload* own) {
  own->has_relay_through = true;
  std::memcpy(own->relay_public_key, relay_key.data(), 32);
  std::memcpy(own->relay_token, token.data(), 32);
}

bool answer_relay_offer(const dht_msg::NoisePayload& client, const RelayDirectory& directory,
                        const IPv4Address* preferred, const Key32* exclude, int exclude_count, uint64_t now,
                        const Key32& fresh_token, dht_msg::NoisePayload* own) {
  own->has_relay_through = false;
  const Key32 offered = key_from(client.relay_public_key);
  bool usable = client.has_relay_through;
  // A match ends the loop with usable false, which bars the client's offer from both the first
  // echo and the last-resort one below; a null exclude rules nothing out.
  for (int i = 0; usable && exclude && i < exclude_count; ++i) usable = exclude[i] != offered;
  if (usable && directory.find(offered, now)) {
    write_relay_offer(offered, key_from(client.relay_token), own);
    return true;
  }
  if (const RelayCandidate* mine = directory.choose(preferred, exclude, exclude_count, now)) {
    write_relay_offer(mine->public_key, fresh_token, own);
    return true;
  }
  if (!usable) return false;
  write_relay_offer(offered, key_from(client.relay_token), own);
  return true;
}

bool agreed_relay(const dht_msg::NoisePayload& server, AgreedRelay* out) {
  if (!server.has_relay_through) return false;
  out->relay_key = key_from(server.relay_public_key);
  out->token = key_from(server.relay_token);
  return true;
}

}  // namespace corvane
