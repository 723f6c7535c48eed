/*
 * Names command numbers for log lines and derives the namespaces that key the DHT's signatures and
 * handshakes. derive hashes a fixed text into a base, and each namespace is a further hash of that
 * base with one number, so every node gets the same five keys.
 */
#include "dht/dht_commands.h"

#include <sodium.h>

#include <cstring>

namespace corvane {

const char* dht_command_name(uint32_t command) {
  switch (command) {
    case dht_cmd::kPeerHandshake:
      return "PEER_HANDSHAKE";
    case dht_cmd::kPeerHolepunch:
      return "PEER_HOLEPUNCH";
    case dht_cmd::kFindPeer:
      return "FIND_PEER";
    case dht_cmd::kLookup:
      return "LOOKUP";
    case dht_cmd::kAnnounce:
      return "ANNOUNCE";
    case dht_cmd::kUnannounce:
      return "UNANNOUNCE";
    case dht_cmd::kMutablePut:
      return "MUTABLE_PUT";
    case dht_cmd::kMutableGet:
      return "MUTABLE_GET";
    case dht_cmd::kImmutablePut:
      return "IMMUTABLE_PUT";
    case dht_cmd::kImmutableGet:
      return "IMMUTABLE_GET";
    case dht_cmd::kRelayConnect:
      return "RELAY_CONNECT";
    default:
      return "?";
  }
}

Key32 blake2b256(const uint8_t* data, size_t len) {
  Key32 out;
  crypto_generichash(out.data(), out.size(), data, len, nullptr, 0);
  return out;
}

namespace {

Key32 derive_one(const Key32& base, uint8_t n) {
  uint8_t in[33];
  std::memcpy(in, base.data(), 32);
  // The number goes in as a single byte, which makes the input 32 + 1 = 33 bytes.
  in[32] = n;
  return blake2b256(in, sizeof in);
}

}  // namespace

DhtNamespaces DhtNamespaces::derive() {
  static const char kBase[] = "corvane/dht";
  // sizeof counts the terminating NUL, so the - 1 leaves exactly the 11 characters of the text to
  // hash.
  const Key32 base = blake2b256(reinterpret_cast<const uint8_t*>(kBase), sizeof kBase - 1);
  DhtNamespaces ns;
  ns.announce = derive_one(base, 4);
  ns.unannounce = derive_one(base, 5);
  ns.mutable_put = derive_one(base, 6);
  ns.peer_handshake = derive_one(base, 0);
  ns.peer_holepunch = derive_one(base, 1);
  return ns;
}

}  // namespace corvane
