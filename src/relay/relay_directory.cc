/*
 * Keeps a bounded list of relays found through topic lookups and picks one for a connection.
 * tick() starts a lookup when one is due, on_peer_found feeds its results to add(), and
 * on_query_finished clears qid_, without which no further lookup starts. Reported failures lower a
 * candidate's rank. Pointers from find and choose point into candidates_, where a later add() may
 * overwrite the entry.
 */
#include "relay/relay_directory.h"

#include <algorithm>

#include "common/log.h"
#include "relay/relay_messages.h"

namespace corvane {

RelayDirectory::RelayDirectory(Lookup lookup) : lookup_(std::move(lookup)) {}

void RelayDirectory::tick(uint64_t now) {
  if (qid_ != 0) return;
  const bool empty = count(now) == 0;
  if (!empty) empty_retry_ms_ = kRetryEmptyFirstMs;
  const uint64_t every = empty ? empty_retry_ms_ : kRefreshMs;
  if (looked_up_ && now < last_lookup_ + every) return;
  // The wait doubles, up to kRetryEmptyMs, with each repeated lookup that starts from an empty
  // list: 1000 becomes 2000, then 4000. A live candidate resets it above.
  if (looked_up_ && empty) empty_retry_ms_ = std::min(empty_retry_ms_ * 2, kRetryEmptyMs);
  refresh(now);
}

void RelayDirectory::refresh(uint64_t now) {
  if (qid_ != 0 || !lookup_) return;
  looked_up_ = true;
  last_lookup_ = now;
  qid_ = lookup_(relay_topic());
  CVP_DISCOVERY_LOG("[RelayDirectory] looking up relays: qid=%u\n", qid_);
}

bool RelayDirectory::on_peer_found(uint32_t qid, const FoundPeer& peer, uint64_t now) {
  if (qid == 0 || qid != qid_) return false;
  if (peer.relay_count > 0 && add(peer.public_key, peer.relays[0], now)) {
    CVP_DISCOVERY_LOG("[RelayDirectory] relay %s at %s\n", key_short(peer.public_key).c_str(),
                      peer.relays[0].to_string().c_str());
  }
  return true;
}

void RelayDirectory::on_query_finished(uint32_t qid) {
  if (qid != 0 && qid == qid_) qid_ = 0;
}

int RelayDirectory::_index(const Key32& public_key) const {
  for (int i = 0; i < count_; ++i) {
    if (candidates_[i].public_key == public_key) return i;
  }
  return -1;
}

bool RelayDirectory::add(const Key32& public_key, const IPv4Address& address, uint64_t now) {
  if (address.host_u32() == 0 || address.port == 0 || (has_self_ && public_key == self_)) return false;
  int i = _index(public_key);
  if (i < 0 && count_ < kCapacity) {
    i = count_++;
    candidates_[i] = RelayCandidate{};
  } else if (i < 0) {
    // A full list gives up the entry seen longest ago. A key already known keeps its slot and its
    // failure count; only its address and time are renewed.
    i = 0;
    for (int j = 1; j < count_; ++j) {
      if (candidates_[j].seen_at < candidates_[i].seen_at) i = j;
    }
    candidates_[i] = RelayCandidate{};
  }
  RelayCandidate& c = candidates_[i];
  c.public_key = public_key;
  c.address = address;
  c.seen_at = now;
  return true;
}

void RelayDirectory::report_failure(const Key32& public_key, uint64_t now) {
  const int i = _index(public_key);
  if (i < 0) return;
  ++candidates_[i].failures;
  candidates_[i].failed_at = now;
}

void RelayDirectory::report_success(const Key32& public_key) {
  const int i = _index(public_key);
  if (i >= 0) candidates_[i].failures = 0;
}

const RelayCandidate* RelayDirectory::find(const Key32& public_key, uint64_t now) const {
  const int i = _index(public_key);
  return i >= 0 && _live(candidates_[i], now) ? &candidates_[i] : nullptr;
}

const RelayCandidate* RelayDirectory::find_address(const IPv4Address& address, uint64_t now) const {
  for (int i = 0; i < count_; ++i) {
    if (candidates_[i].address == address && _live(candidates_[i], now)) return &candidates_[i];
  }
  return nullptr;
}

bool RelayDirectory::_better(const RelayCandidate& a, const RelayCandidate& b, uint64_t now) const {
  // Failures count only while _failing holds: if a has 2 that no longer count and b has 1 that
  // does, they compare as 0 to 1 and a wins even if b was seen later.
  const int fa = _failing(a, now) ? a.failures : 0;
  const int fb = _failing(b, now) ? b.failures : 0;
  if (fa != fb) return fa < fb;
  return a.seen_at > b.seen_at;
}

const RelayCandidate* RelayDirectory::choose(const IPv4Address* preferred, const Key32* exclude, int exclude_count,
                                             uint64_t now) const {
  auto usable = [&](const RelayCandidate& c) {
    if (!_live(c, now)) return false;
    for (int k = 0; exclude && k < exclude_count; ++k) {
      if (c.public_key == exclude[k]) return false;
    }
    return true;
  };
  if (preferred) {
    const RelayCandidate* p = find_address(*preferred, now);
    // A preferred relay that is failing gets no shortcut but still takes part in the scan below,
    // so it can be chosen when nothing ranks better.
    if (p && usable(*p) && !_failing(*p, now)) return p;
  }
  const RelayCandidate* best = nullptr;
  for (int i = 0; i < count_; ++i) {
    if (usable(candidates_[i]) && (!best || _better(candidates_[i], *best, now))) best = &candidates_[i];
  }
  return best;
}

// Entries that are no longer live keep their slots until add() renews or replaces them, so the
// result can be below count_.
int RelayDirectory::count(uint64_t now) const {
  int n = 0;
  for (int i = 0; i < count_; ++i) n += _live(candidates_[i], now);
  return n;
}

}  // namespace corvane
