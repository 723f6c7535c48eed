// Encrypted direct peers end to end on loopback, driven the way the engine drives them
// (engine_loop.h): Noise XX through the accept exchange, the secret stream and "godot-rpc".
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "engine/corvane_multiplayer_peer.h"
#include "engine_loop.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testkit::EngineLoop;

// Ten minutes in milliseconds, against waits of at most 15 seconds here, so a status that falls to
// 0 during a test cannot come from the connect timeout.
constexpr uint64_t kNoTimeoutMs = 600000;

// Target, channel and mode are settings on the peer that the next _put_packet picks up, so all
// three are set on each call and nothing carries over from an earlier one.
int32_t put(EngineLoop& e, int32_t target, int32_t channel, int32_t mode, const std::vector<uint8_t>& bytes) {
  e.peer._set_target_peer(target);
  e.peer._set_transfer_channel(channel);
  e.peer._set_transfer_mode(mode);
  return e.peer._put_packet(bytes.data(), int32_t(bytes.size()));
}

// One server plus any number of clients. Clients are held by pointer because EngineLoop hands its
// own address to its peer as signal sink and console; growing the vector must not move them, and
// references from add_client stay valid.
class EncryptedPeers : public ::testing::Test {
 protected:
  void SetUp() override { keys = CorvaneMultiplayerPeer::generate_keypair(); }

  // Port 0 lets the system choose, and the port really bound is stored in the fixture. A later
  // call overwrites it, so add_client then aims at the server started last.
  void start_server(EngineLoop& s, bool encrypted = true) {
    ASSERT_EQ(
        encrypted ? s.peer.create_server_with_keypair(0, keys.public_key, keys.secret_key) : s.peer.create_server(0),
        kOk);
    port = s.peer.get_stats().bound_port;
    ASSERT_GT(port, 0);
  }
  // server_key is the key the client demands of the server, which need not be the one it holds.
  // The connection is only begun here; it completes while settle runs frames.
  EngineLoop& add_client(const std::vector<uint8_t>& server_key) {
    clients.push_back(std::make_unique<EngineLoop>());
    EngineLoop& c = *clients.back();
    // Far beyond the wait of any test: an attempt that fails was refused, it did not time out.
    c.peer.transport().set_connect_timeout_ms(kNoTimeoutMs);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns a reference.
    EXPECT_EQ(c.peer.create_client_with_key("127.0.0.1", port, server_key), kOk);
    return c;
  }
  // Each round runs the server's frame, then one frame per client, then done(). All sides have to
  // be framed together, since a handshake needs both ends to be polled. Returns false once the
  // bound passes.
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
    return server.run_until(
        [&] {
          for (auto& c : clients) c->frame();
          return done();
        },
        bound);
  }
  // A client's attempt that must fail: it ends disconnected without ever having connected.
  void expect_attempt_fails(EngineLoop& c) {
    ASSERT_TRUE(settle([&] { return c.peer._get_connection_status() == 0; }));
    EXPECT_TRUE(c.connected.empty());
    EXPECT_TRUE(c.disconnected.empty());
    // The predicate never holds, so this runs for the full 100 ms and its false result is ignored.
    // Callers check the server's lists after this wait.
    settle([] { return false; }, 100ms);  // room for a wrong late event to show up
  }

  ScriptKeyPair keys;
  EngineLoop server;
  std::vector<std::unique_ptr<EngineLoop>> clients;
  int32_t port = 0;
};

