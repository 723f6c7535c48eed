/*
 * Converts requests and responses between field structs and datagrams, and computes the node ids
 * and distances that routing relies on. Encoders first derive the flags from which fields are
 * present, then write the fields in a fixed order; decoders read the shared head and let the flags
 * say which fields follow. That order is the wire format, so an encoder and its decoder must
 * change together. Decoding also ties a claimed id to the sender's address through node_id_of.
 */
#include "dht/rpc/dht_message.h"

#include <sodium.h>

#include <cstring>

#include "encoding/message.h"

namespace corvane {

Key32 node_id_of(const IPv4Address& address) {
  uint8_t in[6];
  std::memcpy(in, address.host, 4);
  // The port bytes are placed by hand, low byte first, so the id does not depend on the machine's
  // byte order: port 49737 (0xC249) gives 0x49, 0xC2.
  in[4] = static_cast<uint8_t>(address.port & 0xFF);
  in[5] = static_cast<uint8_t>(address.port >> 8);
  Key32 id;
  crypto_generichash(id.data(), id.size(), in, sizeof in, nullptr, 0);
  return id;
}

// The first byte whose distances differ decides, as it outweighs all later ones. With first bytes
// target 0x04, a 0x05 and b 0x03, the distances are 0x01 and 0x07, so a is nearer and the result
// is -1.
int compare_distance(const Key32& target, const Key32& a, const Key32& b) {
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t da = a[i] ^ target[i];
    const uint8_t db = b[i] ^ target[i];
    if (da != db) return da < db ? -1 : 1;
  }
  return 0;
}

bool closer_to(const Key32& target, const Key32& a, const Key32& b) { return compare_distance(target, a, b) < 0; }

const char* to_string(DecodeResult r) {
  switch (r) {
    case DecodeResult::kOk:
      return "ok";
    case DecodeResult::kWrongType:
      return "wrong type";
    case DecodeResult::kTooShort:
      return "too short";
    case DecodeResult::kCutId:
      return "cut id";
    case DecodeResult::kCutToken:
      return "cut token";
    case DecodeResult::kBadCommand:
      return "bad command";
  }
  return "?";
}

std::vector<uint8_t> encode_request(const RequestFields& f) {
  uint64_t flags = 0;
  if (f.id) flags |= dht_flags::kId;
  if (f.token) flags |= dht_flags::kToken;
  if (f.internal) flags |= dht_flags::kInternal;
  if (f.target) flags |= dht_flags::kTarget;
  // An empty value is sent as no value at all, so the receiver cannot tell the two apart.
  if (f.value && f.value_len) flags |= dht_flags::kValue;
  // The lambda accepts any writer type, so one field list serves both measuring and encoding and
  // the two cannot drift apart.
  auto fields = [&](auto& w) {
    w.uint8(kDhtRequestType);
    w.uint(flags);
    w.uint16(f.tid);
    w.ipv4(f.to);
    if (f.id) w.fixed32(f.id->data());
    if (f.token) w.fixed32(f.token->data());
    w.uint(f.command);
    if (f.target) w.fixed32(f.target->data());
    if (flags & dht_flags::kValue) w.buffer(f.value, f.value_len);
  };
  if (measure_message(fields) > kDhtMaxDatagram) return {};
  return encode_message(fields);
}

std::vector<uint8_t> encode_response(const ResponseFields& f) {
  uint64_t flags = 0;
  if (f.id) flags |= dht_flags::kId;
  if (f.token) flags |= dht_flags::kToken;
  // Bits 2 and 3 mean closer nodes and error here, but internal and target in a request. An empty
  // node list or an error of 0 leaves its bit clear and takes no space.
  if (f.closer_nodes && f.closer_count) flags |= dht_flags::kCloser;
  if (f.error) flags |= dht_flags::kError;
  if (f.value && f.value_len) flags |= dht_flags::kValue;
  auto fields = [&](auto& w) {
    w.uint8(kDhtResponseType);
    w.uint(flags);
    w.uint16(f.tid);
    w.ipv4(f.to);
    if (f.id) w.fixed32(f.id->data());
    if (f.token) w.fixed32(f.token->data());
    if (flags & dht_flags::kCloser) w.ipv4_list(f.closer_nodes, f.closer_count);
    if (f.error) w.uint(f.error);
    if (flags & dht_flags::kValue) w.buffer(f.value, f.value_len);
  };
  if (measure_message(fields) > kDhtMaxDatagram) return {};
  return encode_message(fields);
}

