/*
 * Keeps the pairing attempts in flight and matches answers to them by tag. pair() fills the next
 * slot and sends the request; on_response, on_request_failed, tick or cancel later ends the
 * attempt through _finish. Active attempts fill attempts_ from index 0 to count_ - 1, so an index
 * is good only until the next _finish.
 */
#include "relay/relay_client.h"

#include "common/log.h"
#include "dht/dht_commands.h"
#include "dht/rpc/dht_rpc.h"
#include "dht/rpc/rpc_log.h"
#include "dht/vael_dht.h"

namespace corvane {

namespace {

constexpr uint32_t kTagSpan = VaelDht::kRelayTagLast - VaelDht::kRelayTagFirst + 1;

}  // namespace

RelayClient::RelayClient(SendRequest send) : send_(std::move(send)) {}

// The closure holds rpc by reference, so rpc must outlive the client using it. It reports true
// without looking at an outcome; a failure shows later through on_request_failed or the time-out.
RelayClient::SendRequest RelayClient::send_through(DhtRpc& rpc) {
  return [&rpc](const IPv4Address& to, const Key32& target, const std::vector<uint8_t>& value, int32_t tag) {
    rpc.send_request(dht_cmd::kRelayConnect, &target, value.data(), value.size(), to, nullptr, false, tag);
    return true;
  };
}

// The counter moves on with each request, so a late answer to an ended attempt does not match the
// next one; tags still in use are skipped.
uint32_t RelayClient::_next_tag() {
  for (;;) {
    const uint32_t tag = VaelDht::kRelayTagFirst + (counter_++ % kTagSpan);
    if (_index(tag) < 0) return tag;
  }
}

uint32_t RelayClient::pair(const IPv4Address& relay, const uint8_t token[kRelayTokenSize], bool initiator,
                           uint32_t local_stream_id, uint64_t now, Done done) {
  if (count_ >= kMaxAttempts || !send_ || local_stream_id == 0) return 0;
  const uint32_t tag = _next_tag();
  Attempt& a = attempts_[count_++];
  a = Attempt{tag, relay, now + kTimeoutMs, std::move(done)};
  const Key32 target = relay_pairing_target(token);
  const std::vector<uint8_t> value = encode_relay_connect_request(RelayConnectRequest{initiator, local_stream_id});
  CVP_LOG("[RelayClient] RELAY_CONNECT %s to %d.%d.%d.%d:%d (stream %u, %s)\n", key_short(target).c_str(),
          CVP_ADDR(relay), local_stream_id, initiator ? "initiator" : "responder");
  // On failure the slot is emptied and done is dropped without being called; the caller learns of
  // it from the 0.
  if (!send_(relay, target, value, static_cast<int32_t>(tag))) {
    --count_;
    attempts_[count_] = Attempt{};
    return 0;
  }
  return tag;
}

int RelayClient::_index(uint32_t id) const {
  for (int i = 0; i < count_; ++i) {
    if (attempts_[i].id == id) return i;
  }
  return -1;
}

// The slot is freed before the callback, so the callback may start another attempt.
void RelayClient::_finish(int i, const RelayPairResult& r) {
  const uint32_t id = attempts_[i].id;
  Done done = std::move(attempts_[i].done);
  --count_;
  // The last attempt fills the hole, which keeps the slots contiguous but not in order of age.
  if (i != count_) attempts_[i] = std::move(attempts_[count_]);
  attempts_[count_] = Attempt{};
  CVP_LOG("[RelayClient] attempt 0x%x: %s\n", id, to_string(r.status));
  if (done) done(id, r);
}

void RelayClient::cancel(uint32_t attempt) {
  const int i = _index(attempt);
  if (i < 0) return;
  attempts_[i].done = nullptr;
  _finish(i, RelayPairResult{});
}

bool RelayClient::on_response(int32_t tag, const DhtResponse& res) {
  const int i = tag > 0 ? _index(static_cast<uint32_t>(tag)) : -1;
  if (i < 0) return false;
  RelayPairResult r;
  r.relay = attempts_[i].relay;
  RelayConnectResponse answer;
  if (!res.value || !decode_relay_connect_response(res.value, res.value_len, &answer)) {
    // Nodes without the service give the general answer: no value.
    r.status = RelayStatus::kNotARelay;
  } else {
    r.status = answer.status;
    // A refusal in the error field wins over what the value says.
    r.ok = relay_accepted(answer.status) && res.error == 0;
    r.relay_stream_id = r.ok ? answer.stream_id : 0;
    // An accepting status with an error set becomes kRefusedBusy, so a result that is not ok never
    // carries an accepting status.
    if (!r.ok && relay_accepted(r.status)) r.status = RelayStatus::kRefusedBusy;
  }
  _finish(i, r);
  return true;
}

void RelayClient::on_request_failed(int32_t tag) {
  const int i = tag > 0 ? _index(static_cast<uint32_t>(tag)) : -1;
  if (i < 0) return;
  RelayPairResult r;
  r.relay = attempts_[i].relay;
  _finish(i, r);
}

void RelayClient::tick(uint64_t now) {
  // An attempt made at 5000 has its deadline at 15000 and ends in the first tick at or after that.
  for (int i = 0; i < count_;) {
    if (now < attempts_[i].deadline) {
      ++i;
      continue;
    }
    RelayPairResult r;
    r.relay = attempts_[i].relay;
    _finish(i, r);  // the last attempt moved here
  }
}

}  // namespace corvane
