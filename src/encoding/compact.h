/*
 * Turns numbers, byte strings and floats into a packed byte stream and back, with one CompactState
 * passed through each call. Measuring only grows `end`, while writing and reading only advance
 * `start`. Larger types rest on smaller ones: signed integers go through zigzag into the unsigned
 * functions, floats through their bit pattern, buffers through a uint length, and strings through
 * buffers. Writers do not compare `start` with `end`, so the measuring pass must have seen the
 * same values in the same layout.
 */
#pragma once

// The compact encoding: a cursor over a byte buffer and, for each value type, three operations
// with the same shape (measure, write, read). Results are 0 for success and -1 for failure; only
// reading fails, and only when fewer bytes remain than the type needs.
//
// Calling order for a message: measure with a zeroed cursor, allocate exactly `end` bytes, write
// with `start` reset, read with start = 0 and end = the received length. A null output pointer in
// a decode skips the field (the bytes must still be present).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane {

// Owns nothing: the buffer must outlive the cursor and any pointer that decode_buffer or
// decode_string returned from it. `buffer` may stay null while measuring, because that pass only
// adds to `end`; a uint of 300 followed by a fixed32 gives end = 3 + 32 = 35.
struct CompactState {
  size_t start = 0;
  size_t end = 0;
  uint8_t* buffer = nullptr;
};

// A reading cursor over bytes the caller owns; decoders never write through `buffer`.
inline CompactState compact_reader(const uint8_t* data, size_t len) {
  return CompactState{0, len, const_cast<uint8_t*>(data)};
}

