#pragma once

// RelayClient: an end's side of pairing. For a connection that goes through a relay, each end
// sends the relay one RELAY_CONNECT request (relay_messages.h) carrying BLAKE2b-256 of the token
// both ends agreed on, its role and its own local stream id, and learns the id of the relay's
// stream for it. The end then connects its stream to (relay address, that id).
//
// The request goes out through the function given at construction (normally DhtRpc, which
// retransmits it every 2 s); its answer comes back through on_response, tagged in
// [VaelDht::kRelayTagFirst, VaelDht::kRelayTagLast]. An attempt ends once, through its callback:
// answered (accepted or refused), failed by the RPC layer (on_request_failed), cancelled (no
// callback), or after kTimeoutMs without an answer. Time comes from the calls. Network thread
// only; the callback may call back in.

#include <cstdint>
#include <functional>
#include <vector>

#include "dht/rpc/dht_message.h"
#include "encoding/records.h"
#include "relay/relay_messages.h"

namespace corvane {

class DhtRpc;

struct RelayPairResult {
  bool ok = false;
  RelayStatus status = RelayStatus::kNoAnswer;
  uint32_t relay_stream_id = 0;  // where the end's stream connects, when ok
  IPv4Address relay;
};

class RelayClient {
 public:
  // Our tuning constants: one attempt per connector slot, and as long as a relay keeps the first
  // end of a token waiting.
  static constexpr int kMaxAttempts = 16;
  static constexpr uint64_t kTimeoutMs = 10000;

  // Sends one tracked request; false when it could not go out.
  using SendRequest =
      std::function<bool(const IPv4Address& to, const Key32& target, const std::vector<uint8_t>& value, int32_t tag)>;
  using Done = std::function<void(uint32_t attempt, const RelayPairResult& result)>;

  explicit RelayClient(SendRequest send);
  // RELAY_CONNECT requests through the rpc (not internal, no token).
  static SendRequest send_through(DhtRpc& rpc);

  // An attempt id (the request's tag), or 0 when all kMaxAttempts are in use or sending failed.
  uint32_t pair(const IPv4Address& relay, const uint8_t token[kRelayTokenSize], bool initiator,
                uint32_t local_stream_id, uint64_t now, Done done);
  void cancel(uint32_t attempt);
  // True when the answer was for one of our attempts (then it is consumed).
  bool on_response(int32_t tag, const DhtResponse& response);
  void on_request_failed(int32_t tag);
  void tick(uint64_t now);

  int active_count() const { return count_; }

 private:
  struct Attempt {
    uint32_t id = 0;
    IPv4Address relay;
    uint64_t deadline = 0;
    Done done;
  };

  int _index(uint32_t id) const;
  void _finish(int i, const RelayPairResult& r);
  uint32_t _next_tag();

  SendRequest send_;
  Attempt attempts_[kMaxAttempts];
  int count_ = 0;
  uint32_t counter_ = 0;
};

}  // namespace corvane
