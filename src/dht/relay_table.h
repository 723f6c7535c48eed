#pragma once

// What a holder keeps while it relays for a peer it holds a verified announcement of.
//
// A relay session joins a client to an announcer for one handshake and the hole punching after
// it: the client's address and transaction id, the announcer's stored address, and the
// transaction id of the FROM_RELAY request sent to it, which the announcer's FROM_SERVER request
// carries back. Until the announcer replies, a copy of the opening goes to the address it
// announced last, so a session follows an announcer that came back elsewhere. Sessions end 30 s
// after they start.
//
// A forward is one hole-punch request passed on to the other end of a session. It is sent as a
// tracked request, so the far end's answer comes back under the forward's tag and goes to the
// sender as the answer to its own request. Forwards end when answered or after kForwardMs.
//
// RelayRateLimit counts forwarded requests per sender endpoint in one-second windows.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "encoding/records.h"

namespace corvane {

struct RelaySession {
  IPv4Address client;
  uint16_t client_tid = 0;
  IPv4Address announcer;
  Key32 target{};
  uint16_t relay_tid = 0;
  uint64_t created_at = 0;
  bool has_reply = false;
  std::vector<uint8_t> reply;  // the REPLY sent to the client, for its retransmissions
};

struct RelayForward {
  int32_t tag = 0;
  uint16_t tid = 0;  // of the forwarded request
  IPv4Address to;
  IPv4Address sender;
  uint16_t sender_tid = 0;
  uint64_t created_at = 0;
};

class RelayTable {
 public:
  // Our tuning constants.
  static constexpr int kMaxSessions = 256;
  static constexpr int kMaxSessionsPerClient = 16;
  static constexpr uint64_t kSessionMs = 30000;
  static constexpr int kMaxForwards = 64;
  static constexpr int kMaxFanOut = 4;  // ends one hole-punch request may go to
  static constexpr uint64_t kForwardMs = 15000;
  static constexpr int32_t kTagFirst = 0x30000001;
  static constexpr int32_t kTagLast = 0x3FFFFFFF;

  static bool is_relay_tag(int64_t tag) { return tag >= kTagFirst && tag <= kTagLast; }

  // Null when the table or the client's share of it is full. Picks a relay tid unused toward
  // the announcer.
  RelaySession* open(const IPv4Address& client, uint16_t client_tid, const IPv4Address& announcer, const Key32& target,
                     uint64_t now, uint16_t first_tid);
  // Points a session that has no reply yet at the announcer's new address, with a relay tid
  // unused toward it.
  void move_announcer(RelaySession& s, const IPv4Address& announcer, uint64_t now);
  RelaySession* find_by_client(const IPv4Address& client, uint16_t client_tid, uint64_t now);
  RelaySession* find_by_relay_tid(const IPv4Address& announcer, uint16_t relay_tid, uint64_t now);
  // Live sessions with `end` as client or announcer, most recent first.
  int sessions_of(const IPv4Address& end, uint64_t now, RelaySession** out, int max);
  // Whether a live session joins the two ends (either as client).
  bool joins(const IPv4Address& a, const IPv4Address& b, uint64_t now) const;

  // Null when kMaxForwards are in flight.
  RelayForward* add_forward(const IPv4Address& to, const IPv4Address& sender, uint16_t sender_tid, uint64_t now);
  RelayForward* find_forward(int32_t tag);
  bool forwarding(const IPv4Address& sender, uint16_t sender_tid) const;
  // Ends the forward and every sibling sent for the same request.
  void finish_forward(const IPv4Address& sender, uint16_t sender_tid);

  void expire(uint64_t now);
  int session_count() const { return static_cast<int>(sessions_.size()); }
  int forward_count() const { return static_cast<int>(forwards_.size()); }

 private:
  static bool live(const RelaySession& s, uint64_t now) { return now < s.created_at + kSessionMs; }

  std::vector<RelaySession> sessions_;
  std::vector<RelayForward> forwards_;
  int32_t next_tag_ = kTagFirst;
};

class RelayRateLimit {
 public:
  static constexpr int kPerSecond = 100;  // a connecting client sends a few per second
  static constexpr size_t kMaxEndpoints = 4096;

  // Counts one forwarded request for the endpoint; false when it is over its budget (or a new
  // endpoint finds the table full).
  bool allow(const IPv4Address& from, uint64_t now);

 private:
  struct Window {
    uint64_t start = 0;
    int count = 0;
  };
  std::unordered_map<uint64_t, Window> windows_;
  uint64_t last_prune_ = 0;
};

}  // namespace corvane