namespace compact_detail {

// Gives 0 when start has reached or passed end. A plain subtraction would wrap to a huge size_t
// there and let every length check in the decoders succeed.
inline size_t remaining(const CompactState* s) { return s->start < s->end ? s->end - s->start : 0; }

template <int kBytes>
inline void put_le(uint8_t* p, uint64_t v) {
  // Lowest byte first, and bits above kBytes are dropped: put_le<2> of 0x1234 writes 34 12.
  // Shifting the value rather than copying its memory makes the result the same on any host byte
  // order.
  for (int i = 0; i < kBytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <int kBytes>
inline uint64_t get_le(const uint8_t* p) {
  uint64_t v = 0;
  // The byte is widened to 64 bits before the shift; as a promoted int it could not be shifted by
  // 32 or more, which the widths above four bytes need.
  for (int i = 0; i < kBytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
template <int kBytes>
inline void put_be(uint8_t* p, uint64_t v) {
  // Highest of the kBytes bytes first: put_be<2> of 0x1234 shifts by 8 and then by 0, writing 12
  // 34.
  for (int i = 0; i < kBytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (kBytes - 1 - i)));
}
template <int kBytes>
inline uint64_t get_be(const uint8_t* p) {
  uint64_t v = 0;
  // Each step moves the earlier bytes up to make room for the next one: 12 34 gives 0x12, then
  // 0x1200 | 0x34 = 0x1234.
  for (int i = 0; i < kBytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The limits must match the branches of encode_varuint, or the measured size and the written size
// differ. 252 takes 1 byte, 253 and 65535 take 3, 65536 takes 5, and anything above 0xFFFFFFFF
// takes 9.
inline size_t uint_size(uint64_t n) { return n < 0xFD ? 1 : n <= 0xFFFF ? 3 : n <= 0xFFFFFFFFull ? 5 : 9; }

template <bool kBigEndian>
inline int encode_varuint(CompactState* s, uint64_t n) {
  uint8_t* p = s->buffer + s->start;
  // Values below 0xFD are their own single byte, which leaves 0xFD, 0xFE and 0xFF free to announce
  // a payload of 2, 4 or 8 bytes. 300 is 0x012C and becomes FD 2C 01 in little-endian form, FD 01
  // 2C in big-endian form. The prefix byte is the same in both, so reader and writer must agree on
  // the order beforehand.
  if (n < 0xFD) {
    p[0] = static_cast<uint8_t>(n);
    s->start += 1;
  } else if (n <= 0xFFFF) {
    p[0] = 0xFD;
    kBigEndian ? put_be<2>(p + 1, n) : put_le<2>(p + 1, n);
    s->start += 3;
  } else if (n <= 0xFFFFFFFFull) {
    p[0] = 0xFE;
    kBigEndian ? put_be<4>(p + 1, n) : put_le<4>(p + 1, n);
    s->start += 5;
  } else {
    p[0] = 0xFF;
    kBigEndian ? put_be<8>(p + 1, n) : put_le<8>(p + 1, n);
    s->start += 9;
  }
  return 0;
}

// The prefix byte stays consumed when its payload is missing.
template <bool kBigEndian>
inline int decode_varuint(CompactState* s, uint64_t* out) {
  if (remaining(s) < 1) return -1;
  uint8_t a = s->buffer[s->start++];
  if (a < 0xFD) {
    if (out) *out = a;
    return 0;
  }
  // Only 0xFD to 0xFF get this far, so the last case is 0xFF. The width comes from the prefix
  // alone and longer forms of small numbers are read too: FD 05 00 gives 5, although the encoder
  // writes 5 as one byte.
  const size_t n = a == 0xFD ? 2 : a == 0xFE ? 4 : 8;
  if (remaining(s) < n) return -1;
  const uint8_t* p = s->buffer + s->start;
  uint64_t v;
  if (n == 2) v = kBigEndian ? get_be<2>(p) : get_le<2>(p);
  else if (n == 4) v = kBigEndian ? get_be<4>(p) : get_le<4>(p);
  else v = kBigEndian ? get_be<8>(p) : get_le<8>(p);
  s->start += n;
  if (out) *out = v;
  return 0;
}

template <int kBits>
inline uint64_t zigzag(int64_t n) {
  // Interleaves the signs so that small magnitudes stay small: 0, -1, 1, -2 become 0, 1, 2, 3. The
  // shift is done on the unsigned type because shifting a negative int64_t left was undefined
  // before C++20.
  uint64_t u = static_cast<uint64_t>(n) << 1;
  // The arithmetic shift gives 0 for n >= 0 and all ones for n < 0, provided n fits in kBits
  // signed bits. For -3 with 8 bits, u ends in FA, the xor turns it into 5, and the mask removes
  // bits above the width.
  uint64_t sign = static_cast<uint64_t>(n >> (kBits - 1));
  // 64 bits needs its own case because shifting a 64-bit value by 64 is undefined.
  uint64_t mask = kBits == 64 ? ~0ull : ((1ull << kBits) - 1);
  return (u ^ sign) & mask;
}
// The lowest bit holds the sign, and ~(u & 1) + 1 is its negation, either 0 or all ones. For u =
// 5, 5 >> 1 is 2, and xor with all ones gives -3. It works for every width, since the unsigned
// decoders zero-extend their result.
inline int64_t unzigzag(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1)); }

}  // namespace compact_detail

// ---- uint: 1, 3, 5 or 9 bytes -----------------------------------------------------------------
inline int preencode_uint(CompactState* s, uint64_t n) {
  // Both byte orders have the same length, so preencode_uint_be can share this size.
  s->end += compact_detail::uint_size(n);
  return 0;
}
inline int encode_uint(CompactState* s, uint64_t n) { return compact_detail::encode_varuint<false>(s, n); }
inline int decode_uint(CompactState* s, uint64_t* out) { return compact_detail::decode_varuint<false>(s, out); }

inline int preencode_uint_be(CompactState* s, uint64_t n) { return preencode_uint(s, n); }
inline int encode_uint_be(CompactState* s, uint64_t n) { return compact_detail::encode_varuint<true>(s, n); }
inline int decode_uint_be(CompactState* s, uint64_t* out) { return compact_detail::decode_varuint<true>(s, out); }

// ---- fixed-width integers -----------------------------------------------------------------------
#define CORVANE_COMPACT_FIXED_INT(NAME, TYPE, BYTES, ORDER)                         \
  inline int preencode_##NAME(CompactState* s, TYPE) {                              \
    s->end += BYTES;                                                                \
    return 0;                                                                       \
  }                                                                                 \
  inline int encode_##NAME(CompactState* s, TYPE v) {                               \
    compact_detail::put_##ORDER<BYTES>(s->buffer + s->start, v);                    \
    s->start += BYTES;                                                              \
    return 0;                                                                       \
  }                                                                                 \
  inline int decode_##NAME(CompactState* s, TYPE* out) {                            \
    if (compact_detail::remaining(s) < BYTES) return -1;                            \
    if (out) *out = static_cast<TYPE>(compact_detail::get_##ORDER<BYTES>(s->buffer + s->start)); \
    s->start += BYTES;                                                              \
    return 0;                                                                       \
  }

// Each line creates a preencode, encode and decode function for one width. Where the C++ type is
// wider than the wire form, the extra high bytes are dropped on writing: uint24 of 0x01020304
// writes 04 03 02 and reads back as 0x020304. A decode that finds too few bytes returns before
// touching the cursor or the output.
CORVANE_COMPACT_FIXED_INT(uint8, uint8_t, 1, le)
CORVANE_COMPACT_FIXED_INT(uint16, uint16_t, 2, le)
CORVANE_COMPACT_FIXED_INT(uint24, uint32_t, 3, le)
CORVANE_COMPACT_FIXED_INT(uint32, uint32_t, 4, le)
CORVANE_COMPACT_FIXED_INT(uint40, uint64_t, 5, le)
CORVANE_COMPACT_FIXED_INT(uint48, uint64_t, 6, le)
CORVANE_COMPACT_FIXED_INT(uint56, uint64_t, 7, le)
CORVANE_COMPACT_FIXED_INT(uint64, uint64_t, 8, le)
CORVANE_COMPACT_FIXED_INT(uint16_be, uint16_t, 2, be)
CORVANE_COMPACT_FIXED_INT(uint32_be, uint32_t, 4, be)
CORVANE_COMPACT_FIXED_INT(uint64_be, uint64_t, 8, be)
#undef CORVANE_COMPACT_FIXED_INT

// ---- signed integers: zigzag in the unsigned layout of the same width ----------------------------
#define CORVANE_COMPACT_SIGNED(NAME, TYPE, UNAME, UTYPE, BITS)                                   \
  inline int preencode_##NAME(CompactState* s, TYPE v) {                                         \
    return preencode_##UNAME(s, static_cast<UTYPE>(compact_detail::zigzag<BITS>(v)));            \
  }                                                                                              \
  inline int encode_##NAME(CompactState* s, TYPE v) {                                            \
    return encode_##UNAME(s, static_cast<UTYPE>(compact_detail::zigzag<BITS>(v)));               \
  }                                                                                              \
  inline int decode_##NAME(CompactState* s, TYPE* out) {                                         \
    UTYPE u;                                                                                     \
    if (decode_##UNAME(s, &u) != 0) return -1;                                                   \
    if (out) *out = static_cast<TYPE>(compact_detail::unzigzag(u));                              \
    return 0;                                                                                    \
  }