TEST_F(EncryptedPeers, ServerWithThreeClientsExchangesPackets) {
  start_server(server);
  EXPECT_EQ(server.console,
            (std::vector<std::string>{"[CorvanePeer] Encrypted server started on port " + std::to_string(port)}));
  for (int i = 0; i < 3; i++) add_client(keys.public_key);
  for (auto& c : clients) {
    EXPECT_EQ(c->console.back(), "[CorvanePeer] Encrypted connection to 127.0.0.1:" + std::to_string(port));
  }
  // Waits for both ends: a client reaching status 2 does not by itself show that the server's
  // signal has been recorded.
  ASSERT_TRUE(settle([&] {
    for (auto& c : clients) {
      if (c->peer._get_connection_status() != 2) return false;
    }
    return server.connected.size() == 3;
  }));
  std::set<int32_t> ids;
  for (auto& c : clients) {
    ids.insert(c->peer._get_unique_id());
    EXPECT_EQ(c->connected, (std::vector<int32_t>{1}));
    // The client knows the key its server proved; the server knows each client's fresh key.
    EXPECT_EQ(c->peer.get_peer_public_key(1), keys.public_key);
  }
  // Ids are compared as sets because the order in which the clients arrive is not fixed.
  EXPECT_EQ(std::set<int32_t>(server.connected.begin(), server.connected.end()), ids);
  for (int32_t id : ids) {
    std::vector<uint8_t> k = server.peer.get_peer_public_key(id);
    ASSERT_EQ(k.size(), 32u);
    EXPECT_NE(k, std::vector<uint8_t>(32, 0));
  }

  // Channel and mode are not carried on the engine channel: everything arrives as channel 0,
  // reliable, in order per sender. Empty payloads are not sent.
  std::vector<uint8_t> big(300000);
  // The pattern repeats only every 256 bytes, so a piece lost, shifted or swapped inside the large
  // packet would show up in the comparison, for example byte 37 is 259 mod 256 = 3.
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
  for (uint8_t n = 0; n < 20; n++) {
    // Channel and mode vary on purpose, n = 5 asks for channel 1 and mode 2, to show that they do
    // not reach the receiver. The second byte is the low byte of the sender's id, which ties the
    // payload to p.peer later.
    for (auto& c : clients) ASSERT_EQ(put(*c, 1, n % 4, n % 3, {n, uint8_t(c->peer._get_unique_id())}), kOk);
    ASSERT_EQ(put(server, 0, 5, 0, {n, 0xEE}), kOk);
  }
  // Accepted with kOk yet never delivered, so each client ends with 20 small packets and the big
  // one, 21 and not 22.
  ASSERT_EQ(put(server, 0, 1, 2, {}), kOk);
  ASSERT_EQ(put(server, 0, 1, 2, big), kOk);
  ASSERT_TRUE(settle([&] {
    for (auto& c : clients) {
      if (c->packets.size() < 21) return false;
    }
    return server.packets.size() >= 60;
  }));
  // The next expected counter per sender, starting at 0 on first use. Packets of different clients
  // may interleave freely; only the order within one sender is checked.
  std::map<int32_t, uint8_t> next;
  for (auto& p : server.packets) {
    EXPECT_TRUE(ids.count(p.peer));
    EXPECT_EQ(p.channel, 0);
    EXPECT_EQ(p.mode, 2);
    ASSERT_EQ(p.bytes.size(), 2u);
    EXPECT_EQ(p.bytes[0], next[p.peer]++);
    EXPECT_EQ(int32_t(p.bytes[1]), uint8_t(p.peer));
  }
  for (auto& c : clients) {
    // The exact count proves that the empty packet left no entry, and the big one comes last, as
    // it was sent.
    ASSERT_EQ(c->packets.size(), 21u);
    for (uint8_t n = 0; n < 20; n++) EXPECT_EQ(c->packets[n].bytes, (std::vector<uint8_t>{n, 0xEE}));
    EXPECT_EQ(c->packets[20].bytes, big);
    EXPECT_EQ(c->packets[20].peer, 1);
  }
}

TEST_F(EncryptedPeers, ClientGivenAnotherServerKeyFails) {
  start_server(server);
  ScriptKeyPair other = CorvaneMultiplayerPeer::generate_keypair();
  EngineLoop& c = add_client(other.public_key);
  EXPECT_EQ(c.peer._get_connection_status(), 1);
  expect_attempt_fails(c);
  EXPECT_TRUE(server.connected.empty());
  EXPECT_TRUE(server.disconnected.empty());  // the server never reported it, so it does not end it
  // The refused connection must also leave the server's transport, which may take further frames
  // after the client has given up.
  ASSERT_TRUE(settle([&] { return server.peer.transport().peer_ids().empty(); }));
  // A client with the right key still gets in afterwards.
  EngineLoop& good = add_client(keys.public_key);
  ASSERT_TRUE(settle([&] { return good.peer._get_connection_status() == 2 && server.connected.size() == 1; }));
}

