#pragma once

// DhtConnector: turns a remote public key into a punched address with agreed keys, or accepts
// such a connection from a remote node.
//
// As initiator it finds the peer (FIND_PEER), runs the Noise IK handshake through the node that
// answered (the relay), and then connects directly (open firewall, same LAN, or no server address
// but a relay) or hole-punches with the connection's Holepuncher, coordinating through encrypted
// hole-punch messages sent via the relay. As responder it takes the handshakes VaelDht answered
// and runs the same steps from the other side. A finished connection goes to on_connected; the
// transport then opens the UDX stream and the secret stream on it.
//
// Relay fallback (ours): the two ends agree on a relay and a one-time token in the handshake
// (relay/relay_agreement.h). A connection goes to RELAYING, where each end asks the relay to pair
// it and then uses the relay's stream for it, when
//  - force-relay is on here, or the remote hides its address (neither may learn the other's);
//  - both sides map ports at random (no punch can work);
//  - the punch failed, or could not start because another random punch is under way;
//  - the far end says, in a hole-punch round, that it relays.
// An end that starts relaying for a reason the far end may not see tells it so in one hole-punch
// round, so both pair. All within the same 30 s attempt. A relayed connection stays relayed: it is
// not moved to a direct path later, even if one would work.
//
// Rules that keep both ends in step:
//  - Two crossing connections between the same nodes end as one on both sides: the one started
//    by the node with the greater public key (checked when a handshake comes in and again when a
//    connection finishes).
//  - At most one punch with a random-mapping side runs at a time, and a new one starts only 20 s
//    after the last one ended; the others wait for a probe from the remote.
//  - A side that finishes sends one probe to the address it will use, from the socket it will
//    use, so a far end still waiting for a probe finishes too (a probe that reaches a connection
//    whose prober knows the sender's host but has not started starts it).
//  - Each side answers the far end's first hole-punch round, and later ones while the far end
//    says it is not punching yet; the tick resends every 2 s until the prober starts.
//
// Time comes only from tick(now); datagrams go through PunchSocket and the DHT through
// ConnectorDht. Network thread only. Callbacks run inside the calls that cause them (a report is
// the last thing done for its connection) and may call back in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connect/connector_dht.h"
#include "connect/dht_connection.h"
#include "connect/holepunch_payload.h"
#include "connect/holepunch_seal.h"
#include "connect/punch_socket.h"
#include "dht/handshake_pool.h"
#include "dht/holepunch_message.h"
#include "dht/peer_record.h"
#include "dht/rpc/dht_message.h"
#include "dht/rpc/dht_rpc.h"

namespace corvane {

class VaelDht;
class VaelDhtLink;
class RelayDirectory;
class RelayClient;

class DhtConnector {
 public:
  // Fixed by the protocol.
  static constexpr int kMaxConnections = 16;
  static constexpr int kMaxLocalAddresses = 8;
  static constexpr uint64_t kConnectionTimeoutMs = 30000;
  static constexpr uint64_t kHolepunchResendMs = 2001;
  static constexpr uint64_t kRandomPunchCooldownMs = 20000;
  static constexpr uint64_t kStuckInitiatorMs = 3000;
  static constexpr uint32_t kTagFirst = 0x10000;
  static constexpr uint32_t kTagLast = 0x1FFFF;
  static constexpr int kMinNatSamples = 3;
  static constexpr uint32_t kModeInitiator = 1;  // hole-punch message modes
  static constexpr uint32_t kModeResponder = 2;
  static constexpr size_t kHolepunchMinPayload = 40;  // nonce and tag
  // Our tuning constants. Connection ids stay within the 16 bits a hole-punch tag carries.
  static constexpr uint32_t kMaxConnectionId = 0xFFFF;
  // Error of the hole-punch payload that turns a client away while we refuse connections.
  static constexpr uint32_t kRefusedError = 1;
  static constexpr int kRefusedMemory = 16;
  // A relay that did not answer is asked again while at least this long remains of the attempt.
  static constexpr uint64_t kRelayRetryMarginMs = 3000;
  // An opening unanswered this long after it went out will not reach the far end any more: the
  // DHT has sent its last copy.
  static constexpr uint64_t kHandshakeAnswerWindowMs = DhtRpc::kRetransmitMs * (DhtRpc::kRetries + 1);
  // A connection we finished over the main socket answers probes from its far end for a while:
  // the one probe we sent on finishing may be lost while the far end still punches, and it
  // finishes only on a probe from us.
  static constexpr uint64_t kProbeEchoMs = 12000;
  static constexpr int kProbeEchoes = 4;