CORVANE_COMPACT_SIGNED(int, int64_t, uint, uint64_t, 64)
CORVANE_COMPACT_SIGNED(int_be, int64_t, uint_be, uint64_t, 64)
CORVANE_COMPACT_SIGNED(int8, int8_t, uint8, uint8_t, 8)
CORVANE_COMPACT_SIGNED(int16, int16_t, uint16, uint16_t, 16)
CORVANE_COMPACT_SIGNED(int24, int32_t, uint24, uint32_t, 24)
CORVANE_COMPACT_SIGNED(int32, int32_t, uint32, uint32_t, 32)
CORVANE_COMPACT_SIGNED(int40, int64_t, uint40, uint64_t, 40)
CORVANE_COMPACT_SIGNED(int48, int64_t, uint48, uint64_t, 48)
CORVANE_COMPACT_SIGNED(int56, int64_t, uint56, uint64_t, 56)
CORVANE_COMPACT_SIGNED(int64, int64_t, uint64, uint64_t, 64)
CORVANE_COMPACT_SIGNED(int16_be, int16_t, uint16_be, uint16_t, 16)
CORVANE_COMPACT_SIGNED(int32_be, int32_t, uint32_be, uint32_t, 32)
CORVANE_COMPACT_SIGNED(int64_be, int64_t, uint64_be, uint64_t, 64)
#undef CORVANE_COMPACT_SIGNED

