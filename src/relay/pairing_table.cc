/*
 * Decides for an offer whether its token starts waiting, gets its second end, is answered as a
 * repeat or is refused. offer() looks the target up in pairings_ and goes on to _first or
 * _repeat_or_second; finish, cancel and expire move tokens on or remove them. The state counters
 * and the per-address records in hosts_ must change together with a pairing's state, so the
 * transitions adjust them in the same call. waiting_order_ may hold outdated entries, which are
 * compared with the map before use.
 */
#include "relay/pairing_table.h"

#include "common/log.h"

namespace corvane {

const char* to_string(PairingState s) {
  switch (s) {
    case PairingState::kWaiting:
      return "waiting";
    case PairingState::kPaired:
      return "paired";
    case PairingState::kSpent:
      return "spent";
  }
  return "unknown";
}

namespace {

// Both bounds belong to the range, which gives 0x0FFFFFFF ids. An offset of 0x0FFFFFFF wraps to 0
// and starts the counter at kStreamIdFirst again.
constexpr uint32_t kIdSpan = RelayPairingTable::kStreamIdLast - RelayPairingTable::kStreamIdFirst + 1;

bool same_end(const PairingEnd& e, const PairingOffer& o) {
  return e.address == o.from && e.stream_id == o.stream_id && e.initiator == o.initiator;
}

PairingDecision decided(RelayStatus status) {
  PairingDecision d;
  d.status = status;
  return d;
}

}  // namespace

RelayPairingTable::RelayPairingTable(const RelayLimits& limits, uint32_t first_id_offset)
    : limits_(limits), next_id_(kStreamIdFirst + first_id_offset % kIdSpan) {}

PairingDecision RelayPairingTable::offer(const PairingOffer& o, uint64_t now) {
  auto it = pairings_.find(o.target);
  if (it != pairings_.end()) return _repeat_or_second(it->second, o, now);
  return _first(o, now);
}

PairingDecision RelayPairingTable::_repeat_or_second(Pairing& p, const PairingOffer& o, uint64_t now) {
  for (int i = 0; i < p.end_count; ++i) {
    // A spent token matches no end here, so even a retransmission falls through to kRefusedToken.
    // Otherwise the answer carries the present state: a first end that asked while waiting and
    // asks again after pairing gets kPaired with the same relay stream id.
    if (!same_end(p.ends[i], o) || p.state == PairingState::kSpent) continue;
    PairingDecision d = decided(p.state == PairingState::kPaired ? RelayStatus::kPaired : RelayStatus::kWaiting);
    d.relay_stream_id = p.ends[i].relay_stream_id;
    d.repeated = true;
    d.pairing = &p;
    return d;
  }
  // Only one end of each role, and never a third.
  const PairingEnd& first = p.ends[0];
  const bool fits = p.state == PairingState::kWaiting && p.end_count == 1 && first.initiator != o.initiator &&
                    !(first.address == o.from && first.stream_id == o.stream_id);
  if (!fits) return decided(RelayStatus::kRefusedToken);
  // A refusal for lack of room leaves the first end waiting and untouched, so the second end can
  // ask again once a splice has ended.
  const RelayStatus room = _splice_room(p, o);
  if (room != RelayStatus::kPaired) return decided(room);
  PairingDecision d = decided(RelayStatus::kPaired);
  d.relay_stream_id = _add_second(p, o, now);
  d.completed = true;
  d.pairing = &p;
  return d;
}

uint32_t RelayPairingTable::_add_second(Pairing& p, const PairingOffer& o, uint64_t now) {
  _host(p.ends[0].address).waiting--;
  _unhost(p.ends[0].address);
  --waiting_;
  p.ends[p.end_count++] = PairingEnd{o.from, o.stream_id, o.initiator, _take_stream_id()};
  p.state = PairingState::kPaired;
  p.changed_at = now;
  ++paired_;
  _count_splice(p, +1);
  return p.ends[1].relay_stream_id;
}

// kPaired means that there is room, not that the state changed. Both addresses are checked, as the
// new splice will count against each.
RelayStatus RelayPairingTable::_splice_room(const Pairing& p, const PairingOffer& o) const {
  if (paired_ >= limits_.max_splices) return RelayStatus::kRefusedBusy;
  if (splices_with(p.ends[0].address) >= limits_.max_splices_per_host) return RelayStatus::kRefusedSource;
  if (splices_with(o.from) >= limits_.max_splices_per_host) return RelayStatus::kRefusedSource;
  return RelayStatus::kPaired;
}

PairingDecision RelayPairingTable::_first(const PairingOffer& o, uint64_t now) {
  // The per-source limit comes first, so a source that has reached it is refused without pushing
  // another's waiting token out through _make_room.
  if (waiting_from(o.from) >= limits_.max_pending_per_host) return decided(RelayStatus::kRefusedSource);
  if (waiting_ >= limits_.max_pending && !_make_room()) return decided(RelayStatus::kRefusedBusy);
  Pairing& p = pairings_[o.target];
  p = Pairing{};
  p.target = o.target;
  p.state = PairingState::kWaiting;
  p.created_at = p.changed_at = now;
  p.end_count = 1;
  p.ends[0] = PairingEnd{o.from, o.stream_id, o.initiator, _take_stream_id()};
  ++waiting_;
  _host(o.from).waiting++;
  waiting_order_.push_back({o.target, now});
  PairingDecision d = decided(RelayStatus::kWaiting);
  d.relay_stream_id = p.ends[0].relay_stream_id;
  d.pairing = &p;
  return d;
}

// The oldest waiting token goes: it has had the longest for its second end.
bool RelayPairingTable::_make_room() {
  while (!waiting_order_.empty()) {
    const Queued q = waiting_order_.front();
    waiting_order_.pop_front();
    auto it = pairings_.find(q.target);
    // The arrival time tells a reused token from its earlier entry: queued at 100, cancelled and
    // offered again at 250, it has created_at 250, so the entry from 100 is skipped and the one
    // from 250 counts.
    if (it == pairings_.end() || it->second.state != PairingState::kWaiting || it->second.created_at != q.at) continue;
    CVP_LOG("[RelayService] pairing table full: dropping waiting token %s\n", key_short(q.target).c_str());
    _drop_waiting(it->second, true);
    return true;
  }
  return false;
}

void RelayPairingTable::_drop_waiting(Pairing& p, bool report) {
  // _erase destroys p, so the callback gets a copy, and it runs last, when the counts and the map
  // no longer include the token.
  const Pairing copy = p;
  _host(copy.ends[0].address).waiting--;
  _unhost(copy.ends[0].address);
  --waiting_;
  _erase(copy.target);
  if (report && on_dropped) on_dropped(copy);
}

void RelayPairingTable::finish(const Key32& target, uint64_t now) {
  auto it = pairings_.find(target);
  if (it == pairings_.end() || it->second.state != PairingState::kPaired) return;
  Pairing& p = it->second;
  _count_splice(p, -1);
  --paired_;
  _release_ids(p);
  // Zeroed ids keep the later _erase from releasing them a second time, when they may already
  // belong to another pairing.
  for (PairingEnd& e : p.ends) e.relay_stream_id = 0;
  p.state = PairingState::kSpent;
  p.changed_at = now;
  ++spent_;
  spent_order_.push_back({target, now});
  while (spent_ > limits_.max_spent && !spent_order_.empty()) {
    const Key32 oldest = spent_order_.front().target;
    spent_order_.pop_front();
    _erase(oldest);
  }
}

void RelayPairingTable::cancel(const Key32& target) {
  auto it = pairings_.find(target);
  if (it == pairings_.end()) return;
  Pairing& p = it->second;
  if (p.state == PairingState::kWaiting) {
    _drop_waiting(p, false);
    return;
  }
  // _erase corrects only spent_ and the ids, so the splice counts have to be taken back while p
  // still exists.
  if (p.state == PairingState::kPaired) {
    _count_splice(p, -1);
    --paired_;
  }
  _erase(target);
}

void RelayPairingTable::expire(uint64_t now) {
  while (!waiting_order_.empty()) {
    const Queued q = waiting_order_.front();
    auto it = pairings_.find(q.target);
    const bool stale =
        it == pairings_.end() || it->second.state != PairingState::kWaiting || it->second.created_at != q.at;
    // Entries stand in arrival order, so the first one still in time ends the pass. One that
    // arrived at 1000 with a time-out of 10000 goes when now is 11000.
    if (!stale && now < q.at + limits_.pairing_timeout_ms) break;
    waiting_order_.pop_front();
    if (stale) continue;
    CVP_LOG("[RelayService] token %s: no second end after %llums\n", key_short(q.target).c_str(),
            static_cast<unsigned long long>(now - q.at));
    _drop_waiting(it->second, true);
  }
  while (!spent_order_.empty() && now >= spent_order_.front().at + limits_.spent_memory_ms) {
    const Key32 t = spent_order_.front().target;
    spent_order_.pop_front();
    auto it = pairings_.find(t);
    if (it != pairings_.end() && it->second.state == PairingState::kSpent) _erase(t);
  }
}

// next_id_ keeps its place, so ids given out before do not come back at once. on_dropped is not
// called.
void RelayPairingTable::clear() {
  pairings_.clear();
  hosts_.clear();
  ids_in_use_.clear();
  waiting_order_.clear();
  spent_order_.clear();
  waiting_ = paired_ = spent_ = 0;
}

const Pairing* RelayPairingTable::find(const Key32& target) const {
  auto it = pairings_.find(target);
  return it == pairings_.end() ? nullptr : &it->second;
}

int RelayPairingTable::waiting_from(const IPv4Address& a) const {
  auto it = hosts_.find(endpoint_key(a));
  return it == hosts_.end() ? 0 : it->second.waiting;
}

int RelayPairingTable::splices_with(const IPv4Address& a) const {
  auto it = hosts_.find(endpoint_key(a));
  return it == hosts_.end() ? 0 : it->second.splices;
}

void RelayPairingTable::_erase(const Key32& target) {
  auto it = pairings_.find(target);
  if (it == pairings_.end()) return;
  if (it->second.state == PairingState::kSpent) --spent_;
  _release_ids(it->second);
  pairings_.erase(it);
}

// A splice counts once against each address it has an end at.
void RelayPairingTable::_count_splice(const Pairing& p, int delta) {
  const IPv4Address& a = p.ends[0].address;
  const IPv4Address& b = p.ends[1].address;
  _host(a).splices += delta;
  if (endpoint_key(a) != endpoint_key(b)) _host(b).splices += delta;
  _unhost(a);
  _unhost(b);
}

void RelayPairingTable::_unhost(const IPv4Address& a) {
  auto it = hosts_.find(endpoint_key(a));
  if (it != hosts_.end() && it->second.waiting <= 0 && it->second.splices <= 0) hosts_.erase(it);
}

// Insertion into the set is the test for use: an id still held fails to insert and the counter
// moves on. The loop needs at least one free id to end.
uint32_t RelayPairingTable::_take_stream_id() {
  for (;;) {
    const uint32_t id = next_id_;
    next_id_ = next_id_ == kStreamIdLast ? kStreamIdFirst : next_id_ + 1;
    if (ids_in_use_.insert(id).second) return id;
  }
}

void RelayPairingTable::_release_ids(const Pairing& p) {
  for (int i = 0; i < p.end_count; ++i) {
    if (p.ends[i].relay_stream_id) ids_in_use_.erase(p.ends[i].relay_stream_id);
  }
}

}  // namespace corvane
