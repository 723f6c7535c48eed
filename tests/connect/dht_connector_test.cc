// DhtConnector on a scripted DHT and recording sockets: slots, find-peer, the de-duplication rules,
// the choice between a direct path, the LAN and punching, the hole-punch exchange between two
// connectors, probes and the tick.
#include "connect/dht_connector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "connect/fake_punch_socket.h"

namespace corvane {
namespace {

using test::FakeClock;
using test::FakeFactory;
using test::FakeSocket;
using test::Sent;
using test::SocketState;

// All bytes after the first are equal, so the first byte alone decides which of two keys is
// greater, and the duplicate rules turn on that order. With node A at 0x80, 0x10 is a smaller
// remote key and 0xF0 a greater one.
Key32 key_of(uint8_t first) {
  Key32 k{};
  k.fill(0x33);
  k[0] = first;
  return k;
}

// kServerLan lies in 192.168.2.x while kLocal lies in 192.168.1.x, so the two do not share a /24.
// kServer and kServerLan have the same port and differ in host.
const IPv4Address kRelay = IPv4Address::from(198, 51, 100, 1, 49737);
const IPv4Address kServer = IPv4Address::from(203, 0, 113, 7, 40000);
const IPv4Address kServerLan = IPv4Address::from(192, 168, 2, 7, 40000);
const IPv4Address kClient = IPv4Address::from(203, 0, 113, 80, 41000);
const IPv4Address kLocal = IPv4Address::from(192, 168, 1, 10, 5000);

// The udx id 77 is what tests later expect as the connection's remote stream id. The list must fit
// the payload's fixed address array; no test here passes more than three.
dht_msg::NoisePayload payload_of(int firewall, std::vector<IPv4Address> addresses, uint32_t error = 0) {
  dht_msg::NoisePayload p;
  p.firewall = static_cast<uint32_t>(firewall);
  p.error = error;
  // The order of the list is kept, which matters because an open remote is connected at its first
  // address.
  for (const auto& a : addresses) p.addresses[p.address_count++] = a;
  p.has_udx = true;
  p.udx_id = 77;
  return p;
}

// Records what the connector asks of the DHT and answers nothing by itself. A test plays the
// network by calling the connector's on_... methods with the ids recorded here.
class FakeDht : public ConnectorDht {
 public:
  struct Handshake {
    Key32 key;
    IPv4Address relay;
    uint32_t id;
  };
  struct Punch {
    IPv4Address relay;
    std::vector<uint8_t> value;
    uint32_t tag;
  };

  const Key32& public_key() const override { return key; }
  // Ids count up from 1, so last_qid names the newest query and 0 is free to mean that the query
  // was refused. A refusal leaves last_qid as it was.
  uint32_t find_peer(const Key32&) override { return refuse_queries ? 0 : ++last_qid; }
  // The size is read before the push, so the first handshake gets 0x40000001 and the second
  // 0x40000002. The list is not cleared between the cases of a test, which keeps these ids
  // distinct. Tests that invent incoming handshakes use 0x40000100 and up to stay clear of them.
  uint32_t send_handshake(const Key32& k, const IPv4Address& relay) override {
    if (pool_full) return 0;
    handshakes.push_back(Handshake{k, relay, 0x40000001u + static_cast<uint32_t>(handshakes.size())});
    return handshakes.back().id;
  }
  void listen() override { ++listens; }
  void send_holepunch(const IPv4Address& relay, const std::vector<uint8_t>& value, uint32_t tag) override {
    punches.push_back(Punch{relay, value, tag});
  }
  const NatSamples& nat_samples() const override { return nat; }
  int local_address_count() const override { return local_count; }
  const IPv4Address* local_addresses() const override { return local; }
  // The output is written even when the result is false; the result says whether there is an
  // address to use.
  bool own_address(IPv4Address* out) const override {
    *out = own;
    return !own.is_zero();
  }

  // Three remote hosts report our address; `ports` distinct ports give class 2 (1) or 3 (3).
  void observe(const IPv4Address& base, int ports) {
    for (int i = 0; i < 3; ++i) {
      IPv4Address seen = base;
      // With ports == 1 the three samples are equal. Any other value gives base, base + 1 and base
      // + 2, for example 5000, 5001 and 5002.
      seen.port = static_cast<uint16_t>(base.port + (ports == 1 ? 0 : i));
      nat.add(seen, IPv4Address::from(100, 64, 0, static_cast<uint8_t>(1 + nat.count()), 1));
    }
  }

  Key32 key{};
  uint32_t last_qid = 0;
  bool refuse_queries = false;
  bool pool_full = false;
  int listens = 0;
  std::vector<Handshake> handshakes;
  std::vector<Punch> punches;
  NatSamples nat;
  IPv4Address local[8];
  int local_count = 0;
  IPv4Address own;
};

// Values are copied out inside the callback because the connection cannot be looked up afterwards:
// once it finishes, its slot is released.
struct Connected {
  uint32_t id;
  IPv4Address address;
  bool initiator;
  uint32_t local_stream;
  uint32_t remote_stream;
};
struct Failed {
  uint32_t id;
  Key32 key;
  std::string reason;
};

// One node: a connector over a scripted DHT and recording sockets.
struct Node {
  // The connector gets a callable that returns 4242 on every call, so whatever it draws from it is
  // the same in each run. The callbacks capture this, so a Node must stay where it was built and
  // not be copied or moved.
  explicit Node(const FakeClock* clock, uint8_t key_first)
      : main_state(49737), main(&main_state, &sent, clock), factory(&sent, clock), connector([] { return 4242u; }) {
    dht.key = key_of(key_first);
    connector.init(&dht, &main, &factory);
    connector.on_connected = [this](uint32_t id, DhtConnection& c) {
      connected.push_back(Connected{id, c.punched_address, c.initiator, c.handshake_id, c.remote_stream_id});
    };
    connector.on_failed = [this](uint32_t id, const Key32& k, const std::string& r) {
      failed.push_back(Failed{id, k, r});
    };
    connector.on_incoming = [this](uint32_t id, const Key32&) { incoming.push_back(id); };
  }
  // Gives null once the connection has finished, failed or been replaced, which is how the tests
  // check that a slot was released.
  const DhtConnection* conn(uint32_t id) const { return connector.find(id); }

