/*
 * Steers one walk toward its target. Nodes heard of enter through add_candidate, next_candidate
 * picks whom to ask, find_waiting matches an outcome to the candidate asked, and insert_reply
 * files the node that answered. Setting queried and answered on a candidate is left to the caller,
 * and the choices here depend on both being kept up to date.
 */
#include "dht/rpc/dht_query.h"

#include "dht/rpc/dht_message.h"

namespace corvane {

const char* to_string(QueryState s) {
  switch (s) {
    case QueryState::kWalking:
      return "walking";
    case QueryState::kCommitting:
      return "committing";
    case QueryState::kFinished:
      return "finished";
  }
  return "?";
}

QueryState DhtQuery::state() const {
  if (done) return QueryState::kFinished;
  return committing ? QueryState::kCommitting : QueryState::kWalking;
}

DhtQuery::AddResult DhtQuery::add_candidate(const Key32& node_id, const IPv4Address& address, uint8_t hop) {
  for (int i = 0; i < candidate_count; ++i) {
    if (candidates[i].address == address) return AddResult::kDuplicate;
  }
  if (candidate_count < kMaxCandidates) {
    candidates[candidate_count++] = QueryCandidate{node_id, address, false, false, hop};
    return AddResult::kAdded;
  }
  int victim = -1;
  for (int i = 0; i < candidate_count; ++i) {
    const QueryCandidate& c = candidates[i];
    if (c.queried && !c.answered) continue;  // its answer is still to be credited
    // The test is true when c lies farther out than the present victim, so the loop ends on the
    // farthest replaceable entry. If all 60 await answers, victim stays -1 and the newcomer is
    // dropped.
    if (victim < 0 || closer_to(target, candidates[victim].id, c.id)) victim = i;
  }
  if (victim < 0 || !closer_to(target, node_id, candidates[victim].id)) return AddResult::kFull;
  candidates[victim] = QueryCandidate{node_id, address, false, false, hop};
  return AddResult::kReplacedFarthest;
}

int DhtQuery::next_candidate() const {
  int best = -1;
  for (int i = 0; i < candidate_count; ++i) {
    if (candidates[i].queried) continue;
    if (best < 0 || closer_to(target, candidates[i].id, candidates[best].id)) best = i;
  }
  return best;
}

bool DhtQuery::worth_asking(const Key32& node_id) const {
  // The last entry is the farthest only because insert_reply keeps the list sorted.
  return closest_count < kMaxClosest || closer_to(target, node_id, closest[closest_count - 1].id);
}

void DhtQuery::insert_reply(const QueryReply& reply) {
  for (int i = 0; i < closest_count; ++i) {
    if (closest[i].address == reply.address) return;
  }
  int pos;
  if (closest_count < kMaxClosest) {
    pos = closest_count++;
  } else if (closer_to(target, reply.id, closest[kMaxClosest - 1].id)) {
    pos = kMaxClosest - 1;
  } else {
    return;
  }
  closest[pos] = reply;
  // The new entry moves forward past farther ones: at distances 2, 5, 9 a reply at 4 starts in
  // fourth place, passes 9 and 5, and stops behind 2. This shifts entries, so a pointer from
  // find_reply must not be kept across an insert.
  while (pos > 0 && closer_to(target, closest[pos].id, closest[pos - 1].id)) {
    std::swap(closest[pos], closest[pos - 1]);
    --pos;
  }
}

int DhtQuery::find_waiting(const IPv4Address& address) const {
  for (int i = 0; i < candidate_count; ++i) {
    const QueryCandidate& c = candidates[i];
    if (c.queried && !c.answered && c.address == address) return i;
  }
  return -1;
}

QueryReply* DhtQuery::find_reply(const IPv4Address& address) {
  for (int i = 0; i < closest_count; ++i) {
    if (closest[i].address == address) return &closest[i];
  }
  return nullptr;
}

}  // namespace corvane
