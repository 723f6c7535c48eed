#include "connect/dht_connector.h"

#include <cstring>

#include "common/log.h"
#include "connect/vael_dht_link.h"
#include "dht/vael_dht.h"

namespace corvane {

namespace {

const uint8_t kProbe[1] = {0x00};

bool key_greater(const Key32& a, const Key32& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

}  // namespace

int firewall_class_from_samples(const NatSamples& samples, int previous) {
  if (samples.count() < DhtConnector::kMinNatSamples) return previous;
  if (samples.distinct_count() == 0) return 3;
  int most = 0;
  for (int d = 0; d < samples.distinct_count(); ++d) {
    int n = 0;
    for (int i = 0; i < samples.count(); ++i) n += samples.sample(i).reported == samples.distinct(d) ? 1 : 0;
    most = std::max(most, n);
  }
  if (most >= 3) return 2;
  if (most <= 1) return 3;
  for (int i = 1; i < samples.count(); ++i) {
    if (!samples.sample(i).reported.same_host(samples.sample(0).reported)) return previous;
  }
  return samples.distinct_count() == 1 ? 1 : 2;
}

DhtConnector::DhtConnector(std::function<uint32_t()> random) : random_(std::move(random)) {
  for (auto& c : connections_) c.prober.set_random(random_);
}

DhtConnector::~DhtConnector() {
  if (!vael_) return;
  vael_->on_peer_found = nullptr;
  vael_->on_handshake = nullptr;
  vael_->on_handshake_complete = nullptr;
  vael_->on_handshake_failed = nullptr;
}

void DhtConnector::init(VaelDht& dht, PunchSocket* main, PunchSocketFactory* factory) {
  auto link = std::make_unique<VaelDhtLink>(dht);
  link_ = link.get();
  owned_dht_ = std::move(link);
  init(owned_dht_.get(), main, factory);
  vael_ = &dht;
  dht.on_peer_found = [this](uint32_t qid, const FoundPeer& peer) { on_peer_found(qid, peer); };
  dht.on_handshake = [this](uint32_t id, const Key32& key, const dht_msg::NoisePayload& payload) {
    on_handshake_request(id, key, payload);
  };
  dht.on_handshake_complete = [this](uint32_t id, const DhtHandshake& hs) { on_handshake_complete(id, hs); };
  dht.on_handshake_failed = [this](uint32_t id) { on_handshake_failed(id); };
}

void DhtConnector::init(ConnectorDht* dht, PunchSocket* main, PunchSocketFactory* factory) {
  dht_ = dht;
  main_ = main;
  factory_ = factory;
}

void DhtConnector::set_relays(RelayDirectory* directory, RelayClient* client) {
  if (link_) link_->set_relays(directory, client);
}

void DhtConnector::set_local_addresses(const IPv4Address* list, int count) {
  local_count_ = 0;
  for (int i = 0; i < count && local_count_ < kMaxLocalAddresses; ++i) local_[local_count_++] = list[i];
}

void DhtConnector::listen() {
  listening_ = true;
  if (dht_) dht_->listen();
}

// ---- slots ----

DhtConnection* DhtConnector::_find(uint32_t id) {
  for (auto& c : connections_) {
    if (c.active && c.id == id) return &c;
  }
  return nullptr;
}

const DhtConnection* DhtConnector::find(uint32_t id) const {
  for (const auto& c : connections_) {
    if (c.active && c.id == id) return &c;
  }
  return nullptr;
}

int DhtConnector::active_count() const {
  int n = 0;
  for (const auto& c : connections_) n += c.active ? 1 : 0;
  return n;
}

DhtConnection* DhtConnector::_take_slot() {
  for (auto& c : connections_) {
    if (c.active) continue;
    c.clear();
    c.id = _next_id();
    c.active = true;
    return &c;
  }
  return nullptr;
}

uint32_t DhtConnector::_next_id() {
  do {
    id_counter_ = id_counter_ >= kMaxConnectionId ? 1 : id_counter_ + 1;
  } while (_find(id_counter_));
  return id_counter_;
}

void DhtConnector::_free(DhtConnection& c) {
  _cancel_relay(c);
  c.clear();
}

void DhtConnector::_stop_prober(DhtConnection& c) {
  // Its failure handler would report the connection a second time.
  c.prober.set_handlers(nullptr, nullptr);
  c.prober.stop();
}

void DhtConnector::_release_random_guard(DhtConnection& c) {
  if (!c.holds_random_guard) return;
  c.holds_random_guard = false;
  --random_under_way_;
  random_ended_ = true;
  random_ended_at_ = now_;
}

void DhtConnector::_fail(DhtConnection& c, const char* reason) {
  if (c.held) return _free(c);  // never reported, so it goes without a word
  c.state = ConnectionState::kFailed;
  c.error = reason;
  const uint32_t id = c.id;
  const Key32 key = c.remote_public_key;
  _release_random_guard(c);
  _stop_prober(c);
  _remember_finished(c);
  _free(c);
  auto cb = on_failed;
  if (cb) cb(id, key, reason);
}

// ---- client start and find-peer ----

uint32_t DhtConnector::connect(const Key32& remote_public_key) {
  if (!dht_) return 0;
  if (remote_public_key == dht_->public_key()) {
    CVP_LOG("[DhtConnector] connect: SKIP self-connection (our own pk)\n");
    return 0;
  }
  DhtConnection* c = _take_slot();
  if (!c) return 0;
  c->initiator = true;
  c->state = ConnectionState::kFinding;
  c->remote_public_key = remote_public_key;
  c->find_peer_qid = dht_->find_peer(remote_public_key);
  if (c->find_peer_qid == 0) {
    _free(*c);
    return 0;
  }
  return c->id;
}

void DhtConnector::on_peer_found(uint32_t qid, const FoundPeer& peer) {
  const IPv4Address& from = peer.from;
  const uint8_t* k = peer.public_key.data();
  CVP_LOG("[DhtConnector] on_peer_found: qid=%u pk=%02x%02x%02x%02x relay=%d.%d.%d.%d:%d\n", qid, k[0], k[1], k[2],
          k[3], from.host[0], from.host[1], from.host[2], from.host[3], from.port);
  for (auto& c : connections_) {
    if (!c.active || c.state != ConnectionState::kFinding || c.remote_public_key != peer.public_key) continue;
    if (c.find_peer_qid != qid) {
      CVP_LOG("[DhtConnector] SKIP: qid mismatch (conn find_peer_qid=%u, got qid=%u)\n", c.find_peer_qid, qid);
      continue;
    }
    CVP_LOG("[DhtConnector] MATCHED conn %u → handshake via relay %d.%d.%d.%d:%d\n", c.id, from.host[0], from.host[1],
            from.host[2], from.host[3], from.port);
    const uint32_t hs = dht_->send_handshake(peer.public_key, from);
    if (hs == 0) continue;  // pool full: a later answer may try again
    c.relay_address = from;
    c.has_relay_address = true;
    c.handshake_id = hs;
    c.handshake_sent_at = now_;
    c.state = ConnectionState::kHandshaking;
  }
}

void DhtConnector::on_query_finished(uint32_t qid) {
  for (auto& c : connections_) {
    if (!c.active || c.state != ConnectionState::kFinding || c.find_peer_qid != qid) continue;
    CVP_LOG("[DhtConnector] find_peer exhausted for conn %u — failing now rather than at the timeout\n", c.id);
    _fail(c, "peer not found");
  }
}

// ---- handshakes ----

void DhtConnector::on_handshake_request(uint32_t hs_id, const Key32& remote, const dht_msg::NoisePayload& payload) {
  const uint8_t* k = remote.data();
  CVP_LOG("[DhtConnector] on_handshake_request: hs_id=%u listening=%d pk=%02x%02x%02x%02x\n", hs_id, listening_ ? 1 : 0,
          k[0], k[1], k[2], k[3]);
  if (!listening_) return;
  if (refusing_) {
    CVP_LOG("[DhtConnector] on_handshake_request: refusing new connections (hs_id=%u)\n", hs_id);
    refused_[refused_next_] = hs_id;
    refused_next_ = (refused_next_ + 1) % kRefusedMemory;
    return;
  }
  bool hold = false;
  if (payload.error != 0 || !_dedup_incoming(remote, &hold)) return;
  DhtConnection* c = _take_slot();
  if (!c) {
    // No room now: an answered handshake would leave the client punching at nobody until its
    // time-out, while silence lets its retransmission try again once a connection ends.
    if (vael_) vael_->decline_handshake(hs_id);
    return;
  }
  c->initiator = false;
  c->remote_public_key = remote;
  c->handshake_id = hs_id;
  c->remote_payload = payload;
  c->has_remote_payload = true;
  if (payload.has_udx) {
    c->remote_stream_id = payload.udx_id;
    c->remote_seq = payload.udx_seq;
  }
  c->firewall_remote = static_cast<int>(payload.firewall);
  c->state = ConnectionState::kHandshaking;
  c->held = hold;
  if (hold) return;  // reported once it takes over
  const uint32_t id = c->id;
  auto cb = on_incoming;
  if (cb) cb(id, remote);
}

// True when the incoming handshake may take a slot; `hold` when it must wait for our own attempt.
//
// An attempt of ours that has had no answer yet may be aimed at a session of that key that is
// gone (a peer that left and came back), while the incoming one proves the key is live now. But
// in a crossing dial our opening may still reach the far end, which then gives way to it. So the
// incoming one waits, answered but unreported, until ours is answered (the far end took ours:
// the incoming one goes) or can no longer be (ours goes, the incoming one takes over). Either
// way both ends keep the same connection.
bool DhtConnector::_dedup_incoming(const Key32& remote, bool* hold) {
  DhtConnection* existing = nullptr;
  DhtConnection* held = nullptr;
  for (auto& c : connections_) {
    if (!c.active || c.remote_public_key != remote) continue;
    if (c.held) held = &c;
    if (!c.held && !existing) existing = &c;
  }
  if (existing && _stuck(*existing)) {
    CVP_LOG(
        "[DhtConnector] on_handshake_request: DEDUP — existing initiator conn %u stuck (no server addr); taking "
        "incoming responder instead\n",
        existing->id);
    if (held) _free(*held);  // the newer dial stands for the far end now
  } else if (held) {
    CVP_LOG("[DhtConnector] on_handshake_request: DEDUP — rejecting incoming (keep existing)\n");
    return false;
  } else if (!existing) {
    return true;
  } else if (key_greater(dht_->public_key(), remote) && existing->state != ConnectionState::kConnected) {
    if (_unanswered(*existing)) {
      CVP_LOG("[DhtConnector] on_handshake_request: DEDUP — holding incoming until conn %u is answered\n",
              existing->id);
      *hold = true;
      return true;
    }
    CVP_LOG("[DhtConnector] on_handshake_request: DEDUP — rejecting incoming (keep existing)\n");
    return false;
  }
  CVP_LOG("[DhtConnector] on_handshake_request: DEDUP — replacing existing conn %u\n", existing->id);
  _fail(*existing, "duplicate connection (replaced by incoming)");
  return true;
}

// Our own attempt, with no answer from the far end yet.
bool DhtConnector::_unanswered(const DhtConnection& c) const {
  const bool early = c.state == ConnectionState::kFinding || c.state == ConnectionState::kHandshaking;
  return c.initiator && !c.has_server_address && early;
}

bool DhtConnector::_stuck(const DhtConnection& c) const {
  return _unanswered(c) && c.has_start_time && now_ - c.start_time >= kStuckInitiatorMs;
}

// Our unanswered attempt can no longer reach the far end: still looking for the peer (no opening
// sent) after the stuck time, or its opening past the DHT's last retransmission.
bool DhtConnector::_gone_quiet(const DhtConnection& c) const {
  if (c.state == ConnectionState::kFinding) return _stuck(c);
  return _unanswered(c) && now_ - c.handshake_sent_at >= kHandshakeAnswerWindowMs;
}

void DhtConnector::_tick_held(DhtConnection& c) {
  DhtConnection* ours = nullptr;
  for (auto& o : connections_) {
    if (&o != &c && o.active && !o.held && o.remote_public_key == c.remote_public_key) ours = &o;
  }
  if (ours && !_unanswered(*ours)) {
    CVP_LOG("[DhtConnector] DEDUP — dropping held incoming conn %u (keep existing %u)\n", c.id, ours->id);
    return _free(c);
  }
  if (ours && !_gone_quiet(*ours)) return;
  if (ours) {
    CVP_LOG("[DhtConnector] DEDUP — existing initiator conn %u unanswered; held incoming conn %u takes over\n",
            ours->id, c.id);
    _fail(*ours, "duplicate connection (replaced by incoming)");
  }
  _release_held(c);
}

void DhtConnector::_release_held(DhtConnection& c) {
  CVP_LOG("[DhtConnector] DEDUP — held incoming conn %u takes over\n", c.id);
  c.held = false;
  const uint32_t id = c.id;
  auto cb = on_incoming;
  if (cb) cb(id, c.remote_public_key);
  if (_alive(c, id) && c.held_complete && c.state == ConnectionState::kHandshaking) _start_holepunch(c);
}

void DhtConnector::on_handshake_complete(uint32_t hs_id, const DhtHandshake& hs) {
  const IPv4Address& s = hs.server_address;
  CVP_LOG("[DhtConnector] on_handshake_complete: hs_id=%u has_server=%d server=%d.%d.%d.%d:%d\n", hs_id,
          hs.has_server_address ? 1 : 0, s.host[0], s.host[1], s.host[2], s.host[3], s.port);
  for (auto& c : connections_) {
    if (c.active && c.state == ConnectionState::kHandshaking && c.handshake_id == hs_id) {
      _on_handshake_complete(c, hs);
      return;
    }
  }
  for (uint32_t refused : refused_) {
    if (refused != 0 && refused == hs_id && !hs.outgoing) return _refuse_handshake(hs);
  }
}

void DhtConnector::_on_handshake_complete(DhtConnection& c, const DhtHandshake& hs) {
  std::memcpy(c.holepunch_secret, hs.holepunch_secret, sizeof c.holepunch_secret);
  std::memcpy(c.send_key, hs.noise_keys, 32);
  std::memcpy(c.receive_key, hs.noise_keys + 32, 32);
  std::memcpy(c.handshake_hash, hs.noise_keys + 64, 64);
  if (hs.has_server_address) {
    c.server_address = hs.server_address;
    c.has_server_address = true;
  }
  if (hs.has_client_address) {
    const IPv4Address& a = hs.client_address;
    CVP_LOG("[DhtConnector] _on_handshake_complete: responder got client_address=%d.%d.%d.%d:%d\n", a.host[0],
            a.host[1], a.host[2], a.host[3], a.port);
    c.server_address = a;
    c.has_server_address = true;
  }
  if (!c.has_relay_address && !hs.remote_address.is_zero()) {
    const IPv4Address& r = hs.remote_address;
    CVP_LOG("[DhtConnector] _on_handshake_complete: set relay=%d.%d.%d.%d:%d from handshake\n", r.host[0], r.host[1],
            r.host[2], r.host[3], r.port);
    c.relay_address = r;
    c.has_relay_address = true;
  }
  if (hs.has_remote_payload) {
    c.remote_payload = hs.remote_payload;
    c.has_remote_payload = true;
    if (hs.remote_payload.has_udx) {
      c.remote_stream_id = hs.remote_payload.udx_id;
      c.remote_seq = hs.remote_payload.udx_seq;
    }
    c.firewall_remote = static_cast<int>(hs.remote_payload.firewall);
  }
  c.has_agreed_relay = hs.has_agreed_relay;
  c.relay_key = hs.agreed_relay_key;
  std::memcpy(c.relay_token, hs.agreed_relay_token, sizeof c.relay_token);
  // A payload without any address but with a relay comes from a side that hides it, also through
  // holders that predate the hide-address bit (they drop it).
  const bool no_address = c.has_remote_payload && c.remote_payload.address_count == 0;
  c.remote_hidden = hs.remote_hides_address || (no_address && c.has_agreed_relay);
  if (c.has_remote_payload && c.remote_payload.error != 0) return _fail(c, "connection refused");
  if (c.held) {
    c.held_complete = true;
    return;
  }
  _start_holepunch(c);
}

// Our opening went unanswered through all its retransmissions: the far end will not answer this
// attempt (a session that is gone, or no route to it). An incoming one held for it takes over now.
void DhtConnector::on_handshake_failed(uint32_t hs_id) {
  for (auto& c : connections_) {
    if (!c.active || !c.initiator || c.state != ConnectionState::kHandshaking || c.handshake_id != hs_id) continue;
    CVP_LOG("[DhtConnector] conn %u: handshake hs_id=%u unanswered\n", c.id, hs_id);
    DhtConnection* held = nullptr;
    for (auto& o : connections_) {
      if (o.active && o.held && o.remote_public_key == c.remote_public_key) held = &o;
    }
    if (!held) return _fail(c, "handshake failed");
    _fail(c, "duplicate connection (replaced by incoming)");
    return _release_held(*held);
  }
}

// Tells the client at once, through the handshake's relay, that we will not take the connection.
void DhtConnector::_refuse_handshake(const DhtHandshake& hs) {
  CVP_LOG("[DhtConnector] refusing incoming handshake hs_id=%u\n", hs.id);
  HolepunchPayload p;
  p.error = kRefusedError;
  p.firewall = static_cast<uint32_t>(firewall_local_);
  HolepunchMessage m;
  m.mode = kModeResponder;
  m.payload = seal_holepunch_payload(hs.holepunch_secret, p);
  if (dht_) dht_->send_holepunch(hs.remote_address, encode_holepunch_message(m), kTagFirst);
}

// ---- finishing ----

void DhtConnector::_finalize_connection(DhtConnection& c, const IPv4Address& address) {
  const IPv4Address& a = address;
  CVP_LOG("[DhtConnector] _finalize_connection: conn=%u addr=%d.%d.%d.%d:%d initiator=%d state=%d\n", c.id, a.host[0],
          a.host[1], a.host[2], a.host[3], a.port, c.initiator ? 1 : 0, static_cast<int>(c.state));
  if (!_dedup_finalize(c)) return;
  const uint32_t id = c.id;
  const Holepuncher::Mode mode = c.prober.probing_mode();
  c.state = ConnectionState::kConnected;
  c.punched_address = address;
  c.has_punched_address = true;
  c.punch_socket = c.prober.take_punch_socket();
  _count_connected(c, mode);
  if (!c.relayed) _send_probe(c, address);
  if (!c.relayed && !c.punch_socket) _remember_echo(address);
  _stop_prober(c);
  _remember_finished(c);
  auto cb = on_connected;
  if (cb) cb(id, c);
  if (_alive(c, id)) _free(c);
}

// False when `c` lost to an existing connection to the same key (and is gone).
bool DhtConnector::_dedup_finalize(DhtConnection& c) {
  const bool keep_initiated = key_greater(dht_->public_key(), c.remote_public_key);
  for (auto& o : connections_) {
    if (&o == &c || !o.active || o.remote_public_key != c.remote_public_key) continue;
    if (o.state == ConnectionState::kConnected) continue;
    if (o.held) {
      CVP_LOG("[DhtConnector] DEDUP — dropping held incoming conn %u (keep existing %u)\n", o.id, c.id);
      _free(o);
      continue;
    }
    if (c.initiator == keep_initiated) {
      CVP_LOG("[DhtConnector] _finalize: DEDUP — destroying existing conn %u (keep new %u)\n", o.id, c.id);
      _fail(o, "duplicate connection (replaced)");
    } else {
      CVP_LOG("[DhtConnector] _finalize: DEDUP — destroying new conn %u (keep existing %u)\n", c.id, o.id);
      _fail(c, "duplicate connection (kept existing)");
      return false;
    }
  }
  return true;
}

void DhtConnector::_count_connected(DhtConnection& c, Holepuncher::Mode mode) {
  ++stats_.total;
  _release_random_guard(c);
  if (c.relayed) {
    ++stats_.relayed;
    return;
  }
  switch (mode) {
    case Holepuncher::Mode::kConsistent:
      ++stats_.consistent;
      break;
    case Holepuncher::Mode::kRandomPorts:
    case Holepuncher::Mode::kBirthday:
      ++stats_.random;
      break;
    default:
      ++stats_.open;
      break;
  }
}

// One probe from the socket the connection will use, so a far end still waiting for a probe
// finishes too.
void DhtConnector::_send_probe(DhtConnection& c, const IPv4Address& to) {
  PunchSocket* s = c.punch_socket ? c.punch_socket.get() : main_;
  if (s) s->send(to, kProbe, sizeof kProbe, Holepuncher::kProbeTtl);
}

void DhtConnector::_remember_echo(const IPv4Address& to) {
  echoes_[echo_next_] = ProbeEcho{to, now_ + kProbeEchoMs, kProbeEchoes};
  echo_next_ = (echo_next_ + 1) % kMaxConnections;
}

// A probe from the far end of a connection we finished lately gets one back, a few times at most
// (two finished ends would otherwise bounce probes between them).
bool DhtConnector::_echo_probe(const IPv4Address& from) {
  for (auto& e : echoes_) {
    if (e.left <= 0 || now_ >= e.until || e.to != from) continue;
    --e.left;
    if (main_) main_->send(from, kProbe, sizeof kProbe, Holepuncher::kProbeTtl);
    return true;
  }
  return false;
}

// ---- tick and probes ----

void DhtConnector::tick(uint64_t now) {
  now_ = now;
  _update_firewall();
  for (auto& c : connections_) {
    if (c.active) _tick_connection(c);
  }
}

void DhtConnector::_update_firewall() {
  if (dht_) firewall_local_ = firewall_class_from_samples(dht_->nat_samples(), firewall_local_);
}

void DhtConnector::_tick_connection(DhtConnection& c) {
  const uint32_t id = c.id;
  if (!c.has_start_time) {
    c.has_start_time = true;
    c.start_time = c.last_send_time = now_;
  }
  if (now_ - c.start_time > kConnectionTimeoutMs) {
    ++stats_.timeouts;
    return _fail(c, "connection timeout");
  }
  if (c.held) return _tick_held(c);
  if (c.state == ConnectionState::kHolepunching && !c.prober_started && now_ - c.last_send_time >= kHolepunchResendMs) {
    c.last_send_time = now_;
    _send_holepunch(c);
  } else if (c.state == ConnectionState::kPunching) {
    c.prober.tick(now_);
    if (!_alive(c, id) || c.prober.punching() || !c.prober.punched()) return;
    const IPv4Address& a = c.prober.punched_address();
    CVP_LOG("[DhtConnector] tick: conn=%u punch complete via tick, addr=%d.%d.%d.%d:%d\n", id, a.host[0], a.host[1],
            a.host[2], a.host[3], a.port);
    _finalize_connection(c, c.prober.punched_address());
  } else if (c.state == ConnectionState::kRelaying) {
    _tick_relaying(c);
  }
}

void DhtConnector::on_probe(const IPv4Address& from) {
  auto punching = [](const DhtConnection& c) {
    return c.active && (c.state == ConnectionState::kHolepunching || c.state == ConnectionState::kPunching);
  };
  DhtConnection* target = nullptr;
  for (auto& c : connections_) {
    if (!target && punching(c) && c.prober.matches_exactly(from)) target = &c;
  }
  for (auto& c : connections_) {
    if (!target && punching(c) && c.prober.matches(from)) target = &c;
  }
  for (auto& c : connections_) {
    if (!target && c.active && c.state == ConnectionState::kHolepunching) target = &c;
  }
  if (target) return _deliver_probe(*target, from);
  _echo_probe(from);
}

int DhtConnector::snapshot(ConnectionSnapshot* out, int capacity, uint64_t now) const {
  int n = 0;
  for (const auto& c : connections_) {
    if (c.active && n < capacity) _snapshot_one(c, now, &out[n++]);
  }
  return n;
}

int DhtConnector::finished(ConnectionSnapshot* out, int capacity) const {
  int n = 0;
  for (int i = 0; i < finished_count_ && n < capacity; ++i) {
    out[n++] = finished_[(finished_next_ - finished_count_ + i + kMaxConnections) % kMaxConnections];
  }
  return n;
}

void DhtConnector::_remember_finished(const DhtConnection& c) {
  _snapshot_one(c, now_, &finished_[finished_next_]);
  finished_next_ = (finished_next_ + 1) % kMaxConnections;
  finished_count_ = std::min(finished_count_ + 1, kMaxConnections);
}

void DhtConnector::_snapshot_one(const DhtConnection& c, uint64_t now, ConnectionSnapshot* s) const {
  *s = ConnectionSnapshot{};
  s->id = c.id;
  s->state = c.state;
  s->initiator = c.initiator;
  s->remote_public_key = c.remote_public_key;
  s->relay_address = c.relay_address;
  s->has_relay_address = c.has_relay_address;
  s->server_address = c.server_address;
  s->has_server_address = c.has_server_address;
  s->punched_address = c.punched_address;
  s->has_punched_address = c.has_punched_address;
  s->round = c.round;
  s->firewall_local = firewall_local_;
  s->firewall_remote = c.firewall_remote;
  s->start_time = c.start_time;
  s->elapsed = c.has_start_time && now > c.start_time ? now - c.start_time : 0;
  s->error = c.error;
  s->relayed = c.relayed || c.state == ConnectionState::kRelaying;
  s->relay_node = c.relay_node;
  s->has_relay_node = c.has_relay_node;
  if (!c.has_remote_payload) return;
  const int count = std::min<int>(c.remote_payload.address_count, ConnectionSnapshot::kMaxRemoteAddresses);
  for (int i = 0; i < count; ++i) s->remote_addresses[i] = c.remote_payload.addresses[i];
  s->remote_address_count = count;
}

}  // namespace corvane
