// VaelDht: relaying for peers whose announcements this node holds. A peer behind a NAT is reached
// only through nodes it keeps talking to: its holders. A holder forwards a client's opening, and
// each unanswered copy of it, to the announcer's current stored address (FROM_RELAY), answers the client with the
// announcer's FROM_SERVER reply (REPLY, with the announcer's address as peer address), and passes hole-punch messages
// between the two ends of the session while it lives. An end that sets the hide-address bit gets
// its address left out of what goes to the other end.
#include "common/log.h"
#include "dht/rpc/rpc_log.h"
#include "dht/vael_dht.h"

namespace corvane {

bool VaelDht::_relay_handshake(const DhtRequest& req, const HandshakeMessage& msg) {
  if (!msg.is(HandshakeMode::kFromClient) || !req.has_target) return false;
  const HeldAnnouncement* held = announcements_.find_self(req.target, now_);
  if (!held || held->from == req.from) return false;
  const IPv4Address announcer = held->from;
  if (RelaySession* s = relay_.find_by_client(req.from, req.tid, now_)) {
    // A retransmission: answer from the session, or try the announcer once more.
    if (s->has_reply) {
      rpc_->send_response(req.tid, req.from, true, nullptr, nullptr, 0, dht_error::kOk, s->reply.data(),
                          s->reply.size());
    } else if (relay_limit_.allow(req.from, now_)) {
      // To where the announcer is now: one that left and came back has announced a new address
      // since the first copy went to its old one.
      if (s->announcer != announcer) relay_.move_announcer(*s, announcer, now_);
      _forward_opening(req, msg, *s);
    }
    return true;
  }
  RelaySession* s = relay_limit_.allow(req.from, now_)
                        ? relay_.open(req.from, req.tid, announcer, req.target, now_, relay_tid_)
                        : nullptr;
  if (!s) {
    ++stats_.relay_refused;
    return true;  // held, but not now: silence, as a full handshake pool gives
  }
  relay_tid_ = static_cast<uint16_t>(s->relay_tid + 1);
  ++stats_.handshakes_relayed;
  CVP_LOG("[VaelDht] relay: handshake for %02x%02x%02x%02x from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d\n", req.target[0],
          req.target[1], req.target[2], req.target[3], CVP_ADDR(req.from), CVP_ADDR(announcer));
  _forward_opening(req, msg, *s);
  return true;
}

void VaelDht::_forward_opening(const DhtRequest& req, const HandshakeMessage& msg, const RelaySession& s) {
  HandshakeMessage out;
  out.mode = static_cast<uint64_t>(HandshakeMode::kFromRelay);
  out.noise = msg.noise;
  out.hide_address = msg.hide_address;
  out.has_peer_address = !msg.hide_address;
  if (out.has_peer_address) out.peer_address = req.from;
  const std::vector<uint8_t> v = encode_handshake_message(out);
  // Untracked: the announcer answers with a FROM_SERVER request carrying this transaction id.
  rpc_->send_untracked_request(s.relay_tid, dht_cmd::kPeerHandshake, &s.target, v.data(), v.size(), s.announcer,
                               nullptr, false);
}

bool VaelDht::_relay_server_reply(const DhtRequest& req, const HandshakeMessage& msg) {
  RelaySession* s = relay_.find_by_relay_tid(req.from, req.tid, now_);
  if (!s) return false;
  HandshakeMessage out;
  out.mode = static_cast<uint64_t>(HandshakeMode::kReply);
  out.noise = msg.noise;
  out.hide_address = msg.hide_address;
  out.has_peer_address = !msg.hide_address;
  if (out.has_peer_address) out.peer_address = s->announcer;
  s->reply = encode_handshake_message(out);
  s->has_reply = true;
  CVP_LOG("[VaelDht] relay: REPLY from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d\n", CVP_ADDR(req.from), CVP_ADDR(s->client));
  rpc_->send_response(s->client_tid, s->client, true, nullptr, nullptr, 0, dht_error::kOk, s->reply.data(),
                      s->reply.size());
  return true;
}

// The other ends of the sender's live sessions; the one its message names when it names one.
int VaelDht::_holepunch_destinations(const DhtRequest& req, const HolepunchMessage& msg, IPv4Address* out) {
  // Named among all its sessions, not only the latest: an announcer with many clients at once
  // reaches each of them.
  if (msg.has_peer_address() && relay_.joins(req.from, msg.peer_address, now_)) {
    out[0] = msg.peer_address;
    return 1;
  }
  RelaySession* sessions[RelayTable::kMaxSessionsPerClient];
  const int n = relay_.sessions_of(req.from, now_, sessions, RelayTable::kMaxSessionsPerClient);
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const IPv4Address other = sessions[i]->client == req.from ? sessions[i]->announcer : sessions[i]->client;
    if (msg.has_peer_address() && other == msg.peer_address) {
      out[0] = other;
      return 1;
    }
    bool listed = false;
    for (int j = 0; j < m; ++j) listed = listed || out[j] == other;
    if (!listed && m < RelayTable::kMaxFanOut) out[m++] = other;
  }
  return m;
}

bool VaelDht::_relay_holepunch(const DhtRequest& req) {
  HolepunchMessage msg;
  if (!req.value || !decode_holepunch_message(req.value, req.value_len, &msg)) return false;
  IPv4Address dest[RelayTable::kMaxFanOut];
  const int n = _holepunch_destinations(req, msg, dest);
  if (n == 0) return false;
  if (relay_.forwarding(req.from, req.tid)) return true;  // a retransmission: ours retransmits too
  msg.flags |= holepunch_flags::kPeerAddress;
  msg.peer_address = req.from;
  const std::vector<uint8_t> v = encode_holepunch_message(msg);
  for (int i = 0; i < n; ++i) {
    RelayForward* f =
        relay_limit_.allow(req.from, now_) ? relay_.add_forward(dest[i], req.from, req.tid, now_) : nullptr;
    if (!f) {
      ++stats_.relay_refused;
      break;
    }
    const int32_t tag = f->tag;
    const uint16_t tid =
        rpc_->send_request(dht_cmd::kPeerHolepunch, nullptr, v.data(), v.size(), dest[i], nullptr, false, tag);
    if (RelayForward* g = relay_.find_forward(tag)) g->tid = tid;
    ++stats_.holepunches_relayed;
  }
  return true;
}

bool VaelDht::_relay_forward_answered(const DhtResponse& res, int32_t tag) {
  RelayForward* f = relay_.find_forward(tag);
  if (!f || f->tid != res.tid || f->to != res.from) return false;
  const IPv4Address sender = f->sender;
  const uint16_t sender_tid = f->sender_tid;
  relay_.finish_forward(sender, sender_tid);
  rpc_->send_response(sender_tid, sender, true, nullptr, nullptr, 0, res.error, res.value, res.value_len);
  return true;
}

}  // namespace corvane
