// The extension library as the engine sees it: loaded through its entry, the class registered with
// its virtuals, methods and signals, and peers driven by the engine's own multiplayer loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "godot/host/engine.h"
#include "godot/host/multiplayer_loop.h"
#include "godot/host/signal_recorder.h"

namespace {

using namespace std::chrono_literals;
using godot::host::Engine;
using godot::host::Handle;
using godot::host::MultiplayerEvent;
using godot::host::MultiplayerLoop;

// Gives each test its own engine with the library already loaded. A failed load is fatal in SetUp,
// so the test body is then skipped.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.load_library(CORVANE_PEER_LIBRARY, "corvane_peer_library_init"), godot::OK);
  }

  // Runs engine frames (1 ms apart) until done() holds; the bound only stops a broken test.
  bool frames_until(const std::function<bool()>& done) {
    // The condition is tested before the first frame, so one that already holds costs none. It
    // runs once per frame and may have side effects: the tests use it to drain events and packets
    // into their own vectors.
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      engine.process_frame();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A negative peer, the default, matches an event of that kind from anyone; otherwise the id must
  // match as well.
  static bool has(const std::vector<MultiplayerEvent>& events, MultiplayerEvent::Kind kind, int32_t peer = -1) {
    for (auto& e : events) {
      if (e.kind == kind && (peer < 0 || e.peer == peer)) return true;
    }
    return false;
  }

  // A member of the fixture, so it outlives the handles and loops that the test bodies keep as
  // locals.
  Engine engine;
};

TEST_F(Binding, RegistersTheClassWithItsVirtualsMethodsAndSignals) {
  ASSERT_TRUE(engine.class_exists("CorvaneMultiplayerPeer"));
  EXPECT_TRUE(engine.is_parent_class("CorvaneMultiplayerPeer", "MultiplayerPeerExtension"));
  EXPECT_TRUE(engine.class_exists("VaelOverlay"));
  // The engine finds its virtuals by these exact names, so a misspelt or unregistered one would
  // not be reached.
  for (const char* v : {"_get_packet",
                        "_put_packet",
                        "_get_available_packet_count",
                        "_get_max_packet_size",
                        "_get_packet_channel",
                        "_get_packet_mode",
                        "_set_transfer_channel",
                        "_get_transfer_channel",
                        "_set_transfer_mode",
                        "_get_transfer_mode",
                        "_set_target_peer",
                        "_get_packet_peer",
                        "_is_server",
                        "_poll",
                        "_close",
                        "_disconnect_peer",
                        "_get_unique_id",
                        "_set_refuse_new_connections",
                        "_is_refusing_new_connections",
                        "_is_server_relay_supported",
                        "_get_connection_status"}) {
    EXPECT_TRUE(engine.class_overrides("CorvaneMultiplayerPeer", v)) << v;
  }
  const auto& db = engine.classes();
  const auto* client = db.find_method("CorvaneMultiplayerPeer", "create_client");
  // Fatal, because the pointer is dereferenced on the next line.
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->arguments.size(), 2u);
  // Argument names are checked too, since they are part of what a script author sees of the
  // method.
  EXPECT_EQ(client->arguments[0].name, godot::String("address"));
  EXPECT_EQ(client->arguments[1].name, godot::String("port"));
  for (const char* m : {"create_server", "get_stats", "get_peer_public_key", "get_peer_rtt"}) {
    EXPECT_NE(db.find_method("CorvaneMultiplayerPeer", m), nullptr) << m;
  }
  for (const char* s : {"swarm_connection", "dht_peer_found", "dht_put_complete", "dht_get_complete",
                        "dht_mutable_put_complete", "dht_mutable_get_complete"}) {
    EXPECT_NE(db.find_signal("CorvaneMultiplayerPeer", s), nullptr) << s;
  }
  const auto* found = db.find_signal("CorvaneMultiplayerPeer", "dht_mutable_get_complete");
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->arguments.size(), 3u);
  EXPECT_EQ(found->arguments[2].type, godot::Variant::INT);
}

