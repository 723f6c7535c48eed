#pragma once

// Both sides of the direct accept exchange (messages in accept_messages.h), without sockets or
// clocks: the owner hands in the time and the decoded datagrams and sends what comes out.
//
//   DirectDialer (client): sends HELLO and repeats it with backoff until a WELCOME or REFUSE for
//   this attempt arrives from the server's address, or gives up at its deadline (10 s by default).
//   On WELCOME the owner connects its stream to the server's stream id and writes a first frame,
//   which tells the server that the WELCOME arrived.
//
//   DirectAcceptor (server): decides what each HELLO gets and keeps the half-open accepts (a stream
//   made, the client's first frame not yet seen), at most kMaxHalfOpenAccepts, each for at most
//   kHalfOpenLifetimeMs. A repeated HELLO (same address, client stream id and nonce) gets the same
//   WELCOME again and never a second stream, also after the client was confirmed. The owner
//   confirms a half-open accept when the client's stream shows it received the WELCOME.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "encoding/records.h"
#include "transport/accept_messages.h"

namespace corvane {

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// Our tuning constants.
inline constexpr uint64_t kDialTimeoutMs = 10000;
inline constexpr uint64_t kHelloFirstRetryMs = 200;
inline constexpr uint64_t kHelloMaxRetryMs = 2000;
inline constexpr size_t kMaxHalfOpenAccepts = 64;
inline constexpr uint64_t kHalfOpenLifetimeMs = 10000;

enum class DialState { kIdle, kHelloSent, kWelcomed, kRefused, kTimedOut };
const char* to_string(DialState s);

class DirectDialer {
 public:
  using SendFunction = std::function<void(const std::vector<uint8_t>& datagram, const IPv4Address& to)>;

  void set_send_function(SendFunction send) { send_ = std::move(send); }

  // Sends the first HELLO now.
  void start(const IPv4Address& server, const HelloMessage& hello, uint64_t now_ms,
             uint64_t timeout_ms = kDialTimeoutMs);
  // Repeats a HELLO that is due, or gives up (kTimedOut) once the deadline has passed.
  void on_timer(uint64_t now_ms);
  // True when the answer was for this attempt and moved the state on.
  bool on_welcome(const WelcomeMessage& m, const IPv4Address& from);
  bool on_refuse(const RefuseMessage& m, const IPv4Address& from);

  uint64_t next_deadline() const;
  DialState state() const { return state_; }
  bool waiting() const { return state_ == DialState::kHelloSent; }
  uint32_t server_stream_id() const { return server_stream_id_; }
  RefuseReason refuse_reason() const { return refuse_reason_; }
  const IPv4Address& server() const { return server_; }
  size_t hellos_sent() const { return hellos_sent_; }

 private:
  bool _answers_us(uint32_t client_stream_id, const AcceptNonce& nonce, const IPv4Address& from) const;
  void _send_hello(uint64_t now_ms);

  SendFunction send_;
  DialState state_ = DialState::kIdle;
  IPv4Address server_;
  HelloMessage hello_;
  uint64_t deadline_ms_ = kNoDeadline;
  uint64_t next_hello_ms_ = kNoDeadline;
  uint64_t retry_ms_ = kHelloFirstRetryMs;
  size_t hellos_sent_ = 0;
  uint32_t server_stream_id_ = 0;
  RefuseReason refuse_reason_ = RefuseReason::kBusy;
};

struct HalfOpenAccept {
  IPv4Address from;
  HelloMessage hello;
  uint32_t server_stream_id = 0;
  uint64_t created_ms = 0;
};

enum class HelloVerdict { kIgnore, kWelcomeAgain, kRefuse, kAccept };
const char* to_string(HelloVerdict v);

struct HelloDecision {
  HelloVerdict verdict = HelloVerdict::kIgnore;
  RefuseReason reason = RefuseReason::kBusy;  // kRefuse
  uint32_t server_stream_id = 0;              // kWelcomeAgain
};

struct AcceptPolicy {
  bool refuse_new_connections = false;
  bool encrypted = false;
};

class DirectAcceptor {
 public:
  // The server stream id of a confirmed peer that this very HELLO (address, client stream id,
  // nonce) made, if there is one.
  using ConfirmedLookup = std::function<std::optional<uint32_t>(const IPv4Address& from, const HelloMessage& hello)>;
  // Whether a peer with this id exists already.
  using IdInUse = std::function<bool(int32_t peer_id)>;

  void set_lookups(ConfirmedLookup confirmed, IdInUse id_in_use);

  HelloDecision on_hello(const HelloMessage& hello, const IPv4Address& from, const AcceptPolicy& policy) const;
  // After kAccept: the owner made the stream; remember the half-open accept.
  void add(const HelloMessage& hello, const IPv4Address& from, uint32_t server_stream_id, uint64_t now_ms);
  // The client's stream spoke: the accept is complete and leaves the table.
  std::optional<HalfOpenAccept> confirm(uint32_t server_stream_id);
  bool remove(uint32_t server_stream_id);
  // Removes the half-open accepts that have lived their time and returns them.
  std::vector<HalfOpenAccept> expire(uint64_t now_ms);

  uint64_t next_deadline() const;
  size_t count() const { return count_; }
  const HalfOpenAccept* find(uint32_t server_stream_id) const;

  static WelcomeMessage welcome_for(const HelloMessage& hello, uint32_t server_stream_id);
  static RefuseMessage refuse_for(const HelloMessage& hello, RefuseReason reason);

 private:
  const HalfOpenAccept* _find_duplicate(const HelloMessage& hello, const IPv4Address& from) const;
  bool _id_pending(uint32_t peer_id) const;
  void _erase_at(size_t i);

  ConfirmedLookup confirmed_;
  IdInUse id_in_use_;
  HalfOpenAccept table_[kMaxHalfOpenAccepts];
  size_t count_ = 0;
};

// Ids a direct client may pick: 2..2147483647 (1 is the server, 0 means none).
inline bool is_client_peer_id(uint32_t id) { return id >= 2 && id <= 0x7FFFFFFFu; }

}  // namespace corvane
