/*
 * Turns each request into a pairing-table decision and that decision into stream work: a token's
 * first end opens a waiting splice, the second joins it. The list of splices owns the objects,
 * while the by-target map holds bare pointers to those waiting or active. When a splice ends, its
 * callback takes it out of the map and settles its token in the table, but the object stays in the
 * list until a tick finds its streams finished. Ticks therefore have to go on for splices to be
 * freed.
 */
#include "relay/relay_service.h"

#include <sodium.h>

#include <algorithm>

#include "common/log.h"
#include "dht/dht_commands.h"
#include "dht/rpc/rpc_log.h"
#include "relay/relay_messages.h"

namespace corvane {

namespace {

// The table pairs up to the splices that have spoken plus the silent ones kept beside them; the
// service holds each kind to its own bound.
RelayLimits table_limits(const RelayLimits& limits) {
  RelayLimits t = limits;
  // With the defaults the table admits 64 + 256 = 320 pairs; _limit_spoken and _limit_silent then
  // hold each kind to its own share.
  t.max_splices = limits.max_splices + limits.max_pending;
  return t;
}

bool spoken(const RelaySplice& s) {
  const SpliceStats& st = s.stats();
  return st.bytes[0] || st.bytes[1] || st.messages[0] || st.messages[1];
}

}  // namespace

// With the default limits the shared bucket holds 67108864 * 250 / 1000 = 16777216 bytes.
RelayService::RelayService(udx::Socket& socket, const RelayLimits& limits, uint32_t id_seed)
    : socket_(socket),
      limits_(limits),
      table_(table_limits(limits), id_seed ? id_seed : randombytes_random()),
      total_(limits.total_bytes_per_second, limits.total_bytes_per_second * limits.burst_ms / 1000, 0) {
  table_.on_dropped = [this](const Pairing& p) {
    ++stats_.waiting_dropped;
    if (RelaySplice* s = _live(p.target)) s->close("no second end in time");
  };
}

// Splices still open detach their streams without callbacks; shutdown() first closes them cleanly.
RelayService::~RelayService() = default;

RelayService::Respond RelayService::respond_through(DhtRpc& rpc) {
  // The returned function keeps a reference to `rpc`, which must outlive it.
  return [&rpc](const DhtRequest& req, uint32_t error, const std::vector<uint8_t>& value) {
    rpc.send_response(req.tid, req.from, true, nullptr, nullptr, 0, error, value.data(), value.size());
  };
}

bool RelayService::handle_request(const DhtRequest& req, uint64_t now_ms) {
  if (req.command != dht_cmd::kRelayConnect || shut_down_) return false;
  now_ = std::max(now_, now_ms);
  ++stats_.requests;
  RelayConnectRequest r;
  if (!req.has_target || !decode_relay_connect_request(req.value, req.value_len, &r)) {
    _answer(req, RelayStatus::kRefusedMalformed, 0);
    return true;
  }
  const PairingOffer offer{req.target, req.from, r.stream_id, r.initiator};
  // Tested before the offer reaches the table, because an accepted offer would complete the pair.
  // Refusing here leaves the waiting splice untouched, so the second end can ask again once a
  // place is free.
  if (_would_join(offer) && _spoken_splices() >= limits_.max_splices) {
    _answer(req, RelayStatus::kRefusedBusy, 0);  // the first end keeps waiting, as for any bound
    return true;
  }
  const PairingDecision d = table_.offer(offer, now_);
  // Streams are touched only for a newly accepted end; a repeated request skips to the answer with
  // the same stream id. If the stream work fails, the token is cancelled so that the table keeps
  // no pairing without a splice.
  if (relay_accepted(d.status) && !d.repeated && !(d.completed ? _join(d) : _open_waiting(d))) {
    table_.cancel(req.target);
    _answer(req, RelayStatus::kRefusedBusy, 0);
    return true;
  }
  if (d.completed && !d.repeated) _limit_silent(req.target);
  if (d.repeated) ++stats_.repeated;
  _answer(req, d.status, d.relay_stream_id);
  return true;
}

void RelayService::_answer(const DhtRequest& req, RelayStatus status, uint32_t relay_stream_id) {
  const bool ok = relay_accepted(status);
  ++(ok ? stats_.accepted : stats_.refused);
  CVP_LOG("[RelayService] RELAY_CONNECT %s from %d.%d.%d.%d:%d: %s (relay stream %u)\n", key_short(req.target).c_str(),
          CVP_ADDR(req.from), to_string(status), relay_stream_id);
  if (!respond_) return;
  const std::vector<uint8_t> value = encode_relay_connect_response(RelayConnectResponse{status, relay_stream_id});
  respond_(req, ok ? dht_error::kOk : dht_error::kRefused, value);
}

bool RelayService::_open_waiting(const PairingDecision& d) {
  const Pairing& p = *d.pairing;
  auto owned = std::make_unique<RelaySplice>(p.target, limits_, &total_, now_);
  RelaySplice* s = owned.get();
  s->on_ended = [this](RelaySplice& sp, const char*) { _on_splice_ended(sp); };
  if (tamper_) s->set_tamper_for_test(tamper_);
  // Owned, mapped and given its callback before open_first, because a failed open closes the
  // splice at once and _on_splice_ended then looks for it in live_. The failed object stays in the
  // list until _reap.
  splices_.push_back(std::move(owned));
  live_[p.target] = s;
  const PairingEnd& e = p.ends[0];
  return s->open_first(*socket_.instance(), SpliceEnd{e.address, e.stream_id, e.relay_stream_id}) == 0;
}

bool RelayService::_join(const PairingDecision& d) {
  const Pairing& p = *d.pairing;
  RelaySplice* s = _live(p.target);
  if (!s) return false;
  const PairingEnd& e = p.ends[1];
  if (s->start(socket_, SpliceEnd{e.address, e.stream_id, e.relay_stream_id}, now_) != 0) return false;
  ++stats_.splices_started;
  CVP_LOG("[RelayService] splice %s joined: %d.%d.%d.%d:%d <-> %d.%d.%d.%d:%d\n", key_short(p.target).c_str(),
          CVP_ADDR(p.ends[0].address), CVP_ADDR(e.address));
  return true;
}

// True when the offer brings the second end of a waiting token (what the table would pair).
bool RelayService::_would_join(const PairingOffer& o) const {
  const Pairing* p = table_.find(o.target);
  if (!p || p->state != PairingState::kWaiting || p->end_count != 1) return false;
  const PairingEnd& first = p->ends[0];
  // A join needs the opposite role and another address or stream id, so the waiting end's own
  // retransmission does not count as one.
  return first.initiator != o.initiator && !(first.address == o.from && first.stream_id == o.stream_id);
}

int RelayService::_spoken_splices() const {
  int n = 0;
  for (const auto& s : splices_) n += s->state() == SpliceState::kActive && spoken(*s);
  return n;
}

// Keeps at most max_pending joined pairs that have not spoken: the oldest goes (never `keep`, the
// pair just joined).
void RelayService::_limit_silent(const Key32& keep) {
  RelaySplice* oldest = nullptr;
  uint64_t oldest_at = 0;
  int silent = 0;
  for (auto& s : splices_) {
    if (s->state() != SpliceState::kActive || spoken(*s)) continue;
    ++silent;
    const Pairing* p = table_.find(s->target());
    // A splice the table no longer knows gets time 0 and so counts as the oldest.
    const uint64_t at = p ? p->changed_at : 0;
    if (s->target() != keep && (!oldest || at < oldest_at)) {
      oldest = s.get();
      oldest_at = at;
    }
  }
  // One close per call keeps the bound, since this runs after each new join: with max_pending 256,
  // the 257th silent pair pushes one out.
  if (silent <= limits_.max_pending || !oldest) return;
  ++stats_.silent_closed;
  oldest->close("silent, its place went to a newer pair");
}

// Silent pairs that start to speak once the places are taken: the most recently joined go, so
// no more than max_splices carry bytes.
void RelayService::_limit_spoken() {
  // The excess is counted once: 66 speaking pairs against 64 places give two rounds. close() takes
  // the splice out of kActive at once, so the next round picks another.
  for (int over = _spoken_splices() - limits_.max_splices; over > 0; --over) {
    RelaySplice* newest = nullptr;
    uint64_t newest_at = 0;
    for (auto& s : splices_) {
      if (s->state() != SpliceState::kActive || !spoken(*s)) continue;
      const Pairing* p = table_.find(s->target());
      const uint64_t at = p ? p->changed_at : 0;
      if (!newest || at >= newest_at) {
        newest = s.get();
        newest_at = at;
      }
    }
    if (!newest) return;
    newest->close("relay full");
  }
}

RelaySplice* RelayService::_live(const Key32& target) {
  auto it = live_.find(target);
  return it == live_.end() ? nullptr : it->second;
}

const RelaySplice* RelayService::find(const Key32& target) const {
  auto it = live_.find(target);
  return it == live_.end() ? nullptr : it->second;
}

void RelayService::_on_splice_ended(RelaySplice& s) {
  auto it = live_.find(s.target());
  // Compares the pointer too, so that a splice ending late cannot remove a newer one under the
  // same target.
  if (it != live_.end() && it->second == &s) live_.erase(it);
  const Pairing* p = table_.find(s.target());
  if (p && p->state == PairingState::kPaired) {
    ++stats_.splices_ended;
    stats_.bytes_forwarded += s.stats().bytes[0] + s.stats().bytes[1];
    table_.finish(s.target(), now_);
  } else if (p && p->state == PairingState::kWaiting) {
    table_.cancel(s.target());
  }
}

void RelayService::tick(uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  // The shared budget is refilled before the splices tick, because their pumps draw on it.
  total_.refill(now_ms);
  table_.expire(now_ms);
  for (size_t i = 0; i < splices_.size(); ++i) splices_[i]->tick(now_ms);
  _limit_spoken();
  _reap();
}

void RelayService::_reap() {
  for (size_t i = 0; i < splices_.size();) {
    if (!splices_[i]->done()) {
      ++i;
      continue;
    }
    // The last splice moves into the gap and `i` stays, so the moved one is tested next. The order
    // of splices_ is not kept.
    if (i + 1 != splices_.size()) splices_[i] = std::move(splices_.back());
    splices_.pop_back();
  }
}

void RelayService::shutdown() {
  shut_down_ = true;
  // Closing comes before clearing the table: _on_splice_ended needs the paired entry to count the
  // splice and its bytes. The objects stay in splices_ while their streams finish.
  for (auto& s : splices_) s->close("relay shutting down");
  table_.clear();
  live_.clear();
}

}  // namespace corvane
