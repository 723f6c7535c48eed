/*
 * Builds and parses the payloads of the live messages and derives transfer keys and size classes.
 * An encoder describes its layout in a generic lambda, and the matching decoder reads the same
 * fields in the same order, so the two have to change together. The encoders write no message id,
 * so it has to travel outside the payload. Decoders that read lists bound both the loop and the
 * reservation by the bytes left, so an inflated count cannot ask for more than the payload could
 * hold.
 */
#include "overlay/messages.h"

#include <algorithm>
#include <cstring>

#include "encoding/message.h"
#include "overlay/wire_reader.h"

namespace vaeloverlay {

namespace {

// Indexed by message id, so the order must follow the MessageId enum.
constexpr const char* kNames[msg::kMessageCount] = {
    "syncState",    "fileOffer",      "fileRequest",      "chunkHashes",     "chunkNeed",
    "chunkData",    "chunkCancel",    "transferComplete", "conflict",        "treeRequest",
    "treeResponse", "contentRequest", "transferControl",  "transferProgress"};

constexpr std::string_view kKeyPrefix = "content:";
// The smallest chunkHashes entry: a 32-byte hash and at least one byte of length.
constexpr size_t kMinEntryBytes = 33;

const uint8_t* as_bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

const char* msg::message_name(unsigned id) { return id < kMessageCount ? kNames[id] : "?"; }

std::string transfer_key(std::string_view content_hash_hex) {
  std::string k(kKeyPrefix);
  k.append(content_hash_hex);
  return k;
}

std::string_view key_hash_part(std::string_view key) {
  // substr clips to the text, so a key shorter than the prefix compares unequal and comes back
  // whole.
  if (key.substr(0, kKeyPrefix.size()) == kKeyPrefix) key.remove_prefix(kKeyPrefix.size());
  return key;
}

uint8_t size_class_of(uint64_t content_size) {
  // At the edges, 1,048,575 is class 0 and 1,048,576 class 1; 104,857,600 opens class 2 and
  // 10,737,418,240 class 3.
  if (content_size < 1048576ull) return 0;
  if (content_size < 104857600ull) return 1;
  if (content_size <= 10737418239ull) return 2;
  return 3;
}

std::vector<uint8_t> encode_content_request(const uint8_t* hash32, std::string_view reserved_text) {
  return corvane::encode_message([&](auto& w) {
    w.buffer(hash32, 32);
    // An empty buffer that holds the second field's place; decode_content_request reads it and
    // discards the result.
    w.buffer(nullptr, 0);
    w.buffer(as_bytes(reserved_text), reserved_text.size());
  });
}

std::vector<uint8_t> encode_chunk_hashes_batch(std::string_view key, uint8_t size_class, const msg::ChunkInfo* entries,
                                               size_t count, bool more) {
  return corvane::encode_message([&](auto& w) {
    w.buffer(as_bytes(key), key.size());
    w.uint8(size_class);
    w.uint32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      w.raw(entries[i].hash.data(), 32);
      w.uint(entries[i].length);
    }
    w.uint8(more ? 1 : 0);
  });
}

std::vector<std::vector<uint8_t>> encode_chunk_hashes(std::string_view key, uint8_t size_class,
                                                      const std::vector<msg::ChunkInfo>& list, size_t per_message) {
  std::vector<std::vector<uint8_t>> out;
  if (per_message == 0) per_message = kHashesPerMessage;
  size_t pos = 0;
  // The body runs before the test, which is how an empty list still yields a message. With 250,000
  // entries and the default limit, the batches hold 100,000, 100,000 and 50,000, and only the
  // first two set more.
  do {
    const size_t n = std::min(per_message, list.size() - pos);
    const bool more = pos + n < list.size();
    out.push_back(encode_chunk_hashes_batch(key, size_class, list.data() + pos, n, more));
    pos += n;
  } while (pos < list.size());
  return out;
}

std::vector<uint8_t> encode_chunk_need(std::string_view key, const std::vector<uint64_t>& indices) {
  return corvane::encode_message([&](auto& w) {
    w.buffer(as_bytes(key), key.size());
    w.uint32(static_cast<uint32_t>(indices.size()));
    for (uint64_t i : indices) w.uint(i);
  });
}

std::vector<uint8_t> encode_chunk_data_frame(std::string_view key, uint64_t index, size_t len, size_t* data_offset) {
  auto head = [&](auto& w) {
    w.buffer(as_bytes(key), key.size());
    w.uint(index);
    w.uint(len);
  };
  // The same lambda runs twice, first to measure and then to write, so the two cannot disagree.
  // The header ends with len, and the data follows directly, which forms the length-prefixed field
  // that decode_chunk_data reads with bytes().
  const size_t head_len = corvane::measure_message(head);
  std::vector<uint8_t> out(head_len + len);
  corvane::CompactState s{0, out.size(), out.data()};
  corvane::CompactWriter w(&s);
  head(w);
  if (data_offset) *data_offset = head_len;
  return out;
}

std::vector<uint8_t> encode_chunk_data(std::string_view key, uint64_t index, const uint8_t* data, size_t len) {
  size_t off = 0;
  std::vector<uint8_t> out = encode_chunk_data_frame(key, index, len, &off);
  if (len) std::memcpy(out.data() + off, data, len);
  return out;
}

std::vector<uint8_t> encode_chunk_cancel(std::string_view key, const std::vector<uint64_t>& indices) {
  return corvane::encode_message([&](auto& w) {
    w.buffer(as_bytes(key), key.size());
    // With no indices the message ends after the key, without even a zero count;
    // decode_chunk_cancel tests for that end before it reads a count.
    if (indices.empty()) return;
    w.uint(indices.size());
    for (uint64_t i : indices) w.uint(i);
  });
}

msg::ContentRequest decode_content_request(const uint8_t* p, size_t n) {
  msg::ContentRequest out;
  WireReader r(p, n);
  std::string_view hash = r.bytes();
  // A hash field of another length is ignored and leaves out.hash all zero.
  if (hash.size() == 32) std::memcpy(out.hash.data(), hash.data(), 32);
  r.bytes();
  out.reserved_text = r.text();
  return out;
}

msg::ChunkHashes decode_chunk_hashes(const uint8_t* p, size_t n) {
  msg::ChunkHashes out;
  WireReader r(p, n);
  out.key = r.text();
  out.size_class = r.u8();
  const uint32_t count = r.u32le();
  // With 66 bytes left, at most 66 / 33 + 1 = 3 entries are reserved, whatever count claims.
  out.entries.reserve(std::min<size_t>(count, r.remaining() / kMinEntryBytes + 1));
  for (uint32_t i = 0; i < count && !r.at_end(); ++i) {
    msg::ChunkInfo e;
    // If raw32 answers false the length stays 0, but the entry is still appended.
    if (r.raw32(e.hash.data())) e.length = r.varint();
    out.entries.push_back(e);
  }
  out.more = r.u8();
  return out;
}

msg::ChunkNeed decode_chunk_need(const uint8_t* p, size_t n) {
  msg::ChunkNeed out;
  WireReader r(p, n);
  out.key = r.text();
  const uint32_t count = r.u32le();
  // An index takes at least one byte, so the bytes left cap the reservation.
  out.indices.reserve(std::min<size_t>(count, r.remaining()));
  for (uint32_t i = 0; i < count && !r.at_end(); ++i) out.indices.push_back(r.varint());
  return out;
}

msg::ChunkData decode_chunk_data(const uint8_t* p, size_t n) {
  msg::ChunkData out;
  WireReader r(p, n);
  out.key = r.text();
  out.index = r.varint();
  std::string_view data = r.bytes();
  // Borrowed from p, so the payload has to stay alive while out.data is in use.
  out.data = data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data());
  out.length = data.size();
  // Without data there is no pointer to subtract from, so the offset is the payload's end.
  out.data_offset = data.empty() ? n : static_cast<size_t>(out.data - p);
  return out;
}

msg::ChunkCancel decode_chunk_cancel(const uint8_t* p, size_t n) {
  msg::ChunkCancel out;
  WireReader r(p, n);
  out.key = r.text();
  if (r.at_end()) return out;
  const uint64_t count = r.varint();
  out.indices.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining())));
  for (uint64_t i = 0; i < count && !r.at_end(); ++i) out.indices.push_back(r.varint());
  return out;
}

}  // namespace vaeloverlay