TEST_F(EncryptedPeers, PlainAndEncryptedSidesRefuseEachOther) {
  start_server(server);
  // Built by hand because add_client always passes a key, but kept in clients so that settle
  // frames it.
  clients.push_back(std::make_unique<EngineLoop>());
  EngineLoop& plain = *clients.back();
  plain.peer.transport().set_connect_timeout_ms(kNoTimeoutMs);
  ASSERT_EQ(plain.peer.create_client("127.0.0.1", port), kOk);
  expect_attempt_fails(plain);  // refused by the accept exchange, not left to time out
  EXPECT_TRUE(server.connected.empty());

  EngineLoop plain_server;
  // Replaces port with that of the plain server, so the add_client below connects there and not to
  // the encrypted one.
  start_server(plain_server, false);
  EngineLoop& enc = add_client(keys.public_key);
  // settle drives the fixture's server, so here plain_server runs the loop and the client is
  // framed inside the predicate.
  ASSERT_TRUE(plain_server.run_until([&] {
    enc.frame();
    return enc.peer._get_connection_status() == 0;
  }));
  EXPECT_TRUE(enc.connected.empty());
  EXPECT_TRUE(plain_server.connected.empty());
}

TEST_F(EncryptedPeers, DisconnectAndCloseAreReportedOnce) {
  start_server(server);
  EngineLoop& a = add_client(keys.public_key);
  EngineLoop& b = add_client(keys.public_key);
  ASSERT_TRUE(settle([&] { return server.connected.size() == 2; }));
  server.peer._disconnect_peer(a.peer._get_unique_id(), false);
  ASSERT_TRUE(settle([&] { return a.peer._get_connection_status() == 0 && server.disconnected.size() == 1; }));
  EXPECT_EQ(a.disconnected, (std::vector<int32_t>{1}));
  // Read before _close, since a closed peer no longer has its id. The peer that was disconnected
  // by the server still reports its own, as the comparison below relies on.
  int32_t b_id = b.peer._get_unique_id();
  b.peer._close();
  ASSERT_TRUE(settle([&] { return server.disconnected.size() == 2; }));
  // Exact equality checks the order, a before b, and that neither end was reported twice.
  EXPECT_EQ(server.disconnected, (std::vector<int32_t>{a.peer._get_unique_id(), b_id}));
  EXPECT_TRUE(server.peer.transport().peer_ids().empty());
  server.peer._close();
  EXPECT_TRUE(server.peer.transport().last_run_closed_cleanly());
}

// The overlay's hook: callbacks installed late are replayed for every peer whose engine channel is
// open, in ascending id order, on the network thread.
TEST_F(EncryptedPeers, MuxCallbacksReplayForEncryptedPeers) {
  start_server(server);
  for (int i = 0; i < 3; i++) add_client(keys.public_key);
  ASSERT_TRUE(settle([&] { return server.connected.size() == 3; }));
  // Written by callbacks on the network thread and read by the test thread, so each access to the
  // fields takes the lock.
  struct Seen {
    std::mutex lock;
    std::vector<int32_t> ids;
    bool all_muxes = true;
    std::vector<int32_t> gone;
  };
  // Shared ownership, copied into both callbacks, keeps the record alive for as long as the
  // transport holds them, even after the test body returns.
  auto seen = std::make_shared<Seen>();
  server.peer.transport().set_mux_callbacks(
      [seen](int32_t id, Protomux* mux) {
        std::lock_guard<std::mutex> g(seen->lock);
        seen->ids.push_back(id);
        // Once false it stays false, and a null mux is caught before find_channel is called on it.
        seen->all_muxes = seen->all_muxes && mux && mux->find_channel("godot-rpc");
      },
      [seen](int32_t id) {
        std::lock_guard<std::mutex> g(seen->lock);
        seen->gone.push_back(id);
      });
  // Takes the lock itself, and std::mutex is not recursive, so it must not be called with the lock
  // held. That is why the checks below sit in their own scope.
  auto ids_seen = [&] {
    std::lock_guard<std::mutex> g(seen->lock);
    return seen->ids.size();
  };
  ASSERT_TRUE(settle([&] { return ids_seen() == 3; }));
  // connected is in order of arrival while the replay goes by ascending id, hence the sorted copy.
  std::vector<int32_t> want = server.connected;
  std::sort(want.begin(), want.end());
  {
    std::lock_guard<std::mutex> g(seen->lock);
    EXPECT_EQ(seen->ids, want);
    EXPECT_TRUE(seen->all_muxes);
  }
  // A client that comes later is handed over as its channel opens.
  add_client(keys.public_key);
  ASSERT_TRUE(settle([&] { return ids_seen() == 4; }));
  int32_t first = clients[0]->peer._get_unique_id();
  clients[0]->peer._close();
  ASSERT_TRUE(settle([&] { return server.disconnected.size() == 1; }));
  std::lock_guard<std::mutex> g(seen->lock);
  EXPECT_EQ(seen->gone, (std::vector<int32_t>{first}));
}

