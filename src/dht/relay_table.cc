/*
 * Keeps sessions and forwards in two vectors that are searched linearly, which their small caps
 * allow, and counts requests per endpoint in a hash map. Nothing here reads a clock: calls that
 * depend on time get now from their caller. Session lookups skip expired entries themselves, while
 * open, add_forward and expire also erase them. The session and forward pointers handed out point
 * into the vectors, so they hold only until the next call that adds or erases entries.
 */
#include "dht/relay_table.h"

#include <algorithm>

#include "dht/key_hash.h"

namespace corvane {

// Expired sessions go first, so they use up neither the table's nor the client's share. The relay
// tid counts up from first_tid past those in use toward the same announcer: with 7 and 8 taken, 7
// gives 9. Sessions with other announcers may have the same number, since lookups match address
// and tid together.
RelaySession* RelayTable::open(const IPv4Address& client, uint16_t client_tid, const IPv4Address& announcer,
                               const Key32& target, uint64_t now, uint16_t first_tid) {
  expire(now);
  if (static_cast<int>(sessions_.size()) >= kMaxSessions) return nullptr;
  const auto mine =
      std::count_if(sessions_.begin(), sessions_.end(), [&](const RelaySession& s) { return s.client == client; });
  if (mine >= kMaxSessionsPerClient) return nullptr;
  uint16_t tid = first_tid;
  while (find_by_relay_tid(announcer, tid, now)) ++tid;  // at most 256 sessions: ends quickly
  RelaySession s;
  s.client = client;
  s.client_tid = client_tid;
  s.announcer = announcer;
  s.target = target;
  s.relay_tid = tid;
  s.created_at = now;
  sessions_.push_back(std::move(s));
  return &sessions_.back();
}

void RelayTable::move_announcer(RelaySession& s, const IPv4Address& announcer, uint64_t now) {
  uint16_t tid = s.relay_tid;
  while (find_by_relay_tid(announcer, tid, now)) ++tid;
  s.announcer = announcer;
  s.relay_tid = tid;
}

RelaySession* RelayTable::find_by_client(const IPv4Address& client, uint16_t client_tid, uint64_t now) {
  for (RelaySession& s : sessions_) {
    if (live(s, now) && s.client == client && s.client_tid == client_tid) return &s;
  }
  return nullptr;
}

RelaySession* RelayTable::find_by_relay_tid(const IPv4Address& announcer, uint16_t relay_tid, uint64_t now) {
  for (RelaySession& s : sessions_) {
    if (live(s, now) && s.announcer == announcer && s.relay_tid == relay_tid) return &s;
  }
  return nullptr;
}

int RelayTable::sessions_of(const IPv4Address& end, uint64_t now, RelaySession** out, int max) {
  int n = 0;
  // open appends and erasing keeps the order, so walking backwards yields the newest first. The
  // caller's array needs room for max pointers.
  for (auto it = sessions_.rbegin(); it != sessions_.rend() && n < max; ++it) {
    if (live(*it, now) && (it->client == end || it->announcer == end)) out[n++] = &*it;
  }
  return n;
}

bool RelayTable::joins(const IPv4Address& a, const IPv4Address& b, uint64_t now) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const RelaySession& s) {
    return live(s, now) && ((s.client == a && s.announcer == b) || (s.client == b && s.announcer == a));
  });
}

RelayForward* RelayTable::add_forward(const IPv4Address& to, const IPv4Address& sender, uint16_t sender_tid,
                                      uint64_t now) {
  expire(now);
  if (static_cast<int>(forwards_.size()) >= kMaxForwards) return nullptr;
  RelayForward f;
  f.tag = next_tag_;
  next_tag_ = next_tag_ == kTagLast ? kTagFirst : next_tag_ + 1;
  f.to = to;
  f.sender = sender;
  f.sender_tid = sender_tid;
  f.created_at = now;
  forwards_.push_back(f);
  return &forwards_.back();
}

RelayForward* RelayTable::find_forward(int32_t tag) {
  for (RelayForward& f : forwards_) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

bool RelayTable::forwarding(const IPv4Address& sender, uint16_t sender_tid) const {
  return std::any_of(forwards_.begin(), forwards_.end(),
                     [&](const RelayForward& f) { return f.sender == sender && f.sender_tid == sender_tid; });
}

void RelayTable::finish_forward(const IPv4Address& sender, uint16_t sender_tid) {
  std::erase_if(forwards_, [&](const RelayForward& f) { return f.sender == sender && f.sender_tid == sender_tid; });
}

void RelayTable::expire(uint64_t now) {
  std::erase_if(sessions_, [&](const RelaySession& s) { return !live(s, now); });
  std::erase_if(forwards_, [&](const RelayForward& f) { return now >= f.created_at + kForwardMs; });
}

bool RelayRateLimit::allow(const IPv4Address& from, uint64_t now) {
  // The whole map is swept at most once a second, so a finished window may still be found below;
  // the check on its start then restarts it.
  if (now >= last_prune_ + 1000) {
    std::erase_if(windows_, [&](const auto& kv) { return now >= kv.second.start + 1000; });
    last_prune_ = now;
  }
  const uint64_t key = endpoint_key(from);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // A full map turns away new endpoints only; those already counted go on within their budget.
    if (windows_.size() >= kMaxEndpoints) return false;
    it = windows_.emplace(key, Window{now, 0}).first;
  }
  Window& w = it->second;
  // A window opens with the endpoint's own request: if that came at 5000, 100 requests pass up to
  // 5999, further ones are refused, and 6000 starts a new count.
  if (now >= w.start + 1000) w = Window{now, 0};
  if (w.count >= kPerSecond) return false;
  ++w.count;
  return true;
}

}  // namespace corvane
