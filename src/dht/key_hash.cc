#include "dht/key_hash.h"

#include <sodium.h>

#include <cstring>

namespace corvane {

namespace {

// Static storage rather than the heap, so that a library unloaded by its host leaves nothing
// behind that looks leaked.
const uint8_t* hash_key() {
  static uint8_t key[crypto_shorthash_KEYBYTES];
  static const bool ready = [] {
    if (sodium_init() < 0)
      std::memset(key, 0x5a, sizeof key);
    else
      randombytes_buf(key, sizeof key);
    return true;
  }();
  (void)ready;
  return key;
}

}  // namespace

size_t KeyHash::operator()(const Key32& k) const {
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, k.data(), k.size(), hash_key());
  uint64_t v;
  std::memcpy(&v, out, sizeof v);
  return static_cast<size_t>(v);
}

uint64_t endpoint_key(const IPv4Address& a) {
  const uint64_t host = a.host_u32();
  return a.host[0] == 127 ? (host << 16) | a.port : host << 16;
}

}  // namespace corvane