// ---- floats: IEEE-754 bits as uint32 / uint64 LE ---------------------------------------------------
inline int preencode_float32(CompactState* s, float) { return preencode_uint32(s, 0); }
inline int encode_float32(CompactState* s, float v) {
  uint32_t u;
  // Copying the bits avoids the undefined behaviour of reading a float through an integer pointer,
  // and keeps negative zero and NaN bit patterns. 1.0f has the bits 0x3F800000 and is written as
  // 00 00 80 3F.
  std::memcpy(&u, &v, 4);
  return encode_uint32(s, u);
}
inline int decode_float32(CompactState* s, float* out) {
  uint32_t u;
  if (decode_uint32(s, &u) != 0) return -1;
  if (out) std::memcpy(out, &u, 4);
  return 0;
}
inline int preencode_float64(CompactState* s, double) { return preencode_uint64(s, 0); }
inline int encode_float64(CompactState* s, double v) {
  uint64_t u;
  // Same bit copy as for float32, with eight bytes; 1.0 has the bits 0x3FF0000000000000, so the
  // last two bytes written are F0 3F.
  std::memcpy(&u, &v, 8);
  return encode_uint64(s, u);
}
inline int decode_float64(CompactState* s, double* out) {
  uint64_t u;
  if (decode_uint64(s, &u) != 0) return -1;
  if (out) std::memcpy(out, &u, 8);
  return 0;
}

// ---- bool: written as the caller's byte; only 1 reads as true ------------------------------------
inline int preencode_bool(CompactState* s, uint8_t) { return preencode_uint8(s, 0); }
inline int encode_bool(CompactState* s, uint8_t v) { return encode_uint8(s, v); }
inline int decode_bool(CompactState* s, bool* out) {
  uint8_t b;
  if (decode_uint8(s, &b) != 0) return -1;
  // The byte is read into an integer first, because a bool object holding anything but 0 or 1 is
  // undefined behaviour.
  if (out) *out = b == 1;
  return 0;
}

// ---- fixed32 / fixed64: raw bytes, copied ----------------------------------------------------------
#define CORVANE_COMPACT_FIXED_BYTES(NAME, BYTES)                          \
  inline int preencode_##NAME(CompactState* s, const uint8_t*) {          \
    s->end += BYTES;                                                      \
    return 0;                                                             \
  }                                                                       \
  inline int encode_##NAME(CompactState* s, const uint8_t* v) {           \
    std::memcpy(s->buffer + s->start, v, BYTES);                          \
    s->start += BYTES;                                                    \
    return 0;                                                             \
  }                                                                       \
  inline int decode_##NAME(CompactState* s, uint8_t* out) {               \
    if (compact_detail::remaining(s) < BYTES) return -1;                  \
    if (out) std::memcpy(out, s->buffer + s->start, BYTES);               \
    s->start += BYTES;                                                    \
    return 0;                                                             \
  }

