// VaelDht: the handshake pool, the client's opening and its answer, the server's direct and
// relay modes, completion with the hole-punch secret, and reclaiming.
#include <sodium.h>

#include <cstring>

#include "common/log.h"
#include "dht/rpc/rpc_log.h"
#include "dht/vael_dht.h"

namespace corvane {

DhtHandshake* VaelDht::_take_slot(bool outgoing, const Key32* remote_key, const IPv4Address& remote) {
  if (pool_.count() >= HandshakePool::kSlots) _release_oldest_complete();
  DhtHandshake* s = pool_.take(outgoing, remote_key, remote, now_);
  if (!s) {
    log::write("[VaelDht] handshake pool FULL (%d/%d) — refusing a %s handshake. Peers will see silence.\n",
               pool_.count(), HandshakePool::kSlots, outgoing ? "outgoing" : "incoming");
  }
  return s;
}

// A completed handshake has been handed on (the connector copies what it needs), so when the pool
// is full the oldest one gives up its slot: otherwise anyone could keep every later handshake out
// with sixteen valid openings every 30 s.
void VaelDht::_release_oldest_complete() {
  int oldest = -1;
  for (int i = 0; i < pool_.count(); ++i) {
    const DhtHandshake& s = pool_.at(i);
    if (s.complete && (oldest < 0 || s.created_at < pool_.at(oldest).created_at)) oldest = i;
  }
  if (oldest >= 0) pool_.release(pool_.at(oldest).id);
}

dht_msg::NoisePayload VaelDht::_own_payload(const DhtHandshake& slot, const dht_msg::NoisePayload* remote) const {
  const uint32_t id = slot.id;
  dht_msg::NoisePayload p;
  p.version = 1;
  p.error = 0;
  p.firewall = static_cast<uint32_t>(rpc_->firewall_class());
  auto add = [&p](const IPv4Address& a) {
    if (p.address_count >= static_cast<uint32_t>(kMaxPayloadAddresses)) return;
    for (uint32_t i = 0; i < p.address_count; ++i) {
      if (p.addresses[i] == a) return;
    }
    p.addresses[p.address_count++] = a;
  };
  const NatSamples& nat = rpc_->nat_samples();
  for (int i = 0; i < nat.distinct_count() && !hide_address_; ++i) {
    if (nat.distinct(i).host[0] != 0 && nat.distinct(i).port != 0) add(nat.distinct(i));
  }
  for (int i = 0; i < rpc_->local_address_count() && !hide_address_; ++i) add(rpc_->local_addresses()[i]);
  if (p.address_count == 0 && rpc_->has_own_address() && !hide_address_) add(rpc_->own_address());
  p.has_udx = true;
  p.udx_version = 1;
  p.udx_reusable_socket = false;
  p.udx_id = id;
  p.udx_seq = 0;
  p.has_secret_stream = true;
  if (on_own_payload) on_own_payload(slot, remote, &p);
  return p;
}

// ---- client -----------------------------------------------------------------------------------

uint32_t VaelDht::send_handshake(const Key32& remote_public_key, const IPv4Address& relay) {
  if (!rpc_) return 0;
  DhtHandshake* s = _take_slot(true, &remote_public_key, relay);
  if (!s) return 0;
  const uint32_t id = s->id;
  s->noise = std::make_unique<NoiseIK>();
  s->noise->init(true, identity_, ns_.peer_handshake.data(), remote_public_key.data());
  HandshakeMessage m;
  m.mode = static_cast<uint64_t>(HandshakeMode::kFromClient);
  m.hide_address = hide_address_;
  dht_msg::NoisePayload own = _own_payload(*s, nullptr);
  std::vector<uint8_t> plain = encode_noise_payload(own);
  m.noise = s->noise->write_message(plain);
  // A relay token offered here is a pairing credential.
  sodium_memzero(own.relay_token, sizeof own.relay_token);
  sodium_memzero(plain.data(), plain.size());
  if (m.noise.empty()) {
    pool_.release(id);
    return 0;
  }
  const std::vector<uint8_t> value = encode_handshake_message(m);
  const Key32 target = blake2b256(remote_public_key);
  s->request_tid = rpc_->send_request(dht_cmd::kPeerHandshake, &target, value.data(), value.size(), relay, nullptr,
                                      false, static_cast<int32_t>(id));
  return id;
}

void VaelDht::_process_handshake_answer(DhtHandshake& slot, const DhtResponse& res) {
  HandshakeMessage m;
  if (!res.value || !decode_handshake_message(res.value, res.value_len, &m)) return;
  if (!m.is(HandshakeMode::kReply) || m.noise.empty() || !slot.noise || slot.complete) return;
  // Through a relay the peer address is the server's own; straight from the server it is absent.
  slot.server_address = m.has_peer_address ? m.peer_address : slot.remote_address;
  slot.has_server_address = true;
  const std::vector<uint8_t> payload = slot.noise->read_message(m.noise);
  if (!slot.noise->complete() || payload.empty()) return;
  slot.remote_payload = dht_msg::decode_noise_payload(payload);
  slot.has_remote_payload = true;
  slot.remote_hides_address = m.hide_address;
  _keep_agreed_relay(slot, slot.remote_payload);
  _complete_slot(slot);
}

// ---- server -----------------------------------------------------------------------------------

void VaelDht::_handle_handshake(const DhtRequest& req) {
  CVP_LOG("[VaelDht] _handle_handshake: from=%d.%d.%d.%d:%d value_len=%zu\n", CVP_ADDR(req.from), req.value_len);
  HandshakeMessage msg;
  if (!req.value || !decode_handshake_message(req.value, req.value_len, &msg) || msg.noise.empty()) return;
  const bool for_us = listening_ && req.has_target && req.target == self_target_;
  if (!for_us) {
    if (msg.is(HandshakeMode::kFromServer) && _relay_server_reply(req, msg)) return;
    if (_relay_handshake(req, msg)) return;
  }
  if (!listening_) return;
  _serve_handshake(req, msg);
}

void VaelDht::_serve_handshake(const DhtRequest& req, const HandshakeMessage& msg) {
  if (_answer_copy(req, msg)) return;
  DhtHandshake* s = _take_slot(false, nullptr, req.from);
  if (!s) return;  // silence
  const uint32_t id = s->id;
  dht_msg::NoisePayload client;
  if (!_read_opening(*s, req, msg, &client)) {
    pool_.release(id);
    return;
  }
  const Key32 remote = s->remote_public_key;
  if (on_handshake) on_handshake(id, remote, client);
  s = pool_.find(id);
  if (!s || !s->noise) {  // declined: silence
    sodium_memzero(client.relay_token, sizeof client.relay_token);
    return;
  }
  dht_msg::NoisePayload own = _own_payload(*s, &client);
  _keep_agreed_relay(*s, own);
  std::vector<uint8_t> plain = encode_noise_payload(own);
  const std::vector<uint8_t> reply = s->noise->write_message(plain);
  sodium_memzero(own.relay_token, sizeof own.relay_token);
  sodium_memzero(plain.data(), plain.size());
  sodium_memzero(client.relay_token, sizeof client.relay_token);
  if (reply.empty()) {
    pool_.release(id);
    return;
  }
  _answer_handshake(req, msg, reply);
  if (s->noise->complete()) _complete_slot(*s);
}

void VaelDht::decline_handshake(uint32_t id) {
  const DhtHandshake* s = pool_.find(id);
  if (!s || s->outgoing || s->complete) return;
  CVP_LOG("[VaelDht] handshake id=%u declined: no answer, a retransmission is served as new\n", id);
  pool_.release(id);
}

// A copy of an opening answered lately: from its own sender a retransmission, which gets the same
// answer (a second handshake would give the two sides different keys); from anywhere else a
// replay, which gets nothing.
bool VaelDht::_answer_copy(const DhtRequest& req, const HandshakeMessage& msg) {
  if (!msg.is(HandshakeMode::kFromClient) && !msg.is(HandshakeMode::kFromRelay)) return false;
  const OpeningMemory::Entry* e = openings_.find(msg.noise.data(), msg.noise.size(), now_);
  if (!e) return false;
  if (e->from != req.from || e->client != _client_of(req, msg)) return true;
  if (e->relay_mode) {
    rpc_->send_untracked_request(req.tid, dht_cmd::kPeerHandshake, req.has_target ? &req.target : nullptr,
                                 e->answer.data(), e->answer.size(), req.from, nullptr, false);
  } else {
    rpc_->send_response(req.tid, req.from, true, nullptr, nullptr, 0, dht_error::kOk, e->answer.data(),
                        e->answer.size());
  }
  return true;
}

IPv4Address VaelDht::_client_of(const DhtRequest& req, const HandshakeMessage& msg) {
  return msg.is(HandshakeMode::kFromRelay) && msg.has_peer_address ? msg.peer_address : req.from;
}

bool VaelDht::_read_opening(DhtHandshake& s, const DhtRequest& req, const HandshakeMessage& msg,
                            dht_msg::NoisePayload* client) {
  const bool relayed = msg.is(HandshakeMode::kFromRelay);
  s.remote_hides_address = msg.hide_address;
  if (msg.hide_address) {
    // Not even the sender of a direct opening is kept: the connector sees no address of the peer.
    if (!relayed) s.remote_address = IPv4Address{};
  } else if (relayed && msg.has_peer_address) {
    s.client_address = msg.peer_address;
    s.has_client_address = true;
  } else if (msg.is(HandshakeMode::kFromClient)) {
    s.client_address = req.from;
    s.has_client_address = true;
  }
  s.noise = std::make_unique<NoiseIK>();
  s.noise->init(false, identity_, ns_.peer_handshake.data());
  // Only openings read as an opening; a FROM_SERVER or REPLY sent to us is dropped here.
  if (!relayed && !msg.is(HandshakeMode::kFromClient)) return false;
  const std::vector<uint8_t> payload = s.noise->read_message(msg.noise);
  if (payload.empty()) return false;
  s.remote_public_key = key_from(s.noise->remote_static());
  *client = dht_msg::decode_noise_payload(payload);
  s.remote_firewall = static_cast<int>(client->firewall);
  return true;
}

void VaelDht::_answer_handshake(const DhtRequest& req, const HandshakeMessage& msg, const std::vector<uint8_t>& reply) {
  HandshakeMessage out;
  out.noise = reply;
  out.hide_address = hide_address_;
  // A hidden client comes through a holder without peer address; the answer still goes back there.
  if (msg.is(HandshakeMode::kFromRelay) && (msg.has_peer_address || msg.hide_address)) {
    CVP_LOG(
        "[VaelDht] _handle_handshake: relay mode, sending FROM_SERVER request back to relay %d.%d.%d.%d:%d "
        "(peerAddr=%d.%d.%d.%d:%d)\n",
        CVP_ADDR(req.from), CVP_ADDR(msg.peer_address));
    out.mode = static_cast<uint64_t>(HandshakeMode::kFromServer);
    out.has_peer_address = msg.has_peer_address;
    out.peer_address = msg.peer_address;
    const std::vector<uint8_t> v = encode_handshake_message(out);
    rpc_->send_untracked_request(req.tid, dht_cmd::kPeerHandshake, req.has_target ? &req.target : nullptr, v.data(),
                                 v.size(), req.from, nullptr, false);
    openings_.remember(msg.noise.data(), msg.noise.size(), req.from, _client_of(req, msg), true, v, now_);
    return;
  }
  CVP_LOG("[VaelDht] _handle_handshake: direct mode, sending REPLY response to %d.%d.%d.%d:%d\n", CVP_ADDR(req.from));
  out.mode = static_cast<uint64_t>(HandshakeMode::kReply);
  const std::vector<uint8_t> v = encode_handshake_message(out);
  rpc_->send_response(req.tid, req.from, true, nullptr, nullptr, 0, dht_error::kOk, v.data(), v.size());
  openings_.remember(msg.noise.data(), msg.noise.size(), req.from, _client_of(req, msg), false, v, now_);
}

// ---- both sides -------------------------------------------------------------------------------

void VaelDht::_complete_slot(DhtHandshake& slot) {
  slot.remote_public_key = key_from(slot.noise->remote_static());
  slot.noise->keys().copy_to(slot.noise_keys);
  // Keyed with the 64-byte handshake hash, over the PEER_HOLEPUNCH namespace.
  crypto_generichash(slot.holepunch_secret, sizeof slot.holepunch_secret, ns_.peer_holepunch.data(), 32,
                     slot.noise_keys + 64, 64);
  slot.complete = true;
  slot.noise.reset();  // the keys are copied out; the state and its secrets go now
  const uint32_t id = slot.id;
  if (on_handshake_complete) on_handshake_complete(id, slot);
}

void VaelDht::_keep_agreed_relay(DhtHandshake& slot, const dht_msg::NoisePayload& server) {
  slot.has_agreed_relay = server.has_relay_through;
  if (!server.has_relay_through) return;
  slot.agreed_relay_key = key_from(server.relay_public_key);
  std::memcpy(slot.agreed_relay_token, server.relay_token, sizeof slot.agreed_relay_token);
}

// The request of an outgoing handshake that is neither complete nor answered has failed once the
// rpc no longer waits for it: nothing can complete the handshake now (a late answer is dropped).
bool VaelDht::_request_failed(const DhtHandshake& s) const {
  if (!s.outgoing || s.complete || s.answered) return false;
  return !rpc_->awaiting(s.request_tid, s.remote_address, static_cast<int32_t>(s.id));
}

// The slots go first, so the report may start another handshake at once.
void VaelDht::_report_failed_handshakes() {
  uint32_t failed[HandshakePool::kSlots];
  int n = 0;
  for (int i = 0; i < pool_.count(); ++i) {
    if (_request_failed(pool_.at(i))) failed[n++] = pool_.at(i).id;
  }
  for (int i = 0; i < n; ++i) {
    CVP_LOG("[VaelDht] handshake id=%u failed: its request went unanswered\n", failed[i]);
    pool_.release(failed[i]);
  }
  for (int i = 0; i < n; ++i) {
    if (on_handshake_failed) on_handshake_failed(failed[i]);
  }
}

void VaelDht::_reclaim_slots() {
  for (int i = 0; i < pool_.count();) {
    DhtHandshake& s = pool_.at(i);
    if (s.created_at == 0) s.created_at = now_;
    if (now_ > s.created_at + kHandshakeReclaimMs) {
      CVP_LOG("[VaelDht] reclaiming handshake id=%u after %llums\n", s.id,
              static_cast<unsigned long long>(now_ - s.created_at));
      pool_.release(s.id);
      continue;  // the last slot moved here
    }
    ++i;
  }
}

}  // namespace corvane
