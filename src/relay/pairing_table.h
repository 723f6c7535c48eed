#pragma once

// RelayPairingTable: which tokens a relay is pairing, without any I/O. It decides every
// RELAY_CONNECT request (take the first end, pair the second, answer a retransmission the same,
// refuse a third end) and keeps the bounds of RelayLimits on waiting tokens and splices, per
// source address and in all. Time is given with each call.
//
// A token (its target, BLAKE2b-256 of the token) goes through:
//   waiting  one end is in; dropped `pairing_timeout_ms` after it arrived, or earlier when the
//            table needs room for a new token (oldest waiting first)
//   paired   both ends are in, one the handshake's initiator and one its responder; the splice
//            runs until the owner calls finish()
//   spent    the splice ended; the token is refused for `spent_memory_ms`
// Requests are idempotent by token + source address + stream id + role: a retransmission gets the
// answer the first copy got, whatever state the token reached since (waiting or paired).
//
// Each end gets a relay stream id of its own, from a counter over [kStreamIdFirst, kStreamIdLast]
// that skips ids in use, so they never meet the transport's own stream ids.

#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "dht/key_hash.h"
#include "encoding/records.h"
#include "relay/relay_limits.h"
#include "relay/relay_messages.h"

namespace corvane {

enum class PairingState { kWaiting, kPaired, kSpent };
const char* to_string(PairingState s);

struct PairingEnd {
  IPv4Address address;  // the request's source: where the relay's stream for this end sends
  uint32_t stream_id = 0;
  bool initiator = false;
  uint32_t relay_stream_id = 0;
};

struct Pairing {
  Key32 target{};
  PairingState state = PairingState::kWaiting;
  PairingEnd ends[2];
  int end_count = 0;
  uint64_t created_at = 0;  // first end
  uint64_t changed_at = 0;  // last change of state
};

struct PairingOffer {
  Key32 target{};
  IPv4Address from;
  uint32_t stream_id = 0;
  bool initiator = false;
};

struct PairingDecision {
  RelayStatus status = RelayStatus::kRefusedMalformed;
  uint32_t relay_stream_id = 0;      // for the asker, when accepted
  bool repeated = false;             // a retransmission: nothing changed
  bool completed = false;            // this request brought the second end
  const Pairing* pairing = nullptr;  // valid until the next call that changes the table
};

class RelayPairingTable {
 public:
  // Our tuning constants.
  static constexpr uint32_t kStreamIdFirst = 0x60000001;
  static constexpr uint32_t kStreamIdLast = 0x6FFFFFFF;

  // A waiting token left the table (expired or made room): its end's stream goes too.
  std::function<void(const Pairing& pairing)> on_dropped;

  // `first_id_offset` picks where the stream id counter starts within its range.
  explicit RelayPairingTable(const RelayLimits& limits, uint32_t first_id_offset = 0);

  PairingDecision offer(const PairingOffer& offer, uint64_t now);
  // The splice of a paired token ended: the token becomes spent and frees its splice share.
  void finish(const Key32& target, uint64_t now);
  // Removes a token whatever its state, without on_dropped (its owner could not set it up).
  void cancel(const Key32& target);
  // Drops waiting tokens past their time-out and forgets old spent ones.
  void expire(uint64_t now);
  void clear();

  const Pairing* find(const Key32& target) const;
  int waiting_count() const { return waiting_; }
  int paired_count() const { return paired_; }
  int spent_count() const { return spent_; }
  int waiting_from(const IPv4Address& a) const;
  int splices_with(const IPv4Address& a) const;

 private:
  struct HostCount {
    int waiting = 0;
    int splices = 0;
  };
  struct Queued {
    Key32 target;
    uint64_t at;
  };

  PairingDecision _repeat_or_second(Pairing& p, const PairingOffer& o, uint64_t now);
  uint32_t _add_second(Pairing& p, const PairingOffer& o, uint64_t now);
  PairingDecision _first(const PairingOffer& o, uint64_t now);
  RelayStatus _splice_room(const Pairing& p, const PairingOffer& o) const;
  bool _make_room();
  void _drop_waiting(Pairing& p, bool report);
  void _erase(const Key32& target);
  void _count_splice(const Pairing& p, int delta);
  HostCount& _host(const IPv4Address& a) { return hosts_[endpoint_key(a)]; }
  void _unhost(const IPv4Address& a);
  uint32_t _take_stream_id();
  void _release_ids(const Pairing& p);

  RelayLimits limits_;
  std::unordered_map<Key32, Pairing, KeyHash> pairings_;
  std::unordered_map<uint64_t, HostCount> hosts_;
  std::unordered_set<uint32_t> ids_in_use_;
  std::deque<Queued> waiting_order_;  // by arrival; entries no longer waiting are skipped
  std::deque<Queued> spent_order_;
  int waiting_ = 0;
  int paired_ = 0;
  int spent_ = 0;
  uint32_t next_id_;
};

}  // namespace corvane
