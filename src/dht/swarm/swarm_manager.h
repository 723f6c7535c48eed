#pragma once

// Turns DHT discoveries into connections and keeps them up: every peer heard of under a joined
// topic or named with join_peer is attempted, at most kMaxParallel at a time and within a budget
// of kMaxPeers connections, ordered by a priority drawn from its history, and retried after
// batched backoffs. It dials through a callable the transport installs and hears of outcomes
// through connected / disconnected / connect_failed. Network thread only; time comes from tick.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "dht/swarm/retry_timer.h"
#include "dht/swarm/swarm_peer.h"
#include "encoding/records.h"

namespace corvane {

// A connection opened or closed, for the transport's swarm connection events.
struct SwarmEvent {
  int peer_id = 0;
  Key32 public_key{};
  bool client = false;
  bool connected = false;
};

// The values behind the scripting layer's swarm status dictionary. The defaults are what a node
// without a swarm manager reports.
struct SwarmStatus {
  int peers_known = 0;
  int peers_connected = 0;
  int connecting = 0;
  int queue_size = 0;
  int max_peers = 64;
  int max_parallel = 3;
  int explicit_count = 0;
  int all_connections = 0;
  int client_connections = 0;
  bool flushed = false;
};

class SwarmManager {
 public:
  static constexpr int kMaxPeers = 64;
  static constexpr int kMaxParallel = 3;
  // A connection at least this long resets the failure count to 1 when it ends.
  static constexpr uint64_t kLongLivedMs = 15000;
  // Explicit peers are retried outside the queue once this much per failure has passed.
  static constexpr uint64_t kExplicitBackoffMs = 1000;

  using ConnectFn = std::function<void(const Key32& public_key)>;
  using RandomFn = std::function<int()>;

  SwarmManager() = default;
  SwarmManager(const SwarmManager&) = delete;
  SwarmManager& operator=(const SwarmManager&) = delete;

  // Stores the node's key and the dialler and draws the retry intervals from `random` (an empty
  // one means the C library's rand). The callee of `connect` may report the outcome at once.
  void init(const Key32& own_public_key, ConnectFn connect, RandomFn random);

  void join_topic(const Key32& topic, bool server, bool client);
  // Open connections and running attempts stay; queued and waiting peers that nothing else wants
  // (no other joined topic, not explicit) are dropped.
  void leave_topic(const Key32& topic);
  void join_peer(const Key32& public_key);
  // Likewise drops the peer from the queue and the retry classes unless a joined topic wants it.
  void leave_peer(const Key32& public_key);
  // A discovery under `topic`, or under none (for example a find-peer result).
  void peer_found(const Key32& public_key, const std::optional<Key32>& topic);

  void connected(int peer_id, const Key32& public_key, bool client);
  void disconnected(int peer_id);
  void connect_failed(const Key32& public_key);

  void tick(uint64_t now);
  // Removes and returns the oldest event; false when there is none.
  bool next_event(SwarmEvent* out);
  SwarmStatus status() const;

  // Inspection.
  const SwarmPeer* find_peer(const Key32& public_key) const;
  // The retry class a peer waits in, -1 when none.
  int retry_class(const Key32& public_key) const { return retry_.class_of(public_key); }
  uint64_t retry_interval(int cls) const { return retry_.interval(cls); }
  bool topic_joined(const Key32& topic) const { return topics_.count(topic) != 0; }
  uint64_t now() const { return now_; }

 private:
  struct TopicFlags {
    bool server = false;
    bool client = false;
  };

  SwarmPeer* find(const Key32& key);
  SwarmPeer* get_or_create(const Key32& key);
  bool accepts_discovery(const Key32& key, const std::optional<Key32>& topic);
  bool should_be_connected(const SwarmPeer& p) const;
  int budget_multiplier() const;

  void enqueue(SwarmPeer* p);
  void dequeue(SwarmPeer* p);
  void attempt(SwarmPeer* p);
  void attempt_pass();
  void explicit_pass();
  void queue_pass();

  void release(const Key32& key);
  void count_failure(SwarmPeer* p);
  bool add_to_retry(SwarmPeer* p);
  void retry_or_collect(SwarmPeer* p);
  void drop_if_unwanted(SwarmPeer* p);
  void close_connection_record(SwarmPeer* p);
  void collect(SwarmPeer* p);

  int max_peers_ = kMaxPeers;
  int max_parallel_ = kMaxParallel;
  int connecting_ = 0;
  int all_connections_ = 0;
  int client_connections_ = 0;
  std::map<Key32, std::unique_ptr<SwarmPeer>> peers_;
  std::map<int, Key32> peer_ids_;
  std::set<Key32> explicit_;
  std::map<Key32, TopicFlags> topics_;
  std::deque<SwarmPeer*> queue_;  // highest priority first; a peer is here exactly when queued
  RetryTimer retry_;              // holds a key exactly when its peer is waiting
  ConnectFn connect_;
  Key32 own_public_key_{};
  uint64_t now_ = 0;
  std::deque<SwarmEvent> events_;
  int peers_connected_ = 0;
  bool flushing_ = false;
  std::vector<Key32> released_;  // scratch for tick
};

}  // namespace corvane
