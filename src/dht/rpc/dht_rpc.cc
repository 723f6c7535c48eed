/*
 * Runs the request and response traffic of a DHT node over a send callback and a clock supplied by
 * its owner. Each tracked request holds a slot in pending_ until a response with its tid and
 * sender arrives or its retries run out, and either outcome reaches the query, the bootstrap count
 * or the owner's callbacks through the request's tag. on_message feeds in datagrams, and tick sets
 * now_ and does all timed work; next_deadline tells when tick is next needed. Callbacks run inside
 * these calls and may send again, so state is settled before they are invoked.
 */
#include "dht/rpc/dht_rpc.h"

#include <sodium.h>

#include <algorithm>

#include "common/log.h"

namespace corvane {

DhtRpc::DhtRpc(std::function<uint32_t()> random) : random_(std::move(random)) {
  // This precedes the first draw, since random32 falls back on libsodium's generator when no
  // random function was given.
  if (sodium_init() < 0) CVP_LOG("DhtRpc: sodium_init failed\n");
  next_tid_ = static_cast<uint16_t>(random32());
  Key32 provisional;
  for (size_t i = 0; i < provisional.size(); i += 4) {
    // Eight 32-bit draws fill the 32 bytes, low byte first, so a fixed random function gives the
    // same provisional id on any machine.
    const uint32_t r = random32();
    for (size_t j = 0; j < 4; ++j) provisional[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  table_.set_own_id(provisional);
}

DhtRpc::~DhtRpc() = default;

uint32_t DhtRpc::random32() { return random_ ? random_() : randombytes_random(); }

uint16_t DhtRpc::take_tid() {
  const uint16_t tid = next_tid_;
  // After 65535 the count continues at 1 and passes over 0.
  next_tid_ = next_tid_ == 65535 ? 1 : static_cast<uint16_t>(next_tid_ + 1);
  return tid;
}

void DhtRpc::set_bootstrap_nodes(const std::vector<std::string>& nodes) { bootstrap_list_.set(nodes); }

void DhtRpc::set_local_addresses(const IPv4Address* list, int count) {
  // A negative count becomes 0, in which case list is not read, and entries beyond
  // kMaxLocalAddresses are ignored.
  local_count_ = std::clamp(count, 0, kMaxLocalAddresses);
  for (int i = 0; i < local_count_; ++i) local_[i] = list[i];
}

void DhtRpc::assume_address(const IPv4Address& address) {
  // The state is read before assume changes it, so _on_claimed runs for the first claim and not
  // when an already claimed address is replaced.
  const bool was = identity_.claimed();
  identity_.assume(address);
  if (!was) _on_claimed();
}

void DhtRpc::transmit(const IPv4Address& to, const std::vector<uint8_t>& datagram) {
  // Without a send callback nothing is noted or counted, so the statistics cover only datagrams
  // really handed over.
  if (!send_) return;
  identity_.note_sent(to);
  ++stats_.datagrams_sent;
  send_(to, datagram.data(), datagram.size());
}

// ---- sending ------------------------------------------------------------------------------------

bool DhtRpc::_send_tracked(const RequestFields& fields, int32_t tag, bool for_query, bool evict_on_failure) {
  // f.id points at this local copy, which therefore has to outlive encode_request. No id is sent
  // until the address is claimed, because receivers check an id against the sender's address.
  const Key32 own = identity_.id();
  RequestFields f = fields;
  f.id = identity_.claimed() ? &own : nullptr;
  std::vector<uint8_t> datagram = encode_request(f);
  PendingRequest* slot = datagram.empty() ? nullptr : pending_.add();
  ++stats_.requests_sent;
  // The failure handlers run before this function returns, so an owner can hear of a failure
  // before send_request has given it the tid. Eviction is off here: nothing was sent, so the node
  // is not to blame.
  if (!slot) {
    // Untrackable or oversized: the owner hears of it now, through the usual failure path.
    _fail_request(FailedRequest{tag, f.to, for_query, false});
    return false;
  }
  slot->tid = f.tid;
  slot->sent_at = now_;
  slot->to = f.to;
  slot->internal = f.internal;
  slot->command = f.command;
  slot->has_target = f.target != nullptr;
  // The target is copied because the caller's pointer need not outlive this call, while the slot
  // waits for an answer.
  if (f.target) slot->target = *f.target;
  slot->retries = kRetries;
  slot->attempts = 1;
  slot->tag = tag;
  slot->for_query = for_query;
  slot->evict_on_failure = evict_on_failure;
  slot->datagram = std::move(datagram);
  // The encoded bytes were moved into the slot, so they are sent from there; retransmissions
  // repeat exactly these bytes.
  transmit(slot->to, slot->datagram);
  return true;
}

uint16_t DhtRpc::send_request(uint32_t command, const Key32* target, const uint8_t* value, size_t value_len,
                              const IPv4Address& to, const Key32* token, bool internal, int32_t tag) {
  RequestFields f;
  f.tid = take_tid();
  f.to = to;
  f.token = token;
  f.internal = internal;
  f.command = command;
  f.target = target;
  f.value = value;
  f.value_len = value_len;
  // The tag goes back to the owner as given, not as a query id, and a node that never answers is
  // dropped from the routing table.
  _send_tracked(f, tag, false, true);
  return f.tid;
}

// No slot is taken, so the datagram goes out once, with no retransmission and no failure report.
// An oversized one is counted in requests_sent but not sent.
void DhtRpc::send_untracked_request(uint16_t tid, uint32_t command, const Key32* target, const uint8_t* value,
                                    size_t value_len, const IPv4Address& to, const Key32* token, bool internal) {
  const Key32 own = identity_.id();
  RequestFields f;
  f.tid = tid;
  f.to = to;
  f.id = identity_.claimed() ? &own : nullptr;
  f.token = token;
  f.internal = internal;
  f.command = command;
  f.target = target;
  f.value = value;
  f.value_len = value_len;
  std::vector<uint8_t> datagram = encode_request(f);
  ++stats_.requests_sent;
  if (!datagram.empty()) transmit(to, datagram);
}

uint16_t DhtRpc::ping(const IPv4Address& to, int32_t tag) {
  return send_request(kCmdPing, nullptr, nullptr, 0, to, nullptr, true, tag);
}

void DhtRpc::send_response(uint16_t tid, const IPv4Address& to, bool with_id, const Key32* token,
                           const IPv4Address* closer_nodes, int closer_count, uint32_t error, const uint8_t* value,
                           size_t value_len) {
  const Key32 own = identity_.id();
  ResponseFields f;
  f.tid = tid;
  f.to = to;
  f.id = with_id && identity_.claimed() ? &own : nullptr;
  f.token = token;
  f.closer_nodes = closer_nodes;
  // The count is brought into 0 to 20 before the cast, as a negative one would turn into a huge
  // size_t.
  f.closer_count = closer_count > 0 ? static_cast<size_t>(std::min(closer_count, kDhtMaxCloserNodes)) : 0;
  f.error = error;
  f.value = value;
  f.value_len = value_len;
  std::vector<uint8_t> datagram = encode_response(f);
  if (!datagram.empty()) transmit(to, datagram);
}

// ---- receiving ----------------------------------------------------------------------------------

void DhtRpc::on_message(const uint8_t* data, size_t len, const IPv4Address& from) {
  // Too short input and unknown type bytes are ignored without being counted; datagrams_dropped
  // covers those that fail to decode and responses that match no request.
  if (!data || len < 2) return;
  if (data[0] == kDhtResponseType) {
    DhtResponse res;
    if (decode_response(data, len, from, &res) != DecodeResult::kOk) {
      ++stats_.datagrams_dropped;
      return;
    }
    _handle_response(res);
  } else if (data[0] == kDhtRequestType) {
    DhtRequest req;
    if (decode_request(data, len, from, &req) != DecodeResult::kOk) {
      ++stats_.datagrams_dropped;
      return;
    }
    _handle_request(req);
  }
}

void DhtRpc::_handle_response(DhtResponse& res) {
  // The sender must match as well as the tid, so an answer from another address is not accepted
  // for this request.
  const int i = pending_.find(res.tid, res.from);
  if (i < 0) {
    ++stats_.datagrams_dropped;
    return;
  }
  PendingRequest& slot = pending_.at(i);
  // sent_at moves with each retransmission, so rtt counts from the latest sending: sent at 1000,
  // repeated at 2000 and answered at 2050 gives 50.
  res.rtt = now_ > slot.sent_at ? static_cast<uint32_t>(now_ - slot.sent_at) : 0;
  const int32_t tag = slot.tag;
  const bool for_query = slot.for_query;
  // What is needed is copied out first, because slot must not be used after the removal. Freeing
  // it before the handlers lets them send into the place, and a second copy of the response then
  // finds no match and is dropped.
  pending_.remove(i);
  ++stats_.responses_matched;

  // Port 0 is what a cut or missing address decodes to, so it tells nothing about how others see
  // us.
  if (res.to.port != 0) nat_.add(res.to, res.from);
  _learn_from(res.to, res.from, false);
  if (res.id_valid && res.id != own_id()) table_.insert(res.id, res.from, now_);
  for (int c = 0; c < res.closer_count; ++c) {
    // The list carries addresses without ids, so the ids are computed here. These nodes enter the
    // table on the responder's word, before they have answered us.
    const Key32 id = node_id_of(res.closer_nodes[c]);
    if (id != own_id()) table_.insert(id, res.closer_nodes[c], now_);
  }
  // Before the bootstrap's self query, so the helper it names has not been contacted yet.
  _maybe_ask_ping_back(res.from);
  // For a query the tag holds the query's id, which could equal kBootstrapTag as a number, hence
  // the test of for_query.
  if (tag == kBootstrapTag && !for_query) _bootstrap_done_one();
  if (for_query) _query_answer(static_cast<uint32_t>(tag), res);
  // The callback sees the answer already credited to its query and runs before _advance_after. The
  // query is passed on by id, not by reference, since the callback may change the set of queries.
  if (tag != kIdentityTag && on_response) on_response(res, tag);
  if (for_query) _advance_after(static_cast<uint32_t>(tag));
}

void DhtRpc::_handle_request(const DhtRequest& req) {
  _learn_from(req.to, req.from, true);
  _remember_requester(req.from);
  // Commands that are not internal belong to the owner; with no callback set they get no answer.
  // req.value points into the received datagram, so the callback must copy what it wants to keep.
  if (!req.internal) {
    if (on_request) on_request(req);
    return;
  }
  switch (req.command) {
    case kCmdPing:
      _answer_ping(req);
      break;
    case kCmdFindNode:
      _answer_find_node(req);
      break;
    case kCmdRequestPingBack:
      _answer_request_ping_back(req);
      break;
    case kCmdPingAddress:
      _handle_ping_address(req);
      break;
    default:
      break;  // unknown internal commands get no answer
  }
}

void DhtRpc::_answer_ping(const DhtRequest& req) {
  Key32 token;
  // The token is made for the requester's address and so has to be handed out per request. The
  // local copy is wiped once the response has gone out.
  make_token(req.from, token.data());
  RoutingEntry near[kClosestK];
  IPv4Address closer[kClosestK];
  const int n = req.has_target ? table_.closest(req.target, kClosestK, near) : 0;
  for (int i = 0; i < n; ++i) closer[i] = near[i].address;
  send_response(req.tid, req.from, true, &token, closer, n, 0, nullptr, 0);
  sodium_memzero(token.data(), token.size());
}

void DhtRpc::_answer_find_node(const DhtRequest& req) {
  RoutingEntry near[kClosestK];
  IPv4Address closer[kClosestK];
  // Without a target there is nothing to measure distance from, so the answer names no nodes.
  const int n = req.has_target ? table_.closest(req.target, kClosestK, near) : 0;
  for (int i = 0; i < n; ++i) closer[i] = near[i].address;
  send_response(req.tid, req.from, true, nullptr, closer, n, 0, nullptr, 0);
  // The asker is added after the lookup, so a newcomer does not find itself among its own closest
  // nodes. Only an id that fits its address gets in.
  if (req.id_valid && req.id != own_id()) table_.insert(req.id, req.from, now_);
}

// ---- time ---------------------------------------------------------------------------------------

void DhtRpc::tick(uint64_t now_ms) {
  // The clock moves first, since everything sent below is stamped with now_.
  now_ = now_ms;
  _retransmit_and_fail();
  uint32_t ids[kMaxQueries];
  const int n = query_count_;
  // Advancing a query can end it and shift the others, so ids are noted first and looked up again
  // one by one. Queries started meanwhile wait for the next tick.
  for (int i = 0; i < n; ++i) ids[i] = queries_[i]->id;
  for (int i = 0; i < n; ++i) {
    const int qi = _query_index(ids[i]);
    if (qi >= 0 && !queries_[qi]->done && !queries_[qi]->committing) _advance_query(*queries_[qi], true);
  }
  tokens_.tick(now_ms);
  _maybe_announce_self();
  if (!identity_.claimed() && !last_responder_.is_zero() && now_ >= next_ping_back_at_) {
    // Each retry asks another node, so another helper pool is tried.
    const RoutingEntry* e = table_.size() ? table_.entry_at(random32() % table_.size()) : nullptr;
    _maybe_ask_ping_back(e ? e->address : last_responder_);
  }
}

void DhtRpc::_retransmit_and_fail() {
  failed_scratch_.clear();
  // The index stays put after a removal, so the entry that takes the freed place is examined too.
  // A request is sent kRetries + 1 times and fails no sooner than (kRetries + 1) * kRetransmitMs
  // after its first sending, as the last copy gets a full wait as well.
  for (int i = 0; i < pending_.count();) {
    PendingRequest& s = pending_.at(i);
    if (now_ < s.sent_at + kRetransmitMs) {
      ++i;
      continue;
    }
    if (s.retries > 0) {
      --s.retries;
      ++s.attempts;
      s.sent_at = now_;
      ++stats_.retransmissions;
      transmit(s.to, s.datagram);
      ++i;
      continue;
    }
    failed_scratch_.push_back(FailedRequest{s.tag, s.to, s.for_query, s.evict_on_failure});
    pending_.remove(i);
  }
  // Owners may send from their failure handlers, so the table is left alone while they run.
  std::vector<FailedRequest> failed;
  failed.swap(failed_scratch_);
  for (const auto& f : failed) _fail_request(f);
  failed.clear();
  // Swapping the emptied vector back keeps its storage for the next tick instead of allocating
  // again.
  if (failed_scratch_.capacity() < failed.capacity()) failed_scratch_.swap(failed);
}

void DhtRpc::_fail_request(const FailedRequest& f) {
  ++stats_.requests_failed;
  // Eviction comes first, so the query and the handlers that run next no longer find the dead node
  // in the table.
  if (f.evict) table_.remove(node_id_of(f.to), f.to);
  if (f.tag == kBootstrapTag && !f.for_query) _bootstrap_done_one();
  if (f.for_query) _query_failure(static_cast<uint32_t>(f.tag), f.to);
  if (f.tag != kIdentityTag && on_request_failed) on_request_failed(f.tag, f.to);
}

// Each source mirrors a step of tick, so a timed step added there needs its deadline here, or an
// owner that sleeps until this time wakes too late. The result may already lie in the past, which
// means at once; UINT64_MAX means nothing is scheduled.
uint64_t DhtRpc::next_deadline() const {
  uint64_t t = UINT64_MAX;
  for (int i = 0; i < pending_.count(); ++i) t = std::min(t, pending_.at(i).sent_at + kRetransmitMs);
  for (int i = 0; i < query_count_; ++i) {
    const DhtQuery& q = *queries_[i];
    // A walking query with nothing in flight has no request whose timeout would wake it, so it
    // asks for a tick right away.
    if (!q.committing && q.in_flight == 0) t = std::min(t, now_);
  }
  if (tokens_.ready()) t = std::min(t, tokens_.next_rotation());
  if (!identity_.claimed() && !last_responder_.is_zero()) t = std::min(t, std::max(next_ping_back_at_, now_));
  if (self_query_pending_ && bootstrapped_ && !identity_.claimed())
    t = std::min(t, std::max(self_query_hold_until_, now_));
  return t;
}

// ---- bootstrap ----------------------------------------------------------------------------------

void DhtRpc::bootstrap() {
  if (bootstrapping_) return;
  bootstrapping_ = true;
  // Counted before sending, so a request that fails at once cannot end the bootstrap early.
  bootstrap_outstanding_ = bootstrap_list_.count();
  // Asking for our own id makes the bootstrap nodes name the nodes nearest to us.
  const Key32 target = own_id();
  for (int i = 0; i < bootstrap_list_.count(); ++i) {
    send_request(kCmdFindNode, &target, nullptr, 0, bootstrap_list_.at(i), nullptr, true, kBootstrapTag);
  }
}

void DhtRpc::_bootstrap_done_one() {
  // Answers and failures both count down: with three nodes, two answers and one timeout take the
  // count from 3 to 0, and the last finishes the bootstrap. Completion is thus signalled even if
  // no node answered, and bootstrapped_ keeps it from happening twice.
  --bootstrap_outstanding_;
  if (bootstrap_outstanding_ > 0 || bootstrapped_ || !bootstrapping_) return;
  bootstrapped_ = true;
  // While a ping back is on its way the self query waits (_maybe_announce_self): walking now would
  // contact the helper and spoil its proof, and after the claim the walk uses the real id.
  self_query_pending_ = true;
  _maybe_announce_self();
  if (on_bootstrapped) on_bootstrapped();
}

}  // namespace corvane
