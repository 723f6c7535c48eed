// VaelDht: the client operations, the records that follow their queries, and what happens when
// those queries answer and end.
#include <algorithm>

#include "common/log.h"
#include "dht/announcement.h"
#include "dht/vael_dht.h"

namespace corvane {

namespace {

bool all_zero_key(const Key32& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// ---- query records -----------------------------------------------------------------------------

QueryInfo* VaelDht::_add_query_info(uint32_t qid, QueryKind kind, const Key32& key) {
  if (qid == 0) return nullptr;
  // Records of ended queries go at the next tick; a query started before it still gets one.
  if (query_count_ >= kMaxQueryInfos) _drop_inactive_query_infos();
  if (query_count_ >= kMaxQueryInfos) return nullptr;
  QueryInfo& qi = queries_[query_count_++];
  qi = QueryInfo{};
  qi.qid = qid;
  qi.set_kind(kind);
  qi.key = key;
  qi.active = true;
  return &qi;
}

QueryInfo* VaelDht::_find_query_info(uint32_t qid) {
  for (int i = 0; i < query_count_; ++i) {
    if (queries_[i].active && queries_[i].qid == qid) return &queries_[i];
  }
  return nullptr;
}

const QueryInfo* VaelDht::query_info(uint32_t qid) const {
  for (int i = 0; i < query_count_; ++i) {
    if (queries_[i].active && queries_[i].qid == qid) return &queries_[i];
  }
  return nullptr;
}

void VaelDht::_drop_inactive_query_infos() {
  for (int i = 0; i < query_count_;) {
    if (queries_[i].active) {
      ++i;
      continue;
    }
    --query_count_;
    if (i != query_count_) queries_[i] = std::move(queries_[query_count_]);
    queries_[query_count_] = QueryInfo{};
  }
}

// ---- operations -------------------------------------------------------------------------------

uint32_t VaelDht::announce(const Key32& topic) {
  CVP_DISCOVERY_LOG("[VaelDht] announce: topic=%02x%02x%02x%02x... (LOOKUP traversal -> ANNOUNCE commit)\n", topic[0],
                    topic[1], topic[2], topic[3]);
  if (!rpc_) return 0;
  const uint64_t generation = ++announce_generation_;
  const uint32_t qid = rpc_->query_with_commit(
      topic, false, dht_cmd::kLookup, nullptr, 0, dht_cmd::kAnnounce,
      [this, generation](const Key32& target, const Key32& token, const Key32& node_id, const IPv4Address& address) {
        _record_holder(target, address, token, generation);
        const PeerRecord own = _own_record(target);
        return make_announcement(ns_.announce, target, node_id, token, identity_, own.relays, own.relay_count);
      });
  _add_query_info(qid, QueryKind::kAnnounce, topic);
  return qid;
}

void VaelDht::unannounce(const Key32& topic) {
  if (!rpc_) return;
  rpc_->query_with_commit(topic, false, dht_cmd::kLookup, nullptr, 0, dht_cmd::kUnannounce,
                          [this](const Key32& target, const Key32& token, const Key32& node_id, const IPv4Address&) {
                            return make_announcement(ns_.unannounce, target, node_id, token, identity_);
                          });
  holders_.erase(topic);
}

uint32_t VaelDht::lookup(const Key32& topic) {
  CVP_DISCOVERY_LOG("[VaelDht] lookup: topic=%02x%02x%02x%02x...\n", topic[0], topic[1], topic[2], topic[3]);
  if (!rpc_) return 0;
  const uint32_t qid = rpc_->query(topic, false, dht_cmd::kLookup, nullptr, 0);
  CVP_DISCOVERY_LOG("[VaelDht] lookup: qid=%u\n", qid);
  if (QueryInfo* qi = _add_query_info(qid, QueryKind::kLookup, topic)) qi->local_pending = true;
  return qid;
}

uint32_t VaelDht::find_peer(const Key32& public_key) {
  if (!rpc_) return 0;
  const Key32 target = blake2b256(public_key);
  const uint32_t qid = rpc_->query(target, false, dht_cmd::kFindPeer, nullptr, 0);
  if (QueryInfo* qi = _add_query_info(qid, QueryKind::kFindPeer, target)) qi->local_pending = true;
  return qid;
}

uint32_t VaelDht::put(const uint8_t* value, size_t len) {
  if (!rpc_ || !value || !put_value_fits(len)) return 0;
  const Key32 key = blake2b256(value, len);
  values_.store_immutable(key, value, len);
  const uint32_t qid =
      rpc_->query_with_commit(key, false, dht_cmd::kImmutableGet, nullptr, 0, dht_cmd::kImmutablePut, value, len);
  if (qid == 0) {
    if (on_put_done) on_put_done(key, false);
    return 0;
  }
  if (QueryInfo* qi = _add_query_info(qid, QueryKind::kImmutablePut, Key32{})) {
    qi->target = key;
    qi->value.assign(value, value + len);
  }
  return qid;
}

uint32_t VaelDht::get(const Key32& key) {
  std::vector<uint8_t> v;
  if (values_.load_immutable(key, &v)) {
    if (on_get_result) on_get_result(key, v);
    return 0;
  }
  const uint32_t qid = rpc_ ? rpc_->query(key, false, dht_cmd::kImmutableGet, nullptr, 0) : 0;
  if (qid == 0) {
    if (on_get_result) on_get_result(key, {});
    return 0;
  }
  if (QueryInfo* qi = _add_query_info(qid, QueryKind::kImmutableGet, Key32{})) qi->target = key;
  return qid;
}

uint32_t VaelDht::mutable_put(const uint8_t* value, size_t len, uint64_t seq) {
  if (!rpc_ || !mutable_value_fits(len)) return 0;
  uint8_t sig[64];
  sign_mutable(ns_.mutable_put, seq, value, len, identity_, sig);
  values_.store_mutable(public_key_, seq, value, len, sig);
  const std::vector<uint8_t> min_seq = encode_mutable_get_request(0);
  const std::vector<uint8_t> commit = encode_mutable_put(public_key_, seq, value, len, sig);
  const uint32_t qid = rpc_->query_with_commit(self_target_, false, dht_cmd::kMutableGet, min_seq.data(),
                                               min_seq.size(), dht_cmd::kMutablePut, commit.data(), commit.size());
  if (qid == 0) {
    if (on_mutable_put_done) on_mutable_put_done(false);
    return 0;
  }
  if (QueryInfo* qi = _add_query_info(qid, QueryKind::kMutablePut, public_key_)) {
    qi->target = self_target_;
    qi->seq = seq;
    qi->value.assign(value, value + len);
    std::copy(sig, sig + 64, qi->signature);
  }
  return qid;
}

// The record we hold is one answer: the network may hold a later seq, so it is asked all the same.
uint32_t VaelDht::mutable_get(const Key32& public_key, uint64_t min_seq) {
  const Key32 target = blake2b256(public_key);
  const MutableRecord* held = values_.load_mutable(target);
  if (held && held->seq < min_seq) held = nullptr;
  const std::vector<uint8_t> v = encode_mutable_get_request(min_seq);
  const uint32_t qid = rpc_ ? rpc_->query(target, false, dht_cmd::kMutableGet, v.data(), v.size()) : 0;
  if (qid == 0) {
    const std::vector<uint8_t> value = held ? held->value : std::vector<uint8_t>{};
    const uint64_t seq = held ? held->seq : min_seq;
    if (on_mutable_get_result) on_mutable_get_result(public_key, value, seq);
    return 0;
  }
  if (QueryInfo* qi = _add_query_info(qid, QueryKind::kMutableGet, public_key)) {
    qi->target = target;
    qi->seq = min_seq;
    if (held) {
      qi->seq = held->seq;
      qi->value = held->value;
      std::copy(held->signature, held->signature + 64, qi->signature);
      qi->has_value = true;
    }
  }
  return qid;
}

// ---- answers ----------------------------------------------------------------------------------

void VaelDht::_process_get_value(int32_t tag, const DhtResponse& res) {
  QueryInfo* qi = _find_query_info(static_cast<uint32_t>(tag));
  if (!qi) return;
  if (qi->immutable_get) {
    if (qi->has_value || blake2b256(res.value, res.value_len) != qi->target) return;
    values_.store_immutable(qi->target, res.value, res.value_len);
    qi->value.assign(res.value, res.value + res.value_len);
    qi->has_value = true;
    const Key32 key = qi->target;
    const std::vector<uint8_t> value = qi->value;
    if (on_get_result) on_get_result(key, value);
  } else if (qi->mutable_get) {
    MutableRecord rec;
    // Once a record is found only a later seq replaces it; the first of one seq stays.
    if (!decode_mutable_get_answer(res.value, res.value_len, &rec) || rec.seq < qi->seq) return;
    if (qi->has_value && rec.seq == qi->seq) return;
    if (!verify_mutable(ns_.mutable_put, qi->key, rec.seq, rec.value.data(), rec.value.size(), rec.signature)) return;
    values_.store_mutable(qi->key, rec.seq, rec.value.data(), rec.value.size(), rec.signature);
    qi->seq = rec.seq;
    qi->value = std::move(rec.value);
    std::copy(rec.signature, rec.signature + 64, qi->signature);
    qi->has_value = true;
  }
}

// How a commit answer went. A node that stored a value answers first with error 0 and without a
// token; its general answer, and the only answer of a node that refused the token, carries one.
// A holder answers an announcement with the general answer alone: error 0 when it holds it,
// error 1 with a fresh token when the token was stale. A commit refused for its token goes once
// more with the fresh one.
void VaelDht::_note_commit_answer(int32_t tag, const DhtResponse& res) {
  if (tag <= 0) return;
  const DhtQuery* q = rpc_->find_query(static_cast<uint32_t>(tag));
  if (!q || !q->committing) return;
  const uint32_t command = q->commit_command;
  const Key32 target = q->target;
  const bool announcement = command == dht_cmd::kAnnounce || command == dht_cmd::kUnannounce;
  const bool accepted = res.error == dht_error::kOk && (announcement || !res.has_token);
  const bool stale_token =
      res.has_token && res.error == (announcement ? dht_error::kRefused : dht_error::kOk) && !accepted;
  if (accepted) {
    if (QueryInfo* qi = _find_query_info(static_cast<uint32_t>(tag))) ++qi->commits_accepted;
    return;
  }
  if (command == dht_cmd::kAnnounce) _drop_holder(target, res.from);
  if (stale_token) rpc_->recommit(static_cast<uint32_t>(tag), res.from, res.token);  // may end the query
}

// The nodes that took the latest announce of a target replace those of earlier ones, so holders
// that went away stop being pinged and new ones start.
void VaelDht::_record_holder(const Key32& target, const IPv4Address& address, const Key32& token, uint64_t generation) {
  HolderList& entry = holders_[target];
  if (entry.generation != generation) {
    entry.generation = generation;
    entry.list.clear();
  }
  std::vector<AnnounceHolder>& list = entry.list;
  for (AnnounceHolder& h : list) {
    if (h.address == address) {
      h.token = token;
      return;
    }
  }
  if (static_cast<int>(list.size()) < kMaxHolders) list.push_back(AnnounceHolder{address, token});
}

void VaelDht::_drop_holder(const Key32& target, const IPv4Address& address) {
  auto it = holders_.find(target);
  if (it == holders_.end()) return;
  std::vector<AnnounceHolder>& list = it->second.list;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const AnnounceHolder& h) { return h.address == address; }),
             list.end());
}

