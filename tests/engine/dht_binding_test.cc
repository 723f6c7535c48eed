// The DHT methods as a game script reaches them: loaded through the library entry, called by name
// with engine variants, signals connected by name, peers run by the engine's multiplayer loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "godot/host/engine.h"
#include "godot/host/multiplayer_loop.h"
#include "godot/host/signal_recorder.h"

namespace {

using namespace std::chrono_literals;
using godot::Array;
using godot::Dictionary;
using godot::PackedByteArray;
using godot::PackedStringArray;
using godot::String;
using godot::host::Engine;
using godot::host::Handle;
using godot::host::MultiplayerEvent;
using godot::host::MultiplayerLoop;
using godot::host::SignalRecorder;

class DhtBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.load_library(CORVANE_PEER_LIBRARY, "corvane_peer_library_init"), godot::OK);
  }
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      engine.process_frame();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A peer joined with a fresh identity through `bootstrap`.
  Handle joined(const PackedStringArray& bootstrap, PackedByteArray* public_key) {
    Handle p = engine.instantiate("CorvaneMultiplayerPeer");
    Dictionary kp = p.call("generate_dht_keypair");
    *public_key = kp["public_key"];
    EXPECT_EQ(int64_t(p.call("join_dht", kp["public_key"], kp["secret_key"], bootstrap)), int64_t(godot::OK));
    return p;
  }
  static bool dict_flag(const Handle& p, const char* method, const char* key) {
    return bool(Dictionary(p.call(method))[key]);
  }

  Engine engine;
};

TEST_F(DhtBinding, MethodsCarryTheirArgumentNamesAndTheFailureSignalIsDeclared) {
  const auto& db = engine.classes();
  const std::pair<const char*, std::vector<const char*>> methods[] = {
      {"join_dht", {"public_key", "secret_key", "bootstrap_nodes"}},
      {"listen_on_dht", {}},
      {"connect_to_peer", {"remote_public_key"}},
      {"announce_topic", {"topic"}},
      {"lookup_topic", {"topic"}},
      {"join_topic", {"topic", "server", "client"}},
      {"leave_topic", {"topic"}},
      {"swarm_join", {"topic", "server", "client"}},
      {"swarm_leave", {"topic"}},
      {"swarm_join_peer", {"public_key"}},
      {"swarm_leave_peer", {"public_key"}},
      {"dht_put", {"data"}},
      {"dht_get", {"key"}},
      {"dht_mutable_put", {"data", "seq"}},
      {"dht_mutable_get", {"public_key", "min_seq"}},
      {"get_dht_status", {}},
      {"get_swarm_status", {}},
      {"get_connection_diagnostics", {}},
      {"set_bind_address", {"address"}},
      {"get_peer_path", {"peer_id"}},
  };
  for (const auto& [name, args] : methods) {
    const auto* m = db.find_method("CorvaneMultiplayerPeer", name);
    ASSERT_NE(m, nullptr) << name;
    ASSERT_EQ(m->arguments.size(), args.size()) << name;
    for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(m->arguments[i].name, String(args[i])) << name;
  }
  const auto* failed = db.find_signal("CorvaneMultiplayerPeer", "peer_connect_failed");
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->arguments.size(), 2u);
  EXPECT_EQ(failed->arguments[0].type, godot::Variant::PACKED_BYTE_ARRAY);
  EXPECT_EQ(failed->arguments[1].type, godot::Variant::STRING);
}

TEST_F(DhtBinding, StatusDictionariesBeforeAndAfterJoining) {
  Handle p = engine.instantiate("CorvaneMultiplayerPeer");
  Dictionary swarm = p.call("get_swarm_status");
  EXPECT_EQ(int64_t(swarm["max_peers"]), 64);
  EXPECT_EQ(int64_t(swarm["max_parallel"]), 3);
  EXPECT_FALSE(bool(swarm["flushed"]));
  Dictionary dht = p.call("get_dht_status");
  EXPECT_FALSE(bool(dht["active"]));
  EXPECT_FALSE(dht.has("punches"));
  EXPECT_EQ(Array(p.call("get_connection_diagnostics")).size(), 0);
  PackedByteArray short_key;
  short_key.resize(31);
  EXPECT_EQ(int64_t(p.call("dht_get", short_key)), int64_t(godot::ERR_INVALID_PARAMETER));

  PackedStringArray none;
  none.push_back("127.0.0.1:9");  // nothing answers there
  PackedByteArray key;
  Handle n = joined(none, &key);
  EXPECT_EQ(engine.printed().back(), "[CorvanePeer] Joined DHT, bootstrapping...");
  ASSERT_TRUE(frames_until([&] { return dict_flag(n, "get_dht_status", "active"); }));
  dht = n.call("get_dht_status");
  ASSERT_TRUE(dht.has("punches"));
  Dictionary punches = dht["punches"];
  for (const char* k : {"total", "consistent", "random", "open", "timeouts"}) EXPECT_TRUE(punches.has(k)) << k;
  EXPECT_TRUE(bool(dht["running"]));
  EXPECT_GT(int64_t(dht["bound_port"]), 0);
  // Nobody answered: no table, no id, no address, yet every key is there.
  EXPECT_EQ(int64_t(dht["nodes"]), 0);
  EXPECT_EQ(int64_t(dht["answers"]), 0);
  EXPECT_FALSE(bool(dht["has_id"]));
  ASSERT_TRUE(dht.has("address"));
  EXPECT_EQ(String(dht["address"]).std_str(), "");
  swarm = n.call("get_swarm_status");
  for (const char* k : {"peers_known", "peers_connected", "connecting", "queue_size", "max_peers", "max_parallel",
                        "explicit_count", "all_connections", "client_connections", "flushed"}) {
    EXPECT_TRUE(swarm.has(k)) << k;
  }
  EXPECT_TRUE(bool(swarm["flushed"]));
}

