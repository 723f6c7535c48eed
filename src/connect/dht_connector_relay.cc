// DhtConnector: the relay fallback. Both ends pair with the relay agreed in the handshake and use
// the relay's stream for them as their path.
#include "common/log.h"
#include "connect/dht_connector.h"

namespace corvane {

// Paths only a relay gives: an address is to stay hidden, or both sides map ports at random. True
// when the connection went that way (or failed for want of an agreed relay).
bool DhtConnector::_relay_first(DhtConnection& c) {
  const bool hidden = force_relay_ || c.remote_hidden;
  const bool both_random = firewall_local_ >= 3 && c.firewall_remote >= 3;
  if (!hidden && !(both_random && c.has_agreed_relay)) return false;
  if (!c.has_agreed_relay) {
    // Any other path would show one end's address to the other.
    _fail(c, "no relay available");
    return true;
  }
  _start_relaying(c, force_relay_ ? "force-relay" : c.remote_hidden ? "the far end hides its address" : "both random");
  return true;
}

void DhtConnector::_on_punch_failed(DhtConnection& c) {
  if (!c.has_agreed_relay) return _fail(c, "holepunch failed");
  _start_relaying(c, "holepunch failed");
}

void DhtConnector::_start_relaying(DhtConnection& c, const char* why) {
  CVP_LOG("[DhtConnector] conn=%u relaying (%s) through relay %s\n", c.id, why, key_short(c.relay_key).c_str());
  _stop_prober(c);
  _release_random_guard(c);
  c.state = ConnectionState::kRelaying;
  // A far end still punching would not pair in time. Hidden addresses keep out of the hole-punch
  // path, whose holders add the sender's address.
  if (!force_relay_ && !c.remote_hidden && c.has_relay_address && !c.relay_told) {
    c.relay_told = true;
    _send_holepunch(c);
  }
  _tick_relaying(c);
}

// Resolves the relay's address (the far end may have chosen one this node has not heard of yet)
// and asks it to pair this end; runs again on every tick until a request is in flight.
void DhtConnector::_tick_relaying(DhtConnection& c) {
  if (c.relay_attempt != 0 || !dht_) return;
  if (!c.has_relay_node) {
    if (!dht_->relay_address(c.relay_key, &c.relay_node)) return;
    c.has_relay_node = true;
    CVP_LOG("[DhtConnector] conn=%u pairing with relay %s at %d.%d.%d.%d:%d\n", c.id, key_short(c.relay_key).c_str(),
            c.relay_node.host[0], c.relay_node.host[1], c.relay_node.host[2], c.relay_node.host[3], c.relay_node.port);
  }
  const uint32_t id = c.id;
  c.relay_attempt = dht_->pair_relay(c.relay_node, c.relay_token, c.initiator, c.handshake_id,
                                     [this, id](const RelayPairOutcome& r) { _on_relay_paired(id, r); });
}

// An accepted end (waiting for the far end, or joined to it) is finished: its stream goes to the
// relay's stream for it, and the relay holds what it sends until the far end arrives.
void DhtConnector::_on_relay_paired(uint32_t id, const RelayPairOutcome& r) {
  DhtConnection* c = _find(id);
  if (!c || c->state != ConnectionState::kRelaying) return;
  c->relay_attempt = 0;
  CVP_LOG("[DhtConnector] conn=%u relay answered: %s (stream %u)\n", id, r.status, r.relay_stream_id);
  if (r.ok) {
    dht_->relay_outcome(c->relay_key, true);
    c->relayed = true;
    c->remote_stream_id = r.relay_stream_id;
    c->remote_seq = 0;
    return _finalize_connection(*c, c->relay_node);
  }
  const uint64_t age = now_ - c->start_time;
  if (!r.answered && age + kRelayRetryMarginMs < kConnectionTimeoutMs) return;  // the tick asks again
  dht_->relay_outcome(c->relay_key, false);
  _fail(*c, "relay failed");
}

void DhtConnector::_cancel_relay(DhtConnection& c) {
  if (c.relay_attempt == 0) return;
  const uint32_t attempt = c.relay_attempt;
  c.relay_attempt = 0;
  if (dht_) dht_->cancel_relay_pair(attempt);
}

}  // namespace corvane