const std::vector<AnnounceHolder>* VaelDht::holders(const Key32& target) const {
  auto it = holders_.find(target);
  return it == holders_.end() ? nullptr : &it->second.list;
}

// ---- ends ---------------------------------------------------------------------------------------

void VaelDht::_on_query_done(uint32_t qid) {
  _answer_locally(qid);  // a query that ends before the next tick still hears from our stores
  if (QueryInfo* qi = _find_query_info(qid)) {
    // Callbacks may start queries, which may reuse this record's place: finish from a copy.
    const QueryInfo done = *qi;
    qi->active = false;
    _finish_query_info(done);
    if (on_query_finished) on_query_finished(qid);
  }
  _chain_lookups(qid);
}

void VaelDht::_finish_query_info(const QueryInfo& qi) {
  if (qi.immutable_put) {
    if (on_put_done) on_put_done(qi.target, true);
  } else if (qi.immutable_get) {
    if (!qi.has_value && on_get_result) on_get_result(qi.target, {});
  } else if (qi.mutable_put) {
    if (on_mutable_put_done) on_mutable_put_done(qi.commits_accepted > 0);
  } else if (qi.mutable_get) {
    if (on_mutable_get_result) on_mutable_get_result(qi.key, qi.value, qi.seq);
  } else if (qi.announce) {
    _announce_ended(qi);
  }
}

