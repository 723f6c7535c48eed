#pragma once

// Small records shared by many messages: IPv4 addresses, Ed25519 key pairs and 32-byte keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/compact.h"

namespace corvane {

// Keys, hashes, topics and stream ids.
using Key32 = std::array<uint8_t, 32>;

struct IPv4Address {
  uint8_t host[4] = {0, 0, 0, 0};  // network order: the first octet of the dotted form first
  uint16_t port = 0;               // host order

  static IPv4Address from(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  // Parses "a.b.c.d:port" (dotted decimal, each octet below 256, port 0-65535). No names.
  static std::optional<IPv4Address> parse(std::string_view text);
  // Parses a dotted host alone.
  static std::optional<IPv4Address> parse_host(std::string_view host, uint16_t port);

  // "%d.%d.%d.%d:%d"
  std::string to_string() const;
  // "%d.%d.%d.%d"
  std::string host_string() const;
  // The host as a 32-bit number, first octet most significant.
  uint32_t host_u32() const;
  bool same_host(const IPv4Address& o) const;
  bool is_zero() const { return host_u32() == 0 && port == 0; }

  bool operator==(const IPv4Address& o) const { return same_host(o) && port == o.port; }
  bool operator!=(const IPv4Address& o) const { return !(*this == o); }
  bool operator<(const IPv4Address& o) const {
    return host_u32() != o.host_u32() ? host_u32() < o.host_u32() : port < o.port;
  }
};

constexpr size_t kIPv4AddressWireSize = 6;

// Wire form: the four host octets in order, then the port as a little-endian uint16.
int preencode_ipv4_address(CompactState* s, const IPv4Address& a);
int encode_ipv4_address(CompactState* s, const IPv4Address& a);
int decode_ipv4_address(CompactState* s, IPv4Address* out);

// Address list: uint count, then count records. The reader keeps at most `capacity` entries and
// steps over the rest six bytes at a time without passing `end`; *stored gets the number kept.
// A list cut short by the end of input fails (-1) with the entries read so far kept and
// start = end.
int preencode_ipv4_list(CompactState* s, const IPv4Address* list, size_t count);
int encode_ipv4_list(CompactState* s, const IPv4Address* list, size_t count);
int decode_ipv4_list(CompactState* s, IPv4Address* out, size_t capacity, size_t* stored);

// An Ed25519 signing key pair as libsodium makes it: the secret key is the 32-byte seed followed by
// the public key. The secret is wiped when the value goes away.
struct Ed25519KeyPair {
  uint8_t public_key[32] = {};
  uint8_t secret_key[64] = {};

  Ed25519KeyPair() = default;
  Ed25519KeyPair(const Ed25519KeyPair& o);
  Ed25519KeyPair& operator=(const Ed25519KeyPair& o);
  ~Ed25519KeyPair();

  static Ed25519KeyPair generate();
  // Derives the pair from a 32-byte seed (deterministic; for tests and tools).
  static Ed25519KeyPair from_seed(const uint8_t seed[32]);
  // Accepts a 64-byte secret key; the public key is its last 32 bytes.
  static Ed25519KeyPair from_secret(const uint8_t secret[64]);
};

// Hexadecimal text of a key (64 lower-case digits) and its log form (first four bytes).
std::string key_hex(const Key32& k);
std::string key_short(const Key32& k);
std::optional<Key32> key_from_hex(std::string_view text);
Key32 key_from(const uint8_t* p);

}  // namespace corvane
