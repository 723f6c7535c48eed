#pragma once

// RelayDirectory: the relays a client knows, collected from lookups of the relay topic (each
// relay's peer record names its own address as its one relay address, relay_messages.h), with the
// choice of one for a connection.
//
// The owner gives it a way to start a lookup and routes the lookup's found peers and its end
// here (the transport chains on_peer_found and on_query_finished). tick() looks the topic up
// every kRefreshMs; while it knows no relay, again after kRetryEmptyFirstMs, then twice as long
// each time up to kRetryEmptyMs (a node that bootstraps before the relays have announced
// themselves finds them within seconds, and a DHT without relays is not asked every 2 s).
//
// Choosing (choose): the preferred address when it is a known relay that has not failed lately
// (the node the handshake went through is the natural one: both ends already reach it); otherwise
// the known relay with the fewest recent failures, then the one seen last. Keys to leave out (our
// own, the remote peer's) are never chosen. Candidates expire kTtlMs after they were last seen.
// Time is given with each call.

#include <cstdint>
#include <functional>

#include "dht/peer_record.h"
#include "encoding/records.h"

namespace corvane {

struct RelayCandidate {
  Key32 public_key{};
  IPv4Address address;
  uint64_t seen_at = 0;
  uint64_t failed_at = 0;
  int failures = 0;  // since the last success
};

class RelayDirectory {
 public:
  // Our tuning constants.
  static constexpr int kCapacity = 16;
  static constexpr uint64_t kRefreshMs = 10 * 60 * 1000;
  static constexpr uint64_t kRetryEmptyFirstMs = 2 * 1000;
  static constexpr uint64_t kRetryEmptyMs = 30 * 1000;
  static constexpr uint64_t kTtlMs = 30 * 60 * 1000;
  static constexpr uint64_t kFailureMemoryMs = 60 * 1000;

  // Starts a lookup of the topic; its query id, 0 when refused.
  using Lookup = std::function<uint32_t(const Key32& topic)>;

  explicit RelayDirectory(Lookup lookup = {});
  void set_lookup(Lookup lookup) { lookup_ = std::move(lookup); }
  // Our own key: never a candidate (a relay looking for relays skips itself).
  void set_self(const Key32& public_key) {
    self_ = public_key;
    has_self_ = true;
  }

  void tick(uint64_t now);
  // Starts a lookup now unless one is running.
  void refresh(uint64_t now);
  // True when the answer belonged to our lookup (then it is consumed, whether kept or not).
  bool on_peer_found(uint32_t qid, const FoundPeer& peer, uint64_t now);
  void on_query_finished(uint32_t qid);

  // Adds or refreshes a relay; false for a zero address or port, or our own key. A full
  // directory makes room by dropping the candidate seen longest ago.
  bool add(const Key32& public_key, const IPv4Address& address, uint64_t now);
  void report_failure(const Key32& public_key, uint64_t now);
  void report_success(const Key32& public_key);

  const RelayCandidate* find(const Key32& public_key, uint64_t now) const;
  const RelayCandidate* find_address(const IPv4Address& address, uint64_t now) const;
  const RelayCandidate* choose(const IPv4Address* preferred, const Key32* exclude, int exclude_count,
                               uint64_t now) const;
  // Live candidates.
  int count(uint64_t now) const;
  uint32_t lookup_in_progress() const { return qid_; }

 private:
  bool _live(const RelayCandidate& c, uint64_t now) const { return now < c.seen_at + kTtlMs; }
  bool _failing(const RelayCandidate& c, uint64_t now) const {
    return c.failures > 0 && now < c.failed_at + kFailureMemoryMs;
  }
  bool _better(const RelayCandidate& a, const RelayCandidate& b, uint64_t now) const;
  int _index(const Key32& public_key) const;

  Lookup lookup_;
  RelayCandidate candidates_[kCapacity];
  int count_ = 0;
  uint32_t qid_ = 0;
  bool looked_up_ = false;
  uint64_t last_lookup_ = 0;
  uint64_t empty_retry_ms_ = kRetryEmptyFirstMs;
  Key32 self_{};
  bool has_self_ = false;
};

}  // namespace corvane