void VaelDht::_chain_lookups(uint32_t qid) {
  for (int i = 0; i < topic_count_; ++i) {
    TopicEntry& e = topics_[i];
    if (!e.active || !e.chain_lookup || e.qid != qid) continue;
    e.chain_lookup = false;
    CVP_DISCOVERY_LOG("[VaelDht] CHAIN: announce qid=%u done, starting lookup for topic %02x%02x%02x%02x...\n", qid,
                      e.topic[0], e.topic[1], e.topic[2], e.topic[3]);
    e.qid = lookup(e.topic);
    CVP_DISCOVERY_LOG("[VaelDht] CHAIN: chained lookup qid=%u\n", e.qid);
    if (e.qid == 0) e.retry = TopicRetry::kLookup;
  }
}

// ---- answers from our own stores ---------------------------------------------------------------

void VaelDht::_answer_from_stores() {
  uint32_t pending[kMaxQueryInfos];
  int n = 0;
  for (int i = 0; i < query_count_; ++i) {
    if (queries_[i].active && queries_[i].local_pending) pending[n++] = queries_[i].qid;
  }
  for (int i = 0; i < n; ++i) _answer_locally(pending[i]);
}

bool VaelDht::_local_answers_pending() const {
  for (int i = 0; i < query_count_; ++i) {
    if (queries_[i].active && queries_[i].local_pending) return true;
  }
  return false;
}

// The announcements we hold for the query's target, as a holder would answer with them. `from` is
// the announcer's address as we see it: a handshake goes to it straight, we being its holder.
void VaelDht::_answer_locally(uint32_t qid) {
  QueryInfo* qi = _find_query_info(qid);
  if (!qi || !qi->local_pending) return;
  qi->local_pending = false;
  const HeldAnnouncement* held[LookupAnswer::kMaxPeers];
  int n = 0;
  if (qi->find_peer) {
    held[0] = announcements_.find_self(qi->key, now_);
    n = held[0] ? 1 : 0;
  } else if (qi->lookup) {
    n = announcements_.newest(qi->key, now_, held, LookupAnswer::kMaxPeers);
  }
  // Copied first: the callbacks may start queries, which may move the records.
  PeerRecord records[LookupAnswer::kMaxPeers];
  IPv4Address from[LookupAnswer::kMaxPeers];
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const Key32& pk = held[i]->record.public_key;
    if (all_zero_key(pk) || pk == public_key_) continue;  // we are no peer of ourselves
    records[m] = held[i]->record;
    from[m++] = held[i]->from;
  }
  for (int i = 0; i < m; ++i) _report_peer(qid, records[i], from[i]);
}

}  // namespace corvane
