#pragma once

// The framing of a peer's ordered stream: every unit is a frame, a 3-byte little-endian length
// followed by that many body bytes. Frames carry engine packets, and for encrypted peers the Noise
// handshake messages and the secret-stream header.
//
// FrameReader cuts the received byte stream back into frame bodies, whatever the read sizes: a
// frame split across reads is joined, several frames in one read come out one by one, in order.
// A body that lies whole inside one read is handed out without being copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

// Fixed by the wire format.
inline constexpr size_t kFrameLengthSize = 3;
inline constexpr size_t kMaxFrameBody = 0xFFFFFF;

inline std::array<uint8_t, kFrameLengthSize> frame_prefix(size_t body_len) {
  return {uint8_t(body_len), uint8_t(body_len >> 8), uint8_t(body_len >> 16)};
}

inline size_t read_frame_length(const uint8_t* p) { return size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16; }

// Appends one frame (prefix and body) to out. The caller keeps len <= kMaxFrameBody.
void append_frame(std::vector<uint8_t>* out, const uint8_t* body, size_t len);

class FrameReader {
 public:
  // Frames longer than this are refused (the largest body the peer may send).
  void set_max_body(size_t max_body) { max_body_ = max_body; }

  // Feeds received bytes; on_frame(const uint8_t* body, size_t len) runs once per complete frame.
  // False once a frame announces more than the maximum: the stream is not one of ours and the
  // reader takes nothing more.
  template <class OnFrame>
  bool feed(const uint8_t* data, size_t len, OnFrame&& on_frame);
  bool refused() const { return refused_; }

  // Bytes held for a frame that is not complete yet.
  size_t buffered() const { return buf_.size(); }
  void clear();

 private:
  // Takes the bytes that complete the held frame (or its prefix); true once buf_ holds a whole frame.
  bool _fill(const uint8_t** data, size_t* len);
  bool _refuse();

  std::vector<uint8_t> buf_;
  size_t max_body_ = kMaxFrameBody;
  bool refused_ = false;
};

template <class OnFrame>
bool FrameReader::feed(const uint8_t* data, size_t len, OnFrame&& on_frame) {
  if (refused_) return false;
  if (!buf_.empty()) {
    if (!_fill(&data, &len)) return !refused_;
    // The callback may feed nothing back into this reader, so the held frame can be handed out
    // from buf_ and dropped afterwards.
    std::vector<uint8_t> frame = std::move(buf_);
    buf_.clear();
    on_frame(frame.data() + kFrameLengthSize, frame.size() - kFrameLengthSize);
  }
  while (len >= kFrameLengthSize) {
    size_t body = read_frame_length(data);
    if (body > max_body_) return _refuse();
    if (len - kFrameLengthSize < body) break;
    on_frame(data + kFrameLengthSize, body);
    data += kFrameLengthSize + body;
    len -= kFrameLengthSize + body;
  }
  if (len) {
    buf_.assign(data, data + len);
    if (len >= kFrameLengthSize) buf_.reserve(kFrameLengthSize + read_frame_length(data));
  }
  return true;
}

}  // namespace corvane
