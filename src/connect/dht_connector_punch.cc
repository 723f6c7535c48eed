// DhtConnector: choosing the path after the handshake, the hole-punch messages and probe delivery.
#include <cstring>

#include "common/log.h"
#include "connect/dht_connector.h"

namespace corvane {

namespace {

// Covers 10/8, 172.16/12 and 192.168/16, plus loopback 127/8, which the LAN checks treat alike.
// The mask keeps the high four bits of the second byte: 20 (0x14) gives 16 and passes, while 32
// (0x20) gives 32 and fails.
bool is_private(const IPv4Address& a) {
  const uint8_t* h = a.host;
  return h[0] == 10 || h[0] == 127 || (h[0] == 172 && (h[1] & 0xF0) == 16) || (h[0] == 192 && h[1] == 168);
}

// Compares whole leading bytes and ignores the port, so 3 means a /24 match, 2 a /16 and 1 a /8.
bool same_prefix(const IPv4Address& a, const IPv4Address& b, int bytes) {
  return std::memcmp(a.host, b.host, static_cast<size_t>(bytes)) == 0;
}

bool contains(const IPv4Address* list, int n, const IPv4Address& a) {
  for (int i = 0; i < n; ++i) {
    if (list[i] == a) return true;
  }
  return false;
}

}  // namespace

// Tries the direct paths in order and returns at the first that applies: relay when required, an
// open remote, the shared LAN, then the relay address. Only when none fits does it seed the prober
// and send the first message. From there the connection advances through _process_holepunch and
// _deliver_probe.
void DhtConnector::_start_holepunch(DhtConnection& c) {
  c.state = ConnectionState::kHolepunching;
  c.round = 0;
  c.punch_socket.reset();
  _log_start(c);
  // This has to come before every other choice, because those would use or reveal a direct address
  // even when one end wants its address hidden.
  if (_relay_first(c)) return;
  // Class 1 counts as open only when a payload from the remote arrived; without one the connection
  // goes through the ordinary choices.
  const bool open = c.has_remote_payload && c.firewall_remote == 1;
  if (open && _finalize_open(c)) return;
  // _finalize_open would have taken a known server address, so the else branch means that none is
  // known. The relay address, if present, then becomes the path itself.
  if (!open && c.has_server_address) {
    // Must run before _finalize_lan, since _is_same_lan compares the server address with the
    // external address stored here.
    _note_external();
    if (_finalize_lan(c)) return;
  } else {
    if (c.has_relay_address) return _finalize_connection(c, c.relay_address);
    _note_external();
  }
  if (!_may_punch(c)) {
    // Waiting for the remote's probe alone would end at the time-out when its punch cannot reach us.
    if (c.has_agreed_relay) _start_relaying(c, "a random punch is under way");
    return;
  }
  // The prober gets its addresses and handlers before the message goes out, because the answer, or
  // a probe it provokes, is what starts the prober.
  _seed_prober(c);
  _send_holepunch(c);
}

void DhtConnector::_log_start(const DhtConnection& c) const {
  const IPv4Address& s = c.server_address;
  const IPv4Address& r = c.relay_address;
  CVP_LOG(
      "[DhtConnector] _start_holepunch: conn=%u initiator=%d has_payload=%d fw=%d has_server=%d "
      "server=%d.%d.%d.%d:%d\n",
      c.id, c.initiator ? 1 : 0, c.has_remote_payload ? 1 : 0, c.firewall_remote, c.has_server_address ? 1 : 0,
      s.host[0], s.host[1], s.host[2], s.host[3], s.port);
  CVP_LOG("[DhtConnector]   has_relay=%d relay=%d.%d.%d.%d:%d local_addrs=%d\n", c.has_relay_address ? 1 : 0, r.host[0],
          r.host[1], r.host[2], r.host[3], r.port, local_count_);
  for (int i = 0; i < local_count_; ++i) {
    const IPv4Address& a = local_[i];
    CVP_LOG("[DhtConnector]   local[%d]=%d.%d.%d.%d:%d\n", i, a.host[0], a.host[1], a.host[2], a.host[3], a.port);
  }
}

// An open remote is used directly: its first address, else its server address.
bool DhtConnector::_finalize_open(DhtConnection& c) {
  if (c.remote_payload.address_count > 0) {
    _finalize_connection(c, c.remote_payload.addresses[0]);
  } else if (c.has_server_address) {
    _finalize_connection(c, c.server_address);
  } else {
    // With neither address known the caller goes on to its next choice.
    return false;
  }
  return true;
}

// Once the LAN test passes this always settles the connection: on a private address of the remote
// if _find_lan_address has one, else on the server address. False therefore means "not the same
// LAN", never "no address found".
bool DhtConnector::_finalize_lan(DhtConnection& c) {
  if (!_is_same_lan(c)) return false;
  IPv4Address lan;
  if (_find_lan_address(c, &lan)) {
    CVP_LOG("[DhtConnector] _start_holepunch: LAN shortcut → %d.%d.%d.%d:%d\n", lan.host[0], lan.host[1], lan.host[2],
            lan.host[3], lan.port);
    _finalize_connection(c, lan);
  } else {
    const IPv4Address s = c.server_address;
    CVP_LOG("[DhtConnector] _start_holepunch: LAN fallback → server_address %d.%d.%d.%d:%d\n", s.host[0], s.host[1],
            s.host[2], s.host[3], s.port);
    _finalize_connection(c, s);
  }
  return true;
}

void DhtConnector::_note_external() {
  const NatSamples& samples = dht_->nat_samples();
  // With no samples yet, an external address noted by an earlier connection stays in use.
  if (samples.distinct_count() == 0) return;
  external_ = samples.distinct(0);
  has_external_ = true;
}

// One random-firewall punch at a time, and none within 20 s of the last one's end.
bool DhtConnector::_may_punch(DhtConnection& c) {
  // Neither end maps ports at random, so this punch takes no slot and is not subject to the
  // cooldown.
  if (firewall_local_ < 3 && c.firewall_remote < 3) return true;
  // The comparison includes the limit: 19,999 ms after the last random punch the next is refused,
  // at 20,000 ms it is allowed. Before any has ended there is nothing to wait for.
  const bool cooled = !random_ended_ || now_ - random_ended_at_ >= kRandomPunchCooldownMs;
  if (random_under_way_ == 0 && cooled) {
    ++random_under_way_;
    // Records that this connection holds the slot counted above, so that the release can tell it
    // from connections that punched without one.
    c.holds_random_guard = true;
    return true;
  }
  CVP_LOG("[DhtConnector] _start_holepunch: conn=%u held back (a random punch is under way or ended recently)\n", c.id);
  return false;
}

void DhtConnector::_seed_prober(DhtConnection& c) {
  const uint32_t id = c.id;
  c.prober.set_socket(main_, factory_, firewall_local_);
  // The handlers keep the id and look the connection up again on each call. A captured reference
  // could outlive the connection; an id that is no longer found is simply ignored.
  c.prober.set_handlers(
      [this, id](const IPv4Address& a) {
        if (DhtConnection* x = _find(id)) _finalize_connection(*x, a);
      },
      [this, id] {
        if (DhtConnection* x = _find(id)) _on_punch_failed(*x);
      });
  IPv4Address set[Holepuncher::kMaxRemoteAddresses];
  const IPv4Address* extra = c.has_remote_payload ? c.remote_payload.addresses : nullptr;
  const int extra_count = c.has_remote_payload ? static_cast<int>(c.remote_payload.address_count) : 0;
  const int n = _remote_set(c, extra, extra_count, set);
  // Without a payload the remote's class is passed as 0, unknown, and the prober would wait for a
  // class before choosing how to probe.
  c.prober.set_remote(c.has_remote_payload ? c.firewall_remote : 0, set, n);
  // Seeding does not start probing. The start comes from _process_holepunch when the remote sends
  // addresses, or from _deliver_probe when a probe from a known host arrives first.
  c.prober_started = false;
  CVP_LOG("[DhtConnector] _start_holepunch: seeded puncher with %d remote addrs\n", n);
}

// The server address first (when its port is known), then `extra` without repeats, at most 8.
int DhtConnector::_remote_set(const DhtConnection& c, const IPv4Address* extra, int extra_count,
                              IPv4Address* out) const {
  int n = 0;
  // The first place matters: the random-port and birthday modes of the prober aim at entry 0
  // alone. A zero port would give the birthday mode nothing to aim at, so such an address is left
  // out.
  if (c.has_server_address && c.server_address.port != 0) out[n++] = c.server_address;
  for (int i = 0; i < extra_count && n < Holepuncher::kMaxRemoteAddresses; ++i) {
    if (!contains(out, n, extra[i])) out[n++] = extra[i];
  }
  return n;
}

// Applies the strongest evidence first: the remote seen at loopback, at one of our interface
// addresses, or behind our own external address. The comparison of subnets comes last because it
// can only suggest a shared network.
bool DhtConnector::_is_same_lan(const DhtConnection& c) {
  if (!c.has_server_address) return false;
  const IPv4Address& s = c.server_address;
  if (s.host_u32() == 0x7F000001) return true;
  for (int i = 0; i < local_count_; ++i) {
    if (local_[i].same_host(s)) return true;
  }
  if (has_external_) {
    const bool same = external_.same_host(s);
    const IPv4Address& e = external_;
    CVP_LOG("[DhtConnector] _is_same_lan: our_ext=%d.%d.%d.%d remote_ext=%d.%d.%d.%d → %s\n", e.host[0], e.host[1],
            e.host[2], e.host[3], s.host[0], s.host[1], s.host[2], s.host[3], same ? "YES" : "no");
    if (same) return true;
  }
  // Private subnets repeat from one network to the next, so a shared prefix says "same LAN" only
  // when the remote was itself seen at a private address.
  if (!c.has_remote_payload || !is_private(s)) return false;
  for (uint32_t i = 0; i < c.remote_payload.address_count; ++i) {
    const IPv4Address& r = c.remote_payload.addresses[i];
    if (!is_private(r)) continue;
    for (int j = 0; j < local_count_; ++j) {
      // Three bytes are required here, stricter than the widening search in _find_lan_address,
      // because this match decides whether the LAN path is taken at all.
      if (!same_prefix(r, local_[j], 3)) continue;
      const IPv4Address& l = local_[j];
      CVP_LOG("[DhtConnector] _is_same_lan: multi-NIC match — remote %d.%d.%d.%d local %d.%d.%d.%d\n", r.host[0],
              r.host[1], r.host[2], r.host[3], l.host[0], l.host[1], l.host[2], l.host[3]);
      return true;
    }
  }
  return false;
}

bool DhtConnector::_find_lan_address(const DhtConnection& c, IPv4Address* out) const {
  if (!c.has_remote_payload || c.remote_payload.address_count == 0) return false;
  const dht_msg::NoisePayload& p = c.remote_payload;
  // The tier is the outermost loop, so a closer match late in the remote's list beats a looser one
  // early in it. For a remote in 192.168.1 and a local address in 192.168.2, tier 0 compares three
  // bytes and fails, and tier 1 compares two and matches.
  for (int tier = 0; tier < 3; ++tier) {
    for (uint32_t i = 0; i < p.address_count; ++i) {
      if (!is_private(p.addresses[i])) continue;
      for (int j = 0; j < local_count_; ++j) {
        if (!same_prefix(p.addresses[i], local_[j], 3 - tier)) continue;
        const IPv4Address& r = p.addresses[i];
        const IPv4Address& l = local_[j];
        CVP_LOG("[DhtConnector] _find_lan_address: matched remote %d.%d.%d.%d:%d with local %d.%d.%d.%d (tier=%d)\n",
                r.host[0], r.host[1], r.host[2], r.host[3], r.port, l.host[0], l.host[1], l.host[2], l.host[3], tier);
        *out = r;
        return true;
      }
    }
  }
  // No prefix matched even on one byte, yet the caller already holds the LAN to be shared, so the
  // remote's first private address is the best guess left.
  for (uint32_t i = 0; i < p.address_count; ++i) {
    if (!is_private(p.addresses[i])) continue;
    *out = p.addresses[i];
    return true;
  }
  return false;
}

// Observed own addresses, then the DHT's interface addresses, at most 8; else the own address.
HolepunchPayload DhtConnector::_own_payload(const DhtConnection& c) const {
  HolepunchPayload p;
  // Taken from the prober, not from the connection state: the receiver answers a repeated message
  // only while the sender is not punching yet, as _process_holepunch shows.
  p.punching = c.prober.punching();
  p.relaying = c.state == ConnectionState::kRelaying;
  p.firewall = static_cast<uint32_t>(firewall_local_);
  p.round = static_cast<uint32_t>(c.round);
  const NatSamples& samples = dht_->nat_samples();
  uint32_t& n = p.address_count;
  for (int i = 0; i < samples.distinct_count() && n < HolepunchPayload::kMaxAddresses; ++i) {
    const IPv4Address& a = samples.distinct(i);
    // A sample without host or port gives the far end nothing to probe, and a repeat would use up
    // one of the eight places.
    if (a.host_u32() != 0 && a.port != 0 && !contains(p.addresses, n, a)) p.addresses[n++] = a;
  }
  const IPv4Address* local = dht_->local_addresses();
  for (int i = 0; i < dht_->local_address_count() && n < HolepunchPayload::kMaxAddresses; ++i) {
    if (!contains(p.addresses, n, local[i])) p.addresses[n++] = local[i];
  }
  IPv4Address own;
  // The fallback applies only to an empty list, so the payload carries an address whenever the DHT
  // can name one. The far end starts its prober only on a payload with at least one address.
  if (n == 0 && dht_->own_address(&own)) p.addresses[n++] = own;
  return p;
}

// Seals the current state afresh for each message and sends it to the relay address. The round is
// raised after the payload is built, so the first message carries round 0.
void DhtConnector::_send_holepunch(DhtConnection& c) {
  HolepunchMessage m;
  m.mode = c.initiator ? kModeInitiator : kModeResponder;
  m.id = c.id;
  m.payload = seal_holepunch_payload(c.holepunch_secret, _own_payload(c));
  // A holder relaying for many clients of ours at once passes it to the one named.
  if (!c.initiator && c.has_server_address && !c.remote_hidden) {
    m.flags |= holepunch_flags::kPeerAddress;
    m.peer_address = c.server_address;
  }
  if (c.has_relay_address) {
    // The connection id travels in the low bits of the tag, which is how on_holepunch_response
    // finds the connection again.
    const uint32_t tag = kTagFirst | c.id;
    const IPv4Address& r = c.relay_address;
    CVP_LOG("[DhtConnector] _send_holepunch: conn=%u round=%d tag=0x%x relay=%d.%d.%d.%d:%d\n", c.id, c.round, tag,
            r.host[0], r.host[1], r.host[2], r.host[3], r.port);
    dht_->send_holepunch(r, encode_holepunch_message(m), tag);
  }
  ++c.round;
}

// False means only that the tag lies outside this connector's range. Any tag inside it is consumed
// with true, even when the response is empty, matches no connection or fails to open.
bool DhtConnector::on_holepunch_response(uint32_t tag, const uint8_t* value, size_t len, const IPv4Address& from) {
  if (tag < kTagFirst || tag > kTagLast) return false;
  const uint32_t conn_id = tag & 0xFFFF;
  CVP_LOG("[DhtConnector] on_holepunch_response: tag=0x%x conn_id=%u value_len=%zu from=%d.%d.%d.%d:%d\n", tag, conn_id,
          len, from.host[0], from.host[1], from.host[2], from.host[3], from.port);
  if (!value || len == 0) {
    CVP_LOG("[DhtConnector] holepunch response empty (relay couldn't reach peer)\n");
    return true;
  }
  HolepunchMessage m;
  decode_holepunch_message(value, len, &m);
  CVP_LOG("[DhtConnector] holepunch response: mode=%d id=%u payload_len=%zu\n", static_cast<int>(m.mode),
          static_cast<uint32_t>(m.id), m.payload.size());
  DhtConnection* c = _find(conn_id);
  // Relies on the declared order of ConnectionState: states before kHolepunching have no punch to
  // apply the response to.
  if (!c || c->state < ConnectionState::kHolepunching) {
    CVP_LOG("[DhtConnector] holepunch response: no matching conn for id=%u\n", conn_id);
    return true;
  }
  _process_response(*c, m);
  return true;
}

void DhtConnector::_process_response(DhtConnection& c, const HolepunchMessage& m) {
  HolepunchPayload p;
  const OpenResult r = open_holepunch_payload(c.holepunch_secret, m.payload.data(), m.payload.size(), &p);
  if (r == OpenResult::kDecryptFailed) {
    CVP_LOG("[DhtConnector] holepunch response: decrypt failed\n");
    return;
  }
  if (r == OpenResult::kDecodeFailed) {
    CVP_LOG("[DhtConnector] holepunch response: payload decode failed\n");
    return;
  }
  CVP_LOG("[DhtConnector] holepunch response: fw=%d round=%d punching=%d connected=%d addrs=%d\n",
          static_cast<int>(p.firewall), static_cast<int>(p.round), p.punching ? 1 : 0, p.connected ? 1 : 0,
          static_cast<int>(p.address_count));
  _process_holepunch(c, p);
}

// The payload's secret tells which connection it belongs to, so every punching connection is
// tried, not only the first.
void DhtConnector::on_holepunch_request(const DhtRequest& request) {
  HolepunchMessage m;
  if (!decode_holepunch_message(request.value, request.value_len, &m)) return;
  // Drops input too short to be sealed before it is tried against the secret of every connection.
  if (m.payload.size() < kHolepunchMinPayload) return;
  for (auto& c : connections_) {
    if (!c.active || c.state < ConnectionState::kHolepunching) continue;
    HolepunchPayload p;
    const OpenResult r = open_holepunch_payload(c.holepunch_secret, m.payload.data(), m.payload.size(), &p);
    // A failed authentication only shows that the secret belongs to another connection, so the
    // search goes on. A decode failure comes after authentication, so the owner is known and the
    // search ends without a result.
    if (r == OpenResult::kDecryptFailed) continue;
    if (r == OpenResult::kOk) _process_holepunch(c, p);
    // Returning at once also keeps the loop from continuing over connections_ after
    // _process_holepunch may have ended a connection.
    return;
  }
}

// Common end of both message routes, the response and the request. It takes over the remote's
// class and addresses, starts the prober on the first payload with addresses and decides whether
// to answer.
void DhtConnector::_process_holepunch(DhtConnection& c, const HolepunchPayload& p) {
  const uint32_t id = c.id;
  if (p.error != 0) return _fail(c, "connection refused");
  // The punch has been given up for the relay, so a late message must not change the remote set or
  // restart probing.
  if (c.state == ConnectionState::kRelaying) return;
  const bool punching_state = c.state == ConnectionState::kHolepunching || c.state == ConnectionState::kPunching;
  if (p.relaying && c.has_agreed_relay && punching_state) return _start_relaying(c, "the far end relays");
  c.firewall_remote = static_cast<int>(p.firewall);
  IPv4Address set[Holepuncher::kMaxRemoteAddresses];
  const int n = _remote_set(c, p.addresses, static_cast<int>(p.address_count), set);
  // Runs before the start below, because the prober picks its mode from the remote's class and, in
  // birthday mode, sends to the remote's first address at once.
  c.prober.set_remote(c.firewall_remote, set, n);
  const bool first = !c.heard_remote;
  c.heard_remote = true;
  if (!c.prober_started && p.address_count > 0) {
    CVP_LOG("[DhtConnector] _process_holepunch: puncher started (%d remote addrs)\n", n);
    _start_prober(c);
    // Starting can fail at once, for example when both ends are random, and the failure handler
    // may end the connection. The reference must not be used before this check.
    if (!_alive(c, id)) return;
  }
  // Read again rather than reusing punching_state, because the start above may have moved the
  // connection to relaying or finished it.
  const bool punching = c.state == ConnectionState::kHolepunching || c.state == ConnectionState::kPunching;
  // Answering every round would bounce messages through the relay for as long as both punch.
  if (punching && (first || !p.punching)) _send_holepunch(c);
}

void DhtConnector::_start_prober(DhtConnection& c) {
  // State and flag are set before start(), whose failure handler can run inside the call and
  // change the state. Setting them afterwards would overwrite that result.
  c.state = ConnectionState::kPunching;
  c.prober_started = true;
  c.prober.start();
}

// A probe from the remote's host proves the path: a prober that knows the host but has not been
// started yet starts now and takes it.
void DhtConnector::_deliver_probe(DhtConnection& c, const IPv4Address& from) {
  const uint32_t id = c.id;
  // The host must be among the seeded addresses, so a stray datagram cannot start the punch. Once
  // started, the prober accepts this same probe below.
  if (c.state == ConnectionState::kHolepunching && !c.prober_started && c.prober.seeded() && c.prober.matches(from)) {
    _start_prober(c);
    if (!_alive(c, id)) return;
  }
  c.prober.on_probe(from);
}

}  // namespace corvane
