#pragma once

// Sealing of the hole-punch payload carried in the payload field of a hole-punch message
// (dht/holepunch_message.h): a 24-byte random nonce followed by the crypto_secretbox_easy box
// (XSalsa20-Poly1305, 16-byte tag) of the encoded HolepunchPayload under the connection's 32-byte
// hole-punch secret.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "connect/holepunch_payload.h"

namespace corvane {

constexpr size_t kHolepunchNonceBytes = 24;
constexpr size_t kHolepunchTagBytes = 16;
// Nonce and tag: anything shorter cannot be a sealed payload.
constexpr size_t kHolepunchMinSealedBytes = kHolepunchNonceBytes + kHolepunchTagBytes;

// Nonce from randombytes_buf, then the box.
std::vector<uint8_t> seal_holepunch_payload(const uint8_t secret[32], const HolepunchPayload& p);

enum class OpenResult { kOk, kDecryptFailed, kDecodeFailed };
const char* to_string(OpenResult r);
// Short input and a failed authentication both give kDecryptFailed.
OpenResult open_holepunch_payload(const uint8_t secret[32], const uint8_t* data, size_t len, HolepunchPayload* out);

}  // namespace corvane
