/*
 * Decides which holder is asked for which missing chunk. A chunk stays in the missing set until it
 * is accepted, and an entry in the assigned map marks it as currently asked for; the holder's
 * in_flight count follows those entries and must change with them. Accepting or rejecting a chunk,
 * or losing a holder, frees requests and runs the scheduler again. The scheduler first hands out
 * unassigned chunks, then lets holders with room left take over old requests. State is settled
 * before any callback is called.
 */
#include "overlay/transfer.h"

#include <algorithm>
#include <cmath>

namespace vaeloverlay {

namespace {

constexpr uint32_t kDefaultWindow = 12;
constexpr uint32_t kMinWindow = 4;
constexpr uint32_t kMaxWindow = 64;
constexpr uint32_t kHintUnit = 50;

}  // namespace

Transfer::Transfer(std::string hash, std::string dest, uint64_t now_ms, const FetchSettings& s)
    : content_hash_hex(std::move(hash)), dest_path(std::move(dest)), last_progress_ms(now_ms), settings(s) {}

// The indices are put in a set, which drops duplicates and makes the scheduler hand chunks out in
// ascending order.
void Transfer::start(const std::vector<uint64_t>& missing_indices, Transport* first_holder, uint64_t now_ms) {
  missing = std::set<uint64_t>(missing_indices.begin(), missing_indices.end());
  assigned.clear();
  requested_at.clear();
  delivered.clear();
  active = true;
  stalled = false;
  last_progress_ms = now_ms;
  add_holder(first_holder);
  run_scheduler(now_ms);
}

Holder* Transfer::find_holder(Transport* t) {
  for (Holder& h : holders) {
    if (h.transport == t) return &h;
  }
  return nullptr;
}

bool Transfer::has_holder(Transport* t) const {
  return std::any_of(holders.begin(), holders.end(), [t](const Holder& h) { return h.transport == t; });
}

bool Transfer::add_holder(Transport* t) {
  if (has_holder(t)) return false;
  holders.push_back(Holder{t, 0});
  return true;
}

// The number of requests a holder may have open. An override is used as it is; a computed window
// stays within 4 to 64.
uint32_t Transfer::window_for(Transport* t) const {
  if (settings.window_override) return settings.window_override;
  const uint32_t hint = capacity_of ? capacity_of(t) : 0;
  if (hint == 0) return kDefaultWindow;
  if (hint <= kHintUnit) return kMinWindow;
  // Beyond two holders each gets a smaller share. A hint of 200 gives 200 / 50 * 4 = 16 with one
  // or two holders, and 8 with four, where d is 0.5.
  const double d = holders.size() > 1 ? std::min(1.0, 2.0 / static_cast<double>(holders.size())) : 1.0;
  const double f = static_cast<double>(hint) / kHintUnit * 4.0 * d;
  if (f >= kMaxWindow) return kMaxWindow;
  return std::max<uint32_t>(kMinWindow, static_cast<uint32_t>(std::floor(f + 0.5)));
}

// With holders A and B, a chunk that A failed is kept from A until B fails it too; then both may
// be asked again, so the chunk cannot get stuck.
bool Transfer::excluded(uint64_t index, Transport* t) const {
  auto it = rejected_by.find(index);
  if (it == rejected_by.end() || !it->second.count(t)) return false;
  // Asking a holder again is pointless while another holder has not failed this chunk.
  return std::any_of(holders.begin(), holders.end(), [&](const Holder& h) { return !it->second.count(h.transport); });
}

void Transfer::run_scheduler(uint64_t now_ms) {
  if (!active || stalled || holders_gone) return;
  std::vector<std::vector<uint64_t>> needs(holders.size());
  std::map<Transport*, std::vector<uint64_t>> cancels;
  for (size_t n = 0; n < holders.size(); ++n) {
    Holder& h = holders[n];
    const uint32_t w = window_for(h.transport);
    if (h.in_flight >= w) continue;
    // The slots that fill_window() could not use are what move_requests() may fill from other
    // holders.
    const uint32_t k = fill_window(h, w - h.in_flight, now_ms, &needs[n]);
    if (k > 0) move_requests(h, k, now_ms, &needs[n], &cancels);
  }
  // Collected first, so a send that reaches back into the engine never meets a half-run loop.
  std::vector<Transport*> targets;
  for (const Holder& h : holders) targets.push_back(h.transport);
  // Cancels go out before needs. Both loops work on local copies, so a callback that changes the
  // holders does not disturb them.
  for (auto& [o, list] : cancels) {
    if (send_cancel) send_cancel(o, list);
  }
  for (size_t n = 0; n < targets.size(); ++n) {
    if (!needs[n].empty() && send_need) send_need(targets[n], needs[n]);
  }
}

// Answers how many of the k slots stay empty because no unassigned chunk suits this holder.
uint32_t Transfer::fill_window(Holder& h, uint32_t k, uint64_t now_ms, std::vector<uint64_t>* need) {
  for (auto it = missing.begin(); it != missing.end() && k > 0; ++it) {
    const uint64_t i = *it;
    if (assigned.count(i) || excluded(i, h.transport)) continue;
    assigned[i] = h.transport;
    requested_at[i] = now_ms;
    ++h.in_flight;
    need->push_back(i);
    --k;
  }
  return k;
}

void Transfer::move_requests(Holder& h, uint32_t k, uint64_t now_ms, std::vector<uint64_t>* need,
                             std::map<Transport*, std::vector<uint64_t>>* cancels) {
  // A negative delay turns moving off; the test must precede the cast to unsigned.
  if (settings.steal_after_ms < 0) return;
  const uint64_t age = static_cast<uint64_t>(settings.steal_after_ms);
  std::vector<std::pair<uint64_t, uint64_t>> candidates;  // (requested_at, index)
  for (const auto& [i, holder] : assigned) {
    const uint64_t at = requested_at[i];
    // With a delay of 2000, a request made at 1000 can be moved from 3000 on.
    if (holder != h.transport && at + age <= now_ms && !excluded(i, h.transport)) candidates.emplace_back(at, i);
  }
  // Oldest requests move first, with the lower index first on a tie.
  std::sort(candidates.begin(), candidates.end());
  for (size_t c = 0; c < candidates.size() && k > 0; ++c, --k) {
    const uint64_t i = candidates[c].second;
    Transport* old = assigned[i];
    assigned[i] = h.transport;
    // The age starts over, so the new holder gets the full delay before the chunk can move again.
    requested_at[i] = now_ms;
    ++h.in_flight;
    if (Holder* o = find_holder(old); o && o->in_flight > 0) --o->in_flight;
    need->push_back(i);
    (*cancels)[old].push_back(i);
  }
}

// Gives the slot back to whoever is assigned now. The chunk stays in the missing set, so it can be
// asked for again.
void Transfer::release(uint64_t index) {
  auto a = assigned.find(index);
  if (a == assigned.end()) return;
  if (Holder* h = find_holder(a->second); h && h->in_flight > 0) --h->in_flight;
  assigned.erase(a);
  requested_at.erase(index);
}

void Transfer::chunk_accepted(Transport* from, uint64_t index, uint64_t now_ms) {
  // The sender may not be the assigned holder, as when a late copy arrives after a move; the
  // request is closed either way.
  release(index);
  // A duplicate of a chunk already accepted earns no credit and does not count as progress.
  if (missing.erase(index)) {
    ++delivered[from];
    rejected_by.erase(index);
    last_progress_ms = now_ms;
    run_scheduler(now_ms);
  }
}

void Transfer::chunk_rejected(Transport* from, uint64_t index, uint64_t now_ms) {
  if (missing.count(index)) rejected_by[index].insert(from);
  auto a = assigned.find(index);
  // A bad late copy from a previous holder must not end the request now open with another one.
  if (a != assigned.end() && a->second == from) release(index);
  run_scheduler(now_ms);
}

void Transfer::remove_holder(Transport* t, uint64_t now_ms) {
  for (auto it = assigned.begin(); it != assigned.end();) {
    if (it->second == t) {
      requested_at.erase(it->first);
      it = assigned.erase(it);
    } else {
      ++it;
    }
  }
  holders.erase(std::remove_if(holders.begin(), holders.end(), [t](const Holder& h) { return h.transport == t; }),
                holders.end());
  delivered.erase(t);
  // Forgetting the pointer here keeps a later transport at the same address from inheriting these
  // rejections.
  for (auto& [i, set] : rejected_by) set.erase(t);
  // With chunks missing and nobody left to ask, the flag makes run_scheduler() return at once.
  if (holders.empty() && !missing.empty()) {
    holders_gone = true;
  } else {
    run_scheduler(now_ms);
  }
}

std::map<Transport*, std::vector<uint64_t>> Transfer::assignments() const {
  std::map<Transport*, std::vector<uint64_t>> out;
  for (const auto& [i, t] : assigned) out[t].push_back(i);
  return out;
}

}  // namespace vaeloverlay