  std::function<void(uint32_t id, DhtConnection& connection)> on_connected;
  std::function<void(uint32_t id, const Key32& remote_public_key, const std::string& reason)> on_failed;
  std::function<void(uint32_t id, const Key32& remote_public_key)> on_incoming;

  // `random` draws the random-mode probe ports; the C library's rand() when empty.
  explicit DhtConnector(std::function<uint32_t()> random = {});
  ~DhtConnector();
  DhtConnector(const DhtConnector&) = delete;
  DhtConnector& operator=(const DhtConnector&) = delete;

  // Over VaelDht: installs the connector as the DHT's on_peer_found, on_handshake,
  // on_handshake_complete and on_handshake_failed. The transport routes on_query_finished,
  // on_holepunch_request and on_connector_response here itself. `main` and `factory` are borrowed.
  void init(VaelDht& dht, PunchSocket* main, PunchSocketFactory* factory);
  // Over any ConnectorDht (borrowed); installs nothing.
  void init(ConnectorDht* dht, PunchSocket* main, PunchSocketFactory* factory);

  // The first 8 are kept.
  void set_local_addresses(const IPv4Address* list, int count);
  // Accept incoming handshakes from now on, and make the DHT listen.
  void listen();
  // While set, incoming connections are refused (outgoing ones still run).
  void set_refusing(bool refusing) { refusing_ = refusing; }
  // Every connection goes through a relay and our addresses never reach the far end: no LAN or
  // direct path, no hole-punch exchange. (The DHT hides them from the handshake:
  // VaelDht::set_hide_address.)
  void set_force_relay(bool on) { force_relay_ = on; }
  bool force_relay() const { return force_relay_; }
  // The relays this node knows and its pairing client, for a connector over VaelDht (both
  // borrowed; null: none).
  void set_relays(RelayDirectory* directory, RelayClient* client);

  // A connection id, or 0 for our own key, when all 16 slots are in use, or when the DHT refused
  // the find-peer query.
  uint32_t connect(const Key32& remote_public_key);
  void tick(uint64_t now);
  // A one-byte probe that arrived on the main socket.
  void on_probe(const IPv4Address& from);
  // Fills up to `capacity` entries, one per active connection; gives the count.
  int snapshot(ConnectionSnapshot* out, int capacity, uint64_t now) const;
  // The last kMaxConnections connections that ended (connected or failed), oldest first, as they
  // stood when they ended: what a node learnt of its peers, after the slots are gone.
  int finished(ConnectionSnapshot* out, int capacity) const;

  // ---- from the DHT ----
  void on_peer_found(uint32_t qid, const FoundPeer& peer);
  void on_query_finished(uint32_t qid);
  void on_handshake_request(uint32_t hs_id, const Key32& remote_public_key, const dht_msg::NoisePayload& payload);
  void on_handshake_complete(uint32_t hs_id, const DhtHandshake& hs);
  // Our handshake's request went unanswered: the attempt ends ("handshake failed"), or gives way
  // to an incoming connection from the same key that waits for it.
  void on_handshake_failed(uint32_t hs_id);
  // False when the tag is not one of ours.
  bool on_holepunch_response(uint32_t tag, const uint8_t* value, size_t len, const IPv4Address& from);
  void on_holepunch_request(const DhtRequest& request);

  // ---- state ----
  bool listening() const { return listening_; }
  bool refusing() const { return refusing_; }
  int firewall_local() const { return firewall_local_; }
  const ConnectorStats& stats() const { return stats_; }
  int active_count() const;
  const DhtConnection* find(uint32_t id) const;
  int local_address_count() const { return local_count_; }
  bool has_external_address() const { return has_external_; }
  const IPv4Address& external_address() const { return external_; }
  int random_punches_under_way() const { return random_under_way_; }