TEST_F(Binding, ServerAndClientsThroughTheEnginesMultiplayerLoop) {
  Handle server = engine.instantiate("CorvaneMultiplayerPeer");
  // Port 0 lets the system pick a free one, so test runs do not collide; the real port is then
  // read back from the stats.
  ASSERT_EQ(int64_t(server.call("create_server", 0)), int64_t(godot::OK));
  godot::Dictionary stats = server.call("get_stats");
  int64_t port = int64_t(stats["bound_port"]);
  ASSERT_GT(port, 0);
  // A second start on a running peer is refused, and the first server must survive it: the clients
  // below connect to it.
  EXPECT_EQ(int64_t(server.call("create_server", 0)), int64_t(godot::ERR_ALREADY_IN_USE));
  MultiplayerLoop server_loop(server);

  Handle a = engine.instantiate("CorvaneMultiplayerPeer");
  Handle b = engine.instantiate("CorvaneMultiplayerPeer");
  ASSERT_EQ(int64_t(a.call("create_client", "127.0.0.1", port)), int64_t(godot::OK));
  ASSERT_EQ(int64_t(b.call("create_client", "127.0.0.1", port)), int64_t(godot::OK));
  MultiplayerLoop a_loop(a), b_loop(b);
  // The events waited for can arrive in different frames, so they pile up here instead of being
  // judged frame by frame.
  std::vector<MultiplayerEvent> sev, aev, bev;
  auto collect = [&] {
    for (auto& e : server_loop.take_events()) sev.push_back(e);
    for (auto& e : a_loop.take_events()) aev.push_back(e);
    for (auto& e : b_loop.take_events()) bev.push_back(e);
  };
  // Waits for both ends of both connections. A client may see its connection in another frame than
  // the server does, and the sends below need both sides ready.
  ASSERT_TRUE(frames_until([&] {
    collect();
    return has(aev, MultiplayerEvent::kConnectedToServer) && has(bev, MultiplayerEvent::kConnectedToServer) &&
           has(sev, MultiplayerEvent::kPeerConnected, a_loop.unique_id()) &&
           has(sev, MultiplayerEvent::kPeerConnected, b_loop.unique_id());
  }));
  // The server started before anything else here, so its line is the first one printed.
  EXPECT_EQ(engine.printed().front(), "[CorvanePeer] Server started on port " + std::to_string(port));

  // A client sends to the server on a channel; the server answers everyone but that client.
  ASSERT_EQ(a_loop.send(1, {1, 2, 3}, godot::MultiplayerPeer::TRANSFER_MODE_RELIABLE, 9), godot::OK);
  std::vector<godot::host::ReceivedPacket> at_server, at_b;
  ASSERT_TRUE(frames_until([&] {
    for (auto& p : server_loop.take_packets()) at_server.push_back(p);
    return !at_server.empty();
  }));
  EXPECT_EQ(at_server[0].sender, a_loop.unique_id());
  EXPECT_EQ(at_server[0].channel, 9);
  EXPECT_EQ(at_server[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  // A negative target means everyone except that peer, so with two clients only b should receive
  // this packet.
  ASSERT_EQ(server_loop.send(-a_loop.unique_id(), {7}, godot::MultiplayerPeer::TRANSFER_MODE_UNRELIABLE_ORDERED, 2),
            godot::OK);
  ASSERT_TRUE(frames_until([&] {
    for (auto& p : b_loop.take_packets()) at_b.push_back(p);
    return !at_b.empty();
  }));
  EXPECT_EQ(at_b[0].sender, 1);
  EXPECT_EQ(at_b[0].mode, godot::MultiplayerPeer::TRANSFER_MODE_UNRELIABLE);  // unreliable on the wire
  // Looked at only after b has its packet; any earlier, an empty queue would prove nothing.
  EXPECT_TRUE(a_loop.take_packets().empty());

  // The server goes away: both clients lose it.
  server.call("close");
  ASSERT_TRUE(frames_until([&] {
    collect();
    return has(aev, MultiplayerEvent::kServerDisconnected) && has(bev, MultiplayerEvent::kServerDisconnected);
  }));
  // The server is peer 1 to its clients, so losing it shows both as a lost server and as a lost
  // peer.
  EXPECT_TRUE(has(aev, MultiplayerEvent::kPeerDisconnected, 1));
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(engine.errors().empty()) << engine.errors().front();
}

// The keyed starts as a script uses them: generate_keypair's dictionary feeds the server, its public
// key the client; a client given another key fails.
TEST_F(Binding, EncryptedServerAndClientFromGeneratedKeys) {
  const auto& db = engine.classes();
  const auto* keyed = db.find_method("CorvaneMultiplayerPeer", "create_server_with_keypair");
  ASSERT_NE(keyed, nullptr);
  ASSERT_EQ(keyed->arguments.size(), 3u);
  EXPECT_EQ(keyed->arguments[2].name, godot::String("secret_key"));
  const auto* with_key = db.find_method("CorvaneMultiplayerPeer", "create_client_with_key");
  ASSERT_NE(with_key, nullptr);
  ASSERT_EQ(with_key->arguments.size(), 3u);
  EXPECT_EQ(with_key->arguments[2].name, godot::String("remote_public_key"));

  Handle server = engine.instantiate("CorvaneMultiplayerPeer");
  godot::Dictionary kp = server.call("generate_keypair");
  godot::PackedByteArray pub = kp["public_key"], sec = kp["secret_key"];
  ASSERT_EQ(pub.size(), 32);
  ASSERT_EQ(sec.size(), 32);
  // The two generators differ in the size of their secrets: 32 bytes for the server start below,
  // 64 for the DHT pair.
  godot::Dictionary dht = server.call("generate_dht_keypair");
  EXPECT_EQ(godot::PackedByteArray(dht["public_key"]).size(), 32);
  EXPECT_EQ(godot::PackedByteArray(dht["secret_key"]).size(), 64);
  // One byte short. The refused start must leave the peer unused, because the same peer is started
  // with the right key straight after.
  godot::PackedByteArray short_key;
  short_key.resize(31);
  EXPECT_EQ(int64_t(server.call("create_server_with_keypair", 0, pub, short_key)),
            int64_t(godot::ERR_INVALID_PARAMETER));
  ASSERT_EQ(int64_t(server.call("create_server_with_keypair", 0, pub, sec)), int64_t(godot::OK));
  int64_t port = int64_t(godot::Dictionary(server.call("get_stats"))["bound_port"]);
  // Read from the end of the log, as the newest line is the one that belongs to this start.
  EXPECT_EQ(engine.printed().back(), "[CorvanePeer] Encrypted server started on port " + std::to_string(port));
  MultiplayerLoop server_loop(server);

  Handle good = engine.instantiate("CorvaneMultiplayerPeer");
  Handle bad = engine.instantiate("CorvaneMultiplayerPeer");
  // A well-formed key from an unrelated pair, so the length is right and only the mismatch with
  // the server's key can make this client fail.
  godot::PackedByteArray other = godot::Dictionary(bad.call("generate_keypair"))["public_key"];
  ASSERT_EQ(int64_t(good.call("create_client_with_key", "127.0.0.1", port, pub)), int64_t(godot::OK));
  // Still OK: starting a client only begins the attempt, and the wrong key shows up later as a
  // failed connection.
  ASSERT_EQ(int64_t(bad.call("create_client_with_key", "127.0.0.1", port, other)), int64_t(godot::OK));
  MultiplayerLoop good_loop(good), bad_loop(bad);
  std::vector<MultiplayerEvent> gev, bev, sev;
  // The good client has to connect in the same wait, which shows that the server was up and the
  // bad client failed because of its key.
  ASSERT_TRUE(frames_until([&] {
    for (auto& e : good_loop.take_events()) gev.push_back(e);
    for (auto& e : bad_loop.take_events()) bev.push_back(e);
    for (auto& e : server_loop.take_events()) sev.push_back(e);
    return has(gev, MultiplayerEvent::kConnectedToServer) && has(bev, MultiplayerEvent::kConnectionFailed) &&
           has(sev, MultiplayerEvent::kPeerConnected, good_loop.unique_id());
  }));
  EXPECT_FALSE(has(bev, MultiplayerEvent::kConnectedToServer));
  EXPECT_FALSE(has(sev, MultiplayerEvent::kPeerConnected, bad_loop.unique_id()));
  // Seen from the client, the server is peer 1, and the key reported for it must be the one the
  // client was given.
  EXPECT_TRUE(godot::PackedByteArray(good.call("get_peer_public_key", 1)) == pub);

  ASSERT_EQ(good_loop.send(1, {4, 5}, godot::MultiplayerPeer::TRANSFER_MODE_UNRELIABLE, 3), godot::OK);
  std::vector<godot::host::ReceivedPacket> at_server;
  ASSERT_TRUE(frames_until([&] {
    for (auto& p : server_loop.take_packets()) at_server.push_back(p);
    return !at_server.empty();
  }));
  // The sender survives the trip although channel 3 and the unreliable mode do not; in the
  // unencrypted test above, channel 9 arrived intact.
  EXPECT_EQ(at_server[0].sender, good_loop.unique_id());
  EXPECT_EQ(at_server[0].channel, 0);  // the engine channel carries neither channel nor mode
  EXPECT_EQ(at_server[0].mode, godot::MultiplayerPeer::TRANSFER_MODE_RELIABLE);
  EXPECT_EQ(at_server[0].bytes, (std::vector<uint8_t>{4, 5}));
  EXPECT_TRUE(engine.errors().empty()) << engine.errors().front();
}

TEST_F(Binding, RefusedClientSeesAFailedConnection) {
  Handle server = engine.instantiate("CorvaneMultiplayerPeer");
  ASSERT_EQ(int64_t(server.call("create_server", 0)), int64_t(godot::OK));
  godot::Dictionary stats = server.call("get_stats");
  // Set before the client exists, so its attempt cannot slip in ahead of the refusal.
  server.call("set_refuse_new_connections", true);
  Handle c = engine.instantiate("CorvaneMultiplayerPeer");
  // The start itself succeeds, since the client can learn of the refusal only from the network.
  ASSERT_EQ(int64_t(c.call("create_client", "127.0.0.1", stats["bound_port"])), int64_t(godot::OK));
  MultiplayerLoop loop(c);
  std::vector<MultiplayerEvent> events;
  ASSERT_TRUE(frames_until([&] {
    for (auto& e : loop.take_events()) events.push_back(e);
    return has(events, MultiplayerEvent::kConnectionFailed);
  }));
  EXPECT_FALSE(has(events, MultiplayerEvent::kConnectedToServer));
  // With no connection there is no peer 1 to ask about, and both queries answer with empty values.
  EXPECT_TRUE(godot::Dictionary(c.call("get_peer_rtt", 1)).is_empty());
  EXPECT_EQ(godot::PackedByteArray(c.call("get_peer_public_key", 1)).size(), 0);
}

}  // namespace
