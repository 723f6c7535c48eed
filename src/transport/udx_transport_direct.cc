// Direct connections: a client's Connect and its dial, a server's accepts (direct_accept.h).
#include <sodium.h>

#include <algorithm>

#include "common/log.h"
#include "transport/udx_transport.h"

namespace corvane {

// ---- client ----

void UdxTransport::_handle_connect(const Command& c) {
  if (dialer_.waiting()) return;  // one direct connection per run
  std::optional<IPv4Address> addr;
  // The range check comes before the narrowing cast, which would otherwise turn port 70000 into
  // 4464. A port outside 1 to 65535 leaves addr empty and takes the same failure path as a host
  // that does not parse.
  if (c.port > 0 && c.port <= 65535) addr = IPv4Address::parse_host(c.host, uint16_t(c.port));
  dial_peer_id_ = c.peer_id;
  dial_started_ms_ = uv_now(&loop_);
  if (!addr) {
    _push_connection_event(c.peer_id, false);
    CVP_LOG("[UdxTransport] connect: bad address %s:%d\n", c.host.c_str(), int(c.port));
    return;
  }
  uint32_t sid = _take_stream_id();
  // The server's stream id is unknown until its WELCOME, so the record starts with remote id 0 and
  // an unconnected stream; _on_welcomed fills in both.
  PeerConnection* rec = create_peer(c.peer_id, sid, 0, *addr, false);
  if (!rec) {
    _push_connection_event(c.peer_id, false);
    return;
  }
  // _on_welcomed, _fail_dial and the timer act on the record only in this phase, so an answer that
  // comes after the dial ended changes nothing.
  rec->phase = PeerPhase::kDialing;
  rec->initiator = true;
  HelloMessage hello;
  hello.encrypted = encrypted_;
  hello.client_stream_id = sid;
  // Two ids are in play: c.peer_id is the key this side files the server under, while c.number is
  // the id the server will file this client under.
  hello.client_peer_id = uint32_t(c.number);
  // The server keeps the nonce with its record, so _confirmed_by can tell this attempt from
  // another one that has the same address and stream id.
  randombytes_buf(hello.nonce.bytes, sizeof hello.nonce.bytes);
  CVP_LOG("[UdxTransport] connect: HELLO to %s as peer %u (local_sid=%u)\n", addr->to_string().c_str(),
          hello.client_peer_id, sid);
  dialer_.start(*addr, hello, uv_now(&loop_), connect_timeout_ms_.load());
  _arm_direct_timer();
}

void UdxTransport::_on_welcomed() {
  PeerConnection* rec = peers_.find(dial_peer_id_);
  if (!rec || rec->phase != PeerPhase::kDialing) return;
  rec->remote_stream_id = dialer_.server_stream_id();
  // The phase is still kDialing here, which _fail_dial needs in order to destroy and remove the
  // record.
  if (rec->stream.connect(*socket_, rec->remote_stream_id, dialer_.server()) != 0) {
    _fail_dial("stream connect failed");
    return;
  }
  rec->phase = PeerPhase::kOpen;
  CVP_LOG("[UdxTransport] connect: WELCOME, peer %d on remote_sid=%u\n", rec->peer_id, rec->remote_stream_id);
  if (encrypted_) {
    // Noise message 1 is the first frame; the engine hears of the server once "godot-rpc" opens.
    _begin_noise_initiator(*rec);
    _arm_direct_timer();
    return;
  }
  // The first frame tells the server that its WELCOME arrived; an empty body is ignored there.
  send_raw_frame(*rec, nullptr, 0);
  rec->connect_reported = true;
  _push_connection_event(rec->peer_id, true);
}

// A connection that never opened: the engine hears (peer 1, not connected) while it is connecting.
void UdxTransport::_fail_dial(const char* why) {
  CVP_LOG("[UdxTransport] direct connection to %s failed: %s\n", dialer_.server().to_string().c_str(), why);
  PeerConnection* rec = peers_.find(dial_peer_id_);
  if (rec && rec->phase == PeerPhase::kDialing) {
    rec->phase = PeerPhase::kClosed;
    // kClosed is set before the destroy so that a close callback finds nothing left to do, instead
    // of entering _fail_dial again and reporting the failure twice.
    rec->stream.destroy();
    remove_peer(dial_peer_id_);
  }
  _push_connection_event(dial_peer_id_, false);
}

// ---- server ----

void UdxTransport::_on_accept_message(const uint8_t* data, size_t len, const IPv4Address& from) {
  if (auto hello = decode_hello(data, len)) {
    // Only a run that bound a server port answers a HELLO; one started by _start_dht_run has
    // bind_to_port_ false and drops it silently.
    if (bind_to_port_) _on_hello(*hello, from);
    return;
  }
  if (auto welcome = decode_welcome(data, len)) {
    if (dialer_.on_welcome(*welcome, from)) {
      _on_welcomed();
      _arm_direct_timer();
    }
    return;
  }
  if (auto refuse = decode_refuse(data, len)) {
    if (dialer_.on_refuse(*refuse, from)) {
      _fail_dial(to_string(refuse->reason));
      _arm_direct_timer();
    }
  }
}

void UdxTransport::_on_hello(const HelloMessage& hello, const IPv4Address& from) {
  AcceptPolicy policy{refuse_new_.load(), encrypted_};
  HelloDecision d = acceptor_.on_hello(hello, from, policy);
  switch (d.verdict) {
    case HelloVerdict::kIgnore:
      return;
    case HelloVerdict::kWelcomeAgain:
      // Repeats the stream id already given out and makes no new record, so a repeated HELLO does
      // not open a second stream.
      _send_control(encode_welcome(DirectAcceptor::welcome_for(hello, d.server_stream_id)), from);
      return;
    case HelloVerdict::kRefuse:
      CVP_LOG("[UdxTransport] accept: refusing %s (peer %u): %s\n", from.to_string().c_str(), hello.client_peer_id,
              to_string(d.reason));
      _send_control(encode_refuse(DirectAcceptor::refuse_for(hello, d.reason)), from);
      return;
    case HelloVerdict::kAccept:
      _accept_client(hello, from);
      return;
  }
}

void UdxTransport::_accept_client(const HelloMessage& hello, const IPv4Address& from) {
  uint32_t sid = _take_stream_id();
  // The HELLO carries the client's stream id, so both ids are known and the stream connects at
  // once. The record waits in half_open_, outside peers_, until _confirm_accept.
  std::unique_ptr<PeerConnection> rec =
      _make_record(int32_t(hello.client_peer_id), sid, hello.client_stream_id, from, true);
  if (!rec) {
    _send_control(encode_refuse(DirectAcceptor::refuse_for(hello, RefuseReason::kBusy)), from);
    return;
  }
  rec->phase = PeerPhase::kAccepting;
  rec->accept_nonce = hello.nonce;
  rec->accepted_direct = true;
  // The responder has to be ready before the WELCOME goes out, because the client's first frame
  // after it is Noise message 1.
  if (encrypted_) _prepare_noise_responder(*rec);
  half_open_.push_back(std::move(rec));
  // The acceptor's entry and the half-open record share sid; _direct_timer_fired uses it to find
  // the record when the entry expires.
  acceptor_.add(hello, from, sid, uv_now(&loop_));
  CVP_LOG("[UdxTransport] accept: WELCOME to %s as peer %u (local_sid=%u remote_sid=%u)\n", from.to_string().c_str(),
          hello.client_peer_id, sid, hello.client_stream_id);
  _send_control(encode_welcome(DirectAcceptor::welcome_for(hello, sid)), from);
  _arm_direct_timer();
}

// The client's stream spoke, so it has the WELCOME: the client becomes a peer.
void UdxTransport::_confirm_accept(PeerConnection* rec) {
  acceptor_.confirm(rec->local_stream_id);
  std::unique_ptr<PeerConnection> owned = _take_half_open(rec);
  if (!owned) return;
  PeerConnection* existing = peers_.find(rec->peer_id);
  // Only a live peer blocks the id. A dead one still in the table is replaced and retired by
  // _install.
  if (existing && existing->alive()) {
    // Another client took the id meanwhile; this one does not get in.
    rec->phase = PeerPhase::kClosed;
    rec->stream.destroy();
    _retire(std::move(owned));
    return;
  }
  rec->phase = PeerPhase::kOpen;
  // Only ownership moves, so rec stays valid, and _on_stream_read goes on to feed it the same
  // bytes that confirmed the client.
  _install(std::move(owned));
  CVP_LOG("[UdxTransport] accept: peer %d connected from %s\n", rec->peer_id, rec->remote_address.to_string().c_str());
  if (rec->encrypted) {
    // Reported once its engine channel opens, if it gets that far in time.
    rec->ready_deadline_ms = uv_now(&loop_) + kSecureReadyTimeoutMs;
  } else {
    rec->connect_reported = true;
    _push_connection_event(rec->peer_id, true);
  }
  _arm_direct_timer();
}

void UdxTransport::_drop_half_open(PeerConnection* rec) {
  // Reached from _on_stream_close, so the stream is not destroyed here. The acceptor's entry goes
  // together with the record, and the timer is armed again because that entry may have held the
  // earliest deadline.
  acceptor_.remove(rec->local_stream_id);
  rec->phase = PeerPhase::kClosed;
  std::unique_ptr<PeerConnection> owned = _take_half_open(rec);
  if (owned) _retire(std::move(owned));
  _arm_direct_timer();
}

std::unique_ptr<PeerConnection> UdxTransport::_take_half_open(PeerConnection* rec) {
  auto it = std::find_if(half_open_.begin(), half_open_.end(), [rec](const auto& r) { return r.get() == rec; });
  if (it == half_open_.end()) return nullptr;
  std::unique_ptr<PeerConnection> owned = std::move(*it);
  half_open_.erase(it);
  return owned;
}

// Address, client stream id and nonce must all match a live peer. The result is this side's stream
// id, the one a WELCOME carries, or nullopt when no peer matches.
std::optional<uint32_t> UdxTransport::_confirmed_by(const IPv4Address& from, const HelloMessage& hello) const {
  std::optional<uint32_t> sid;
  peers_.for_each([&](const PeerConnection& p) {
    if (p.alive() && p.remote_address == from && p.remote_stream_id == hello.client_stream_id &&
        p.accept_nonce == hello.nonce) {
      sid = p.local_stream_id;
    }
  });
  return sid;
}

// ---- both ----

void UdxTransport::_send_control(const std::vector<uint8_t>& datagram, const IPv4Address& to) {
  if (socket_ && socket_->is_open()) socket_->send(to, datagram.data(), datagram.size());
}

void UdxTransport::_arm_direct_timer() {
  if (stopping_) return;
  // One timer serves the dial, the half-open accepts and the peers not yet ready. With now at 1000
  // and deadlines of 1500, 4000 and kNoDeadline, it fires in 500 ms.
  uint64_t deadline = std::min({dialer_.next_deadline(), acceptor_.next_deadline(), _next_ready_deadline()});
  if (deadline == kNoDeadline) {
    uv_timer_stop(&direct_timer_);
    return;
  }
  uint64_t now = uv_now(&loop_);
  // A deadline already past gives 0 rather than an unsigned wrap to a huge delay. The repeat of 0
  // makes the timer one-shot, so whatever changes a deadline has to arm it again.
  uv_timer_start(&direct_timer_, &UdxTransport::_on_direct_timer, deadline > now ? deadline - now : 0, 0);
}

void UdxTransport::_on_direct_timer(uv_timer_t* timer) {
  static_cast<UdxTransport*>(timer->data)->_direct_timer_fired();
}

void UdxTransport::_direct_timer_fired() {
  uint64_t now = uv_now(&loop_);
  dialer_.on_timer(now);
  // Requiring a record that is still dialing reports the timeout once: _fail_dial removes the
  // record, so later firings for other deadlines skip this even if the dialer still says
  // kTimedOut.
  if (dialer_.state() == DialState::kTimedOut && peers_.find(dial_peer_id_) &&
      peers_.find(dial_peer_id_)->phase == PeerPhase::kDialing) {
    _fail_dial("no answer");
  }
  for (const HalfOpenAccept& a : acceptor_.expire(now)) {
    auto it = std::find_if(half_open_.begin(), half_open_.end(),
                           [&](const auto& r) { return r->local_stream_id == a.server_stream_id; });
    if (it == half_open_.end()) continue;
    CVP_LOG("[UdxTransport] accept: half-open accept of %s expired\n", a.from.to_string().c_str());
    (*it)->phase = PeerPhase::kClosed;
    (*it)->stream.destroy();
    // With the phase already kClosed, a close callback from the destroy does not reach
    // _drop_half_open, which would erase this entry and invalidate the iterator.
    _retire(std::move(*it));
    half_open_.erase(it);
  }
  _expire_unready(now);
  // Armed last, after all three sources of deadlines have dropped what expired.
  _arm_direct_timer();
}

}  // namespace corvane
