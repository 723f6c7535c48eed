#pragma once

// How the two ends of a connection agree on a relay during their Noise IK handshake, through the
// payload's relay-through fields (relay public key and a one-time token). They agree before
// they know whether they will need it, so a connection whose hole punch is impossible or fails
// can fall back to the relay within the same attempt, without a second handshake.
//
//   client (opening):  offers a relay it knows (RelayDirectory::choose, preferring the node the
//                      handshake goes through) with a fresh token: write_relay_offer.
//   server (reply):    has the last word (answer_relay_offer): it echoes the client's offer when
//                      it knows that relay's address too; otherwise it offers one it knows, with
//                      a token of its own; knowing none, it echoes the client's offer all the same
//                      (its directory may learn that relay's address by the time it is needed);
//                      with neither it writes no relay-through.
//   both, afterwards:  the relay and token are those of the server's reply (agreed_relay); the
//                      client needs the relay's address from its directory when the server
//                      chose another relay.
//
// Both ends call these from VaelDht::on_own_payload. The token is wiped when the agreement goes.

#include <cstdint>

#include "encoding/records.h"
#include "relay/relay_directory.h"
#include "secure/noise_payload.h"

namespace corvane {

struct AgreedRelay {
  Key32 relay_key{};
  Key32 token{};

  AgreedRelay() = default;
  AgreedRelay(const AgreedRelay&) = default;
  AgreedRelay& operator=(const AgreedRelay&) = default;
  ~AgreedRelay();
};

void write_relay_offer(const Key32& relay_key, const Key32& token, dht_msg::NoisePayload* own);

// The server's answer to the client's payload. An offer of its own prefers `preferred` (the node
// the handshake came through, or null); `exclude` lists keys never to agree on (our own, the
// client's). True when `own` now names a relay.
bool answer_relay_offer(const dht_msg::NoisePayload& client, const RelayDirectory& directory,
                        const IPv4Address* preferred, const Key32* exclude, int exclude_count, uint64_t now,
                        const Key32& fresh_token, dht_msg::NoisePayload* own);

// The agreed relay, from the server's payload; false when it named none (no relay fallback).
bool agreed_relay(const dht_msg::NoisePayload& server, AgreedRelay* out);

}  // namespace corvane
