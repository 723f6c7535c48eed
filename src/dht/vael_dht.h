#pragma once

// VaelDht: the peer DHT on top of DhtRpc. It gives the node its key-pair identity and ten
// commands (dht_commands.h): handshakes and hole punching through a relay, finding a peer by
// public key, announcing and looking up topics, and storing signed mutable and plain immutable
// values. It answers other nodes' requests from its stores, keeps the topics it joined announced
// and looked up, announces itself while it listens and checks that its holders still answer,
// runs the handshake pool, and relays handshakes and hole-punch messages for peers whose
// announcements it holds, so that peers behind NATs can be found and reached.
//
// Time comes only from tick(now) (the transport calls it right after DhtRpc's tick) and
// randomness from the source given at construction. Network thread only; callbacks run on it and
// may call back in.
//
// Typical wiring (the transport):
//   VaelDht dht;
//   dht.init(rpc, identity);              // installs on_response, on_request, on_query_done
//   dht.on_put_done = ...;                // the transport's result events
//   connector.init(dht, ...);             // installs on_peer_found, on_handshake, on_handshake_complete
//   ... every pass: rpc.tick(now); dht.tick(now);
//
// The connector uses find_peer (a FIND_PEER query; answers arrive as on_peer_found with
// `from` = the node that answered, the relay), send_handshake (remote key, relay) and listen,
// and sends its hole-punch requests itself with DhtRpc::send_request(PEER_HOLEPUNCH, ..., tag =
// kConnectorTagFirst | connection id); their answers come back through on_connector_response and
// the far end's hole-punch requests through on_holepunch_request.
//
// Results of refused work: every operation returns its query id, 0 when the query layer refused
// the query (16 queries active). Then put, get, mutable_put and mutable_get report failure through
// their callback at once, a topic run is retried on the next schedule step, and the connector
// fails the attempt of a find_peer that returned 0. A get answered from the local store reports
// at once and returns 0 as well. Values that could not travel in one datagram are refused up
// front (put_value_fits, mutable_value_fits), before anything is stored or sent.
//
// What this node holds counts as one answer to its own queries, so a node among the few closest to
// a target (a small network) still finds what it holds itself. A lookup or find_peer reports the
// live announcements this node holds (never one of our own key) through on_peer_found at the next
// tick, or before the query ends if that comes first, with `from` = the announcer's address as we
// see it: we are its holder, and it keeps its mapping toward us open. Remote answers follow as
// usual and may name the same peers again. A mutable get starts from the record we hold, still asks
// the network, and reports the highest verified seq of all at the end (the held record at once when
// the query is refused). An immutable value is the same wherever it comes from, so a held one
// answers alone.
//
// Tags: query ids never fall in the tag ranges below (init reserves them with the rpc), so a
// response tagged in one of them answers the request that carried it: handshakes
// (HandshakePool::kIdFirst..kIdLast), relay forwards (RelayTable::kTagFirst..kTagLast), the
// connector (kConnectorTagFirst..kConnectorTagLast), relay pairing (kRelayTagFirst..kRelayTagLast)
// and the holder check (kHolderCheckTag).

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dht/announce_store.h"
#include "dht/dht_commands.h"
#include "dht/handshake_message.h"
#include "dht/handshake_pool.h"
#include "dht/holepunch_message.h"
#include "dht/key_hash.h"
#include "dht/opening_memory.h"
#include "dht/peer_record.h"
#include "dht/query_info.h"
#include "dht/relay_table.h"
#include "dht/rpc/dht_rpc.h"
#include "dht/topic_entry.h"
#include "dht/value_store.h"

