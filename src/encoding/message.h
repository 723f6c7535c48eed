#pragma once

// Helpers for message codecs built on the compact encoding.
//
// encode_message runs one field list twice, measuring and then writing, so the two passes cannot
// drift apart, and makes exactly one allocation:
//
//   auto bytes = encode_message([&](auto& w) {
//     w.uint(flags);
//     if (flags & 1) w.fixed32(id);
//     w.buffer(value.data(), value.size());
//   });
//
// TolerantReader implements the reading convention of the message codecs: a field that fails to
// read gives its zero value, moves the cursor to the end (so every later field fails too) and marks
// the reader failed; the caller judges from the values whether the message is usable.

#include <cstdint>
#include <cstring>
#include <vector>

#include "encoding/compact.h"
#include "encoding/records.h"

namespace corvane {

// The two passes of encode_message share these method names.
class CompactMeasurer {
 public:
  explicit CompactMeasurer(CompactState* s) : s_(s) {}
  void uint(uint64_t v) { preencode_uint(s_, v); }
  void uint8(uint8_t v) { preencode_uint8(s_, v); }
  void uint16(uint16_t v) { preencode_uint16(s_, v); }
  void uint24(uint32_t v) { preencode_uint24(s_, v); }
  void uint32(uint32_t v) { preencode_uint32(s_, v); }
  void fixed32(const uint8_t* v) { preencode_fixed32(s_, v); }
  void fixed64(const uint8_t* v) { preencode_fixed64(s_, v); }
  void buffer(const uint8_t* p, size_t n) { preencode_buffer(s_, p, n); }
  void buffer(const std::vector<uint8_t>& v) { preencode_buffer(s_, v.data(), v.size()); }
  void ipv4(const IPv4Address& a) { preencode_ipv4_address(s_, a); }
  void ipv4_list(const IPv4Address* p, size_t n) { preencode_ipv4_list(s_, p, n); }
  // Bytes without a length prefix (the rest of a frame).
  void raw(const uint8_t*, size_t n) { s_->end += n; }

 private:
  CompactState* s_;
};

class CompactWriter {
 public:
  explicit CompactWriter(CompactState* s) : s_(s) {}
  void uint(uint64_t v) { encode_uint(s_, v); }
  void uint8(uint8_t v) { encode_uint8(s_, v); }
  void uint16(uint16_t v) { encode_uint16(s_, v); }
  void uint24(uint32_t v) { encode_uint24(s_, v); }
  void uint32(uint32_t v) { encode_uint32(s_, v); }
  void fixed32(const uint8_t* v) { encode_fixed32(s_, v); }
  void fixed64(const uint8_t* v) { encode_fixed64(s_, v); }
  void buffer(const uint8_t* p, size_t n) { encode_buffer(s_, p, n); }
  void buffer(const std::vector<uint8_t>& v) { encode_buffer(s_, v.data(), v.size()); }
  void ipv4(const IPv4Address& a) { encode_ipv4_address(s_, a); }
  void ipv4_list(const IPv4Address* p, size_t n) { encode_ipv4_list(s_, p, n); }
  void raw(const uint8_t* p, size_t n) {
    if (n) std::memcpy(s_->buffer + s_->start, p, n);
    s_->start += n;
  }

 private:
  CompactState* s_;
};

// `prefix` reserves that many leading bytes (zero-filled) for the caller to write by hand.
template <class Fields>
std::vector<uint8_t> encode_message(Fields&& fields, size_t prefix = 0) {
  CompactState s{0, prefix, nullptr};
  CompactMeasurer m(&s);
  fields(m);
  std::vector<uint8_t> out(s.end, 0);
  s.buffer = out.data();
  s.start = prefix;
  CompactWriter w(&s);
  fields(w);
  return out;
}

// Size the field list would take, without writing.
template <class Fields>
size_t measure_message(Fields&& fields) {
  CompactState s{};
  CompactMeasurer m(&s);
  fields(m);
  return s.end;
}

class TolerantReader {
 public:
  TolerantReader(const uint8_t* data, size_t len) : s_(compact_reader(data, len)) {}
  explicit TolerantReader(const std::vector<uint8_t>& v) : TolerantReader(v.data(), v.size()) {}

  // Each returns true when the field was read; on failure the output holds the zero value.
  bool uint(uint64_t* out) { return check(decode_uint(&s_, out), out); }
  bool uint8(uint8_t* out) { return check(decode_uint8(&s_, out), out); }
  bool uint16(uint16_t* out) { return check(decode_uint16(&s_, out), out); }
  bool uint32(uint32_t* out) { return check(decode_uint32(&s_, out), out); }
  bool fixed32(uint8_t* out) { return check_bytes(decode_fixed32(&s_, out), out, 32); }
  bool fixed64(uint8_t* out) { return check_bytes(decode_fixed64(&s_, out), out, 64); }
  // A buffer of length 0 reads as absent (null, 0).
  bool buffer(const uint8_t** data, size_t* len) {
    if (decode_buffer(&s_, data, len) == 0) return true;
    if (data) *data = nullptr;
    if (len) *len = 0;
    return fail();
  }
  bool ipv4(IPv4Address* out) {
    if (decode_ipv4_address(&s_, out) == 0) return true;
    if (out) *out = IPv4Address{};
    return fail();
  }
  // Keeps up to `capacity` entries; *stored gets how many.
  bool ipv4_list(IPv4Address* out, size_t capacity, size_t* stored) {
    if (decode_ipv4_list(&s_, out, capacity, stored) == 0) return true;
    return fail();
  }

  bool failed() const { return failed_; }
  bool at_end() const { return s_.start >= s_.end; }
  size_t remaining() const { return compact_detail::remaining(&s_); }
  // Bytes from the cursor to the end, without moving it.
  const uint8_t* cursor() const { return s_.buffer + s_.start; }
  // Steps over the rest of the input.
  void skip_rest() { s_.start = s_.end; }
  CompactState* state() { return &s_; }

 private:
  bool fail() {
    s_.start = s_.end;
    failed_ = true;
    return false;
  }
  template <class T>
  bool check(int r, T* out) {
    if (r == 0) return true;
    if (out) *out = T{};
    return fail();
  }
  bool check_bytes(int r, uint8_t* out, size_t n) {
    if (r == 0) return true;
    if (out) std::memset(out, 0, n);
    return fail();
  }

  CompactState s_;
  bool failed_ = false;
};

}  // namespace corvane
