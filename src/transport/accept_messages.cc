/*
 * Converts the three accept messages to and from bytes at fixed offsets, field by field, so struct
 * padding and host byte order never reach the wire. Each encoder allocates exactly its message's
 * size constant and fills it; the matching decoder reads the same offsets, so a layout change must
 * touch both and the constant. Decoders check only length and type byte, leaving version, reason
 * and nonce for the caller to judge.
 */
#include "transport/accept_messages.h"

#include <cstring>

namespace corvane {

const char* to_string(RefuseReason r) {
  switch (r) {
    case RefuseReason::kRefusingNewConnections:
      return "refusing new connections";
    case RefuseReason::kIdInUse:
      return "id in use";
    case RefuseReason::kBadVersion:
      return "bad version";
    case RefuseReason::kBusy:
      return "busy";
    case RefuseReason::kModeMismatch:
      return "mode mismatch";
    case RefuseReason::kBadId:
      return "bad id";
  }
  // Reached for values outside the enum, which decode_refuse can produce from a received byte.
  return "unknown";
}

bool AcceptNonce::operator==(const AcceptNonce& o) const { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }

namespace {

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
  // Widening before the shift matters: a plain uint8_t promotes to signed int, which a byte of
  // 0x80 or more shifted by 24 would overflow. Bytes 01 02 00 00 give 1 + 512 = 513.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> encode_hello(const HelloMessage& m) {
  std::vector<uint8_t> out(kHelloSize);
  out[0] = kHelloType;
  out[1] = m.version;
  out[2] = m.encrypted ? kHelloFlagEncrypted : 0;
  put_u32(&out[3], m.client_stream_id);
  put_u32(&out[7], m.client_peer_id);
  std::memcpy(&out[11], m.nonce.bytes, kAcceptNonceSize);
  return out;
}

std::vector<uint8_t> encode_welcome(const WelcomeMessage& m) {
  std::vector<uint8_t> out(kWelcomeSize);
  out[0] = kWelcomeType;
  out[1] = m.version;
  put_u32(&out[2], m.client_stream_id);
  put_u32(&out[6], m.server_stream_id);
  std::memcpy(&out[10], m.nonce.bytes, kAcceptNonceSize);
  return out;
}

std::vector<uint8_t> encode_refuse(const RefuseMessage& m) {
  std::vector<uint8_t> out(kRefuseSize);
  out[0] = kRefuseType;
  out[1] = m.version;
  out[2] = uint8_t(m.reason);
  put_u32(&out[3], m.client_stream_id);
  std::memcpy(&out[7], m.nonce.bytes, kAcceptNonceSize);
  return out;
}

std::optional<HelloMessage> decode_hello(const uint8_t* data, size_t len) {
  // Length is tested first, so an empty datagram is never read and the fixed offsets below stay in
  // range.
  if (len < kHelloSize || data[0] != kHelloType) return std::nullopt;
  HelloMessage m;
  m.version = data[1];
  // Other flag bits are ignored: 0x03 still decodes as encrypted.
  m.encrypted = (data[2] & kHelloFlagEncrypted) != 0;
  m.client_stream_id = get_u32(data + 3);
  m.client_peer_id = get_u32(data + 7);
  std::memcpy(m.nonce.bytes, data + 11, kAcceptNonceSize);
  return m;
}

std::optional<WelcomeMessage> decode_welcome(const uint8_t* data, size_t len) {
  if (len < kWelcomeSize || data[0] != kWelcomeType) return std::nullopt;
  WelcomeMessage m;
  m.version = data[1];
  m.client_stream_id = get_u32(data + 2);
  m.server_stream_id = get_u32(data + 6);
  std::memcpy(m.nonce.bytes, data + 10, kAcceptNonceSize);
  return m;
}

std::optional<RefuseMessage> decode_refuse(const uint8_t* data, size_t len) {
  if (len < kRefuseSize || data[0] != kRefuseType) return std::nullopt;
  RefuseMessage m;
  m.version = data[1];
  // The cast accepts any byte, so a switch on reason needs a fallback.
  m.reason = RefuseReason(data[2]);
  m.client_stream_id = get_u32(data + 3);
  std::memcpy(m.nonce.bytes, data + 7, kAcceptNonceSize);
  return m;
}

}  // namespace corvane