namespace corvane {

// A node that accepted one of our announcements, and the token it gave.
struct AnnounceHolder {
  IPv4Address address;
  Key32 token{};
};

// Counters for tests and diagnostics.
struct VaelDhtStats {
  uint64_t announcements_stored = 0;
  uint64_t announcements_refused = 0;  // bad token, bad signature or a store bound
  uint64_t handshakes_relayed = 0;
  uint64_t holepunches_relayed = 0;
  uint64_t relay_refused = 0;  // rate limit, session or forward bounds
};

class VaelDht {
 public:
  // Fixed by the protocol.
  static constexpr int kMaxQueryInfos = 16;
  static constexpr int kMaxTopics = 32;
  static constexpr int kMaxHolders = 20;
  static constexpr int kMaxPayloadAddresses = 8;
  static constexpr int32_t kHolderCheckTag = 0x5E1F0001;
  static constexpr uint32_t kConnectorTagFirst = 0x10000;
  static constexpr uint32_t kConnectorTagLast = 0x1FFFF;
  // Our tuning constants: the tags of a relay client's pairing requests.
  static constexpr int32_t kRelayTagFirst = 0x20000001;
  static constexpr int32_t kRelayTagLast = 0x2FFFFFFF;
  static bool is_relay_client_tag(int64_t tag) { return tag >= kRelayTagFirst && tag <= kRelayTagLast; }
  static constexpr uint64_t kReannounceMs = 300000;
  static constexpr uint64_t kHolderCheckMs = 3000;
  static constexpr uint64_t kHandshakeReclaimMs = 30000;
  static constexpr int kMinHolderAnswers = 3;

  // The largest values that fit: a commit request carrying them, with id, token and target, is
  // exactly 1,200 bytes (the mutable limit with a 9-byte seq, so it holds for every seq). The
  // scripting layer answers dht_put / dht_mutable_put with error 31 beyond them; an empty value is
  // no immutable value either.
  static constexpr size_t kMaxPutValue = 1090;
  static constexpr size_t kMaxMutableValue = 982;
  static bool put_value_fits(size_t len) { return len > 0 && len <= kMaxPutValue; }
  static bool mutable_value_fits(size_t len) { return len <= kMaxMutableValue; }

  // Our tuning constants.
  static constexpr uint64_t kAnnounceSweepMs = 10000;
  // A lookup answer's value stays under this, so the answer with 20 closer nodes, id and token
  // fits in one datagram.
  static constexpr size_t kMaxAnswerValue = 960;

  // ---- callbacks, in declared order; an empty one drops the call ----
  std::function<void(uint32_t qid, const FoundPeer& peer)> on_peer_found;
  std::function<void(uint32_t qid)> on_query_finished;
  std::function<void(uint32_t id, const Key32& remote_key, const dht_msg::NoisePayload& payload)> on_handshake;
  std::function<void(uint32_t id, const DhtHandshake& slot)> on_handshake_complete;
  // `success` is false only when the put could not start (query layer full).
  std::function<void(const Key32& key, bool success)> on_put_done;
  // Empty value: not found.
  std::function<void(const Key32& key, const std::vector<uint8_t>& value)> on_get_result;
  // True when at least one node stored the record (answered the commit with error 0).
  std::function<void(bool success)> on_mutable_put_done;
  std::function<void(const Key32& public_key, const std::vector<uint8_t>& value, uint64_t seq)> on_mutable_get_result;
  std::function<void(const DhtRequest& request)> on_holepunch_request;
  std::function<void(uint32_t tag, const uint8_t* value, size_t len, const IPv4Address& from)> on_connector_response;

  // ---- our additions for the relay service (src/relay); empty ones change nothing ----
  // A RELAY_CONNECT request; true when the handler answered it, otherwise the general answer
  // goes out (so a node without the service stays what it was to the asker).
  std::function<bool(const DhtRequest& request)> on_relay_request;
  // An answer to a request tagged in [kRelayTagFirst, kRelayTagLast] (a relay client's pairing).
  std::function<void(int32_t tag, const DhtResponse& response)> on_relay_response;
  // Relay addresses to put in our own peer record when announcing `topic` (and when we answer a
  // lookup of it with our own record); the count written, at most `max`. A relay names itself
  // here under the relay topic, so that lookups give its address.
  std::function<int(const Key32& topic, IPv4Address* out, int max)> announce_relays;
  // Last word on our handshake payload before it is encrypted: `remote` is the client's payload
  // on the server side and null on the client side. Used to agree on a relay (relay-through) and
  // to leave addresses out. It must not start or end handshakes.
  std::function<void(const DhtHandshake& slot, const dht_msg::NoisePayload* remote, dht_msg::NoisePayload* own)>
      on_own_payload;
  // Our addition: an outgoing handshake whose request went unanswered through all its
  // retransmissions (or could not be sent). Its slot is released before the call.
  std::function<void(uint32_t id)> on_handshake_failed;

