// DhtRpc: iterative queries and their commit phase.
#include "common/log.h"
#include "dht/rpc/dht_rpc.h"
#include "dht/rpc/rpc_log.h"

namespace corvane {

// Copies the target and value into the query, so the caller's buffers may go away on return. A
// null value or zero length leaves the value empty.
uint32_t DhtRpc::query(const Key32& target, bool internal, uint32_t command, const uint8_t* value, size_t value_len) {
  auto q = std::make_unique<DhtQuery>();
  q->target = target;
  q->internal = internal;
  q->command = command;
  if (value && value_len) q->value.assign(value, value + value_len);
  return _start_query(std::move(q));
}

// The commit payload is built per node: commit_fn runs once for each commit request, a recommit
// included, with that node's token, id and address.
uint32_t DhtRpc::query_with_commit(const Key32& target, bool internal, uint32_t command, const uint8_t* value,
                                   size_t value_len, uint32_t commit_command, CommitFn commit_fn) {
  auto q = std::make_unique<DhtQuery>();
  q->target = target;
  q->internal = internal;
  q->command = command;
  if (value && value_len) q->value.assign(value, value + value_len);
  q->commit_command = commit_command;
  q->commit_fn = std::move(commit_fn);
  q->commit_style = true;
  q->wants_commit = true;
  return _start_query(std::move(q));
}

// This overload copies one fixed payload, and every node that gets a commit receives the same
// bytes.
uint32_t DhtRpc::query_with_commit(const Key32& target, bool internal, uint32_t command, const uint8_t* value,
                                   size_t value_len, uint32_t commit_command, const uint8_t* commit_value,
                                   size_t commit_len) {
  auto q = std::make_unique<DhtQuery>();
  q->target = target;
  q->internal = internal;
  q->command = command;
  if (value && value_len) q->value.assign(value, value + value_len);
  q->commit_command = commit_command;
  if (commit_value && commit_len) q->commit_value.assign(commit_value, commit_value + commit_len);
  q->commit_style = true;
  q->wants_commit = true;
  return _start_query(std::move(q));
}

// Seeds the walk with up to 20 table nodes nearest the target, at hop 1. Bootstrap nodes only fill
// the gap: with 18 table candidates, at most two new ones are added. With no seed at all the query
// still gets an id and ends on a later advance.
uint32_t DhtRpc::_start_query(std::unique_ptr<DhtQuery> q) {
  if (query_count_ >= kMaxQueries) return 0;
  q->id = _next_query_id();
  q->started_at = now_;
  RoutingEntry near[kClosestK];
  const int n = table_.closest(q->target, kClosestK, near);
  for (int i = 0; i < n; ++i) _add_query_peer(*q, near[i].id, near[i].address, 1);
  for (int i = 0; i < bootstrap_list_.count() && q->candidate_count < kClosestK; ++i) {
    _add_query_peer(*q, node_id_of(bootstrap_list_.at(i)), bootstrap_list_.at(i), 1);
  }
  DhtQuery& ref = *q;
  // Stored before the first send, because a request that fails at once finds its query by id
  // through queries_. The reference stays good since only the owning pointer moves.
  queries_[query_count_++] = std::move(q);
  // A query never ends inside the call that starts it: its owner has not seen the id yet.
  _advance_query(ref, false);
  return ref.id;
}

void DhtRpc::reserve_tags(uint32_t first, uint32_t last) {
  if (reserved_count_ >= kMaxReservedTags || first > last) return;
  reserved_[reserved_count_++] = TagRange{first, last};
}

// Ids count upwards, skipping 0 (the refusal value) and reserved ranges. After any move all ranges
// are checked again, since the jump may land in one already passed. With [20,29] and [10,19]
// reserved in that order, 10 becomes 20 in the first pass, 30 in the second, and the third
// confirms it. A range ending at the largest uint32_t wraps to 0, which then becomes 1.
uint32_t DhtRpc::_next_query_id() {
  uint32_t id = query_counter_ + 1;
  for (bool moved = true; moved;) {
    moved = id == 0;
    if (moved) id = 1;
    for (int i = 0; i < reserved_count_; ++i) {
      if (id < reserved_[i].first || id > reserved_[i].last) continue;
      id = reserved_[i].last + 1;  // jumps the whole range at once
      moved = true;
    }
  }
  query_counter_ = id;
  return id;
}

// Active queries fill slots 0 to query_count_ - 1 without gaps. An index goes stale when a query
// finishes, because the last one moves into the freed slot; keep the id across callbacks instead.
int DhtRpc::_query_index(uint32_t qid) const {
  for (int i = 0; i < query_count_; ++i) {
    if (queries_[i]->id == qid) return i;
  }
  return -1;
}

const DhtQuery* DhtRpc::find_query(uint32_t qid) const {
  const int i = _query_index(qid);
  return i < 0 ? nullptr : queries_[i].get();
}

void DhtRpc::_add_query_peer(DhtQuery& q, const Key32& id, const IPv4Address& address, uint8_t hop) {
  switch (q.add_candidate(id, address, hop)) {
    case DhtQuery::AddResult::kDuplicate:
      break;
    case DhtQuery::AddResult::kFull:
      CVP_LOG("[DhtRpc] _add_query_peer: qid=%u FULL, not adding %d.%d.%d.%d:%d\n", q.id, CVP_ADDR(address));
      break;
    case DhtQuery::AddResult::kAdded:
    case DhtQuery::AddResult::kReplacedFarthest:
      CVP_LOG("[DhtRpc] _add_query_peer: qid=%u adding %d.%d.%d.%d:%d (count=%d)\n", q.id, CVP_ADDR(address),
              q.candidate_count);
      break;
  }
}

// Fills the free request slots, then completes the query if nothing is outstanding. A request that
// fails at once gives its slot back inside the loop, so the loop goes on to the next candidate.
// After a call with allow_complete set, q may already be destroyed.
void DhtRpc::_advance_query(DhtQuery& q, bool allow_complete) {
  while (q.in_flight < DhtQuery::kMaxInFlight) {
    if (q.candidate_count == 0) break;
    const int i = q.next_candidate();
    if (i < 0) break;
    QueryCandidate& c = q.candidates[i];
    // Marked before the distance check, so a skipped candidate is not picked again and the loop
    // moves on.
    c.queried = true;
    if (!q.worth_asking(c.id)) {
      CVP_LOG("[DhtRpc] _advance_query: qid=%u SKIP %d.%d.%d.%d:%d (not closer)\n", q.id, CVP_ADDR(c.address));
      continue;
    }
    // Counted before sending: an immediate failure runs _query_failure, which takes this count
    // back down.
    ++q.in_flight;
    ++q.requests_sent;
    RequestFields f;
    f.tid = take_tid();
    f.to = c.address;
    f.internal = q.internal;
    f.command = q.command;
    f.target = &q.target;
    f.value = q.value.data();
    f.value_len = q.value.size();
    _send_tracked(f, static_cast<int32_t>(q.id), true, true);
  }
  if (q.in_flight == 0 && allow_complete) _complete_query(q);
}

// Reached only with no lookup request outstanding, so every answer credited to the query after
// this point belongs to a commit. Without any usable answer there is nobody to commit to and the
// query simply finishes.
void DhtRpc::_complete_query(DhtQuery& q) {
  if (q.wants_commit && !q.committing && q.closest_count > 0) {
    CVP_DISCOVERY_LOG("[DhtRpc] _complete_query: entering commit phase qid=%u responded=%d\n", q.id, q.closest_count);
    _commit_query(q);
    return;
  }
  CVP_DISCOVERY_LOG("[DhtRpc] _complete_query: finishing qid=%u commit=%d committing=%d responded=%d\n", q.id,
                    q.wants_commit, q.committing, q.closest_count);
  _finish_query(q.id);
}

void DhtRpc::_commit_query(DhtQuery& q) {
  q.committing = true;
  q.commits_pending = q.commits_sent = q.commit_replies = 0;
  const uint32_t command = q.commit_style ? q.commit_command : q.command;
  CVP_DISCOVERY_LOG("[DhtRpc] _commit_query: qid=%u cmd=%u responded=%d has_fn=%d\n", q.id, command, q.closest_count,
                    q.commit_fn ? 1 : 0);
  // Holds back the finish while commits go out. If the first of three sends fails at once,
  // commits_pending drops from 1 to 0, and finishing there would destroy q in the middle of the
  // loop.
  q.sending_commits = true;
  for (int i = 0; i < q.closest_count; ++i) {
    const QueryReply& r = q.closest[i];
    CVP_DISCOVERY_LOG("[DhtRpc]   responded[%d] has_token=%d addr=%d.%d.%d.%d:%d\n", i, r.has_token,
                      CVP_ADDR(r.address));
    if (r.has_token) _send_commit(q, command, r);
  }
  q.sending_commits = false;
  CVP_DISCOVERY_LOG("[DhtRpc] _commit_query: sent %d commit requests\n", q.commits_sent);
  // Covers both no node having given a token and every send having failed at once.
  if (q.commits_pending == 0) _finish_query(q.id);
}

void DhtRpc::_send_commit(DhtQuery& q, uint32_t command, const QueryReply& r) {
  // Must outlive the send below, as the request fields only point at the payload.
  std::vector<uint8_t> built;
  if (q.commit_fn) built = q.commit_fn(q.target, r.token, node_id_of(r.address), r.address);
  const std::vector<uint8_t>& value = q.commit_fn ? built : q.commit_style ? q.commit_value : q.value;
  ++q.commits_pending;
  ++q.commits_sent;
  RequestFields f;
  f.tid = take_tid();
  f.to = r.address;
  f.token = &r.token;
  f.command = command;
  f.target = &q.target;
  f.value = value.data();
  f.value_len = value.size();
  _send_tracked(f, static_cast<int32_t>(q.id), true, true);
}

// When called from on_response for the last commit answer, commits_pending is already 0 but the
// query has not ended yet; the new commit raises it to 1, so _advance_after leaves the query
// running.
bool DhtRpc::recommit(uint32_t qid, const IPv4Address& node, const Key32& token) {
  const int qi = _query_index(qid);
  if (qi < 0 || queries_[qi]->done || !queries_[qi]->committing) return false;
  DhtQuery& q = *queries_[qi];
  QueryReply* r = q.find_reply(node);
  if (!r || !r->has_token || r->recommitted || r->token == token) return false;
  r->recommitted = true;
  r->token = token;
  CVP_DISCOVERY_LOG("[DhtRpc] _commit_query: qid=%u committing again to %d.%d.%d.%d:%d with its fresh token\n", q.id,
                    CVP_ADDR(node));
  q.sending_commits = true;  // a send that fails at once must not end the query under us
  _send_commit(q, q.commit_style ? q.commit_command : q.command, *r);
  q.sending_commits = false;
  // The new commit may have failed at once while the guard was set, so the finish it held back
  // happens here. q and r must not be used afterwards.
  if (q.commits_pending <= 0) _finish_query(qid);
  return true;
}

void DhtRpc::_finish_query(uint32_t qid) {
  int i = _query_index(qid);
  if (i < 0 || queries_[i]->done) return;
  // Set before the callback, so a nested finish, answer or failure for this query returns early
  // while find_query still shows its state.
  queries_[i]->done = true;
  if (on_query_done) on_query_done(qid);
  // The callback may have started or finished other queries, so the slot is looked up again.
  // Removal moves the last query into the gap: finishing slot 1 of 5 moves slot 4 there and leaves
  // 4 active.
  i = _query_index(qid);
  if (i < 0) return;
  --query_count_;
  if (i != query_count_) queries_[i] = std::move(queries_[query_count_]);
  queries_[query_count_].reset();
}

// Only does the bookkeeping; further requests wait for _advance_after. An error answer does not
// join the closest set, but the nodes it names are still followed.
void DhtRpc::_query_answer(uint32_t qid, const DhtResponse& res) {
  const int qi = _query_index(qid);
  if (qi < 0 || queries_[qi]->done) return;
  DhtQuery& q = *queries_[qi];
  if (q.committing) {
    --q.commits_pending;
    ++q.commit_replies;
    return;  // the query ends after the owner has seen this answer (_advance_after)
  }
  const int c = q.find_waiting(res.from);
  if (c < 0) return;
  q.candidates[c].answered = true;
  --q.in_flight;
  const uint8_t hop = q.candidates[c].hop;
  if (res.error) {
    ++q.errors;
  } else {
    ++q.successes;
    if (hop > q.max_hop) q.max_hop = hop;
    // Without a valid id the answer counts as a success but stays out of the closest set, so that
    // node gets no commit.
    if (res.id_valid) q.insert_reply(QueryReply{res.id, res.from, res.has_token, res.token});
  }
  // Nodes named by a hop 1 seed get hop 2; the count stays at 255 rather than wrapping to 0.
  const uint8_t next_hop = hop < 255 ? static_cast<uint8_t>(hop + 1) : hop;
  for (int i = 0; i < res.closer_count; ++i) {
    const Key32 id = node_id_of(res.closer_nodes[i]);
    // Ids are computed from the addresses, and our own is left out so the walk does not query this
    // node.
    if (id != own_id()) _add_query_peer(q, id, res.closer_nodes[i], next_hop);
  }
}

// During the lookup this frees the slot without advancing, because _advance_query may be the
// caller. During commits it ends the query on the last failure, unless commits are still being
// sent.
void DhtRpc::_query_failure(uint32_t qid, const IPv4Address& to) {
  const int qi = _query_index(qid);
  if (qi < 0 || queries_[qi]->done) return;
  DhtQuery& q = *queries_[qi];
  if (q.committing) {
    ++q.errors;
    --q.commits_pending;
    if (q.commits_pending <= 0 && !q.sending_commits) _finish_query(qid);
    return;
  }
  const int c = q.find_waiting(to);
  if (c < 0) return;
  q.candidates[c].answered = true;
  --q.in_flight;
  ++q.errors;
}

// Looks the query up by id again, since the owner's callback may have ended it. A commit query
// whose last answer has just been seen finishes here; a lookup sends its next requests or
// completes.
void DhtRpc::_advance_after(uint32_t qid) {
  const int qi = _query_index(qid);
  if (qi < 0 || queries_[qi]->done) return;
  DhtQuery& q = *queries_[qi];
  if (q.committing) {
    if (q.commits_pending <= 0 && !q.sending_commits) _finish_query(qid);
    return;
  }
  _advance_query(q, true);
}

}  // namespace corvane
