/*
 * Moves each known peer between the priority queue, a running attempt, an open connection and the
 * retry classes as joins, discoveries and outcomes come in. A reported outcome first updates the
 * counters and the peer's history, then files the peer for retry or deletes it, and then may start
 * new attempts. The tick supplies the clock and puts released peers back in the queue. Counters
 * and per-peer flags must change together, because a record is deleted once no flag holds it and
 * the queue keeps raw pointers. Nothing is dialled until init has installed a dialler, which may
 * call back in during a pass.
 */
#include "dht/swarm/swarm_manager.h"

#include <algorithm>
#include <utility>

#include "common/log.h"

namespace corvane {

namespace {

// Stops at zero, so an unmatched decrement cannot drive a counter negative and widen the budget.
void lower(int& v) {
  if (v > 0) --v;
}

}  // namespace

void SwarmManager::init(const Key32& own_public_key, ConnectFn connect, RandomFn random) {
  own_public_key_ = own_public_key;
  connect_ = std::move(connect);
  retry_.draw_intervals(random);
}

// --- topics and explicit peers ---

void SwarmManager::join_topic(const Key32& topic, bool server, bool client) { topics_[topic] = {server, client}; }

void SwarmManager::leave_topic(const Key32& topic) {
  if (topics_.erase(topic) == 0) return;
  for (auto it = peers_.begin(); it != peers_.end();) {
    SwarmPeer* p = (it++)->second.get();  // step first: the peer may be collected
    drop_if_unwanted(p);
  }
}

void SwarmManager::join_peer(const Key32& public_key) {
  SwarmPeer* p = get_or_create(public_key);
  if (!p) return;
  explicit_.insert(public_key);
  p->is_explicit = true;
  if (p->is_connected() || p->connecting) return;
  if (p->attempts > 3) p->attempts = 3;
  if (p->queued) return;
  p->priority = swarm_priority(*p);
  enqueue(p);
  if (!flushing_) attempt_pass();
}

void SwarmManager::leave_peer(const Key32& public_key) {
  SwarmPeer* p = find(public_key);
  if (!p) return;
  p->is_explicit = false;
  explicit_.erase(public_key);
  drop_if_unwanted(p);
}

// --- discoveries ---

bool SwarmManager::accepts_discovery(const Key32& key, const std::optional<Key32>& topic) {
  if (topics_.empty()) {
    const SwarmPeer* p = find(key);
    return p && p->is_explicit;
  }
  return !topic || topics_.count(*topic) != 0;
}

void SwarmManager::peer_found(const Key32& public_key, const std::optional<Key32>& topic) {
  if (!accepts_discovery(public_key, topic)) return;
  SwarmPeer* p = get_or_create(public_key);
  if (!p) return;
  if (topic) {
    p->topics.insert(*topic);
  } else {
    // A find without a topic is credited to each joined topic, so the peer stays wanted until the
    // last of them is left.
    for (const auto& t : topics_) p->topics.insert(t.first);
  }
  if (p->is_connected() || p->connecting) return;
  if (p->priority < 2 || !p->client) {
    // Found again: a peer that never worked out, or that dialled us, starts with a clean history.
    p->client = p->proven = p->tried = false;
    p->attempts = 0;
  } else if (p->is_explicit && p->attempts > 3) {
    p->attempts = 3;
  }
  if (p->queued || p->attempts > 3) return;
  p->priority = swarm_priority(*p);
  enqueue(p);
  if (!flushing_) attempt_pass();
}

// --- connection outcomes ---

void SwarmManager::connected(int peer_id, const Key32& public_key, bool client) {
  SwarmPeer* p = get_or_create(public_key);
  if (!p) return;
  // Read before the flags change: it tells whether attempt has already counted this connection.
  const bool was_connecting = p->connecting;
  close_connection_record(p);  // a second report for the same key replaces the first
  p->proven = true;
  p->connecting = false;
  if (p->queued) dequeue(p);
  p->connected_at = static_cast<int64_t>(now_);
  // Set only after the old record is closed, since close_connection_record reads the previous
  // value to lower client_connections_.
  p->client = client;
  p->peer_id = peer_id;
  ++peers_connected_;
  if (was_connecting) {
    // Our attempt is over: either it succeeded or the other side's connection replaced it.
    lower(connecting_);
    // attempt counted a client connection, but the other side dialled; all_connections_ keeps its
    // count for the connection now open.
    if (!client) lower(client_connections_);
  } else {
    // Not dialled through us: count it now so that its disconnect balances.
    ++all_connections_;
    if (client) ++client_connections_;
  }
  peer_ids_[peer_id] = public_key;
  events_.push_back({peer_id, public_key, client, true});
  CVP_LOG("[SwarmManager] connected %s peer=%d client=%d\n", key_short(public_key).c_str(), peer_id, client ? 1 : 0);
  if (client && connecting_ < max_parallel_ && !flushing_) attempt_pass();
}

void SwarmManager::disconnected(int peer_id) {
  // An id that a newer connection replaced is no longer in the map, so its late report changes
  // nothing.
  auto it = peer_ids_.find(peer_id);
  if (it == peer_ids_.end()) return;
  const Key32 key = it->second;
  peer_ids_.erase(it);
  SwarmPeer* p = find(key);
  if (!p) return;
  // Runs while connected_at is still set, because the length of the connection decides the new
  // count.
  count_failure(p);
  p->connected_at = -1;
  p->last_failure = now_;
  p->peer_id = 0;
  lower(peers_connected_);
  lower(all_connections_);
  if (p->client) lower(client_connections_);
  events_.push_back({peer_id, key, p->client, false});
  CVP_LOG("[SwarmManager] disconnected %s peer=%d attempts=%d\n", key_short(key).c_str(), peer_id, p->attempts);
  // May delete p, so the event and the log line come first.
  retry_or_collect(p);
  if (!flushing_) attempt_pass();
}

void SwarmManager::connect_failed(const Key32& public_key) {
  // Attempts the swarm did not start (unknown keys, peers not connecting) are not ours to count.
  SwarmPeer* p = find(public_key);
  if (!p || !p->connecting) return;
  p->connecting = false;
  lower(all_connections_);
  lower(client_connections_);
  lower(connecting_);
  p->last_failure = now_;
  count_failure(p);
  p->connected_at = -1;
  CVP_LOG("[SwarmManager] connect failed %s attempts=%d\n", key_short(public_key).c_str(), p->attempts);
  // The failure is recorded before the next pass, so the pass honours its backoff.
  retry_or_collect(p);
  if (connecting_ < max_parallel_ && !flushing_) attempt_pass();
}

void SwarmManager::count_failure(SwarmPeer* p) {
  // Opened at 1000 and closed at 16000 gives 15000, long enough, so attempts becomes 1; closed at
  // 15999, it goes up by one instead. The first time comparison keeps the unsigned subtraction
  // from wrapping.
  const bool long_lived = p->is_connected() && now_ >= static_cast<uint64_t>(p->connected_at) &&
                          now_ - static_cast<uint64_t>(p->connected_at) >= kLongLivedMs;
  p->attempts = long_lived ? 1 : p->attempts + 1;
}

// --- tick, queue and attempts ---

void SwarmManager::tick(uint64_t now) {
  now_ = now;
  released_.clear();
  retry_.step(now, &released_);
  for (const Key32& key : released_) release(key);
  if (!flushing_) attempt_pass();
}

void SwarmManager::release(const Key32& key) {
  SwarmPeer* p = find(key);
  if (!p) return;
  p->waiting = false;
  if (p->is_explicit && p->attempts > 3) p->attempts = 3;
  if (!p->queued && p->attempts <= 3) {
    p->priority = swarm_priority(*p);
    if (!p->is_connected() && !p->connecting) enqueue(p);
  }
  collect(p);  // nothing may hold it any more, for example after it left the explicit set
}

bool SwarmManager::next_event(SwarmEvent* out) {
  if (events_.empty()) return false;
  if (out) *out = events_.front();
  events_.pop_front();
  return true;
}

void SwarmManager::enqueue(SwarmPeer* p) {
  p->queued = true;
  // Goes before the first lower priority, so equals keep arrival order: adding 3 to 4, 3, 1 puts
  // it between the old 3 and the 1. The priority must be set before the call.
  auto it = std::find_if(queue_.begin(), queue_.end(), [p](const SwarmPeer* q) { return q->priority < p->priority; });
  queue_.insert(it, p);
}

void SwarmManager::dequeue(SwarmPeer* p) {
  auto it = std::find(queue_.begin(), queue_.end(), p);
  if (it != queue_.end()) queue_.erase(it);
  p->queued = false;
}

void SwarmManager::attempt_pass() {
  if (!connect_) return;  // nothing can dial yet; peers keep their places
  // Outcomes reported from inside connect_ see the flag and start no pass of their own, which
  // would change the queue and slots under this one.
  flushing_ = true;
  explicit_pass();
  queue_pass();
  flushing_ = false;
}

void SwarmManager::explicit_pass() {
  // Walks by key rather than by iterator: the dialler may report back into this object.
  auto it = explicit_.begin();
  while (it != explicit_.end() && connecting_ < max_parallel_) {
    const Key32 key = *it;
    SwarmPeer* p = find(key);
    // Two failures mean a wait of 2000 ms since the last one; none means no wait. Comparing with
    // last_failure first guards the unsigned subtraction. A peer already connecting is turned away
    // in attempt.
    if (p && p->attempts <= 4 && !p->is_connected() && now_ >= p->last_failure &&
        now_ - p->last_failure >= static_cast<uint64_t>(p->attempts) * kExplicitBackoffMs) {
      attempt(p);
    }
    // Finds the next key even if the callback removed this one from the set.
    it = explicit_.upper_bound(key);
  }
}

// Explicit peers shrink the share left to the queue: with a limit of 64, queue attempts stop at 64
// connections when there are none, 32 with one, 22 with two or three, and 16 with more.
int SwarmManager::budget_multiplier() const {
  const size_t n = explicit_.size();
  if (n == 0) return 1;
  if (n == 1) return 2;
  return n <= 3 ? 3 : 4;
}

void SwarmManager::queue_pass() {
  while (!queue_.empty() && connecting_ < max_parallel_ && budget_multiplier() * all_connections_ < max_peers_) {
    SwarmPeer* p = queue_.front();
    queue_.pop_front();
    p->queued = false;
    if (p->is_connected() || p->connecting) {
      collect(p);
      continue;
    }
    attempt(p);
  }
}

void SwarmManager::attempt(SwarmPeer* p) {
  if (p->is_connected() || p->connecting) return;
  if (p->queued) dequeue(p);
  p->tried = true;
  p->connecting = true;
  // Counted before connect_, so that a failure reported from inside the call lowers what was
  // raised.
  ++connecting_;
  ++all_connections_;
  ++client_connections_;
  const Key32 key = p->public_key;  // the dialler may report a failure at once and end the peer
  CVP_LOG("[SwarmManager] attempt %s priority=%d attempts=%d\n", key_short(key).c_str(), p->priority, p->attempts);
  connect_(key);
}

// --- retry and collection ---

bool SwarmManager::should_be_connected(const SwarmPeer& p) const {
  if (p.is_explicit) return true;
  return std::any_of(p.topics.begin(), p.topics.end(), [this](const Key32& t) { return topics_.count(t) != 0; });
}

bool SwarmManager::add_to_retry(SwarmPeer* p) {
  int cls;
  if (p->attempts > 3) {
    if (!p->is_explicit) return false;
    cls = 3;
  } else if (p->attempts == 0) {
    cls = 0;
  } else if (p->proven) {
    cls = p->attempts - 1;  // 1, 2, 3 -> classes 0, 1, 2
  } else {
    // Peers not yet proven start one class further along: the first failure goes to class 1, the
    // second and third to class 2.
    cls = p->attempts == 1 ? 1 : 2;
  }
  retry_.add(cls, p->public_key);
  return true;
}

void SwarmManager::retry_or_collect(SwarmPeer* p) {
  p->waiting = should_be_connected(*p) && add_to_retry(p);
  // A peer can be dialled or connected while its key still waits from an earlier failure, so the
  // key is taken out here.
  if (!p->waiting) retry_.remove(p->public_key);
  if (!p->waiting && p->attempts > 3) {
    CVP_LOG("[SwarmManager] forgetting %s after %d failures\n", key_short(p->public_key).c_str(), p->attempts);
  }
  collect(p);
}

void SwarmManager::drop_if_unwanted(SwarmPeer* p) {
  if (should_be_connected(*p)) return;
  if (p->queued) dequeue(p);
  if (p->waiting) retry_.remove(p->public_key);
  p->waiting = false;
  collect(p);
}

void SwarmManager::close_connection_record(SwarmPeer* p) {
  if (!p->is_connected()) return;
  auto it = peer_ids_.find(p->peer_id);
  if (it != peer_ids_.end() && it->second == p->public_key) peer_ids_.erase(it);
  lower(peers_connected_);
  lower(all_connections_);
  if (p->client) lower(client_connections_);
  p->connected_at = -1;
  p->peer_id = 0;
}

// Deletes the record, so p must not be used afterwards. A queued peer is kept, which keeps the raw
// pointers in queue_ valid.
void SwarmManager::collect(SwarmPeer* p) {
  if (p->queued || p->is_explicit || p->waiting || p->is_connected() || p->connecting) return;
  peers_.erase(p->public_key);
}

// --- lookups and status ---

SwarmPeer* SwarmManager::find(const Key32& key) {
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second.get();
}

const SwarmPeer* SwarmManager::find_peer(const Key32& public_key) const {
  auto it = peers_.find(public_key);
  return it == peers_.end() ? nullptr : it->second.get();
}

SwarmPeer* SwarmManager::get_or_create(const Key32& key) {
  if (key == own_public_key_) return nullptr;
  // operator[] leaves an empty pointer for a new key, filled just below; records keep their
  // address while the map grows.
  auto& slot = peers_[key];
  if (!slot) {
    slot = std::make_unique<SwarmPeer>();
    slot->public_key = key;
  }
  return slot.get();
}

SwarmStatus SwarmManager::status() const {
  SwarmStatus s;
  s.peers_known = static_cast<int>(peers_.size());
  s.peers_connected = peers_connected_;
  s.connecting = connecting_;
  s.queue_size = static_cast<int>(queue_.size());
  s.max_peers = max_peers_;
  s.max_parallel = max_parallel_;
  s.explicit_count = static_cast<int>(explicit_.size());
  s.all_connections = all_connections_;
  s.client_connections = client_connections_;
  // False while the budget holds peers back in the queue, even with no attempt running.
  s.flushed = queue_.empty() && connecting_ == 0;
  return s;
}

}  // namespace corvane
