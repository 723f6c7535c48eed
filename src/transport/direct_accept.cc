/*
 * The owner drives two passive state machines here: each call takes the time or a decoded message,
 * updates a few fields and returns. The dialer starts in start and leaves kHelloSent through
 * on_welcome, on_refuse or on_timer, after which late answers are turned away. On the server,
 * on_hello only judges; an accepted HELLO takes a table slot when add is called, and leaves it
 * through confirm, remove or expire. welcome_for and refuse_for echo the client's stream id and
 * nonce, which _answers_us compares on the other side.
 */
#include "transport/direct_accept.h"

#include <algorithm>

namespace corvane {

const char* to_string(DialState s) {
  switch (s) {
    case DialState::kIdle:
      return "idle";
    case DialState::kHelloSent:
      return "hello sent";
    case DialState::kWelcomed:
      return "welcomed";
    case DialState::kRefused:
      return "refused";
    case DialState::kTimedOut:
      return "timed out";
  }
  return "unknown";
}

const char* to_string(HelloVerdict v) {
  switch (v) {
    case HelloVerdict::kIgnore:
      return "ignore";
    case HelloVerdict::kWelcomeAgain:
      return "welcome again";
    case HelloVerdict::kRefuse:
      return "refuse";
    case HelloVerdict::kAccept:
      return "accept";
  }
  return "unknown";
}

// ---- client ----

void DirectDialer::start(const IPv4Address& server, const HelloMessage& hello, uint64_t now_ms, uint64_t timeout_ms) {
  server_ = server;
  hello_ = hello;
  state_ = DialState::kHelloSent;
  deadline_ms_ = now_ms + timeout_ms;
  // Must be set before _send_hello, which schedules the next repeat from it.
  retry_ms_ = kHelloFirstRetryMs;
  hellos_sent_ = 0;
  server_stream_id_ = 0;
  _send_hello(now_ms);
}

void DirectDialer::_send_hello(uint64_t now_ms) {
  hellos_sent_++;
  // With a start at 0, the defaults and a punctual timer, HELLOs go out at 0, 200, 600, 1400,
  // 3000, 5000, 7000 and 9000 ms: the gap doubles from 200 until it is capped at 2000.
  next_hello_ms_ = now_ms + retry_ms_;
  retry_ms_ = std::min(retry_ms_ * 2, kHelloMaxRetryMs);
  if (send_) send_(encode_hello(hello_), server_);
}

void DirectDialer::on_timer(uint64_t now_ms) {
  if (state_ != DialState::kHelloSent) return;
  // Tested before the repeat, so a late timer call with both due gives up without sending another
  // HELLO.
  if (now_ms >= deadline_ms_) {
    state_ = DialState::kTimedOut;
    return;
  }
  if (now_ms >= next_hello_ms_) _send_hello(now_ms);
}

bool DirectDialer::_answers_us(uint32_t client_stream_id, const AcceptNonce& nonce, const IPv4Address& from) const {
  // The state test makes a second WELCOME for the same attempt return false; the nonce tells this
  // attempt from an earlier one to the same server.
  return state_ == DialState::kHelloSent && from == server_ && client_stream_id == hello_.client_stream_id &&
         nonce == hello_.nonce;
}

bool DirectDialer::on_welcome(const WelcomeMessage& m, const IPv4Address& from) {
  // A WELCOME with stream id 0 is ignored and the dialer keeps repeating its HELLO.
  if (!_answers_us(m.client_stream_id, m.nonce, from) || m.server_stream_id == 0) return false;
  server_stream_id_ = m.server_stream_id;
  state_ = DialState::kWelcomed;
  return true;
}

bool DirectDialer::on_refuse(const RefuseMessage& m, const IPv4Address& from) {
  if (!_answers_us(m.client_stream_id, m.nonce, from)) return false;
  refuse_reason_ = m.reason;
  state_ = DialState::kRefused;
  return true;
}

uint64_t DirectDialer::next_deadline() const {
  if (state_ != DialState::kHelloSent) return kNoDeadline;
  return std::min(deadline_ms_, next_hello_ms_);
}

// ---- server ----

void DirectAcceptor::set_lookups(ConfirmedLookup confirmed, IdInUse id_in_use) {
  confirmed_ = std::move(confirmed);
  id_in_use_ = std::move(id_in_use);
}

HelloDecision DirectAcceptor::on_hello(const HelloMessage& hello, const IPv4Address& from,
                                       const AcceptPolicy& policy) const {
  auto refuse = [](RefuseReason r) { return HelloDecision{HelloVerdict::kRefuse, r, 0}; };
  if (hello.version != kAcceptVersion) return refuse(RefuseReason::kBadVersion);
  // Repeats are looked up before the policy, id and capacity checks. Otherwise a client whose
  // WELCOME was lost would be refused with kIdInUse because of its own pending entry.
  if (const HalfOpenAccept* dup = _find_duplicate(hello, from)) {
    return HelloDecision{HelloVerdict::kWelcomeAgain, RefuseReason::kBusy, dup->server_stream_id};
  }
  if (confirmed_) {
    // A confirmed accept has left the table, so only this lookup can still recognise its HELLO.
    if (auto sid = confirmed_(from, hello))
      return HelloDecision{HelloVerdict::kWelcomeAgain, RefuseReason::kBusy, *sid};
  }
  if (policy.refuse_new_connections) return refuse(RefuseReason::kRefusingNewConnections);
  if (hello.encrypted != policy.encrypted) return refuse(RefuseReason::kModeMismatch);
  if (!is_client_peer_id(hello.client_peer_id) || hello.client_stream_id == 0) return refuse(RefuseReason::kBadId);
  // The range check above keeps the id within 2147483647, so the cast cannot turn it negative.
  if (_id_pending(hello.client_peer_id) || (id_in_use_ && id_in_use_(int32_t(hello.client_peer_id)))) {
    return refuse(RefuseReason::kIdInUse);
  }
  if (count_ == kMaxHalfOpenAccepts) return refuse(RefuseReason::kBusy);
  return HelloDecision{HelloVerdict::kAccept, RefuseReason::kBusy, 0};
}

void DirectAcceptor::add(const HelloMessage& hello, const IPv4Address& from, uint32_t server_stream_id,
                         uint64_t now_ms) {
  // A full table drops the entry without telling the caller, so add relies on the kBusy check in
  // on_hello having come first.
  if (count_ == kMaxHalfOpenAccepts) return;
  table_[count_++] = HalfOpenAccept{from, hello, server_stream_id, now_ms};
}

std::optional<HalfOpenAccept> DirectAcceptor::confirm(uint32_t server_stream_id) {
  for (size_t i = 0; i < count_; i++) {
    if (table_[i].server_stream_id != server_stream_id) continue;
    // Copied out first, because _erase_at overwrites this slot.
    HalfOpenAccept a = table_[i];
    _erase_at(i);
    return a;
  }
  return std::nullopt;
}

bool DirectAcceptor::remove(uint32_t server_stream_id) { return confirm(server_stream_id).has_value(); }

std::vector<HalfOpenAccept> DirectAcceptor::expire(uint64_t now_ms) {
  std::vector<HalfOpenAccept> out;
  for (size_t i = 0; i < count_;) {
    // The subtraction is unsigned: now_ms must not be earlier than created_ms, or the age wraps to
    // a huge value and the entry expires.
    if (now_ms - table_[i].created_ms >= kHalfOpenLifetimeMs) {
      out.push_back(table_[i]);
      // The index stays put, since the last entry now sits in this slot. With A, B, C and A
      // expired, C moves to slot 0 and is examined next.
      _erase_at(i);
    } else {
      i++;
    }
  }
  return out;
}

uint64_t DirectAcceptor::next_deadline() const {
  uint64_t d = kNoDeadline;
  // Agrees with the comparison in expire: an entry created at 5000 is due at 15000, and
  // expire(15000) removes it.
  for (size_t i = 0; i < count_; i++) d = std::min(d, table_[i].created_ms + kHalfOpenLifetimeMs);
  return d;
}

// The pointer goes into the table itself, so a later removal can leave it showing another entry.
const HalfOpenAccept* DirectAcceptor::find(uint32_t server_stream_id) const {
  for (size_t i = 0; i < count_; i++) {
    if (table_[i].server_stream_id == server_stream_id) return &table_[i];
  }
  return nullptr;
}

WelcomeMessage DirectAcceptor::welcome_for(const HelloMessage& hello, uint32_t server_stream_id) {
  WelcomeMessage w;
  w.client_stream_id = hello.client_stream_id;
  w.server_stream_id = server_stream_id;
  w.nonce = hello.nonce;
  return w;
}

RefuseMessage DirectAcceptor::refuse_for(const HelloMessage& hello, RefuseReason reason) {
  RefuseMessage r;
  r.reason = reason;
  r.client_stream_id = hello.client_stream_id;
  r.nonce = hello.nonce;
  return r;
}

const HalfOpenAccept* DirectAcceptor::_find_duplicate(const HelloMessage& hello, const IPv4Address& from) const {
  for (size_t i = 0; i < count_; i++) {
    const HalfOpenAccept& a = table_[i];
    if (a.from == from && a.hello.client_stream_id == hello.client_stream_id && a.hello.nonce == hello.nonce) return &a;
  }
  return nullptr;
}

bool DirectAcceptor::_id_pending(uint32_t peer_id) const {
  for (size_t i = 0; i < count_; i++) {
    if (table_[i].hello.client_peer_id == peer_id) return true;
  }
  return false;
}

// Tables are compacted by moving the last entry into the freed slot.
void DirectAcceptor::_erase_at(size_t i) {
  table_[i] = table_[count_ - 1];
  count_--;
}

}  // namespace corvane
