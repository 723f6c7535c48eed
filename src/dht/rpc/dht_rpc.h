#pragma once

// DhtRpc: the datagram layer of the DHT. It encodes and decodes requests and responses, tracks
// each request until it is answered (retransmitting every 2 s, failing after the sixth send),
// answers the internal commands itself, hands every other request to `on_request`, issues and
// checks address tokens, keeps the routing table, learns the node's identity (node_identity.h),
// bootstraps, samples how remote nodes see it (NAT samples and the firewall class) and runs the
// iterative queries with their commit phase.
//
// It never reads a clock and keeps no timers: `tick(now_ms)` gives it the time (the transport calls
// it on every pass, about every millisecond), and it sends through the function given to
// `set_socket`. Incoming datagrams whose first byte is 0x03 or 0x13 go to `on_message`.
// Everything runs on one thread; callbacks may call back into the object.
//
// Typical use by the transport:
//   DhtRpc rpc;
//   rpc.set_socket([&](const IPv4Address& to, const uint8_t* p, size_t n) { socket.send(to, p, n); });
//   rpc.set_bootstrap_nodes({"127.0.0.1:49737"});
//   rpc.set_bound_address(bound);              // 0.0.0.0:port is fine
//   rpc.set_local_addresses(lan, lan_count);   // up to 8, for the handshake payload
//   rpc.on_bootstrapped = [&] { ... };
//   rpc.bootstrap();
//   ... each pass: rpc.tick(uv_now(loop)); each DHT datagram: rpc.on_message(p, n, from);
//
// Tags: query requests carry the query id, bootstrap requests kBootstrapTag, the identity
// requests kIdentityTag (never reported), and callers of send_request choose their own. Query
// bookkeeping follows the request, not the tag value, so a caller's tag that equals a query id
// does not disturb that query. A request fails through one path (bootstrap accounting, query
// bookkeeping, `on_request_failed`) when it is not answered after its retransmissions, and at
// once when the pending table is full or the request would not fit in one datagram. A node that
// leaves a request unanswered after its retransmissions leaves the routing table.
//
// Queries: up to 16 at once, each with up to 10 requests outstanding, nearest unasked candidate
// first (60 candidates, 20 nearest answers). An answer is credited to the query whose request it
// answers. A query advances when an answer arrives and on every tick, and ends (on_query_done)
// once nothing is outstanding and no unasked candidate is nearer than its 20th nearest answer;
// a commit query then sends its commit command, with each node's token, to the answering nodes
// that gave one, and ends when every commit request is answered or failed. It never ends inside
// the call that starts it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dht/rpc/bootstrap_list.h"
#include "dht/rpc/dht_message.h"
#include "dht/rpc/dht_query.h"
#include "dht/rpc/nat_samples.h"
#include "dht/rpc/node_identity.h"
#include "dht/rpc/pending_table.h"
#include "dht/rpc/routing_table.h"
#include "dht/rpc/token_secrets.h"

namespace corvane {

using SendDatagram = std::function<void(const IPv4Address& to, const uint8_t* data, size_t len)>;

// Counters for tests and benchmarks.
struct DhtRpcStats {
  uint64_t datagrams_sent = 0;
  uint64_t requests_sent = 0;  // first transmissions, tracked or not
  uint64_t retransmissions = 0;
  uint64_t responses_matched = 0;
  uint64_t requests_failed = 0;
  uint64_t datagrams_dropped = 0;  // invalid or unmatched
};

class DhtRpc {
 public:
  // Fixed by the protocol.
  static constexpr uint32_t kCmdPing = 0;
  static constexpr uint32_t kCmdFindNode = 2;
  static constexpr int32_t kBootstrapTag = -1;
  static constexpr int32_t kIdentityTag = -2;
  static constexpr uint64_t kRetransmitMs = 2000;
  static constexpr int kRetries = 5;
  static constexpr int kMaxQueries = 16;
  static constexpr int kMaxLocalAddresses = 8;
  static constexpr int kClosestK = 20;
  // Our identity commands (internal; nodes without them ignore them).
  static constexpr uint32_t kCmdRequestPingBack = 0x20;
  static constexpr uint32_t kCmdPingAddress = 0x21;
  // Our tuning constants.
  static constexpr uint64_t kPingBackFirstIntervalMs = 2000;
  static constexpr uint64_t kPingBackMaxIntervalMs = 120000;
  static constexpr int kPingAddressPerSecond = 32;
  static constexpr int kRecentRequesters = 8;
  static constexpr uint64_t kSelfQueryHoldMs = 1000;  // self query waits this long for a ping back
  static constexpr int kMaxReservedTags = 8;

  std::function<void()> on_bootstrapped;
  std::function<void(const DhtResponse& response, int32_t tag)> on_response;
  std::function<void(const DhtRequest& request)> on_request;
  std::function<void(uint32_t qid)> on_query_done;
  // A tracked request ended without an answer (after its retransmissions, or at once when it could
  // not be tracked or sent).
  std::function<void(int32_t tag, const IPv4Address& to)> on_request_failed;

