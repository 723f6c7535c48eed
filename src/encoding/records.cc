/*
 * Converts addresses and keys between text, wire bytes and their structs, and creates and wipes
 * signing key pairs. Address parsing runs from parse through parse_host to parse_number, and any
 * bad piece makes the whole result empty. The address codecs move the shared CompactState cursor,
 * and the list forms add a count and reuse the single-address ones for the entries.
 */
#include "encoding/records.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "common/hex.h"

namespace corvane {
namespace {

// Parses a decimal number of 1-5 digits that is at most max.
bool parse_number(std::string_view text, uint32_t max, uint32_t* out) {
  // Five digits reach at most 99999, so the sum below cannot overflow 32 bits. Leading zeros are
  // accepted and read as decimal: "007" gives 7.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

IPv4Address IPv4Address::from(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  IPv4Address r;
  r.host[0] = a;
  r.host[1] = b;
  r.host[2] = c;
  r.host[3] = d;
  r.port = port;
  return r;
}

std::optional<IPv4Address> IPv4Address::parse_host(std::string_view host, uint16_t port) {
  IPv4Address r;
  r.port = port;
  for (int i = 0; i < 4; ++i) {
    size_t dot = host.find('.');
    // The first three parts end at a dot and the fourth takes all that is left. A fifth part
    // therefore fails: in "1.2.3.4.5" the last piece is "4.5", and its dot is not a digit.
    std::string_view part = i < 3 ? host.substr(0, dot) : host;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    uint32_t v;
    if (part.size() > 3 || !parse_number(part, 255, &v)) return std::nullopt;
    r.host[i] = static_cast<uint8_t>(v);
    if (i < 3) host.remove_prefix(dot + 1);
  }
  return r;
}

std::optional<IPv4Address> IPv4Address::parse(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  uint32_t port;
  if (!parse_number(text.substr(colon + 1), 65535, &port)) return std::nullopt;
  return parse_host(text.substr(0, colon), static_cast<uint16_t>(port));
}

std::string IPv4Address::to_string() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d:%d", host[0], host[1], host[2], host[3], port);
  return buf;
}

std::string IPv4Address::host_string() const {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", host[0], host[1], host[2], host[3]);
  return buf;
}

uint32_t IPv4Address::host_u32() const {
  return (uint32_t{host[0]} << 24) | (uint32_t{host[1]} << 16) | (uint32_t{host[2]} << 8) | host[3];
}

bool IPv4Address::same_host(const IPv4Address& o) const { return std::memcmp(host, o.host, 4) == 0; }

int preencode_ipv4_address(CompactState* s, const IPv4Address&) {
  s->end += kIPv4AddressWireSize;
  return 0;
}

int encode_ipv4_address(CompactState* s, const IPv4Address& a) {
  std::memcpy(s->buffer + s->start, a.host, 4);
  s->start += 4;
  return encode_uint16(s, a.port);
}

int decode_ipv4_address(CompactState* s, IPv4Address* out) {
  // Checking the whole entry at once means a short input changes neither the cursor nor the
  // output.
  if (compact_detail::remaining(s) < kIPv4AddressWireSize) return -1;
  if (out) {
    std::memcpy(out->host, s->buffer + s->start, 4);
    out->port = static_cast<uint16_t>(compact_detail::get_le<2>(s->buffer + s->start + 4));
  }
  s->start += kIPv4AddressWireSize;
  return 0;
}

int preencode_ipv4_list(CompactState* s, const IPv4Address*, size_t count) {
  preencode_uint(s, count);
  s->end += count * kIPv4AddressWireSize;
  return 0;
}

int encode_ipv4_list(CompactState* s, const IPv4Address* list, size_t count) {
  encode_uint(s, count);
  for (size_t i = 0; i < count; ++i) encode_ipv4_address(s, list[i]);
  return 0;
}

int decode_ipv4_list(CompactState* s, IPv4Address* out, size_t capacity, size_t* stored) {
  if (stored) *stored = 0;
  uint64_t count;
  if (decode_uint(s, &count) != 0) {
    s->start = s->end;
    return -1;
  }
  for (uint64_t i = 0; i < count; ++i) {
    // Entries beyond capacity are still decoded, into nothing, so that the cursor ends after the
    // whole list. With 5 entries and capacity 3, stored is 3 and the cursor moves 1 + 5 * 6 = 31
    // bytes.
    IPv4Address* slot = (out && i < capacity) ? &out[i] : nullptr;
    if (decode_ipv4_address(s, slot) != 0) {
      // A cut-off list uses up the rest of the input, but entries already stored stay in out and
      // are counted in stored.
      s->start = s->end;
      return -1;
    }
    if (slot && stored) ++*stored;
  }
  return 0;
}

Ed25519KeyPair::Ed25519KeyPair(const Ed25519KeyPair& o) {
  std::memcpy(public_key, o.public_key, 32);
  std::memcpy(secret_key, o.secret_key, 64);
}

Ed25519KeyPair& Ed25519KeyPair::operator=(const Ed25519KeyPair& o) {
  // memcpy must not be used on overlapping memory, which self-assignment would cause.
  if (this != &o) {
    std::memcpy(public_key, o.public_key, 32);
    std::memcpy(secret_key, o.secret_key, 64);
  }
  return *this;
}

// sodium_memzero is used because a plain memset just before the object dies may be optimised away.
Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_key, sizeof secret_key); }

Ed25519KeyPair Ed25519KeyPair::generate() {
  if (sodium_init() < 0) std::fprintf(stderr, "Ed25519KeyPair: sodium_init failed\n");
  Ed25519KeyPair kp;
  crypto_sign_keypair(kp.public_key, kp.secret_key);
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(const uint8_t seed[32]) {
  if (sodium_init() < 0) std::fprintf(stderr, "Ed25519KeyPair: sodium_init failed\n");
  Ed25519KeyPair kp;
  // The same seed gives the same pair each time, unlike generate, which draws fresh random bytes.
  crypto_sign_seed_keypair(kp.public_key, kp.secret_key, seed);
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::from_secret(const uint8_t secret[64]) {
  Ed25519KeyPair kp;
  std::memcpy(kp.secret_key, secret, 64);
  // A libsodium secret key is the 32-byte seed followed by the 32-byte public key, so the public
  // half is copied from offset 32 instead of being computed. The input must already have that
  // layout.
  std::memcpy(kp.public_key, secret + 32, 32);
  return kp;
}

std::string key_hex(const Key32& k) { return to_hex(k.data(), k.size()); }
std::string key_short(const Key32& k) { return short_hex(k.data()); }

std::optional<Key32> key_from_hex(std::string_view text) {
  Key32 k;
  if (!from_hex(text, k.data(), k.size())) return std::nullopt;
  return k;
}

// The caller must guarantee 32 readable bytes at p, as no length is passed.
Key32 key_from(const uint8_t* p) {
  Key32 k;
  std::memcpy(k.data(), p, 32);
  return k;
}

}  // namespace corvane
