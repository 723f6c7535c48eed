#pragma once

// The bytes written to a stream and not yet acknowledged, kept in the caller's own buffers (no
// copy on write). Packets refer to stream offsets; the buffers are copied into datagrams when a
// packet is (re)sent and released once everything in them is acknowledged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "udx/ring.h"

namespace corvane::udx {

class SendBuffer {
 public:
  // status 0: every byte was acknowledged; negative: the stream closed first.
  using Done = std::function<void(int status)>;

  void push(std::vector<uint8_t> data, Done done);
  // Offset just past the last byte queued, and of the first byte not yet acknowledged.
  uint64_t end() const { return end_; }
  uint64_t released() const { return released_; }
  uint64_t unacked_bytes() const { return end_ - released_; }

  // Copies len queued bytes starting at offset (which must not be released yet).
  void copy(uint64_t offset, size_t len, uint8_t* out) const;
  // Releases every write whose bytes all lie below offset, calling its completion with 0. A
  // completion may push new writes; after stop() nothing more is called back.
  void release_to(uint64_t offset);
  // Drops every write; completions get status (negative).
  void cancel_all(int status);
  // Set while the owner has closed: release_to stops calling completions.
  void stop() { stopped_ = true; }

 private:
  struct Write {
    std::vector<uint8_t> data;
    uint64_t start = 0;
    Done done;
  };
  size_t _find(uint64_t offset) const;

  Ring<Write> writes_;
  uint64_t end_ = 0;
  uint64_t released_ = 0;
  bool stopped_ = false;
};

}  // namespace corvane::udx