  // `uniform(n)` gives a number in [0, n); libsodium's randombytes_uniform when empty.
  explicit VaelDht(std::function<uint32_t(uint32_t)> uniform = {});
  ~VaelDht();
  VaelDht(const VaelDht&) = delete;
  VaelDht& operator=(const VaelDht&) = delete;

  // Stores both (the rpc is borrowed) and installs its handlers as the rpc's on_response,
  // on_request and on_query_done, replacing what was there.
  void init(DhtRpc& rpc, const Ed25519KeyPair& identity);

  // In order: drop ended query records, store the time, answer lookups and peer searches from our
  // own announce store, holder check, self re-announce, reclaim handshake slots, topic schedule,
  // then relay and store housekeeping.
  void tick(uint64_t now_ms);
  // Earliest time at which tick has work (UINT64_MAX: none). Never before now.
  uint64_t next_deadline() const;

  // ---- client operations; each returns the query id, 0 when refused ----
  uint32_t announce(const Key32& topic);
  void unannounce(const Key32& topic);
  uint32_t lookup(const Key32& topic);
  uint32_t find_peer(const Key32& public_key);
  // False when neither flag is set or 32 topics are joined.
  bool join_topic(const Key32& topic, bool announce, bool lookup);
  void leave_topic(const Key32& topic);
  void listen();
  // 0 without a callback for a value that does not fit (put_value_fits).
  uint32_t put(const uint8_t* value, size_t len);
  uint32_t put(const std::vector<uint8_t>& v) { return put(v.data(), v.size()); }
  uint32_t get(const Key32& key);
  // 0 without a callback for a value that does not fit (mutable_value_fits).
  uint32_t mutable_put(const uint8_t* value, size_t len, uint64_t seq);
  uint32_t mutable_put(const std::vector<uint8_t>& v, uint64_t seq) { return mutable_put(v.data(), v.size(), seq); }
  uint32_t mutable_get(const Key32& public_key, uint64_t min_seq);

  // ---- handshakes ----
  // The client's opening through `relay`; the handshake id, or 0 when the pool is full.
  uint32_t send_handshake(const Key32& remote_public_key, const IPv4Address& relay);
  // Keeps this node's address from the peers it meets: our handshake payloads carry no address,
  // our handshake messages set the hide-address bit (holders then pass them on without it), and we
  // do not answer queries with our own record, so peers find us only through our holders.
  void set_hide_address(bool hide) { hide_address_ = hide; }
  bool hide_address() const { return hide_address_; }
  const DhtHandshake* handshake(uint32_t id) const { return pool_.find(id); }
  int handshake_count() const { return pool_.count(); }
  // Called from on_handshake when this side cannot follow the incoming handshake up (no room for
  // the connection now): the opening gets no answer and is not remembered, so the client's
  // retransmission of it is served as new. Does nothing for other slots.
  void decline_handshake(uint32_t id);
  // Openings answered lately, by which copies of them are told apart (opening_memory.h).
  const OpeningMemory& opening_memory() const { return openings_; }

  // ---- stores ----
  bool store_immutable(const Key32& key, const uint8_t* value, size_t len) {
    return values_.store_immutable(key, value, len);
  }
  bool load_immutable(const Key32& key, std::vector<uint8_t>* out) const { return values_.load_immutable(key, out); }
  uint32_t store_mutable(const Key32& public_key, uint64_t seq, const uint8_t* value, size_t len,
                         const uint8_t signature[64]) {
    return values_.store_mutable(public_key, seq, value, len, signature);
  }
  const MutableRecord* load_mutable(const Key32& target) const { return values_.load_mutable(target); }
  // The storage commands 6 to 9. True when the request has had its whole answer (gets: one
  // answer with value, closer nodes and token); otherwise the general answer follows.
  bool handle_store_request(const DhtRequest& req);

