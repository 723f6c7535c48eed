#pragma once

// The one header byte before every engine packet between plain peers: (channel << 2) | (mode & 3).
// The receiver reads only the channel from it and takes the mode from the path the packet came by:
// a stream frame is reliable (2), a UDX message unreliable (0).

#include <cstdint>

namespace corvane {

// Fixed by the wire format.
inline constexpr int32_t kMaxPacketChannel = 63;
inline constexpr int32_t kModeUnreliable = 0;
inline constexpr int32_t kModeUnreliableOrdered = 1;
inline constexpr int32_t kModeReliable = 2;

inline uint8_t packet_header_byte(int32_t channel, int32_t mode) {
  return uint8_t((uint32_t(channel) << 2) | (uint32_t(mode) & 3));
}
inline int32_t packet_header_channel(uint8_t header) { return header >> 2; }

}  // namespace corvane
