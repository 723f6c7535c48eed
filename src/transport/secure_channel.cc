// Encrypted connections: Noise XX frames of direct connections, the secret-stream header exchange,
// encrypted frames in and out, and the multiplexer with the engine's channel (secure_channel.h).
#include "transport/secure_channel.h"

#include <sodium.h>

#include <cstring>

#include "common/log.h"
#include "transport/packet_header.h"
#include "transport/udx_transport.h"

namespace corvane {

const char* to_string(NoiseMessageType t) {
  switch (t) {
    case NoiseMessageType::kHandshake:
      return "HANDSHAKE";
    case NoiseMessageType::kHeader:
      return "HEADER";
  }
  return "unknown";
}

// ---- encrypted direct starts (main thread) ----

bool UdxTransport::start_server_encrypted(int32_t port, const X25519KeyPair& keys) {
  if (running_.load() || thread_.joinable()) return false;
  encrypted_ = true;
  static_keys_ = keys;
  return _start_server_run(port);
}

bool UdxTransport::start_client_encrypted(const std::string& host, int32_t port, int32_t own_peer_id,
                                          const Key32& server_public_key) {
  if (running_.load() || thread_.joinable()) return false;
  encrypted_ = true;
  // A fresh static key for every connection: a client has no identity to prove.
  static_keys_ = NoiseHandshake::generate_keypair();
  expected_server_key_ = server_public_key;
  return _start_client_run(host, port, own_peer_id);
}

// ---- handshake ----

// The client's stream is open (WELCOME came): its first frame is Noise message 1.
void UdxTransport::_begin_noise_initiator(PeerConnection& peer) {
  peer.encrypted = true;
  peer.initiator = true;
  peer.reader.set_max_body(kMaxHandshakeFrameBody);
  peer.ready_deadline_ms = dial_started_ms_ + connect_timeout_ms_.load();
  peer.handshake = std::make_unique<NoiseHandshake>();
  peer.handshake->init(true, static_keys_, expected_server_key_.data());
  _send_handshake_frame(peer, peer.handshake->write_message());
}

// At accept time, so that the client's first 0xFE frame finds the responder waiting for it.
void UdxTransport::_prepare_noise_responder(PeerConnection& peer) {
  peer.encrypted = true;
  peer.initiator = false;
  peer.reader.set_max_body(kMaxHandshakeFrameBody);
  peer.handshake = std::make_unique<NoiseHandshake>();
  peer.handshake->init(false, static_keys_);
}

void UdxTransport::_send_handshake_frame(PeerConnection& peer, const std::vector<uint8_t>& msg) {
  if (msg.empty()) return;
  std::vector<uint8_t> frame;
  frame.reserve(kFrameLengthSize + 1 + msg.size());
  auto prefix = frame_prefix(1 + msg.size());
  frame.insert(frame.end(), prefix.begin(), prefix.end());
  frame.push_back(kNoiseHandshakeFrameType);
  frame.insert(frame.end(), msg.begin(), msg.end());
  peer.stream.write(std::move(frame));
}

void UdxTransport::_handle_noise_message(PeerConnection& peer, NoiseMessageType type, const uint8_t* body, size_t len) {
  if (type == NoiseMessageType::kHandshake) {
    _on_handshake_message(peer, body, len);
  } else {
    _on_header(peer, body, len);
  }
}

void UdxTransport::_on_handshake_message(PeerConnection& peer, const uint8_t* msg, size_t len) {
  if (!peer.handshake) {
    // A responder whose state was not made at accept time (kept for callers that route a first
    // 0xFE frame here).
    if (peer.initiator || !encrypted_ || !bind_to_port_) return;
    _prepare_noise_responder(peer);
  }
  NoiseHandshake& hs = *peer.handshake;
  hs.read_message(msg, len);
  if (hs.failed()) {
    // A wrong server key, a forged or damaged message: this connection can never become ready.
    _fail_secure(peer, hs.initiator() ? "the server did not prove the expected key" : "handshake failed");
    return;
  }
  if (!hs.complete()) _send_handshake_frame(peer, hs.write_message());
  if (!hs.complete()) return;
  peer.remote_public_key = key_from(hs.remote_static());
  if (hs.initiator() && sodium_memcmp(hs.remote_static(), expected_server_key_.data(), 32) != 0) {
    _fail_secure(peer, "the server proved another key");
    return;
  }
  NoiseKeys keys = hs.keys();
  _start_secret_stream(peer, keys.send_key, keys.receive_key, keys.handshake_hash, hs.initiator());
}

// ---- header exchange ----

void UdxTransport::_start_secret_stream(PeerConnection& peer, const uint8_t send_key[32], const uint8_t receive_key[32],
                                        const uint8_t handshake_hash[64], bool initiator) {
  peer.encrypted = true;
  peer.initiator = initiator;
  std::memcpy(peer.receive_key, receive_key, sizeof peer.receive_key);
  std::memcpy(peer.handshake_hash, handshake_hash, sizeof peer.handshake_hash);
  if (!peer.noise_ready) peer.reader.set_max_body(kMaxHandshakeFrameBody);
  if (!peer.secure) peer.secure = std::make_unique<SecretStream>();
  SecretStream::HeaderFrame header{};
  if (!peer.secure->init_push(send_key, handshake_hash, initiator, &header)) return;  // sent already
  peer.handshake.reset();                                                             // wipes itself
  send_raw_frame(peer, header.data(), header.size());
  peer.header_sent = true;
  if (peer.header_received) _on_noise_ready(peer);
}

void UdxTransport::_on_header(PeerConnection& peer, const uint8_t* body, size_t len) {
  if (!peer.secure) return;
  HeaderResult r = peer.secure->accept_header(body, len, peer.receive_key, peer.handshake_hash, peer.initiator);
  if (r != HeaderResult::kAccepted) return;  // the connection stays waiting for a good one
  CVP_LOG("[UdxTransport] noise_header: received RX header from peer %d (%zu bytes, streamId=%02x%02x...)\n",
          peer.peer_id, len, body[0], body[1]);
  peer.header_received = true;
  if (peer.header_sent) _on_noise_ready(peer);
}

// ---- noise ready: the multiplexer and the engine's channel ----

void UdxTransport::_on_noise_ready(PeerConnection& peer) {
  if (peer.noise_ready) return;
  peer.noise_ready = true;
  peer.reader.set_max_body(kMaxEncryptedFrameBody);
  CVP_LOG("[UdxTransport] noise_ready! peer=%d — encryption fully established\n", peer.peer_id);
  CVP_LOG("[UdxTransport] creating Protomux for peer %d\n", peer.peer_id);
  PeerConnection* p = &peer;
  peer.mux = std::make_unique<Protomux>([this, p](const uint8_t* f, size_t n) { return _send_encrypted(*p, f, n); });
  CVP_LOG("[UdxTransport] creating godot-rpc channel for peer %d\n", peer.peer_id);
  ProtomuxChannel* ch = peer.mux->create_channel(kEngineChannelProtocol);
  if (!ch) return;
  ch->add_message([this, p](const uint8_t* d, size_t n, ProtomuxChannel&) { _on_engine_message(*p, d, n); });
  ch->on_open = [this, p](const uint8_t*, size_t) { _on_engine_channel_open(*p); };
  ch->on_close = [p](bool) { p->engine_channel_open = false; };
  ch->open();
  if (ch->is_open() && !peer.engine_channel_open) _on_engine_channel_open(peer);  // paired at creation
}

void UdxTransport::_on_engine_channel_open(PeerConnection& peer) {
  CVP_LOG("[UdxTransport] protomux godot-rpc channel open for peer %d\n", peer.peer_id);
  peer.ready_deadline_ms = 0;
  {
    std::lock_guard<std::mutex> g(event_lock_);
    connection_events_.push_back(ConnectionEvent{peer.peer_id, true});
    events_pending_.fetch_add(1, std::memory_order_release);
    peer.connect_reported = true;
    peer.engine_channel_open = true;
  }
  if (mux_ready_ && peer.mux) mux_ready_(peer.peer_id, peer.mux.get());
}

void UdxTransport::_on_engine_message(PeerConnection& peer, const uint8_t* data, size_t len) {
  IncomingPacket packet;
  spare_payloads_.take(len, &packet.payload);
  packet.payload.assign(data, data + len);
  packet.sender = peer.peer_id;
  packet.channel = 0;
  packet.transfer_mode = kModeReliable;
  _push_packet(std::move(packet));
}

// ---- frames in ----

void UdxTransport::_dispatch_encrypted(PeerConnection& peer, const uint8_t* body, size_t len) {
  if (peer.noise_ready) {
    if (!peer.secure || peer.phase == PeerPhase::kClosed) return;
    if (_offload_crypto(peer.crypto_in_pending, len)) {
      _post_crypto(peer, CryptoJobKind::kDecrypt, body, len);
      return;
    }
    const bool ok = peer.secure->decrypt(body, len, &decrypted_) == DecryptResult::kOk;
    if (_count_decrypt(peer, ok)) _deliver_plaintext(peer, decrypted_.data(), decrypted_.size());
    return;
  }
  if (peer.handshake) {
    if (body[0] == kNoiseHandshakeFrameType)
      _handle_noise_message(peer, NoiseMessageType::kHandshake, body + 1, len - 1);
    return;
  }
  if (!peer.header_received) _handle_noise_message(peer, NoiseMessageType::kHeader, body, len);
}

// One decrypted frame, in the order the peer sent it.
void UdxTransport::_deliver_plaintext(PeerConnection& peer, const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (!peer.mux) {
    // Without a multiplexer the plaintext is an engine packet as a plain peer sends it.
    IncomingPacket packet;
    packet.payload.assign(data + 1, data + len);
    packet.sender = peer.peer_id;
    packet.channel = packet_header_channel(data[0]);
    packet.transfer_mode = kModeReliable;
    _push_packet(std::move(packet));
    return;
  }
  CVP_LOG("[UdxTransport] dispatch: routing %zu decrypted bytes to protomux for peer %d\n", len, peer.peer_id);
  // The multiplexer is fed only from here, so nothing reuses the plaintext's buffer meanwhile.
  peer.mux->recv(data, len);
}

// ---- frames out ----

bool UdxTransport::_send_encrypted(PeerConnection& peer, const uint8_t* data, size_t len) {
  CVP_LOG("[UdxTransport] _send_encrypted: %zu bytes for peer %d (noise=%p noise_ready=%d)\n", len, peer.peer_id,
          static_cast<void*>(peer.secure.get()), peer.noise_ready);
  if (!peer.secure || !peer.noise_ready || !peer.alive()) return false;
  if (len > SecretStream::kMaxFrameBody - SecretStream::kOverhead) return false;  // beyond what a frame carries
  if (_offload_crypto(peer.crypto_out_pending, len)) {
    _post_crypto(peer, CryptoJobKind::kEncrypt, data, len);
    return peer.writable;
  }
  // One allocation: the length prefix and the ciphertext, handed to the stream and freed when the
  // write completes.
  std::vector<uint8_t> frame = peer.secure->encrypt_frame(data, len);
  if (frame.empty()) return false;
  return _write_encrypted(peer, std::move(frame));
}

bool UdxTransport::_write_encrypted(PeerConnection& peer, std::vector<uint8_t> frame) {
  CVP_LOG("[UdxTransport] _send_encrypted: encrypted to %zu bytes\n", frame.size() - kFrameLengthSize);
  int rc = peer.stream.write(std::move(frame));
  peer.writable = rc > 0;
  if (rc == 0 && !peer.drain_handler_installed) {
    peer.drain_handler_installed = true;
    PeerConnection* p = &peer;
    peer.stream.set_drain_callback([this, p](udx::Stream&) { _on_stream_drain(*p); });
  }
  return peer.writable;
}

// ---- the crypto worker ----

// Large frames go to the worker; any frame behind one of its direction that is still there must
// follow it, or the secret stream would see them out of order.
bool UdxTransport::_offload_crypto(uint32_t pending, size_t len) {
  if (pending > 0) return true;
  if (len < kCryptoOffloadBytes || !crypto_offload_.load() || stopping_) return false;
  if (!crypto_.running()) crypto_.start([this] { _wake(); });
  return true;
}

void UdxTransport::_post_crypto(PeerConnection& peer, CryptoJobKind kind, const uint8_t* data, size_t len) {
  CryptoJob job;
  job.kind = kind;
  job.peer_id = peer.peer_id;
  job.peer_token = peer.token;
  job.stream = peer.secure;
  job.input = _take_crypto_buffer();
  job.input.assign(data, data + len);
  if (kind == CryptoJobKind::kEncrypt) {
    peer.crypto_out_pending++;
  } else {
    job.output = _take_crypto_buffer();
    peer.crypto_in_pending++;
    peer.crypto_in_bytes += len;
    if (peer.crypto_in_bytes > crypto_in_limit_ && !peer.reading_paused) {
      CVP_LOG("[UdxTransport] peer %d: %zu bytes wait for decryption, pausing its stream\n", peer.peer_id,
              peer.crypto_in_bytes);
      peer.reading_paused = true;
      peer.stream.read_stop();
    }
  }
  crypto_.post(std::move(job));
}

void UdxTransport::_finish_crypto_job(PeerConnection& peer, CryptoJob& job) {
  if (job.kind == CryptoJobKind::kEncrypt) {
    peer.crypto_out_pending--;
    if (job.ok && peer.alive()) _write_encrypted(peer, std::move(job.output));
  } else {
    peer.crypto_in_pending--;
    peer.crypto_in_bytes -= job.input.size();
    if (peer.alive() && _count_decrypt(peer, job.ok)) _deliver_plaintext(peer, job.output.data(), job.output_len);
    if (peer.reading_paused && peer.crypto_in_bytes <= crypto_in_limit_ / 2 && peer.alive()) {
      peer.reading_paused = false;
      _read_stream(peer);
    }
  }
}

// True for a frame to deliver. A run of kMaxFailedDecrypts failures reports the peer gone at once;
// its stream ends on the next loop turn, outside the read that is handing us its frames.
bool UdxTransport::_count_decrypt(PeerConnection& peer, bool ok) {
  if (ok) {
    peer.failed_decrypts = 0;
    return true;
  }
  if (++peer.failed_decrypts < kMaxFailedDecrypts || !peer.alive()) return false;
  log::write("[UdxTransport] peer %d: %u frames in a row failed to decrypt, ending the connection\n", peer.peer_id,
             peer.failed_decrypts);
  report_gone(peer);
  post([this, id = peer.peer_id, token = peer.token] {
    PeerConnection* p = peers_.find(id);
    if (!p || p->token != token) return;
    p->stream.destroy();
    remove_peer(id);
  });
  return false;
}

std::vector<uint8_t> UdxTransport::_take_crypto_buffer() {
  if (crypto_buffers_.empty()) return {};
  std::vector<uint8_t> buf = std::move(crypto_buffers_.back());
  crypto_buffers_.pop_back();
  crypto_buffer_bytes_ -= buf.capacity();
  return buf;
}

void UdxTransport::_keep_crypto_buffer(std::vector<uint8_t>* buf) {
  if (buf->capacity() == 0 || crypto_buffer_bytes_ + buf->capacity() > kCryptoBufferPoolBytes) return;
  crypto_buffer_bytes_ += buf->capacity();
  crypto_buffers_.push_back(std::move(*buf));
}

void UdxTransport::_take_crypto_results() {
  crypto_.take_results(&crypto_results_);
  for (CryptoJob& job : crypto_results_) {
    PeerConnection* p = peers_.find(job.peer_id);
    if (p && p->token == job.peer_token) _finish_crypto_job(*p, job);  // else that peer is gone
    _keep_crypto_buffer(&job.input);
    if (job.kind == CryptoJobKind::kDecrypt) _keep_crypto_buffer(&job.output);
  }
  crypto_results_.clear();
  _publish_packets();
}

void UdxTransport::_on_stream_drain(PeerConnection& peer) {
  peer.writable = true;
  if (peer.mux) peer.mux->drain();
}

// ---- failures and bounds ----

bool UdxTransport::_is_dial_peer(const PeerConnection& peer) const {
  return !bind_to_port_ && dial_peer_id_ != 0 && peer.peer_id == dial_peer_id_ && peers_.find(peer.peer_id) == &peer;
}

// Ends an encrypted connection that cannot become ready. The engine never heard of it as
// connected, so it hears nothing, except a direct client, whose attempt has failed; the DHT side
// does its own accounting of the end (report_gone).
void UdxTransport::_fail_secure(PeerConnection& peer, const char* why) {
  CVP_LOG("[UdxTransport] peer %d: encrypted connection refused: %s\n", peer.peer_id, why);
  int32_t id = peer.peer_id;
  bool in_table = peers_.find(id) == &peer;
  if (peer.alive()) report_gone(peer);
  peer.phase = PeerPhase::kClosed;
  peer.stream.destroy();
  if (in_table) remove_peer(id);
}

void UdxTransport::_expire_unready(uint64_t now_ms) {
  std::vector<PeerConnection*> late;
  peers_.for_each([&](PeerConnection& p) {
    if (p.ready_deadline_ms != 0 && p.alive() && now_ms >= p.ready_deadline_ms) late.push_back(&p);
  });
  for (PeerConnection* p : late) _fail_secure(*p, "not ready in time");
}

uint64_t UdxTransport::_next_ready_deadline() const {
  uint64_t d = kNoDeadline;
  peers_.for_each([&](const PeerConnection& p) {
    if (p.ready_deadline_ms != 0 && p.alive() && p.ready_deadline_ms < d) d = p.ready_deadline_ms;
  });
  return d;
}

}  // namespace corvane