  // The order of these members matters. main and factory are built from pointers to sent and
  // main_state, so those come first, and connector follows the parts that init() hands it, so it
  // is destroyed before them.
  FakeDht dht;
  std::vector<Sent> sent;
  SocketState main_state;
  FakeSocket main;
  FakeFactory factory;
  DhtConnector connector;
  std::vector<Connected> connected;
  std::vector<Failed> failed;
  std::vector<uint32_t> incoming;
};

// Stands for a finished handshake as the DHT would report it. The caller adds the part that
// depends on the side: the server's address and payload for a client, the client's address for a
// responder.
DhtHandshake handshake_record(uint32_t id, bool outgoing, const IPv4Address& via) {
  DhtHandshake hs;
  hs.id = id;
  hs.outgoing = outgoing;
  hs.remote_address = via;
  // Every record gets the same secret, so two nodes completed from separate records can open each
  // other's hole-punch payloads. A test that must tell connections apart by secret has to
  // overwrite it.
  std::memset(hs.holepunch_secret, 0x5A, sizeof hs.holepunch_secret);
  for (int i = 0; i < 128; ++i) hs.noise_keys[i] = static_cast<uint8_t>(i);
  return hs;
}

// Node A holds the greater key (0x80 against 0x40). Both nodes run on one clock, and time moves
// when a test calls tick() with an amount.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { tick(); }
  void TearDown() override {
    // The sink captures the fixture and the log settings outlive it, so both are reset here;
    // otherwise a later log line would be written into a destroyed object.
    log::set_sink(nullptr);
    log::set_switches_for_test(false, false, false);
  }
  // The clock moves first and then both connectors see the same new time. With no argument the
  // connectors run again at the present time, which is enough to give a new connection its first
  // tick.
  void tick(uint64_t advance = 0) {
    clock_.advance(advance);
    a_.connector.tick(clock_.now());
    b_.connector.tick(clock_.now());
  }
  // Every connection has its first tick, then times out.
  void clear_table() {
    tick();
    // One past the limit is needed, since a connection whose age equals the time-out exactly is
    // still alive. The time-outs are reported as failures, so tests that loop over cases clear
    // failed before the next one.
    tick(DhtConnector::kConnectionTimeoutMs + 1);
  }
  void capture_logs() {
    log::set_switches_for_test(true, false, false);
    log::set_sink([this](const std::string& line) { lines_.push_back(line); });
  }
  // Compares whole lines, so the expected text must include the trailing newline.
  bool logged(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

  // A's connection to `remote`, found through kRelay, with its handshake sent.
  uint32_t dial(const Key32& remote) {
    const uint32_t id = a_.connector.connect(remote);
    FoundPeer found;
    found.public_key = remote;
    found.from = kRelay;
    // last_qid belongs to the connect() just made, so the result is matched to that connection and
    // not to an older one.
    a_.connector.on_peer_found(a_.dht.last_qid, found);
    return id;
  }
  // Completes A's last handshake as the client: the server's address and payload.
  void complete_client(const IPv4Address& server, const dht_msg::NoisePayload& payload) {
    // Takes the newest handshake in the list, so a test with several dials must complete one
    // before it dials the next. There must be at least one recorded handshake.
    DhtHandshake hs = handshake_record(a_.dht.handshakes.back().id, true, kRelay);
    hs.has_server_address = true;
    hs.server_address = server;
    hs.has_remote_payload = true;
    hs.remote_payload = payload;
    a_.connector.on_handshake_complete(hs.id, hs);
  }
  // B takes an incoming handshake from A as responder (relay mode: the client's address known).
  uint32_t accept_on_b(uint32_t hs_id, const dht_msg::NoisePayload& client_payload) {
    b_.connector.listen();
    // The request creates the connection and the completion below supplies its secret and
    // addresses, so the two calls must come in this order and with the same id.
    b_.connector.on_handshake_request(hs_id, a_.dht.key, client_payload);
    DhtHandshake hs = handshake_record(hs_id, false, kRelay);
    hs.has_client_address = true;
    hs.client_address = kClient;
    b_.connector.on_handshake_complete(hs_id, hs);
    // Returns the newest id B reported. The 0 for a connection turned away therefore holds only if
    // B has reported none before.
    return b_.incoming.empty() ? 0 : b_.incoming.back();
  }
  // Hands every hole-punch message `from` sent since `*seen` to `to`, as the relay would.
  void relay(Node& from, Node& to, size_t* seen) {
    for (; *seen < from.dht.punches.size(); ++*seen) {
      const auto& p = from.dht.punches[*seen];
      DhtRequest req;
      req.command = 1;
      req.from = kRelay;
      req.value = p.value.data();
      req.value_len = p.value.size();
      to.connector.on_holepunch_request(req);
    }
  }

  // Must come before the nodes, which are built with its address.
  FakeClock clock_;
  Node a_{&clock_, 0x80};
  Node b_{&clock_, 0x40};
  std::vector<std::string> lines_;
};

TEST_F(ConnectorTest, ConnectRefusesOwnKeyFullTableAndRefusedQuery) {
  capture_logs();
  // The self-connection uses up no id: the first accepted connect below still returns 1.
  EXPECT_EQ(a_.connector.connect(a_.dht.key), 0u);
  EXPECT_TRUE(logged("[DhtConnector] connect: SKIP self-connection (our own pk)\n"));
  EXPECT_EQ(a_.connector.active_count(), 0);
  // Sixteen distinct keys fill the table and get the ids 1 to 16. They stay active because no
  // query result is delivered.
  for (int i = 0; i < DhtConnector::kMaxConnections; ++i) {
    EXPECT_EQ(a_.connector.connect(key_of(static_cast<uint8_t>(i))), static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(a_.connector.connect(key_of(0xEE)), 0u);
  EXPECT_EQ(a_.connector.active_count(), 16);
  b_.dht.refuse_queries = true;
  // A refused query must give its slot back, or each attempt would leave a dead entry in the
  // table.
  EXPECT_EQ(b_.connector.connect(key_of(1)), 0u);
  EXPECT_EQ(b_.connector.active_count(), 0);
  // Refusals are told through the 0 result and not through on_failed, so a caller is not told
  // twice.
  EXPECT_TRUE(a_.failed.empty());
}

TEST_F(ConnectorTest, FindPeerThatEndsWithoutThePeerFailsAtOnce) {
  capture_logs();
  const uint32_t id = a_.connector.connect(key_of(0x10));
  const uint32_t qid = a_.dht.last_qid;
  // A finished query with an id no connection holds must not end this one.
  a_.connector.on_query_finished(qid + 1);
  EXPECT_TRUE(a_.failed.empty());
  a_.connector.on_query_finished(qid);
  ASSERT_EQ(a_.failed.size(), 1u);
  EXPECT_EQ(a_.failed[0].id, id);
  EXPECT_EQ(a_.failed[0].reason, "peer not found");
  EXPECT_EQ(a_.connector.active_count(), 0);
  EXPECT_TRUE(logged("[DhtConnector] find_peer exhausted for conn " + std::to_string(id) +
                     " — failing now rather than at the timeout\n"));
}

TEST_F(ConnectorTest, FoundPeerStartsTheHandshakeThroughTheNodeThatAnswered) {
  capture_logs();
  const uint32_t id = a_.connector.connect(key_of(0x10));
  FoundPeer found;
  found.public_key = key_of(0x10);
  found.from = kRelay;
  // The first query has id 1, so this result carries id 6. The key is the right one, which shows
  // that a matching key alone does not start a handshake.
  a_.connector.on_peer_found(a_.dht.last_qid + 5, found);
  EXPECT_TRUE(a_.dht.handshakes.empty());
  EXPECT_TRUE(logged("[DhtConnector] SKIP: qid mismatch (conn find_peer_qid=1, got qid=6)\n"));
  a_.connector.on_peer_found(a_.dht.last_qid, found);
  ASSERT_EQ(a_.dht.handshakes.size(), 1u);
  EXPECT_EQ(a_.dht.handshakes[0].relay, kRelay);
  EXPECT_EQ(a_.conn(id)->state, ConnectionState::kHandshaking);
  EXPECT_EQ(a_.conn(id)->relay_address, kRelay);
  EXPECT_TRUE(
      logged("[DhtConnector] MATCHED conn " + std::to_string(id) + " → handshake via relay 198.51.100.1:49737\n"));
}

// Runs the four combinations of key order and dial progress. The table must be emptied after each
// case, since a leftover connection would count as a duplicate in the next.
TEST_F(ConnectorTest, IncomingHandshakeForAKeyWeDialKeepsTheGreaterKeysConnection) {
  enum Outcome { kRejected, kHeld, kTaken };
  struct Case {
    uint8_t remote;
    bool dial_answered;
    Outcome outcome;
  };
  // Our key starts 0x80: a greater remote replaces ours; a smaller one loses its incoming once
  // ours is answered, and waits (unreported) while ours is not.
  for (const Case& c :
       {Case{0x10, true, kRejected}, Case{0x10, false, kHeld}, Case{0xF0, true, kTaken}, Case{0xF0, false, kTaken}}) {
    SCOPED_TRACE(std::to_string(c.remote) + (c.dial_answered ? " answered" : " unanswered"));
    a_.failed.clear();
    a_.incoming.clear();
    a_.connector.listen();
    const uint32_t dialled = dial(key_of(c.remote));
    // Class 2 leads to hole punching and not to an immediate finish, so our dial is answered yet
    // still in the table when the incoming one arrives.
    if (c.dial_answered) complete_client(kServer, payload_of(2, {kServer}));
    a_.connector.on_handshake_request(0x40000100, key_of(c.remote), payload_of(2, {kServer}));
    EXPECT_EQ(a_.incoming.size(), c.outcome == kTaken ? 1u : 0u);
    EXPECT_EQ(a_.conn(dialled) != nullptr, c.outcome != kTaken);
    if (c.outcome == kTaken) {
      ASSERT_EQ(a_.failed.size(), 1u);
      EXPECT_EQ(a_.failed[0].reason, "duplicate connection (replaced by incoming)");
    } else {
      EXPECT_TRUE(a_.failed.empty());
    }
    // A held incoming connection takes a slot beside ours, hence 2. In the other outcomes one of
    // the pair is gone: the incoming one when rejected, ours when taken.
    EXPECT_EQ(a_.connector.active_count(), c.outcome == kHeld ? 2 : 1);
    clear_table();
  }
}

// An incoming handshake from a key we dial, greater key ours, our attempt unanswered: it waits
// for ours, whose fate decides which one both ends keep. Ours may yet reach the far end (which
// would give way to it) until the DHT sends no more copies of its opening.
TEST_F(ConnectorTest, HeldIncomingWaitsForOurUnansweredAttempt) {
  // The first two ways let our attempt win. The next three end with the held connection replacing
  // ours, and in the last our attempt fails for its own reason before the held one moves up.
  enum How { kAnswered, kFinishesAtOnce, kNoAnswer, kReportedUnanswered, kStillFinding, kNotFound };
  struct Case {
    const char* name;
    How how;
    bool held_takes_over;
    const char* ours_reason;
  };
  const char* replaced = "duplicate connection (replaced by incoming)";
  for (const Case& c :
       {Case{"answered", kAnswered, false, ""}, Case{"finishes at once", kFinishesAtOnce, false, ""},
        Case{"no answer", kNoAnswer, true, replaced}, Case{"reported unanswered", kReportedUnanswered, true, replaced},
        Case{"still finding", kStillFinding, true, replaced},
        Case{"peer not found", kNotFound, true, "peer not found"}}) {
    SCOPED_TRACE(c.name);
    a_.failed.clear();
    a_.incoming.clear();
    a_.connected.clear();
    a_.connector.listen();
    const bool finding = c.how == kStillFinding || c.how == kNotFound;
    // connect() alone leaves our attempt looking for the peer, with no handshake sent. dial() also
    // delivers the peer, so the handshake is out and unanswered.
    const uint32_t ours = finding ? a_.connector.connect(key_of(0x10)) : dial(key_of(0x10));
    // Gives our attempt its first tick before the incoming one arrives, so the waits below are
    // measured from here.
    tick();
    a_.connector.on_handshake_request(0x40000100, key_of(0x10), payload_of(2, {kServer}));
    DhtHandshake hs = handshake_record(0x40000100, false, kRelay);
    hs.has_client_address = true;
    hs.client_address = kClient;
    // The held connection's handshake completes while it waits, so it already has its secret and
    // addresses and can go straight to hole punching when it is released.
    a_.connector.on_handshake_complete(hs.id, hs);
    ASSERT_EQ(a_.connector.active_count(), 2);
    // A second dial from the key while one waits changes nothing.
    a_.connector.on_handshake_request(0x40000101, key_of(0x10), payload_of(2, {kServer}));
    // The two cases decided by time wait for their own limit. The others are decided by an event,
    // so they use 1000 ms, at which nothing has yet been released by time alone.
    const uint64_t wait = c.how == kNoAnswer       ? DhtConnector::kHandshakeAnswerWindowMs
                          : c.how == kStillFinding ? DhtConnector::kStuckInitiatorMs
                                                   : 1000;
    // Stops one millisecond short of the limit: both connections must still be there and the held
    // one unreported. The tick(1) after the events then lands exactly on it.
    tick(wait - 1);
    ASSERT_EQ(a_.connector.active_count(), 2);
    EXPECT_TRUE(a_.incoming.empty());
    const size_t punches = a_.dht.punches.size();
    if (c.how == kAnswered) complete_client(kServer, payload_of(2, {kServer}));
    if (c.how == kFinishesAtOnce) complete_client(kServer, payload_of(1, {kServer}));
    if (c.how == kNotFound) a_.connector.on_query_finished(a_.dht.last_qid);
    // Same result as letting the answer window run out, but the report from the DHT brings it
    // about earlier.
    if (c.how == kReportedUnanswered) a_.connector.on_handshake_failed(a_.dht.handshakes.back().id);
    tick(1);
    if (c.held_takes_over) {
      ASSERT_EQ(a_.incoming.size(), 1u);
      ASSERT_EQ(a_.failed.size(), 1u);
      EXPECT_EQ(a_.failed[0].id, ours);
      EXPECT_EQ(a_.failed[0].reason, c.ours_reason);
      const DhtConnection* held = a_.conn(a_.incoming[0]);
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->state, ConnectionState::kHolepunching);
      EXPECT_GT(a_.dht.punches.size(), punches);  // it answers the far end's rounds from now on
    } else {
      // The held one goes without a report: it was never announced.
      EXPECT_TRUE(a_.incoming.empty());
      EXPECT_TRUE(a_.failed.empty());
      // When answered, ours remains and goes on punching. When the remote is open, ours finishes
      // and frees its slot, so both are gone.
      EXPECT_EQ(a_.connector.active_count(), c.how == kAnswered ? 1 : 0);
      EXPECT_EQ(a_.connected.size(), c.how == kFinishesAtOnce ? 1u : 0u);
    }
    clear_table();
  }
}

// The DHT reports our opening unanswered: that attempt ends then rather than at the time-out.
// Reports for other handshakes (another id, one we answered as responder, one that completed)
// change nothing.
TEST_F(ConnectorTest, UnansweredHandshakeEndsItsAttempt) {
  const uint32_t ours = dial(key_of(0x10));
  tick();
  const uint32_t hs = a_.dht.handshakes.back().id;
  a_.connector.on_handshake_failed(hs + 1);
  // This makes B a responder. The failure report two lines on carries that handshake's id, and B
  // must keep the connection because the report concerns openings a node sent itself.
  const uint32_t answered_id = accept_on_b(0x40000200, payload_of(2, {kClient}));
  ASSERT_NE(answered_id, 0u);
  b_.connector.on_handshake_failed(0x40000200);
  EXPECT_NE(b_.conn(answered_id), nullptr);
  EXPECT_TRUE(a_.failed.empty());
  a_.connector.on_handshake_failed(hs);
  ASSERT_EQ(a_.failed.size(), 1u);
  EXPECT_EQ(a_.failed[0].id, ours);
  EXPECT_EQ(a_.failed[0].reason, "handshake failed");
  EXPECT_EQ(a_.connector.active_count(), 0);

  const uint32_t later = dial(key_of(0x11));
  // Once the handshake has completed, a late report for the same id must not end a connection that
  // is already punching.
  complete_client(kServer, payload_of(2, {kServer}));
  a_.connector.on_handshake_failed(a_.dht.handshakes.back().id);
  EXPECT_NE(a_.conn(later), nullptr);
  EXPECT_EQ(a_.failed.size(), 1u);
}

TEST_F(ConnectorTest, StuckInitiatorGivesWayToIncomingAfterThreeSeconds) {
  a_.connector.listen();
  const uint32_t dialled = dial(key_of(0x10));  // we have the greater key
  // The age of the dial counts from this tick, so the first request below arrives at 2999 ms and
  // the second at 3000 ms.
  tick();
  tick(2999);
  // One millisecond too early: our dial has the greater key and still stands, so the incoming
  // connection is not reported.
  a_.connector.on_handshake_request(0x40000100, key_of(0x10), payload_of(2, {kServer}));
  EXPECT_TRUE(a_.incoming.empty());
  tick(1);
  a_.connector.on_handshake_request(0x40000101, key_of(0x10), payload_of(2, {kServer}));
  ASSERT_EQ(a_.incoming.size(), 1u);
  EXPECT_EQ(a_.conn(dialled), nullptr);
  // No completion was delivered for either request, so the connection that took over is still in
  // its handshake. Its stream id is known already because it came with the request's payload.
  EXPECT_EQ(a_.conn(a_.incoming[0])->state, ConnectionState::kHandshaking);
  EXPECT_EQ(a_.conn(a_.incoming[0])->remote_stream_id, 77u);
}

TEST_F(ConnectorTest, FinishingConnectionKeepsTheOneStartedByTheGreaterKey) {
  struct Case {
    uint8_t remote;
    const char* loser_reason;
    bool first_wins;
  };
  // Two dials to one key: the first to finish is an initiator; it wins only where we hold the
  // greater key.
  for (const Case& c : {Case{0x10, "duplicate connection (replaced)", true},
                        Case{0xF0, "duplicate connection (kept existing)", false}}) {
    SCOPED_TRACE(c.remote);
    a_.failed.clear();
    a_.connected.clear();
    const uint32_t first = dial(key_of(c.remote));
    // This second dial is left looking for its peer and sends no handshake, so the completion
    // below belongs to the first.
    a_.connector.connect(key_of(c.remote));
    complete_client(kServer, payload_of(1, {kServer}));  // open: finishes at once
    ASSERT_EQ(a_.failed.size(), 1u);
    EXPECT_EQ(a_.failed[0].reason, c.loser_reason);
    EXPECT_EQ(a_.connected.size(), c.first_wins ? 1u : 0u);
    // With remote 0x10 the finishing connection stays and the second dial is dropped. With 0xF0 it
    // is the finishing one that fails, and the unfinished dial is kept.
    EXPECT_EQ(a_.failed[0].id == first, !c.first_wins);
    clear_table();
  }
}

TEST_F(ConnectorTest, OpenRemoteIsConnectedDirectlyToItsFirstAddress) {
  const uint32_t id = dial(key_of(0x10));
  // Differs from kServer, the address the handshake reported, so the check shows that the
  // payload's first address is the one used.
  const IPv4Address open_address = IPv4Address::from(203, 0, 113, 50, 7000);
  complete_client(kServer, payload_of(1, {open_address, kServerLan}));
  ASSERT_EQ(a_.connected.size(), 1u);
  EXPECT_EQ(a_.connected[0].id, id);
  EXPECT_EQ(a_.connected[0].address, open_address);
  EXPECT_TRUE(a_.connected[0].initiator);
  // The local stream id is the id send_handshake() returned; the remote one is the 77 from the
  // payload.
  EXPECT_EQ(a_.connected[0].local_stream, a_.dht.handshakes[0].id);
  EXPECT_EQ(a_.connected[0].remote_stream, 77u);
  EXPECT_TRUE(a_.dht.punches.empty());
  EXPECT_EQ(a_.connector.stats().open, 1u);
  EXPECT_EQ(a_.connector.stats().total, 1u);
  // One probe tells a far end that still waits where we are.
  ASSERT_EQ(a_.sent.size(), 1u);
  EXPECT_EQ(a_.sent[0].to, open_address);
  EXPECT_EQ(a_.connector.active_count(), 0);
}

// The one probe sent on finishing may be lost while the far end still punches: its probes get
// an answer for a while, a few at most, and only from the address we finished with.
TEST_F(ConnectorTest, FinishedConnectionAnswersTheFarEndsProbesForAWhile) {
  const IPv4Address far_end = IPv4Address::from(203, 0, 113, 50, 7000);
  dial(key_of(0x10));
  complete_client(kServer, payload_of(1, {far_end}));
  ASSERT_EQ(a_.connected.size(), 1u);
  ASSERT_EQ(a_.sent.size(), 1u);
  // Same port but a neighbouring host, so it is not the far end we finished with and gets no
  // answer.
  a_.connector.on_probe(IPv4Address::from(203, 0, 113, 51, 7000));
  EXPECT_EQ(a_.sent.size(), 1u);
  // Two more probes than the allowance, to show that the answers stop at kProbeEchoes. The total
  // is that number plus the single probe sent on finishing.
  for (int i = 0; i < DhtConnector::kProbeEchoes + 2; ++i) a_.connector.on_probe(far_end);
  ASSERT_EQ(a_.sent.size(), 1u + DhtConnector::kProbeEchoes);
  EXPECT_EQ(a_.sent.back().to, far_end);
  EXPECT_EQ(a_.sent.back().ttl, Holepuncher::kProbeTtl);

  // The first connection's allowance is used up, so silence from it would prove nothing about
  // time. A new one finishes at the same address with its answers unspent, and its finishing probe
  // raises the total to 2 + kProbeEchoes.
  dial(key_of(0x11));
  complete_client(kServer, payload_of(1, {far_end}));
  ASSERT_EQ(a_.sent.size(), 2u + DhtConnector::kProbeEchoes);
  // The window is closed at exactly kProbeEchoMs, not one millisecond after it.
  tick(DhtConnector::kProbeEchoMs);
  a_.connector.on_probe(far_end);
  EXPECT_EQ(a_.sent.size(), 2u + DhtConnector::kProbeEchoes);
}

TEST_F(ConnectorTest, LanShortcutAndItsLimits) {
  // `expected` is checked only when `lan` is true; otherwise the connection must be hole punching
  // and not finished.
  struct Case {
    const char* name;
    IPv4Address server;
    std::vector<IPv4Address> remote;
    bool lan;
    IPv4Address expected;
  };
  const IPv4Address peer_lan = IPv4Address::from(192, 168, 1, 20, 6000);
  const IPv4Address peer_other_lan = IPv4Address::from(10, 9, 9, 9, 6000);
  const IPv4Address our_public = IPv4Address::from(203, 0, 113, 99, 5000);
  const IPv4Address behind_our_nat = IPv4Address::from(203, 0, 113, 99, 6100);
  const Case cases[] = {
      {"server on our /24", peer_lan, {peer_lan}, true, peer_lan},
      {"behind our own NAT", behind_our_nat, {behind_our_nat, peer_other_lan, peer_lan}, true, peer_lan},
      {"own NAT, no matching prefix", behind_our_nat, {peer_other_lan}, true, peer_other_lan},
      {"own NAT, no private address", behind_our_nat, {behind_our_nat}, true, behind_our_nat},
      {"loopback", IPv4Address::from(127, 0, 0, 1, 6000), {}, true, IPv4Address::from(127, 0, 0, 1, 6000)},
      // A public server whose private address merely shares our subnet is elsewhere.
      {"same private subnet elsewhere", kServer, {kServer, peer_lan}, false, {}},
  };
  a_.connector.set_local_addresses(&kLocal, 1);
  a_.dht.observe(our_public, 1);
  // The connector must have seen the samples before the first dial, or it would not know its
  // public address and could not recognise a server behind the same NAT.
  tick();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.connected.clear();
    // The same key is dialled in each case. That works because a direct connection frees its slot
    // on finishing and the one case that punches is cleared by hand.
    const uint32_t id = dial(key_of(0x10));
    complete_client(c.server, payload_of(2, c.remote));
    if (c.lan) {
      ASSERT_EQ(a_.connected.size(), 1u);
      EXPECT_EQ(a_.connected[0].address, c.expected);
    } else {
      EXPECT_TRUE(a_.connected.empty());
      EXPECT_EQ(a_.conn(id)->state, ConnectionState::kHolepunching);
      clear_table();
    }
  }
  EXPECT_TRUE(a_.connector.has_external_address());
  EXPECT_EQ(a_.connector.external_address(), our_public);
}

TEST_F(ConnectorTest, OnlyOneRandomFirewallPunchAtATimeAndNoneFor20sAfter) {
  capture_logs();
  // Three samples on the ports 5000, 5001 and 5002 give class 3, the class this limit is about.
  a_.dht.observe(IPv4Address::from(203, 0, 113, 99, 5000), 3);
  tick();
  ASSERT_EQ(a_.connector.firewall_local(), 3);
  const uint32_t first = dial(key_of(0x10));
  complete_client(kServer, payload_of(2, {kServer}));
  EXPECT_TRUE(a_.conn(first)->prober.seeded());
  EXPECT_EQ(a_.connector.random_punches_under_way(), 1);

  const uint32_t second = dial(key_of(0x11));
  complete_client(IPv4Address::from(203, 0, 113, 8, 40000), payload_of(2, {}));
  // The second connection stays in the table and is not failed; it merely gets no random punch
  // while the first one has its turn.
  EXPECT_FALSE(a_.conn(second)->prober.seeded());
  EXPECT_TRUE(logged("[DhtConnector] _start_holepunch: conn=" + std::to_string(second) +
                     " held back (a random punch is under way or ended recently)\n"));

  clear_table();  // both time out; the guard is free again
  EXPECT_EQ(a_.connector.random_punches_under_way(), 0);
  // No punch is under way any more, but no time has passed since the last one ended, so the
  // cooldown still holds this one back.
  const uint32_t third = dial(key_of(0x12));
  complete_client(kServer, payload_of(2, {kServer}));
  EXPECT_FALSE(a_.conn(third)->prober.seeded());
  // The cooldown is over at exactly kRandomPunchCooldownMs, so the next dial may punch at once.
  tick(DhtConnector::kRandomPunchCooldownMs);
  const uint32_t fourth = dial(key_of(0x13));
  complete_client(kServer, payload_of(2, {kServer}));
  EXPECT_TRUE(a_.conn(fourth)->prober.seeded());
}

TEST_F(ConnectorTest, HolepunchResponsesThatCarryNothingChangeNothing) {
  capture_logs();
  const uint32_t id = dial(key_of(0x10));
  complete_client(kServer, payload_of(2, {kServer}));
  ASSERT_EQ(a_.conn(id)->state, ConnectionState::kHolepunching);
  const int round = a_.conn(id)->round;
  const size_t punches = a_.dht.punches.size();
  // The result says whether the tag was one of the connector's own. An unknown tag is left to
  // others, while an empty or unreadable response under kTagFirst is still taken, hence true
  // below.
  EXPECT_FALSE(a_.connector.on_holepunch_response(0x20000 | id, nullptr, 0, kRelay));
  EXPECT_TRUE(a_.connector.on_holepunch_response(DhtConnector::kTagFirst | id, nullptr, 0, kRelay));
  EXPECT_TRUE(logged("[DhtConnector] holepunch response empty (relay couldn't reach peer)\n"));
  const uint8_t junk[5] = {0, 1, 1, 1, 9};
  EXPECT_TRUE(a_.connector.on_holepunch_response(DhtConnector::kTagFirst | id, junk, sizeof junk, kRelay));
  EXPECT_TRUE(logged("[DhtConnector] holepunch response: decrypt failed\n"));
  // A bad response must not advance the round, send anything or end the attempt; the normal
  // resends go on and may yet succeed.
  EXPECT_EQ(a_.conn(id)->state, ConnectionState::kHolepunching);
  EXPECT_EQ(a_.conn(id)->round, round);
  EXPECT_EQ(a_.dht.punches.size(), punches);
  EXPECT_TRUE(a_.sent.empty());
}

TEST_F(ConnectorTest, TwoConnectorsPunchThroughTheRelayAndBothFinish) {
  // Each node observes the address under which the other side will know it: B sees kServer's host
  // and port, A sees kClient. One unchanging port gives both class 2.
  b_.dht.observe(IPv4Address::from(203, 0, 113, 7, 40000), 1);
  a_.dht.observe(kClient, 1);
  tick();
  const uint32_t a_id = dial(b_.dht.key);
  // Uses the id of A's own handshake, so the two connections are the two ends of one exchange.
  const uint32_t b_id = accept_on_b(a_.dht.handshakes[0].id, payload_of(2, {kClient}));
  ASSERT_NE(b_id, 0u);
  EXPECT_EQ(b_.conn(b_id)->state, ConnectionState::kHolepunching);
  // On a responder this field holds the other end's address, which here is the client's.
  EXPECT_EQ(b_.conn(b_id)->server_address, kClient);
  complete_client(kServer, payload_of(2, {kServer}));
  EXPECT_EQ(a_.conn(a_id)->state, ConnectionState::kHolepunching);

  // Round 0 each way, each answered once; the answers to answers stop the exchange.
  size_t seen_a = 0, seen_b = 0;
  // Four turns are more than the exchange needs. The count of exactly 4 messages afterwards shows
  // that the spare turns added none, so the two nodes do not answer each other for ever.
  for (int i = 0; i < 4; ++i) {
    relay(a_, b_, &seen_a);
    relay(b_, a_, &seen_b);
  }
  EXPECT_EQ(a_.conn(a_id)->state, ConnectionState::kPunching);
  EXPECT_EQ(b_.conn(b_id)->state, ConnectionState::kPunching);
  EXPECT_EQ(a_.dht.punches.size() + b_.dht.punches.size(), 4u);
  EXPECT_EQ(a_.dht.punches[0].tag, DhtConnector::kTagFirst | a_id);

  tick(1);  // consistent round 0: both probe
  ASSERT_FALSE(a_.sent.empty());
  EXPECT_EQ(a_.sent[0].to, kServer);
  // The two nodes' sockets are not joined, so the arrival of a probe has to be played by hand on
  // each side.
  a_.connector.on_probe(kServer);  // B's probe reaches A
  ASSERT_EQ(a_.connected.size(), 1u);
  EXPECT_EQ(a_.connected[0].address, kServer);
  EXPECT_EQ(a_.sent.back().to, kServer);  // the answering probe
  b_.connector.on_probe(kClient);
  ASSERT_EQ(b_.connected.size(), 1u);
  EXPECT_EQ(b_.connected[0].address, kClient);
  EXPECT_FALSE(b_.connected[0].initiator);
  EXPECT_EQ(a_.connector.stats().consistent, 1u);
  EXPECT_EQ(b_.connector.stats().consistent, 1u);
}

TEST_F(ConnectorTest, HolepunchRequestsFindTheirConnectionByItsSecret) {
  b_.connector.listen();
  const uint32_t other = accept_on_b(0x40000200, payload_of(2, {kClient}));
  // A second responder connection with another secret.
  b_.connector.on_handshake_request(0x40000201, key_of(0x22), payload_of(2, {kClient}));
  DhtHandshake hs = handshake_record(0x40000201, false, kRelay);
  // handshake_record() gives every connection the same secret; this one is changed so that the
  // message below can be opened with the second connection's secret and not the first's.
  std::memset(hs.holepunch_secret, 0x77, 32);
  hs.has_client_address = true;
  hs.client_address = IPv4Address::from(203, 0, 113, 81, 41000);
  b_.connector.on_handshake_complete(hs.id, hs);
  const uint32_t second = b_.incoming.back();

  HolepunchPayload p;
  p.firewall = 2;
  p.address_count = 1;
  p.addresses[0] = hs.client_address;
  HolepunchMessage m;
  m.mode = 1;
  m.id = 9;
  // Sealed with the second connection's secret, as its own far end would do.
  m.payload = seal_holepunch_payload(hs.holepunch_secret, p);
  const std::vector<uint8_t> bytes = encode_holepunch_message(m);
  // No sender is filled in, so the choice of connection cannot rest on where the message came
  // from. The request merely points into `bytes`, which must live until the call returns.
  DhtRequest req;
  req.value = bytes.data();
  req.value_len = bytes.size();
  b_.connector.on_holepunch_request(req);
  EXPECT_EQ(b_.conn(second)->state, ConnectionState::kPunching);
  EXPECT_EQ(b_.conn(other)->state, ConnectionState::kHolepunching);
}

TEST_F(ConnectorTest, AProbeFromTheRemoteHostFinishesAConnectionThatHasNotStartedPunching) {
  const uint32_t id = dial(key_of(0x10));
  complete_client(kServer, payload_of(2, {kServer}));
  ASSERT_EQ(a_.conn(id)->state, ConnectionState::kHolepunching);
  a_.connector.on_probe(IPv4Address::from(198, 51, 100, 77, 1));  // unrelated: answered, nothing else
  EXPECT_EQ(a_.conn(id)->state, ConnectionState::kHolepunching);
  // kServer's host with another port, as when a NAT maps the far end anew. The host is enough to
  // match, and the address that is kept is the one the probe came from: port 40123, not 40000.
  const IPv4Address other_port = IPv4Address::from(203, 0, 113, 7, 40123);
  a_.connector.on_probe(other_port);
  ASSERT_EQ(a_.connected.size(), 1u);
  EXPECT_EQ(a_.connected[0].address, other_port);
}

TEST_F(ConnectorTest, ProbesGoToTheConnectionThatKnowsTheSenderBest) {
  const uint32_t first = dial(key_of(0x10));
  complete_client(IPv4Address::from(203, 0, 113, 7, 1111), payload_of(2, {}));
  const uint32_t second = dial(key_of(0x11));
  complete_client(kServer, payload_of(2, {}));
  a_.connector.on_probe(kServer);  // same host as both; exact for the second
  ASSERT_EQ(a_.connected.size(), 1u);
  EXPECT_EQ(a_.connected[0].id, second);
  EXPECT_NE(a_.conn(first), nullptr);
}

TEST_F(ConnectorTest, TickResendsEvery2sUntilPunchingAndTimesOutAt30s) {
  capture_logs();
  const uint32_t id = dial(key_of(0x10));
  complete_client(kServer, payload_of(2, {kServer}));
  tick();  // the first tick counts as a send
  ASSERT_EQ(a_.dht.punches.size(), 1u);
  // Exactly 2000 ms after the last send is not yet enough; the next message leaves at 2001.
  tick(2000);
  EXPECT_EQ(a_.dht.punches.size(), 1u);
  tick(1);
  EXPECT_EQ(a_.dht.punches.size(), 2u);
  tick(2001);
  EXPECT_EQ(a_.dht.punches.size(), 3u);
  // The round goes up by one with each message sent, so three sends give 3.
  EXPECT_EQ(a_.conn(id)->round, 3);
  // 2000 + 1 + 2001 = 4002 ms have gone by since the first tick, so this brings the age to exactly
  // the time-out, at which the connection still lives. One more millisecond ends it.
  tick(DhtConnector::kConnectionTimeoutMs - 4002);
  EXPECT_TRUE(a_.failed.empty());
  tick(1);
  ASSERT_EQ(a_.failed.size(), 1u);
  EXPECT_EQ(a_.failed[0].reason, "connection timeout");
  EXPECT_EQ(a_.connector.stats().timeouts, 1u);
}

TEST_F(ConnectorTest, TimeoutWhilePunchingIsReportedOnce) {
  const uint32_t id = dial(key_of(0x10));
  complete_client(kServer, payload_of(0, {kServer}));
  tick();
  HolepunchPayload p;
  p.address_count = 1;
  p.addresses[0] = kServer;
  uint8_t secret[32];
  std::memset(secret, 0x5A, sizeof secret);  // what handshake_record gives
  HolepunchMessage m;
  // Everything not set here keeps its default. The payload opens because it is sealed with the
  // secret this connection got from its handshake.
  m.payload = seal_holepunch_payload(secret, p);
  const std::vector<uint8_t> bytes = encode_holepunch_message(m);
  a_.connector.on_holepunch_response(DhtConnector::kTagFirst | id, bytes.data(), bytes.size(), kRelay);
  ASSERT_EQ(a_.conn(id)->state, ConnectionState::kPunching);
  tick(DhtConnector::kConnectionTimeoutMs + 1);
  // Exactly one report, although the connection was already in its punching state when the time
  // ran out.
  ASSERT_EQ(a_.failed.size(), 1u);
  EXPECT_EQ(a_.failed[0].reason, "connection timeout");
}

TEST_F(ConnectorTest, RefusingTurnsIncomingAwayAndTheClientFailsAtOnce) {
  b_.connector.set_refusing(true);
  EXPECT_EQ(accept_on_b(0x40000300, payload_of(2, {kClient})), 0u);
  EXPECT_EQ(b_.connector.active_count(), 0);
  // Turning a client away is not silent: one message goes back, which lets the client fail at once
  // and not wait for its time-out.
  ASSERT_EQ(b_.dht.punches.size(), 1u);  // the refusal, through the handshake's relay
  EXPECT_EQ(b_.dht.punches[0].relay, kRelay);

  const uint32_t id = dial(b_.dht.key);
  // A must have completed its handshake before the refusal arrives, since it needs the secret to
  // open it. B sealed that refusal for another handshake id, but the records share one secret, so
  // A can read it.
  complete_client(kServer, payload_of(2, {kServer}));
  ASSERT_NE(a_.conn(id), nullptr);  // outgoing connections still run on a refusing node
  size_t seen = 0;
  relay(b_, a_, &seen);
  ASSERT_EQ(a_.failed.size(), 1u);
  EXPECT_EQ(a_.failed[0].reason, "connection refused");

  b_.connector.set_refusing(false);
  EXPECT_NE(accept_on_b(0x40000301, payload_of(2, {kClient})), 0u);
}

TEST_F(ConnectorTest, HandshakesAreIgnoredUnlessListening) {
  // Before listen() the request leaves no entry behind. The same key with a new id is accepted
  // afterwards, so the early request did not spoil the later one.
  b_.connector.on_handshake_request(0x40000400, a_.dht.key, payload_of(2, {kClient}));
  EXPECT_EQ(b_.connector.active_count(), 0);
  b_.connector.listen();
  EXPECT_EQ(b_.dht.listens, 1);
  b_.connector.on_handshake_request(0x40000401, a_.dht.key, payload_of(2, {kClient}));
  EXPECT_EQ(b_.connector.active_count(), 1);
}

TEST_F(ConnectorTest, SnapshotShowsEachActiveConnection) {
  const uint32_t id = dial(key_of(0x10));
  complete_client(kServer, payload_of(2, {kServer, kServerLan}));
  // Left without a query result, so the snapshot has one connection that is punching and one that
  // is still finding.
  a_.connector.connect(key_of(0x11));
  tick();
  // Elapsed time counts from the first tick above, so the snapshot must show 1500.
  tick(1500);
  ConnectionSnapshot out[4];
  ASSERT_EQ(a_.connector.snapshot(out, 4, clock_.now()), 2);
  EXPECT_EQ(out[0].id, id);
  EXPECT_STREQ(to_string(out[0].state), "HOLEPUNCHING");
  EXPECT_TRUE(out[0].initiator);
  EXPECT_EQ(out[0].relay_address, kRelay);
  EXPECT_EQ(out[0].server_address, kServer);
  EXPECT_EQ(out[0].firewall_remote, 2);
  EXPECT_EQ(out[0].remote_address_count, 2);
  EXPECT_EQ(out[0].remote_addresses[1], kServerLan);
  EXPECT_EQ(out[0].elapsed, 1500u);
  EXPECT_STREQ(to_string(out[1].state), "FINDING");
  // The second argument caps the result: two connections are active, but one entry is written and
  // counted.
  EXPECT_EQ(a_.connector.snapshot(out, 1, clock_.now()), 1);
}

TEST(FirewallClass, FollowsTheNatSamples) {
  // `previous` is the class held before the samples are read. It comes back unchanged when the
  // samples do not settle the matter, so those cases expect the same value they start with.
  struct Case {
    std::vector<IPv4Address> reported;
    int previous;
    int expected;
  };
  const IPv4Address a = IPv4Address::from(203, 0, 113, 1, 5000);
  const IPv4Address a2 = IPv4Address::from(203, 0, 113, 1, 6000);
  const IPv4Address a3 = IPv4Address::from(203, 0, 113, 1, 7000);
  const IPv4Address b = IPv4Address::from(198, 51, 100, 1, 5000);
  // Three samples are the fewest that decide. In the fourth case the host is the same throughout
  // and port 5000 is seen twice, which is enough for class 2 although one sample shows 6000.
  const Case cases[] = {
      {{a, a}, 2, 2},       // too few samples: unchanged
      {{a, a, a}, 0, 2},    // one address three times
      {{a, a2, a3}, 0, 3},  // every sample different
      {{a, a, a2}, 0, 2},   // one host, two ports
      {{a, a, b}, 3, 3},    // hosts differ: unchanged
  };
  for (const Case& c : cases) {
    NatSamples s;
    for (size_t i = 0; i < c.reported.size(); ++i) {
      s.add(c.reported[i], IPv4Address::from(100, 64, 0, static_cast<uint8_t>(i + 1), 1));
    }
    EXPECT_EQ(firewall_class_from_samples(s, c.previous), c.expected);
  }
}

}  // namespace
}  // namespace corvane
