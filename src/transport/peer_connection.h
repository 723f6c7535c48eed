#pragma once

// One remote peer of a transport: its UDX stream plus what the secure channel and the channel
// multiplexer keep for it. Owned by the transport; the stream is embedded, so a record is freed
// only after the stream's finalize notification.

#include <cstdint>
#include <memory>
#include <vector>

#include "encoding/records.h"
#include "mux/protomux.h"
#include "secure/noise_handshake.h"
#include "secure/secret_stream.h"
#include "transport/accept_messages.h"
#include "transport/stream_framing.h"
#include "udx/udx.h"

namespace corvane {

enum class PeerPhase {
  kDialing,    // a direct client waiting for the server's WELCOME; the stream is not connected yet
  kAccepting,  // a direct server's half-open accept: WELCOME sent, the client's first frame not seen
  kOpen,       // usable ("alive")
  kClosed,     // the stream closed or was destroyed; reported gone if it was open
};
const char* to_string(PeerPhase p);

struct PeerConnection {
  PeerConnection() = default;
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  bool alive() const { return phase == PeerPhase::kOpen; }
  // Drops the handshake, the secret stream (wiped) and the multiplexer with its channels.
  void release_secure_state();

  udx::Stream stream;
  uint32_t local_stream_id = 0;
  uint32_t remote_stream_id = 0;
  IPv4Address remote_address;
  PeerPhase phase = PeerPhase::kDialing;
  int32_t peer_id = 0;

  // Encrypted connections (direct Noise XX, or handed over by the DHT).
  std::unique_ptr<NoiseHandshake> handshake;
  // Shared with the crypto worker's jobs in flight (crypto_worker.h).
  std::shared_ptr<SecretStream> secure;
  bool encrypted = false;
  bool noise_ready = false;
  bool initiator = false;
  bool header_sent = false;
  bool header_received = false;
  Key32 remote_public_key{};
  uint8_t receive_key[32] = {};
  uint8_t handshake_hash[64] = {};
  bool writable = true;
  bool drain_handler_installed = false;
  std::unique_ptr<Protomux> mux;
  bool engine_channel_open = false;
  // The engine was told this peer connected (only then is it told the peer is gone).
  bool connect_reported = false;
  // A direct server's client that came in through the accept exchange.
  bool accepted_direct = false;
  // Loop time by which a direct encrypted peer must be noise ready; 0 = no bound here.
  uint64_t ready_deadline_ms = 0;
  // Tells this record from a later one with the same peer id (crypto results find their peer).
  uint64_t token = 0;
  // Frames of each direction with the crypto worker.
  uint32_t crypto_out_pending = 0;
  uint32_t crypto_in_pending = 0;
  // Received bytes waiting for the worker; past a bound the stream is not read for a while.
  size_t crypto_in_bytes = 0;
  bool reading_paused = false;
  // Received frames in a row that failed to decrypt.
  uint32_t failed_decrypts = 0;
  // Not read because the main thread's packet queue is full (UdxTransport::_hold_reading).
  bool held_for_queue = false;

  // Unparsed bytes of the ordered stream.
  FrameReader reader;
  // Reliable frames queued during one batch of commands, written as one stream write.
  std::vector<uint8_t> pending_out;
  bool pending_listed = false;

  // The HELLO nonce a direct server accepted this peer with, so that a late repeat of that HELLO
  // is answered with the same WELCOME.
  AcceptNonce accept_nonce;

  bool stream_finalized = false;
};

}  // namespace corvane