 private:
  DhtConnection* _find(uint32_t id);
  DhtConnection* _take_slot();
  uint32_t _next_id();
  bool _alive(const DhtConnection& c, uint32_t id) const { return c.active && c.id == id; }
  void _free(DhtConnection& c);
  void _fail(DhtConnection& c, const char* reason);
  void _release_random_guard(DhtConnection& c);
  void _stop_prober(DhtConnection& c);
  bool _dedup_incoming(const Key32& remote, bool* hold);
  bool _unanswered(const DhtConnection& c) const;
  bool _stuck(const DhtConnection& c) const;
  bool _gone_quiet(const DhtConnection& c) const;
  void _tick_held(DhtConnection& c);
  void _release_held(DhtConnection& c);
  void _on_handshake_complete(DhtConnection& c, const DhtHandshake& hs);
  void _finalize_connection(DhtConnection& c, const IPv4Address& address);
  bool _dedup_finalize(DhtConnection& c);
  void _count_connected(DhtConnection& c, Holepuncher::Mode mode);
  void _send_probe(DhtConnection& c, const IPv4Address& to);
  void _remember_echo(const IPv4Address& to);
  bool _echo_probe(const IPv4Address& from);
  void _on_punch_failed(DhtConnection& c);
  void _tick_connection(DhtConnection& c);
  void _snapshot_one(const DhtConnection& c, uint64_t now, ConnectionSnapshot* out) const;
  void _remember_finished(const DhtConnection& c);
  void _update_firewall();
  void _refuse_handshake(const DhtHandshake& hs);

  // dht_connector_punch.cc
  void _start_holepunch(DhtConnection& c);
  void _log_start(const DhtConnection& c) const;
  bool _finalize_open(DhtConnection& c);
  bool _finalize_lan(DhtConnection& c);
  void _note_external();
  bool _may_punch(DhtConnection& c);
  void _seed_prober(DhtConnection& c);
  int _remote_set(const DhtConnection& c, const IPv4Address* extra, int extra_count, IPv4Address* out) const;
  bool _is_same_lan(const DhtConnection& c);
  bool _find_lan_address(const DhtConnection& c, IPv4Address* out) const;
  HolepunchPayload _own_payload(const DhtConnection& c) const;
  void _send_holepunch(DhtConnection& c);
  void _process_response(DhtConnection& c, const HolepunchMessage& m);
  void _process_holepunch(DhtConnection& c, const HolepunchPayload& p);
  void _start_prober(DhtConnection& c);
  void _deliver_probe(DhtConnection& c, const IPv4Address& from);

  // dht_connector_relay.cc
  bool _relay_first(DhtConnection& c);
  void _start_relaying(DhtConnection& c, const char* why);
  void _tick_relaying(DhtConnection& c);
  void _on_relay_paired(uint32_t id, const RelayPairOutcome& r);
  void _cancel_relay(DhtConnection& c);

  std::function<uint32_t()> random_;
  DhtConnection connections_[kMaxConnections];
  uint32_t id_counter_ = 0;
  std::unique_ptr<ConnectorDht> owned_dht_;
  VaelDhtLink* link_ = nullptr;  // owned_dht_, when over VaelDht
  VaelDht* vael_ = nullptr;      // whose callbacks we installed
  ConnectorDht* dht_ = nullptr;
  PunchSocket* main_ = nullptr;
  PunchSocketFactory* factory_ = nullptr;
  IPv4Address local_[kMaxLocalAddresses];
  int local_count_ = 0;
  int firewall_local_ = 0;
  IPv4Address external_;
  bool has_external_ = false;
  bool listening_ = false;
  bool refusing_ = false;
  bool force_relay_ = false;
  uint32_t refused_[kRefusedMemory] = {};  // incoming handshakes turned away, to answer on completion
  int refused_next_ = 0;
  uint64_t now_ = 0;
  struct ProbeEcho {
    IPv4Address to;
    uint64_t until = 0;
    int left = 0;
  };
  ProbeEcho echoes_[kMaxConnections];
  int echo_next_ = 0;
  ConnectionSnapshot finished_[kMaxConnections];
  int finished_count_ = 0;
  int finished_next_ = 0;
  int random_under_way_ = 0;
  bool random_ended_ = false;
  uint64_t random_ended_at_ = 0;
  ConnectorStats stats_;
};

// The firewall class from the NAT samples, or `previous` when they do not decide it.
int firewall_class_from_samples(const NatSamples& samples, int previous);

}  // namespace corvane