  // `random` supplies 32-bit values for the first transaction id, the provisional id and helper
  // choice; libsodium's generator when empty. Simulations pass a seeded one.
  explicit DhtRpc(std::function<uint32_t()> random = {});
  ~DhtRpc();
  DhtRpc(const DhtRpc&) = delete;
  DhtRpc& operator=(const DhtRpc&) = delete;

  // ---- configuration ----
  // Without a socket nothing is sent (requests still take slots and fail).
  void set_socket(SendDatagram send) { send_ = std::move(send); }
  // Up to 8 dotted "a.b.c.d:port" strings; others are skipped. Resets the list.
  void set_bootstrap_nodes(const std::vector<std::string>& nodes);
  // The address the socket is bound to. Gives no id: the id is learnt (node_identity.h).
  void set_bound_address(const IPv4Address& address) { bound_ = address; }
  // LAN interface addresses with the bound port, at most 8 kept.
  void set_local_addresses(const IPv4Address* list, int count);
  // Adopts and claims an address known to be reachable by everyone (operators, tests).
  void assume_address(const IPv4Address& address);
  // Joins through the bootstrap nodes; only the first call does anything.
  void bootstrap();

  // ---- driving ----
  void tick(uint64_t now_ms);
  void on_message(const uint8_t* data, size_t len, const IPv4Address& from);
  // Earliest time at which tick has work (retransmission, failure, token rotation, a query to end).
  uint64_t next_deadline() const;

  // ---- requests and responses ----
  // Tracked request; returns its transaction id. Null pointers are absent fields.
  uint16_t send_request(uint32_t command, const Key32* target, const uint8_t* value, size_t value_len,
                        const IPv4Address& to, const Key32* token, bool internal, int32_t tag);
  // A request with a caller-chosen transaction id that is not tracked (no slot, no retransmission).
  void send_untracked_request(uint16_t tid, uint32_t command, const Key32* target, const uint8_t* value,
                              size_t value_len, const IPv4Address& to, const Key32* token, bool internal);
  // Internal PING without target, token or value.
  uint16_t ping(const IPv4Address& to, int32_t tag);
  // The id is written only when with_id is set and the node has claimed one.
  void send_response(uint16_t tid, const IPv4Address& to, bool with_id, const Key32* token,
                     const IPv4Address* closer_nodes, int closer_count, uint32_t error, const uint8_t* value,
                     size_t value_len);

  void make_token(const IPv4Address& address, uint8_t out[32]) { tokens_.make(address, out); }
  bool check_token(const IPv4Address& address, const uint8_t token[32]) { return tokens_.check(address, token); }

  // ---- queries ----
  // Query ids start at 1; 0 means refused (16 queries active). Results arrive through on_response
  // (tag = query id) and on_query_done; find_query gives the state until on_query_done returns.
  uint32_t query(const Key32& target, bool internal, uint32_t command, const uint8_t* value, size_t value_len);
  uint32_t query_with_commit(const Key32& target, bool internal, uint32_t command, const uint8_t* value,
                             size_t value_len, uint32_t commit_command, CommitFn commit_fn);
  uint32_t query_with_commit(const Key32& target, bool internal, uint32_t command, const uint8_t* value,
                             size_t value_len, uint32_t commit_command, const uint8_t* commit_value, size_t commit_len);
  const DhtQuery* find_query(uint32_t qid) const;
  int active_query_count() const { return query_count_; }
  // A committing query sends its commit once more to a node of its closest set, with the token
  // that node has just answered with: the node refused the first commit's token as stale (a walk
  // that waited on an unanswering node can end after the tokens it collected expired). At most
  // once per node and only with a token other than the one used; false when nothing was sent.
  // Meant for the owner's on_response of a commit answer; the query goes on until that commit
  // is answered or fails.
  bool recommit(uint32_t qid, const IPv4Address& node, const Key32& token);
  // Query ids skip [first, last] from now on, so a caller's own tags in that range are never
  // also a query's (up to kMaxReservedTags ranges; more are ignored).
  void reserve_tags(uint32_t first, uint32_t last);

  // ---- routing table, identity, NAT ----
  int closest(const Key32& target, int k, RoutingEntry* out) const { return table_.closest(target, k, out); }
  RoutingTable::InsertResult insert(const Key32& id, const IPv4Address& address, uint64_t now) {
    return table_.insert(id, address, now);
  }
  const RoutingTable& routing_table() const { return table_; }
  // The own id once claimed; a provisional random id that orders the table before that.
  const Key32& own_id() const { return table_.own_id(); }
  bool has_id() const { return identity_.claimed(); }
  const NodeIdentity& identity() const { return identity_; }
  // The adopted address, else the bound address; has_own_address tells whether either is known.
  IPv4Address own_address() const { return identity_.adopted() ? identity_.address() : bound_; }
  bool has_own_address() const { return identity_.adopted() || !bound_.is_zero(); }
  int local_address_count() const { return local_count_; }
  const IPv4Address* local_addresses() const { return local_; }
  void add_nat_sample(const IPv4Address& reported, const IPv4Address& reporter) { nat_.add(reported, reporter); }
  const NatSamples& nat_samples() const { return nat_; }
  FirewallClass firewall_class() const { return nat_.firewall_class(); }