// No length goes on the wire, so the width is part of the message layout both sides share. The
// source pointer must have all 32 or 64 bytes readable, and the decoded copy, unlike a decoded
// buffer, does not depend on the input staying alive.
CORVANE_COMPACT_FIXED_BYTES(fixed32, 32)
CORVANE_COMPACT_FIXED_BYTES(fixed64, 64)
#undef CORVANE_COMPACT_FIXED_BYTES

// ---- buffer: uint length, then the bytes ------------------------------------------------------------
// A null pointer is an absent buffer and is written as the single byte 0x00, the same as an empty
// one. Reading returns a pointer into the input (no copy); a length of 0 reads as absent (null).
inline int preencode_buffer(CompactState* s, const uint8_t* data, size_t len) {
  // encode_buffer clears the length for a null pointer in the same way, so both passes agree on
  // one byte in total. A present buffer of 300 bytes measures 3 + 300 = 303.
  if (!data) len = 0;
  s->end += compact_detail::uint_size(len) + len;
  return 0;
}
inline int encode_buffer(CompactState* s, const uint8_t* data, size_t len) {
  if (!data) len = 0;
  encode_uint(s, len);
  // Skipped for length 0, since memcpy must not be given a null pointer even when it copies
  // nothing.
  if (len) std::memcpy(s->buffer + s->start, data, len);
  s->start += len;
  return 0;
}
inline int decode_buffer(CompactState* s, const uint8_t** data, size_t* len) {
  const size_t before = s->start;
  uint64_t n;
  // The length is compared as a 64-bit number before any cast to size_t, so an oversized one
  // cannot be cut down to a value that fits. It is also compared with the space left rather than
  // added to start, which could overflow.
  if (decode_uint(s, &n) != 0 || n > compact_detail::remaining(s)) {
    // Undoes the length prefix too, so a failed read leaves the cursor where it began. decode_uint
    // alone gives no such promise, as it may have consumed its prefix byte.
    s->start = before;
    return -1;
  }
  // Must run before start moves past the bytes, as the pointer is taken from the current position.
  if (data) *data = n ? s->buffer + s->start : nullptr;
  if (len) *len = static_cast<size_t>(n);
  s->start += static_cast<size_t>(n);
  return 0;
}

// ---- string: the bytes of a buffer, read as (pointer, length) -------------------------------------
inline int preencode_string(CompactState* s, const char* str, size_t len) {
  return preencode_buffer(s, reinterpret_cast<const uint8_t*>(str ? str : ""), len);
}
inline int encode_string(CompactState* s, const char* str, size_t len) {
  return encode_buffer(s, reinterpret_cast<const uint8_t*>(str ? str : ""), len);
}
inline int decode_string(CompactState* s, const char** str, size_t* len) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  // Reads into locals, so the caller's outputs stay untouched on failure. The returned text has no
  // terminating zero and must be used with its length; for length 0 the pointer is null.
  if (decode_buffer(s, &p, &n) != 0) return -1;
  if (str) *str = reinterpret_cast<const char*>(p);
  if (len) *len = n;
  return 0;
}

// ---- array: uint count, then each element through a caller-supplied function ----------------------
using CompactElementFn = int (*)(CompactState* s, void* array, size_t index, void* ctx);
using CompactAllocFn = void* (*)(size_t count, void* ctx);

// The element function has to match the pass: one that grows `end` here, one that writes at
// `start` for encode_array. `array` and `ctx` are handed on to it unread, so their types are a
// matter between the caller and that function.
int preencode_array(CompactState* s, void* array, size_t count, CompactElementFn fn, void* ctx);
int encode_array(CompactState* s, void* array, size_t count, CompactElementFn fn, void* ctx);
// array_out may be null (the caller does not want the array); counter receives the number of
// elements read successfully.
int decode_array(CompactState* s, void** array_out, size_t* counter, CompactAllocFn alloc, CompactElementFn fn,
                 void* ctx);

}  // namespace corvane
