// VaelDht: construction, the tick, and the routing of incoming requests and responses.
#include "dht/vael_dht.h"

#include <sodium.h>

#include <algorithm>

#include "common/log.h"
#include "dht/rpc/rpc_log.h"

namespace corvane {

namespace {

bool all_zero(const Key32& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

VaelDht::VaelDht(std::function<uint32_t(uint32_t)> uniform) : uniform_(std::move(uniform)) {
  if (sodium_init() < 0) CVP_LOG("VaelDht: sodium_init failed\n");
  ns_ = DhtNamespaces::derive();
  values_.set_namespace(ns_.mutable_put);
}

VaelDht::~VaelDht() = default;

uint32_t VaelDht::random_below(uint32_t n) {
  if (n == 0) return 0;
  // The remainder keeps an injected generator below n whatever it returns; randombytes_uniform
  // already draws below n.
  return uniform_ ? uniform_(n) % n : randombytes_uniform(n);
}

void VaelDht::init(DhtRpc& rpc, const Ed25519KeyPair& identity) {
  // Kept as a pointer, and the handlers below capture this, so neither object may go away while
  // the other still uses it.
  rpc_ = &rpc;
  identity_ = identity;
  public_key_ = key_from(identity.public_key);
  self_target_ = blake2b256(public_key_);
  now_ = rpc.now();
  // random_below(65535) yields 0 to 65534, so the id starts between 1 and 65535 and not at 0.
  relay_tid_ = static_cast<uint16_t>(1 + random_below(65535));
  // Responses reach us tagged; keep query ids out of every range we or the connector tag with.
  rpc.reserve_tags(kConnectorTagFirst, kConnectorTagLast);
  rpc.reserve_tags(RelayTable::kTagFirst, RelayTable::kTagLast);
  rpc.reserve_tags(HandshakePool::kIdFirst, HandshakePool::kIdLast);
  rpc.reserve_tags(kHolderCheckTag, kHolderCheckTag);
  rpc.reserve_tags(kRelayTagFirst, kRelayTagLast);
  rpc.on_response = [this](const DhtResponse& res, int32_t tag) { _on_rpc_response(res, tag); };
  rpc.on_request = [this](const DhtRequest& req) { _on_rpc_request(req); };
  rpc.on_query_done = [this](uint32_t qid) { _on_query_done(qid); };
}

void VaelDht::tick(uint64_t now_ms) {
  // Runs before the rpc_ test, so inactive query infos are dropped even before init.
  _drop_inactive_query_infos();
  now_ = now_ms;
  if (!rpc_) return;
  _answer_from_stores();
  if (listening_ && now_ >= next_holder_check_) _holder_check();
  if (listening_ && now_ >= next_reannounce_) _reannounce_self();
  _report_failed_handshakes();
  _reclaim_slots();
  _schedule_topics();
  // Announcements and relay state share one sweep time, which next_deadline reports only while one
  // of them holds something.
  if (now_ >= next_sweep_) {
    announcements_.expire(now_);
    relay_.expire(now_);
    next_sweep_ = now_ + kAnnounceSweepMs;
  }
}

// Returns the earliest time at which tick has something to do, or UINT64_MAX when nothing is
// pending. It must be kept in step with tick: work added there without a matching deadline here
// could start late.
uint64_t VaelDht::next_deadline() const {
  uint64_t t = UINT64_MAX;
  // Overdue work counts as due now, so the result is never before now_.
  auto at = [&](uint64_t when) { t = std::min(t, std::max(when, now_)); };
  if (!rpc_) return t;
  // Topic retries and the re-announce need room for a query. Without it, their overdue times would
  // return now_ on each call although nothing could start, so they are left out.
  const bool room = _query_room();
  if (_local_answers_pending()) at(now_);
  if (listening_) {
    const auto* h = holders(self_target_);
    if (h && !h->empty()) {
      at(next_holder_check_);
    } else if (!_self_announce_running()) {
      // With no holder known, the check waits until at least 30000 ms after the last self
      // announce: announced at 100000, not before 130000. While an announce runs, no deadline is
      // set for the check.
      at(std::max(next_holder_check_, self_announced_at_ + topic_schedule::kAnnounceRetryMaxMs));
    }
    if (room) at(next_reannounce_);
  }
  for (int i = 0; i < pool_.count(); ++i) {
    // A slot without a creation time counts as created now, so it does not look long overdue.
    const uint64_t created = pool_.at(i).created_at ? pool_.at(i).created_at : now_;
    at(created + kHandshakeReclaimMs + 1);
    if (_request_failed(pool_.at(i))) at(now_);
  }
  for (int i = 0; i < topic_count_; ++i) {
    const TopicEntry& e = topics_[i];
    if (!e.active) continue;
    if (e.retry != TopicRetry::kNone && room) at(now_);
    // An active topic with no run scheduled is due at once; a next_run of 0 is no time.
    at(e.next_run == 0 ? now_ : e.next_run);
  }
  if (announcements_.size() || relay_.session_count() || relay_.forward_count()) at(next_sweep_);
  return t;
}

// ---- requests ------------------------------------------------------------------------------------

void VaelDht::_on_rpc_request(const DhtRequest& req) {
  // Cases that return have answered the request or handed it on; those that break get the plain
  // reply at the end.
  switch (req.command) {
    case dht_cmd::kPeerHandshake:
      _handle_handshake(req);
      return;
    case dht_cmd::kPeerHolepunch:
      CVP_LOG("[VaelDht] incoming PEER_HOLEPUNCH from %d.%d.%d.%d:%d\n", CVP_ADDR(req.from));
      // Tried first, since a punch passed on to another peer must get no answer from here.
      if (_relay_holepunch(req)) return;  // the far end answers it
      if (on_holepunch_request) on_holepunch_request(req);
      break;
    case dht_cmd::kAnnounce:
    case dht_cmd::kUnannounce:
      _reply_to_query(req, nullptr, _handle_announcement(req));
      return;
    case dht_cmd::kMutablePut:
    case dht_cmd::kMutableGet:
    case dht_cmd::kImmutablePut:
    case dht_cmd::kImmutableGet:
      if (handle_store_request(req)) return;
      break;
    case dht_cmd::kRelayConnect:
      // True means the handler sees to the reply; a missing or declining handler leaves the
      // request to the plain reply below.
      if (on_relay_request && on_relay_request(req)) return;
      break;
    default:
      break;
  }
  _reply_to_query(req);
}

// ---- responses -----------------------------------------------------------------------------------

void VaelDht::_on_rpc_response(const DhtResponse& res, int32_t tag) {
  if (tag == kHolderCheckTag) {
    ++holders_answered_;
    return;
  }
  // A relay tag that _relay_forward_answered does not claim goes on to the tests below.
  if (RelayTable::is_relay_tag(tag) && _relay_forward_answered(res, tag)) return;
  if (is_relay_client_tag(tag)) {
    if (on_relay_response) on_relay_response(tag, res);
    return;
  }
  // A response that fails the slot test below is not consumed: it goes on as an ordinary response.
  DhtHandshake* slot = HandshakePool::is_handshake_tag(tag) ? pool_.find(static_cast<uint32_t>(tag)) : nullptr;
  // Only the answer to the slot's own request: same transaction, from where it went.
  if (slot && slot->outgoing && slot->request_tid == res.tid && slot->remote_address == res.from) {
    CVP_LOG("[VaelDht] handshake response: tag=%u value=%p len=%zu from=%d.%d.%d.%d:%d\n", static_cast<uint32_t>(tag),
            static_cast<const void*>(res.value), res.value_len, CVP_ADDR(res.from));
    slot->answered = true;
    _process_handshake_answer(*slot, res);
    return;
  }
  if (res.value) _process_get_value(tag, res);
  CVP_DISCOVERY_LOG("[VaelDht] _on_rpc_response: tag=%u value=%p len=%zu from=%d.%d.%d.%d:%d\n",
                    static_cast<uint32_t>(tag), static_cast<const void*>(res.value), res.value_len, CVP_ADDR(res.from));
  const uint32_t utag = static_cast<uint32_t>(tag);
  // The sign is tested as well because a negative tag turned unsigned becomes a very large number.
  if (on_connector_response && tag >= 0 && utag >= kConnectorTagFirst && utag <= kConnectorTagLast) {
    on_connector_response(utag, res.value, res.value_len, res.from);
    return;
  }
  if (res.value) _route_value(res, tag);
  _note_commit_answer(tag, res);  // last: it may commit again, and so end the query
}

void VaelDht::_route_value(const DhtResponse& res, int32_t tag) {
  const uint32_t utag = static_cast<uint32_t>(tag);
  CVP_DISCOVERY_LOG("[VaelDht] GOT VALUE! tag=%u len=%zu, searching %d query_infos\n", utag, res.value_len,
                    query_count_);
  // The first active entry with this qid takes the value and ends the search, so a value reaches
  // at most one query.
  for (int i = 0; i < query_count_; ++i) {
    const QueryInfo& qi = queries_[i];
    if (!qi.active) continue;
    CVP_DISCOVERY_LOG("[VaelDht]   qi[%d] qid=%u announce=%d lookup=%d findpeer=%d\n", i, qi.qid, qi.announce,
                      qi.lookup, qi.find_peer);
    if (qi.qid != utag) continue;
    // Tested in this order, so an entry marked both lookup and announce is handled as a lookup.
    if (qi.find_peer) {
      CVP_DISCOVERY_LOG("[VaelDht] routing to _process_find_peer_value\n");
      _process_find_peer_value(utag, res.value, res.value_len, res.from);
    } else if (qi.lookup) {
      CVP_DISCOVERY_LOG("[VaelDht] routing to _process_lookup_value\n");
      _process_lookup_value(utag, res.value, res.value_len, res.from);
    } else if (qi.announce) {
      CVP_DISCOVERY_LOG("[VaelDht] routing announce-phase value to _process_lookup_value\n");
      _process_lookup_value(utag, res.value, res.value_len, res.from);
    } else {
      CVP_DISCOVERY_LOG("[VaelDht] VALUE DROPPED: unknown query type\n");
    }
    return;
  }
  CVP_DISCOVERY_LOG("[VaelDht] VALUE DROPPED: no matching query_info for tag=%u\n", utag);
}

void VaelDht::_process_lookup_value(uint32_t qid, const uint8_t* value, size_t len, const IPv4Address& from) {
  CVP_DISCOVERY_LOG("[VaelDht] _process_lookup_value: qid=%u len=%zu from=%d.%d.%d.%d:%d\n", qid, len, CVP_ADDR(from));
  LookupAnswer answer;
  decode_lookup_answer(value, len, &answer);  // on a read error the peers read so far count
  CVP_DISCOVERY_LOG("[VaelDht] _process_lookup_value: decoded %d peers\n", answer.peer_count);
  for (int i = 0; i < answer.peer_count; ++i) {
    const PeerRecord& p = answer.peers[i];
    // Holders give back our own announcement as well; we are no peer of ourselves.
    if (all_zero(p.public_key) || p.public_key == public_key_) continue;
    CVP_DISCOVERY_LOG("[VaelDht] _process_lookup_value: peer[%d] pk=%02x%02x%02x%02x... relays=%d\n", i,
                      p.public_key[0], p.public_key[1], p.public_key[2], p.public_key[3], p.relay_count);
    _report_peer(qid, p, from);
  }
}

void VaelDht::_process_find_peer_value(uint32_t qid, const uint8_t* value, size_t len, const IPv4Address& from) {
  PeerRecord rec;
  // Unlike a lookup answer, a record that fails to decode reports nothing, not even a part.
  if (!decode_peer_record(value, len, &rec)) return;
  _report_peer(qid, rec, from);
}

void VaelDht::_report_peer(uint32_t qid, const PeerRecord& rec, const IPv4Address& from) {
  FoundPeer fp;
  fp.public_key = rec.public_key;
  fp.relay_count = rec.relay_count;
  std::copy(rec.relays, rec.relays + rec.relay_count, fp.relays);
  fp.from = from;
  // Counted before the callback, so the topic's backoff state is already updated when the handler
  // runs.
  _count_topic_peer(qid);
  if (on_peer_found) on_peer_found(qid, fp);
}

void VaelDht::_count_topic_peer(uint32_t qid) {
  for (int i = 0; i < topic_count_; ++i) {
    TopicEntry& e = topics_[i];
    // A qid held by no active topic counts nowhere.
    if (!e.active || e.qid != qid) continue;
    if (e.peers_found == 0) {
      CVP_DISCOVERY_LOG("[VaelDht] topic %02x%02x%02x%02x: first peer — back to the 10-minute cadence\n", e.topic[0],
                        e.topic[1], e.topic[2], e.topic[3]);
    }
    // Above 0, this takes topic_schedule::delay out of its backoff branch: with c = 5000, an
    // unforced run waits 605000 ms instead of a backoff step.
    ++e.peers_found;
    e.backoff_steps = 0;
  }
}

}  // namespace corvane
