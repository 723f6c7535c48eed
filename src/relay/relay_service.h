#pragma once

// RelayService: what a node started with relaying enabled runs. It answers RELAY_CONNECT requests
// (relay_messages.h) through the DHT, pairs their ends by token (RelayPairingTable) and joins each
// pair's two streams (RelaySplice) on the node's own udx socket, within RelayLimits.
//
// Wiring by the owner (the transport), on the network thread:
//   RelayService relay(socket, limits);
//   relay.set_responder(RelayService::respond_through(rpc));
//   dht.on_relay_request = [&](const DhtRequest& r) { return relay.handle_request(r, uv_now(loop)); };
//   ... every pass: relay.tick(now);   and before the socket closes: relay.shutdown();
// A node without the service installs nothing: RELAY_CONNECT then gets the general answer.
//
// A request is answered at once, so the RPC layer's retransmissions get the same answer (the
// table is idempotent by token, source, stream id and role). The first end's stream is created
// unconnected when it is accepted, so what that end sends before its partner arrives is held (up
// to 64 datagrams) and delivered when the pair is joined.
//
// Log lines ("[RelayService] ...") are written under verbose logging; targets appear as their
// first four bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dht/key_hash.h"
#include "dht/rpc/dht_rpc.h"
#include "relay/pairing_table.h"
#include "relay/relay_limits.h"
#include "relay/relay_splice.h"
#include "relay/token_bucket.h"
#include "udx/udx.h"

namespace corvane {

struct RelayServiceStats {
  uint64_t requests = 0;
  uint64_t accepted = 0;  // answers that accepted an end (retransmissions included)
  uint64_t repeated = 0;  // retransmissions answered again
  uint64_t refused = 0;   // answers that refused
  uint64_t splices_started = 0;
  uint64_t splices_ended = 0;
  uint64_t waiting_dropped = 0;  // half-paired tokens that expired or made room
  uint64_t silent_closed = 0;    // joined pairs that never spoke, closed to make room for newer ones
  uint64_t bytes_forwarded = 0;  // by splices that have ended
};

class RelayService {
 public:
  // Sends the answer to a request: `error` for the answer's error field, `value` its value.
  using Respond = std::function<void(const DhtRequest& request, uint32_t error, const std::vector<uint8_t>& value)>;

  // `socket` is borrowed and must outlive the service; `id_seed` places the first relay stream
  // id (random when 0).
  explicit RelayService(udx::Socket& socket, const RelayLimits& limits = {}, uint32_t id_seed = 0);
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // The answer as a DHT response from `rpc`: with our id, no token, no closer nodes.
  static Respond respond_through(DhtRpc& rpc);
  void set_responder(Respond respond) { respond_ = std::move(respond); }

  // True when the request was a RELAY_CONNECT and has been answered; false for other commands
  // and after shutdown() (the general answer then says "not a relay"). `now_ms` is the loop's
  // time, as tick gets it.
  bool handle_request(const DhtRequest& request, uint64_t now_ms);
  void tick(uint64_t now_ms);
  // Destroys every stream (both ends of every splice see their stream close) and takes no more
  // requests. The streams finish closing from the loop; keep the service until then (or tick
  // until splice_count() is 0).
  void shutdown();
  bool shut_down() const { return shut_down_; }

  // Tests only: every splice made from now on gets this hook (see RelaySplice::Tamper).
  void set_tamper_for_test(RelaySplice::Tamper t) { tamper_ = std::move(t); }

  const RelayLimits& limits() const { return limits_; }
  const RelayServiceStats& stats() const { return stats_; }
  const RelayPairingTable& table() const { return table_; }
  const TokenBucket& total_budget() const { return total_; }
  // Splice objects alive, including waiting ones and those still closing.
  int splice_count() const { return static_cast<int>(splices_.size()); }
  const RelaySplice* splice(int i) const { return splices_[static_cast<size_t>(i)].get(); }
  // The splice of a token that is waiting or active, or null.
  const RelaySplice* find(const Key32& target) const;

 private:
  void _answer(const DhtRequest& req, RelayStatus status, uint32_t relay_stream_id);
  bool _open_waiting(const PairingDecision& d);
  bool _join(const PairingDecision& d);
  bool _would_join(const PairingOffer& o) const;
  int _spoken_splices() const;
  void _limit_silent(const Key32& keep);
  void _limit_spoken();
  RelaySplice* _live(const Key32& target);
  void _on_splice_ended(RelaySplice& s);
  void _reap();

  udx::Socket& socket_;
  RelayLimits limits_;
  RelayPairingTable table_;
  TokenBucket total_;
  Respond respond_;
  std::vector<std::unique_ptr<RelaySplice>> splices_;
  std::unordered_map<Key32, RelaySplice*, KeyHash> live_;  // waiting and active, by target
  RelaySplice::Tamper tamper_;
  uint64_t now_ = 0;
  bool shut_down_ = false;
  RelayServiceStats stats_;
};

}  // namespace corvane