TEST(EncryptedPeerArguments, StartsCheckTheirKeysAndStatus) {
  ScriptKeyPair kp = CorvaneMultiplayerPeer::generate_keypair();
  // One byte too short and one too long, so the length check is tested on both sides of 32.
  std::vector<uint8_t> k31(31, 1), k33(33, 1);
  struct Case {
    std::vector<uint8_t> pub, sec;
  };
  // A short public key, a long secret key, and both empty. Each case gets a new peer and must
  // leave it disconnected and silent.
  for (const Case& c : {Case{k31, kp.secret_key}, Case{kp.public_key, k33}, Case{{}, {}}}) {
    EngineLoop e;
    EXPECT_EQ(e.peer.create_server_with_keypair(0, c.pub, c.sec), kErrInvalidParameter);
    EXPECT_EQ(e.peer._get_connection_status(), 0);
    EXPECT_TRUE(e.console.empty());
  }
  EngineLoop e;
  EXPECT_EQ(e.peer.create_client_with_key("127.0.0.1", 4000, k31), kErrInvalidParameter);
  EXPECT_EQ(e.peer._get_connection_status(), 0);
  EXPECT_EQ(e.peer._get_unique_id(), 0);
  // A host name is refused at once with a different error than a malformed argument. Port 0, which
  // lets a server pick a port, is invalid for a client.
  EXPECT_EQ(e.peer.create_client_with_key("localhost", 4000, kp.public_key), kErrCantConnect);
  EXPECT_EQ(e.peer.create_client_with_key("127.0.0.1", 0, kp.public_key), kErrInvalidParameter);
  EXPECT_TRUE(e.console.empty());
  // The same peer starts a server after three refused client attempts, which shows that they left
  // no state behind.
  ASSERT_EQ(e.peer.create_server_with_keypair(0, kp.public_key, kp.secret_key), kOk);
  EXPECT_EQ(e.peer.create_server_with_keypair(0, kp.public_key, kp.secret_key), kErrAlreadyInUse);
  EXPECT_EQ(e.peer.create_client_with_key("127.0.0.1", 4000, kp.public_key), kErrAlreadyInUse);
  EXPECT_TRUE(e.peer._is_server());
  EXPECT_EQ(e.peer._get_unique_id(), 1);
  EngineLoop other;
  EXPECT_EQ(other.peer.create_server_with_keypair(e.peer.get_stats().bound_port, kp.public_key, kp.secret_key),
            kErrCantCreate);
}

TEST(EncryptedPeerArguments, GeneratedKeyPairsAreFreshAndConsistent) {
  ScriptKeyPair a = CorvaneMultiplayerPeer::generate_keypair();
  ScriptKeyPair b = CorvaneMultiplayerPeer::generate_keypair();
  ASSERT_EQ(a.public_key.size(), 32u);
  ASSERT_EQ(a.secret_key.size(), 32u);
  EXPECT_NE(a.public_key, b.public_key);
  uint8_t derived[32];
  // Deriving the public key again from the secret one shows that the two halves belong together as
  // an X25519 pair.
  crypto_scalarmult_base(derived, a.secret_key.data());
  EXPECT_EQ(std::vector<uint8_t>(derived, derived + 32), a.public_key);

  ScriptKeyPair d = CorvaneMultiplayerPeer::generate_dht_keypair();
  ASSERT_EQ(d.public_key.size(), 32u);
  ASSERT_EQ(d.secret_key.size(), 64u);
  EXPECT_NE(d.public_key, CorvaneMultiplayerPeer::generate_dht_keypair().public_key);
  uint8_t sig[64];
  const uint8_t msg[3] = {1, 2, 3};
  // DHT keys are Ed25519 signing keys with a 64-byte secret, so they are checked by a signature;
  // verification returns 0 on success.
  crypto_sign_detached(sig, nullptr, msg, 3, d.secret_key.data());
  EXPECT_EQ(crypto_sign_verify_detached(sig, msg, 3, d.public_key.data()), 0);
}

}  // namespace
}  // namespace corvane