  // ---- state, for the transport, diagnostics and tests ----
  bool listening() const { return listening_; }
  const Key32& public_key() const { return public_key_; }
  const Key32& self_target() const { return self_target_; }
  const DhtNamespaces& namespaces() const { return ns_; }
  uint64_t now() const { return now_; }
  const TopicEntry* topic(const Key32& topic) const;
  int topic_count() const { return topic_count_; }
  const QueryInfo* query_info(uint32_t qid) const;
  int query_info_count() const { return query_count_; }
  const std::vector<AnnounceHolder>* holders(const Key32& target) const;
  int holders_pinged() const { return holders_pinged_; }
  int holders_answered() const { return holders_answered_; }
  int holder_checks() const { return holder_checks_; }
  int reannounce_count() const { return reannounce_count_; }
  uint64_t next_reannounce() const { return next_reannounce_; }
  int self_announce_retries() const { return self_retries_; }
  const ValueStore& value_store() const { return values_; }
  const AnnounceStore& announce_store() const { return announcements_; }
  const RelayTable& relay_table() const { return relay_; }
  const VaelDhtStats& stats() const { return stats_; }
  DhtRpc* rpc() const { return rpc_; }

 private:
  uint32_t random_below(uint32_t n);

  // vael_dht.cc: routing
  void _on_rpc_request(const DhtRequest& req);
  void _on_rpc_response(const DhtResponse& res, int32_t tag);
  void _route_value(const DhtResponse& res, int32_t tag);
  void _process_lookup_value(uint32_t qid, const uint8_t* value, size_t len, const IPv4Address& from);
  void _process_find_peer_value(uint32_t qid, const uint8_t* value, size_t len, const IPv4Address& from);
  void _report_peer(uint32_t qid, const PeerRecord& rec, const IPv4Address& from);
  void _count_topic_peer(uint32_t qid);

  // vael_dht_store.cc: answering
  // `stored`: the value a get found, which takes the value's place.
  void _reply_to_query(const DhtRequest& req, const std::vector<uint8_t>* stored = nullptr,
                       uint32_t error = dht_error::kOk);
  std::vector<uint8_t> _answer_value(const DhtRequest& req, bool* own);
  std::vector<uint8_t> _lookup_answer_value(const DhtRequest& req, bool with_own);
  bool _own_record_applies(const DhtRequest& req) const;
  void _handle_mutable_put(const DhtRequest& req);
  bool _handle_mutable_get(const DhtRequest& req);
  void _handle_immutable_put(const DhtRequest& req);
  bool _handle_immutable_get(const DhtRequest& req);
  void _store_answer(const DhtRequest& req, uint32_t error, const uint8_t* value, size_t len);
  bool _valid_token(const DhtRequest& req);
  uint32_t _handle_announcement(const DhtRequest& req);

  // vael_dht_client.cc: queries and their records
  QueryInfo* _add_query_info(uint32_t qid, QueryKind kind, const Key32& key);
  QueryInfo* _find_query_info(uint32_t qid);
  void _drop_inactive_query_infos();
  void _on_query_done(uint32_t qid);
  void _finish_query_info(const QueryInfo& qi);
  void _chain_lookups(uint32_t qid);
  void _answer_from_stores();
  void _answer_locally(uint32_t qid);
  bool _local_answers_pending() const;
  void _process_get_value(int32_t tag, const DhtResponse& res);
  void _note_commit_answer(int32_t tag, const DhtResponse& res);
  void _record_holder(const Key32& target, const IPv4Address& address, const Key32& token, uint64_t generation);
  void _drop_holder(const Key32& target, const IPv4Address& address);

