#pragma once

// Encrypted connections of the transport (their steps live in secure_channel.cc as UdxTransport
// methods): the Noise XX frames of direct encrypted connections, the secret-stream header exchange,
// encrypted frames in both directions, and the multiplexer with the engine's channel on top.
//
//   direct client (initiator)            direct server (responder, made at accept time)
//   0xFE msg 1 (32)           ------->
//                             <-------   0xFE msg 2 (96)
//   0xFE msg 3 (64), header   ------->
//                             <-------   header (56)
//   noise ready: Protomux, "godot-rpc"   noise ready: Protomux, "godot-rpc"
//
// A DHT connection starts at the header: its IK handshake ran through the DHT.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/stream_framing.h"

namespace corvane {

// The kind of a handshake-phase frame. Only HANDSHAKE is a byte on the wire (the first of its
// frame); a header is recognised by the connection's state.
enum class NoiseMessageType : uint8_t {
  kHandshake = 0xFE,
  kHeader = 0xFD,
};
const char* to_string(NoiseMessageType t);

// Fixed by the protocol.
inline constexpr uint8_t kNoiseHandshakeFrameType = 0xFE;
inline constexpr std::string_view kEngineChannelProtocol = "godot-rpc";

// Our tuning constants.
// Until an encrypted peer is ready it sends only handshake messages (at most 97 bytes) and its
// header (56); a larger frame means the stream is not one of ours and closes it.
inline constexpr size_t kMaxHandshakeFrameBody = 4096;
// Once ready, frames carry multiplexer messages of any size the framing allows.
inline constexpr size_t kMaxEncryptedFrameBody = kMaxFrameBody;
// A direct encrypted peer that is not ready this long after its stream opened is dropped (a client
// then reports its attempt failed).
inline constexpr uint64_t kSecureReadyTimeoutMs = 10000;
// Frames at least this large are encrypted and decrypted by the crypto worker (crypto_worker.h);
// smaller ones, the usual game traffic, stay on the network thread unless they must queue behind
// a large one.
inline constexpr size_t kCryptoOffloadBytes = 64 * 1024;
// Buffers of finished crypto jobs kept for the next ones, so that large frames do not cost an
// allocation (and fresh pages) for every copy.
inline constexpr size_t kCryptoBufferPoolBytes = 8u << 20;
// Received bytes of one peer that may wait for the worker. Beyond it the peer's stream is not
// read until half of them are done, so the stream's flow control holds the sender back instead of
// our memory growing.
inline constexpr size_t kCryptoMaxInBytes = 32u << 20;

}  // namespace corvane
