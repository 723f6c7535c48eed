/*
 * Encrypts and authenticates hole-punch payloads under a connection's secret and opens them again,
 * keeping a wrong secret apart from bad contents so that a caller can try several secrets on one
 * message.
 */
#include "connect/holepunch_seal.h"

#include <sodium.h>

namespace corvane {

// The sizes in the header are written as plain numbers; these checks stop the build if they differ
// from libsodium's.
static_assert(crypto_secretbox_NONCEBYTES == kHolepunchNonceBytes);
static_assert(crypto_secretbox_MACBYTES == kHolepunchTagBytes);
static_assert(crypto_secretbox_KEYBYTES == 32);

std::vector<uint8_t> seal_holepunch_payload(const uint8_t secret[32], const HolepunchPayload& p) {
  std::vector<uint8_t> plain = encode_holepunch_payload(p);
  std::vector<uint8_t> out(kHolepunchNonceBytes + crypto_secretbox_MACBYTES + plain.size());
  // Each message needs a fresh nonce: using one twice under the same secret would break the
  // encryption. It is sent in clear at the front because the receiver needs it to open the box.
  randombytes_buf(out.data(), kHolepunchNonceBytes);
  crypto_secretbox_easy(out.data() + kHolepunchNonceBytes, plain.data(), plain.size(), out.data(), secret);
  sodium_memzero(plain.data(), plain.size());
  return out;
}

const char* to_string(OpenResult r) {
  switch (r) {
    case OpenResult::kOk:
      return "ok";
    case OpenResult::kDecryptFailed:
      return "decrypt failed";
    case OpenResult::kDecodeFailed:
      return "decode failed";
  }
  return "unknown";
}

OpenResult open_holepunch_payload(const uint8_t secret[32], const uint8_t* data, size_t len, HolepunchPayload* out) {
  *out = HolepunchPayload{};
  // The length check also protects the subtractions below from wrapping. At exactly 40 bytes,
  // box_len is 16 and plain_len 0; such a box can authenticate but then fails to decode for want
  // of a header.
  if (!data || len < kHolepunchMinSealedBytes) return OpenResult::kDecryptFailed;
  const size_t box_len = len - kHolepunchNonceBytes;
  const size_t plain_len = box_len - crypto_secretbox_MACBYTES;
  std::vector<uint8_t> plain(plain_len + 1);  // never empty, so data() is a real buffer
  if (crypto_secretbox_open_easy(plain.data(), data + kHolepunchNonceBytes, box_len, data, secret) != 0) {
    return OpenResult::kDecryptFailed;
  }
  const bool ok = decode_holepunch_payload(plain.data(), plain_len, out);
  sodium_memzero(plain.data(), plain.size());
  return ok ? OpenResult::kOk : OpenResult::kDecodeFailed;
}

}  // namespace corvane