  // vael_dht_topics.cc: schedule, self announcement, holder check
  TopicEntry* _find_topic(const Key32& topic);
  void _run_topic(TopicEntry& e);
  void _retry_topic(TopicEntry& e);
  void _schedule_topics();
  uint64_t _delay(TopicEntry& e, bool force);
  void _holder_check();
  void _reannounce_self();
  uint32_t _announce_self();
  bool _self_announce_running() const;
  void _announce_ended(const QueryInfo& qi);
  bool _query_room() const;

  // vael_dht_handshake.cc: the pool, client and server
  DhtHandshake* _take_slot(bool outgoing, const Key32* remote_key, const IPv4Address& remote);
  void _release_oldest_complete();
  bool _answer_copy(const DhtRequest& req, const HandshakeMessage& msg);
  static IPv4Address _client_of(const DhtRequest& req, const HandshakeMessage& msg);
  dht_msg::NoisePayload _own_payload(const DhtHandshake& slot, const dht_msg::NoisePayload* remote) const;
  PeerRecord _own_record(const Key32& topic) const;
  void _process_handshake_answer(DhtHandshake& slot, const DhtResponse& res);
  void _handle_handshake(const DhtRequest& req);
  void _serve_handshake(const DhtRequest& req, const HandshakeMessage& msg);
  bool _read_opening(DhtHandshake& slot, const DhtRequest& req, const HandshakeMessage& msg,
                     dht_msg::NoisePayload* client);
  void _answer_handshake(const DhtRequest& req, const HandshakeMessage& msg, const std::vector<uint8_t>& reply);
  void _complete_slot(DhtHandshake& slot);
  static void _keep_agreed_relay(DhtHandshake& slot, const dht_msg::NoisePayload& server);
  bool _request_failed(const DhtHandshake& slot) const;
  void _report_failed_handshakes();
  void _reclaim_slots();

  // vael_dht_relay.cc: relaying for held announcers
  bool _relay_handshake(const DhtRequest& req, const HandshakeMessage& msg);
  bool _relay_server_reply(const DhtRequest& req, const HandshakeMessage& msg);
  void _forward_opening(const DhtRequest& req, const HandshakeMessage& msg, const RelaySession& s);
  bool _relay_holepunch(const DhtRequest& req);
  int _holepunch_destinations(const DhtRequest& req, const HolepunchMessage& msg, IPv4Address* out);
  bool _relay_forward_answered(const DhtResponse& res, int32_t tag);

  // ---- state, in the order of the data model ----
  uint64_t now_ = 0;
  // self announcement
  Key32 self_target_{};
  uint64_t next_reannounce_ = 0;
  int reannounce_count_ = 0;
  uint64_t next_holder_check_ = 0;
  int holder_checks_ = 0;
  int holders_pinged_ = 0;
  int holders_answered_ = 0;
  uint32_t self_qid_ = 0;  // the self announce under way
  uint64_t self_announced_at_ = 0;
  int self_retries_ = 0;  // self announces in a row that no node held
  DhtRpc* rpc_ = nullptr;
  Ed25519KeyPair identity_;
  Key32 public_key_{};
  bool listening_ = false;
  bool hide_address_ = false;
  DhtNamespaces ns_;
  HandshakePool pool_;
  OpeningMemory openings_;
  ValueStore values_;
  QueryInfo queries_[kMaxQueryInfos];
  int query_count_ = 0;
  struct HolderList {
    uint64_t generation = 0;  // the announce that filled it
    std::vector<AnnounceHolder> list;
  };
  std::unordered_map<Key32, HolderList, KeyHash> holders_;
  uint64_t announce_generation_ = 0;
  TopicEntry topics_[kMaxTopics];
  int topic_count_ = 0;
  // relaying
  AnnounceStore announcements_;
  RelayTable relay_;
  RelayRateLimit relay_limit_;
  uint16_t relay_tid_ = 1;
  uint64_t next_sweep_ = 0;
  VaelDhtStats stats_;
  std::function<uint32_t(uint32_t)> uniform_;
};

}  // namespace corvane