TEST_F(DhtBinding, TwoScriptsConnectByKeyThroughABootstrapNode) {
  Handle boot = engine.instantiate("CorvaneMultiplayerPeer");
  ASSERT_EQ(int64_t(boot.call("create_server", 0)), int64_t(godot::OK));
  const int64_t port = int64_t(Dictionary(boot.call("get_stats"))["bound_port"]);
  PackedStringArray list;
  list.push_back(String("127.0.0.1:" + std::to_string(port)));
  Dictionary bk = boot.call("generate_dht_keypair");
  ASSERT_EQ(int64_t(boot.call("join_dht", bk["public_key"], bk["secret_key"], list)), int64_t(godot::OK));
  MultiplayerLoop boot_loop(boot);
  PackedByteArray a_key, b_key;
  Handle a = joined(list, &a_key);
  Handle b = joined(list, &b_key);
  MultiplayerLoop a_loop(a), b_loop(b);
  ASSERT_TRUE(frames_until([&] {
    return dict_flag(a, "get_dht_status", "bootstrapped") && dict_flag(b, "get_dht_status", "bootstrapped");
  }));
  // Answered, even while the young bootstrap node has no id to enter a table with.
  EXPECT_GE(int64_t(Dictionary(a.call("get_dht_status"))["answers"]), 1);
  // The bootstrap node learns its address from its two requesters and claims its id; a peer's
  // table then holds it.
  const std::string boot_address = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(frames_until([&] {
    Dictionary d = boot.call("get_dht_status");
    return bool(d["has_id"]) && String(d["address"]).std_str() == boot_address;
  })) << String(Dictionary(boot.call("get_dht_status"))["address"]).std_str();
  EXPECT_TRUE(frames_until([&] { return int64_t(Dictionary(a.call("get_dht_status"))["nodes"]) >= 1; }));
  ASSERT_EQ(int64_t(a.call("listen_on_dht")), int64_t(godot::OK));
  frames_until([] { return false; }, 300ms);
  ASSERT_EQ(int64_t(b.call("connect_to_peer", a_key)), int64_t(godot::OK));
  std::vector<MultiplayerEvent> aev, bev;
  auto connected = [](const std::vector<MultiplayerEvent>& evs, MultiplayerEvent::Kind kind) {
    for (const auto& e : evs) {
      if (e.kind == kind) return true;
    }
    return false;
  };
  ASSERT_TRUE(frames_until([&] {
    for (auto& e : a_loop.take_events()) aev.push_back(e);
    for (auto& e : b_loop.take_events()) bev.push_back(e);
    return connected(aev, MultiplayerEvent::kPeerConnected) && connected(bev, MultiplayerEvent::kPeerConnected);
  }));
  int32_t a_id = 0;
  for (const auto& e : bev) {
    if (e.kind == MultiplayerEvent::kPeerConnected) a_id = e.peer;
  }
  ASSERT_NE(a_id, 0);
  EXPECT_TRUE(PackedByteArray(b.call("get_peer_public_key", a_id)) == a_key);
  EXPECT_FALSE(String(b.call("get_peer_path", a_id)).std_str().empty());
  EXPECT_TRUE(Dictionary(b.call("get_peer_rtt", a_id)).has("srtt"));

  // A key nobody has: the script hears of the failure by signal.
  SignalRecorder failures(b, "peer_connect_failed");
  ASSERT_TRUE(failures.connected());
  PackedByteArray nobody;
  nobody.resize(32);
  ASSERT_EQ(int64_t(b.call("connect_to_peer", nobody)), int64_t(godot::OK));
  ASSERT_TRUE(frames_until([&] { return failures.count() == 1; }));
  EXPECT_TRUE(PackedByteArray(failures[0][0]) == nobody);
  EXPECT_EQ(String(failures[0][1]).std_str(), "peer not found");
  EXPECT_TRUE(engine.errors().empty()) << engine.errors().front();
}

}  // namespace