  bool bootstrapped() const { return bootstrapped_; }
  bool bootstrapping() const { return bootstrapping_; }
  const BootstrapList& bootstrap_list() const { return bootstrap_list_; }
  int pending_count() const { return pending_.count(); }
  // Whether the tracked request sent to `to` with this transaction id and tag still waits for its
  // answer (false once answered or failed).
  bool awaiting(uint16_t tid, const IPv4Address& to, int32_t tag) const {
    const int i = pending_.find(tid, to);
    return i >= 0 && pending_.at(i).tag == tag;
  }
  uint16_t next_tid() const { return next_tid_; }
  uint64_t now() const { return now_; }
  const DhtRpcStats& stats() const { return stats_; }

 private:
  uint32_t random32();
  uint16_t take_tid();
  void transmit(const IPv4Address& to, const std::vector<uint8_t>& datagram);
  struct FailedRequest {
    int32_t tag;
    IPv4Address to;
    bool for_query;
    bool evict;
  };
  void _fail_request(const FailedRequest& f);
  // Tracks and sends; a request that cannot be tracked or encoded fails at once (returns false).
  bool _send_tracked(const RequestFields& fields, int32_t tag, bool for_query, bool evict_on_failure);
  std::vector<FailedRequest> failed_scratch_;

  // dht_rpc.cc: messages
  void _handle_response(DhtResponse& res);
  void _handle_request(const DhtRequest& req);
  void _answer_ping(const DhtRequest& req);
  void _answer_find_node(const DhtRequest& req);
  void _learn_from(const IPv4Address& reported, const IPv4Address& reporter, bool request);
  void _retransmit_and_fail();
  void _bootstrap_done_one();

  // dht_rpc_identity.cc
  void _on_claimed();
  void _maybe_announce_self();
  void _maybe_ask_ping_back(const IPv4Address& responder);
  void _answer_request_ping_back(const DhtRequest& req);
  bool _pick_helper(const IPv4Address& asker, IPv4Address* helper);
  bool _pick_recent_helper(const IPv4Address& asker, IPv4Address* helper);
  bool _pick_table_helper(const IPv4Address& asker, IPv4Address* helper);
  void _handle_ping_address(const DhtRequest& req);
  void _remember_requester(const IPv4Address& from);

  // dht_rpc_query.cc
  uint32_t _start_query(std::unique_ptr<DhtQuery> q);
  uint32_t _next_query_id();
  int _query_index(uint32_t qid) const;
  void _add_query_peer(DhtQuery& q, const Key32& id, const IPv4Address& address, uint8_t hop);
  void _advance_query(DhtQuery& q, bool allow_complete);
  void _complete_query(DhtQuery& q);
  void _commit_query(DhtQuery& q);
  void _send_commit(DhtQuery& q, uint32_t command, const QueryReply& reply);
  void _finish_query(uint32_t qid);
  void _query_answer(uint32_t qid, const DhtResponse& res);
  void _query_failure(uint32_t qid, const IPv4Address& to);
  void _advance_after(uint32_t qid);

  SendDatagram send_;
  std::function<uint32_t()> random_;
  RoutingTable table_;
  NodeIdentity identity_;
  IPv4Address bound_;
  IPv4Address local_[kMaxLocalAddresses];
  int local_count_ = 0;
  BootstrapList bootstrap_list_;
  bool bootstrapped_ = false;
  bool bootstrapping_ = false;
  int bootstrap_outstanding_ = 0;
  PendingTable pending_;
  uint16_t next_tid_ = 1;
  std::unique_ptr<DhtQuery> queries_[kMaxQueries];
  int query_count_ = 0;
  uint32_t query_counter_ = 0;
  struct TagRange {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  TagRange reserved_[kMaxReservedTags];
  int reserved_count_ = 0;
  TokenSecrets tokens_;
  uint64_t now_ = 0;
  NatSamples nat_;
  DhtRpcStats stats_;
  // Identity learning.
  uint64_t next_ping_back_at_ = 0;
  uint64_t ping_back_interval_ = kPingBackFirstIntervalMs;
  IPv4Address last_responder_;
  bool self_query_pending_ = false;
  uint64_t self_query_hold_until_ = 0;
  IPv4Address recent_requesters_[kRecentRequesters];
  int recent_count_ = 0;
  int recent_next_ = 0;
  uint64_t ping_address_window_ = 0;
  int ping_address_count_ = 0;
};

}  // namespace corvane
