/*
 * Connects the connector's interface to the DHT node's rpc, the relay directory and the pairing
 * client. The directory and the client are optional: with neither set, relay lookups and pairings
 * fail at once and outcomes are dropped.
 */
#include "connect/vael_dht_link.h"

namespace corvane {

void VaelDhtLink::send_holepunch(const IPv4Address& relay, const std::vector<uint8_t>& value, uint32_t tag) {
  dht_.rpc()->send_request(dht_cmd::kPeerHolepunch, nullptr, value.data(), value.size(), relay, nullptr,
                           /*internal=*/false, static_cast<int32_t>(tag));
}

bool VaelDhtLink::own_address(IPv4Address* out) const {
  const DhtRpc* rpc = dht_.rpc();
  if (!rpc->has_own_address()) return false;
  *out = rpc->own_address();
  return true;
}

bool VaelDhtLink::relay_address(const Key32& relay_key, IPv4Address* out) {
  if (!directory_) return false;
  const uint64_t now = dht_.now();
  if (const RelayCandidate* c = directory_->find(relay_key, now)) {
    *out = c->address;
    return true;
  }
  // A relay the far end chose that we have not heard of yet: look again, now and then.
  if (!refreshed_ || now >= last_refresh_ + kRelayRefreshMs) {
    refreshed_ = true;
    last_refresh_ = now;
    directory_->refresh(now);
  }
  return false;
}

uint32_t VaelDhtLink::pair_relay(const IPv4Address& relay, const uint8_t token[32], bool initiator,
                                 uint32_t local_stream_id, RelayPairDone done) {
  // Without a client the result is 0 and done is never run, so a caller must not wait for it then.
  if (!client_) return 0;
  return client_->pair(relay, token, initiator, local_stream_id, dht_.now(),
                       [done = std::move(done)](uint32_t, const RelayPairResult& r) {
                         RelayPairOutcome o;
                         o.ok = r.ok;
                         // A pairing that failed with a status other than kNoAnswer still counts
                         // as answered, which separates a refusal from silence.
                         o.answered = r.status != RelayStatus::kNoAnswer;
                         o.relay_stream_id = r.relay_stream_id;
                         o.status = to_string(r.status);
                         if (done) done(o);
                       });
}

void VaelDhtLink::cancel_relay_pair(uint32_t attempt) {
  if (client_) client_->cancel(attempt);
}

void VaelDhtLink::relay_outcome(const Key32& relay_key, bool ok) {
  if (!directory_) return;
  if (ok) {
    directory_->report_success(relay_key);
  } else {
    directory_->report_failure(relay_key, dht_.now());
  }
}

}  // namespace corvane
