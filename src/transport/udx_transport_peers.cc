// Peers and streams: records, the send paths, the stream reader, dispatch and the end of a peer.
#include <algorithm>

#include "common/log.h"
#include "transport/packet_header.h"
#include "transport/udx_transport.h"

namespace corvane {

std::unique_ptr<PeerConnection> UdxTransport::_make_record(int32_t peer_id, uint32_t local_sid, uint32_t remote_sid,
                                                           const IPv4Address& remote, bool connect_now) {
  auto rec = std::make_unique<PeerConnection>();
  rec->peer_id = peer_id;
  rec->local_stream_id = local_sid;
  rec->remote_stream_id = remote_sid;
  rec->remote_address = remote;
  rec->token = next_peer_token_++;
  PeerConnection* p = rec.get();
  int rc = rec->stream.init(
      *udx_, local_sid, [this, p](udx::Stream&, udx::CloseStatus st) { _on_stream_close(p, st); },
      [this, p](udx::Stream&) { _on_stream_finalize(p); });
  if (rc != 0) {
    log::write("[UdxTransport] stream init failed for peer %d (local id %u): %d\n", peer_id, local_sid, rc);
    return nullptr;
  }
  rec->stream.user_data = p;
  rec->reader.set_max_body(kMaxPlainFrameBody);
  rec->stream.set_keepalive(kStreamKeepaliveMs);
  _read_stream(*p);
  rec->stream.recv_start([this, p](udx::Stream&, const uint8_t* d, size_t n) { _on_stream_message(p, d, n); });
  if (connect_now && rec->stream.connect(*socket_, remote_sid, remote) != 0) {
    rec->stream.destroy();
    _retire(std::move(rec));
    return nullptr;
  }
  return rec;
}

PeerConnection* UdxTransport::create_peer(int32_t peer_id, uint32_t local_sid, uint32_t remote_sid,
                                          const IPv4Address& remote, bool connect_now) {
  std::unique_ptr<PeerConnection> rec = _make_record(peer_id, local_sid, remote_sid, remote, connect_now);
  if (!rec) return nullptr;
  PeerConnection* p = rec.get();
  _install(std::move(rec));
  return p;
}

void UdxTransport::_read_stream(PeerConnection& peer) {
  if (reading_held_ && peer.alive()) {
    peer.held_for_queue = true;
    return;
  }
  PeerConnection* p = &peer;
  peer.stream.read_start([this, p](udx::Stream&, const uint8_t* d, size_t n) { _on_stream_read(p, d, n); });
}

// Puts a record into the table; a record it replaces is ended first.
void UdxTransport::_install(std::unique_ptr<PeerConnection> rec) {
  std::unique_ptr<PeerConnection> old = peers_.put(std::move(rec));
  if (!old) return;
  if (old->alive()) report_gone(*old);
  old->phase = PeerPhase::kClosed;
  old->stream.destroy();
  old->release_secure_state();
  _retire(std::move(old));
}

void UdxTransport::remove_peer(int32_t peer_id) {
  std::unique_ptr<PeerConnection> rec = peers_.take(peer_id);
  if (!rec) return;
  rec->release_secure_state();
  rec->reader.clear();
  _retire(std::move(rec));
}

// Keeps a record that left the table until its stream has finalized.
void UdxTransport::_retire(std::unique_ptr<PeerConnection> rec) {
  if (rec->pending_listed) {
    std::replace(pending_writers_.begin(), pending_writers_.end(), rec.get(), static_cast<PeerConnection*>(nullptr));
    rec->pending_listed = false;
  }
  if (rec->stream_finalized || rec->stream.state() == udx::StreamState::kUnused) return;  // freed here
  retired_.push_back(std::move(rec));
}

void UdxTransport::_on_stream_finalize(PeerConnection* rec) {
  rec->stream_finalized = true;
  auto it = std::find_if(retired_.begin(), retired_.end(), [rec](const auto& r) { return r.get() == rec; });
  if (it != retired_.end()) retired_.erase(it);
}

// ---- sending ----

void UdxTransport::_handle_send(Command& c) {
  if (c.peer_id > 0) {
    if (PeerConnection* p = peers_.find(c.peer_id)) send_to_peer(c, *p, true);
    return;
  }
  std::vector<PeerConnection*> targets = peers_.targets(c.peer_id);
  for (size_t i = 0; i < targets.size(); i++) send_to_peer(c, *targets[i], i + 1 == targets.size());
}

void UdxTransport::send_to_peer(Command& c, PeerConnection& peer, bool last_target) {
  if (!peer.alive() || (peer.encrypted && !peer.noise_ready)) return;
  bool plain = !peer.mux && !peer.encrypted;
  if (c.framed && plain) {
    _queue_frames(peer, c.data, last_target);
  } else if (c.framed) {
    // Peers that handle each packet on its own get the frames one by one.
    for (size_t at = 0; at + kFrameLengthSize <= c.data.size();) {
      size_t len = read_frame_length(&c.data[at]);
      _send_body(peer, &c.data[at + kFrameLengthSize], len, kModeReliable);
      at += kFrameLengthSize + len;
    }
  } else if (plain && (c.transfer_mode == kModeReliable || c.data.size() > udx::kMaxMessageSize)) {
    // A packet too large for one datagram goes on the reliable path rather than being lost.
    _queue_frame(peer, c.data, last_target);
  } else {
    _send_body(peer, c.data.data(), c.data.size(), c.transfer_mode);
  }
}

// One packet body (header byte and payload) by the path its peer and mode ask for.
void UdxTransport::_send_body(PeerConnection& peer, const uint8_t* body, size_t len, int32_t mode) {
  if (peer.mux) {
    // Encrypted peers carry engine packets on their engine channel, without header byte.
    ProtomuxChannel* ch = peer.mux->find_channel("godot-rpc");
    if (ch && ch->is_open() && len > 1) ch->send(0, body + 1, len - 1);
    return;
  }
  if (peer.encrypted) {
    // Noise ready without a multiplexer: the body as one secret-stream message, always on the
    // ordered stream, since the secret stream cannot skip a message.
    _send_encrypted(peer, body, len);
    return;
  }
  if (mode == kModeReliable || len > udx::kMaxMessageSize) {
    std::vector<uint8_t> copy(body, body + len);
    _queue_frame(peer, copy, true);
    return;
  }
  peer.stream.send(body, len);
}

void UdxTransport::_list_writer(PeerConnection& peer) {
  if (peer.pending_listed) return;
  peer.pending_listed = true;
  pending_writers_.push_back(&peer);
}

// Small frames of one batch of commands are joined into one stream write, so that many small
// packets share datagrams; large ones are written as they are, after what is queued before them.
void UdxTransport::_queue_frame(PeerConnection& peer, std::vector<uint8_t>& body, bool may_move) {
  if (body.size() >= kLargeFrameBytes) {
    _flush_peer(peer);
    auto prefix = frame_prefix(body.size());
    peer.stream.write(prefix.data(), prefix.size());
    if (may_move) {
      peer.stream.write(std::move(body));
    } else {
      peer.stream.write(body.data(), body.size());
    }
    return;
  }
  _list_writer(peer);
  append_frame(&peer.pending_out, body.data(), body.size());
  if (peer.pending_out.size() >= kCoalesceFlushBytes) _flush_peer(peer);
}

// Frames that come framed already (small reliable packets the main thread queued together).
void UdxTransport::_queue_frames(PeerConnection& peer, std::vector<uint8_t>& frames, bool may_move) {
  _list_writer(peer);
  if (peer.pending_out.empty() && may_move) {
    peer.pending_out = std::move(frames);
  } else {
    peer.pending_out.insert(peer.pending_out.end(), frames.begin(), frames.end());
  }
  if (peer.pending_out.size() >= kCoalesceFlushBytes) _flush_peer(peer);
}

void UdxTransport::_flush_peer(PeerConnection& peer) {
  if (peer.pending_out.empty()) return;
  std::vector<uint8_t> out = std::move(peer.pending_out);
  peer.pending_out.clear();
  if (peer.alive()) peer.stream.write(std::move(out));
}

void UdxTransport::_flush_pending_writes() {
  for (PeerConnection* p : pending_writers_) {
    if (!p) continue;
    p->pending_listed = false;
    _flush_peer(*p);
  }
  pending_writers_.clear();
}

void UdxTransport::send_raw_frame(PeerConnection& peer, const uint8_t* body, size_t len) {
  std::vector<uint8_t> frame;
  frame.reserve(kFrameLengthSize + len);
  append_frame(&frame, body, len);
  peer.stream.write(std::move(frame));
}

// ---- receiving ----

void UdxTransport::_on_stream_read(PeerConnection* rec, const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (rec->phase == PeerPhase::kAccepting) _confirm_accept(rec);
  if (rec->encrypted && !rec->noise_ready && !rec->header_received) {
    CVP_LOG("[UdxTransport] stream_read: first data from peer %d (%zd bytes)\n", rec->peer_id, ssize_t(len));
  }
  bool ok = rec->reader.feed(data, len,
                             [this, rec](const uint8_t* body, size_t n) { dispatch(*rec, body, n, kModeReliable); });
  if (!ok && rec->alive()) {
    CVP_LOG("[UdxTransport] stream_read: peer %d sent an oversized frame, closing\n", rec->peer_id);
    rec->stream.destroy();
  }
  // Published now, before the stream answers with its acknowledgement.
  _publish_packets();
  // A peer that became open while reading was held.
  if (reading_held_ && rec->alive() && !rec->held_for_queue) _hold_reading(*rec);
}

void UdxTransport::_on_stream_message(PeerConnection* rec, const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (rec->phase == PeerPhase::kAccepting) _confirm_accept(rec);
  // Unreliable packets are not held back by flow control; with the queue full they go.
  if (reading_held_ && rec->alive()) {
    inbound_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  dispatch(*rec, data, len, kModeUnreliable);
  _publish_packets();
}

void UdxTransport::dispatch(PeerConnection& peer, const uint8_t* body, size_t len, int32_t mode) {
  if (len == 0 || !peer.alive()) return;
  if (peer.encrypted) {
    _dispatch_encrypted(peer, body, len);
    return;
  }
  IncomingPacket packet;
  spare_payloads_.take(len - 1, &packet.payload);
  packet.payload.assign(body + 1, body + len);
  packet.sender = peer.peer_id;
  packet.channel = packet_header_channel(body[0]);
  packet.transfer_mode = mode;
  _push_packet(std::move(packet));
}

// Packets of one read are queued for the main thread together (_publish_packets).
void UdxTransport::_push_packet(IncomingPacket packet) {
  received_bytes_ += packet.payload.capacity() + kInboundPacketOverhead;
  received_.push_back(std::move(packet));
}

void UdxTransport::_publish_packets() {
  if (received_.empty()) return;
  bool hold = false;
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> g(packet_lock_);
    packets_.take_all(received_);
    queued_packets_.store(packets_.size(), std::memory_order_release);
    queued = queued_bytes_.load(std::memory_order_relaxed) + received_bytes_;
    queued_bytes_.store(queued, std::memory_order_release);
    if (queued > inbound_limit_ && !inbound_full_) hold = inbound_full_ = true;
    if (spare_payloads_.empty()) spare_payloads_.swap(returned_payloads_);
  }
  received_bytes_ = 0;
  if (!hold || reading_held_) return;
  CVP_LOG("[UdxTransport] %zu bytes of packets wait for the engine, holding every stream\n", queued);
  reading_held_ = true;
  peers_.for_each([this](PeerConnection& p) {
    if (p.alive()) _hold_reading(p);
  });
}

void UdxTransport::_hold_reading(PeerConnection& peer) {
  peer.held_for_queue = true;
  peer.stream.read_stop();
}

// Called with packet_lock_ held once the main thread has taken packets; true when the network
// thread is to be woken to read the held streams again.
bool UdxTransport::_inbound_taken_locked(size_t taken_bytes) {
  size_t queued = queued_bytes_.load(std::memory_order_relaxed);
  queued = taken_bytes >= queued ? 0 : queued - taken_bytes;
  queued_bytes_.store(queued, std::memory_order_release);
  if (!inbound_full_ || inbound_resume_asked_ || queued > inbound_limit_ / 2) return false;
  inbound_resume_asked_ = true;
  return true;
}

void UdxTransport::_resume_inbound() {
  if (!reading_held_) return;
  {
    std::lock_guard<std::mutex> g(packet_lock_);
    if (!inbound_resume_asked_) return;
    inbound_resume_asked_ = false;
    // More arrived meanwhile (in flight or from the crypto worker): the next take asks again.
    if (queued_bytes_.load(std::memory_order_relaxed) > inbound_limit_ / 2) return;
    inbound_full_ = false;
  }
  CVP_LOG("[UdxTransport] the engine took its packets, reading every stream again\n");
  reading_held_ = false;
  peers_.for_each([this](PeerConnection& p) {
    if (!p.held_for_queue) return;
    p.held_for_queue = false;
    if (p.alive() && !p.reading_paused) _read_stream(p);
  });
}

// ---- the end of a peer ----

void UdxTransport::_on_stream_close(PeerConnection* rec, udx::CloseStatus status) {
  CVP_LOG("[UdxTransport] stream_close: peer=%d status=%d noise_ready=%d header_sent=%d header_recv=%d\n", rec->peer_id,
          int(status), rec->noise_ready, rec->header_sent, rec->header_received);
  switch (rec->phase) {
    case PeerPhase::kOpen:
      report_gone(*rec);
      // A direct server forgets clients that left; nothing looks them up again.
      if (bind_to_port_ && (!rec->encrypted || rec->accepted_direct) && peers_.find(rec->peer_id) == rec) {
        remove_peer(rec->peer_id);
      }
      return;
    case PeerPhase::kAccepting:
      _drop_half_open(rec);
      return;
    case PeerPhase::kDialing:
      if (!stopping_ && dialer_.waiting() && peers_.find(rec->peer_id) == rec) _fail_dial("stream closed");
      return;
    case PeerPhase::kClosed:
      return;
  }
}

void UdxTransport::report_gone(PeerConnection& peer) {
  // An encrypted peer that never became ready was never reported connected, so the engine does
  // not hear of its end either; a direct client's server still is, as that ends the attempt.
  bool tell_engine = !peer.encrypted || peer.connect_reported || _is_dial_peer(peer);
  peer.phase = PeerPhase::kClosed;
  {
    std::lock_guard<std::mutex> g(event_lock_);
    if (tell_engine) {
      connection_events_.push_back(ConnectionEvent{peer.peer_id, false});
      events_pending_.fetch_add(1, std::memory_order_release);
    }
    if (peer_gone_) peer_gone_(peer.peer_id);
  }
  _dht_peer_gone(peer);
}

void UdxTransport::_handle_disconnect(const Command& c) {
  PeerConnection* p = peers_.find(c.peer_id);
  if (!p || !p->alive()) return;
  report_gone(*p);
  p->stream.destroy();
  remove_peer(c.peer_id);
}

void UdxTransport::_push_connection_event(int32_t peer_id, bool connected) {
  std::lock_guard<std::mutex> g(event_lock_);
  connection_events_.push_back(ConnectionEvent{peer_id, connected});
  events_pending_.fetch_add(1, std::memory_order_release);
}

}  // namespace corvane