namespace {

// The common head: type, flags, tid, to.
struct Head {
  uint64_t flags = 0;
  uint16_t tid = 0;
  IPv4Address to;
};

// Only the length and the type can fail here. The results of the later reads are ignored on
// purpose, so a datagram cut inside the tid or address still decodes, with zeros there.
DecodeResult read_head(TolerantReader& r, uint8_t type, size_t len, Head* h) {
  if (len < 2) return DecodeResult::kTooShort;
  uint8_t t = 0;
  r.uint8(&t);
  if (t != type) return DecodeResult::kWrongType;
  r.uint(&h->flags);
  r.uint16(&h->tid);
  r.ipv4(&h->to);
  return DecodeResult::kOk;
}

// A present id counts only when it is the node id of the sender's address.
// Returns false when the id is cut.
bool read_id(TolerantReader& r, const IPv4Address& from, Key32* id, bool* valid) {
  // A wrong id is not an error: it is zeroed and marked invalid, and the rest of the datagram is
  // still used. Only a cut one makes the caller give up.
  if (!r.fixed32(id->data())) return false;
  *valid = sodium_memcmp(id->data(), node_id_of(from).data(), 32) == 0;
  if (!*valid) id->fill(0);
  return true;
}

}  // namespace

DecodeResult decode_request(const uint8_t* data, size_t len, const IPv4Address& from, DhtRequest* out) {
  *out = DhtRequest{};
  out->from = from;
  TolerantReader r(data, len);
  Head h;
  if (auto res = read_head(r, kDhtRequestType, len, &h); res != DecodeResult::kOk) return res;
  out->tid = h.tid;
  out->to = h.to;
  out->internal = (h.flags & dht_flags::kInternal) != 0;
  if (h.flags & dht_flags::kId) {
    if (!read_id(r, from, &out->id, &out->id_valid)) return DecodeResult::kCutId;
  }
  if (h.flags & dht_flags::kToken) {
    if (!r.fixed32(out->token.data())) return DecodeResult::kCutToken;
    out->has_token = true;
  }
  uint64_t command = 0;
  r.uint(&command);
  // The command is read as 64 bits, so a larger number is refused rather than truncated into some
  // other, valid command.
  if (command > UINT32_MAX) return DecodeResult::kBadCommand;
  out->command = static_cast<uint32_t>(command);
  // has_target follows the read and not the flag, so a cut target counts as absent.
  if (h.flags & dht_flags::kTarget) out->has_target = r.fixed32(out->target.data());
  if (h.flags & dht_flags::kValue) r.buffer(&out->value, &out->value_len);
  return DecodeResult::kOk;
}

DecodeResult decode_response(const uint8_t* data, size_t len, const IPv4Address& from, DhtResponse* out) {
  // Fields are reset one by one and closer_nodes is left as it was, so only its first closer_count
  // entries mean anything after decoding.
  out->tid = 0;
  out->from = from;
  out->to = IPv4Address{};
  out->id.fill(0);
  out->id_valid = false;
  out->token.fill(0);
  out->has_token = false;
  out->closer_count = 0;
  out->error = 0;
  out->value = nullptr;
  out->value_len = 0;
  out->rtt = 0;
  TolerantReader r(data, len);
  Head h;
  if (auto res = read_head(r, kDhtResponseType, len, &h); res != DecodeResult::kOk) return res;
  out->tid = h.tid;
  out->to = h.to;
  if (h.flags & dht_flags::kId) {
    if (!read_id(r, from, &out->id, &out->id_valid)) return DecodeResult::kCutId;
  }
  if (h.flags & dht_flags::kToken) {
    if (!r.fixed32(out->token.data())) return DecodeResult::kCutToken;
    out->has_token = true;
  }
  if (h.flags & dht_flags::kCloser) {
    size_t stored = 0;
    r.ipv4_list(out->closer_nodes, kDhtMaxCloserNodes, &stored);
    out->closer_count = static_cast<int>(stored);
  }
  if (h.flags & dht_flags::kError) {
    uint64_t e = 0;
    r.uint(&e);
    // Too large an error code is capped, not refused as a command would be; it stays nonzero and
    // still reads as an error.
    out->error = e > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(e);
  }
  if (h.flags & dht_flags::kValue) r.buffer(&out->value, &out->value_len);
  return DecodeResult::kOk;
}

}  // namespace corvane
