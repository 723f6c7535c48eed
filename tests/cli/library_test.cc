// libcorvane_peer.so loaded through its one entry, as the engine (and the tool) load it: the version
// refusal, the scene level registering both classes, and every method and signal the classes
// register reachable by name from a script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "godot/host/engine.h"

namespace {

using godot::Array;
using godot::Variant;
using godot::host::ArgumentInfo;
using godot::host::ClassRecord;
using godot::host::Engine;
using godot::host::Handle;
using ::testing::ElementsAre;

constexpr const char* kEntry = "corvane_peer_library_init";

// Two refusals with different wording: 4.5.0 is turned away for being older than 4.6.0, while
// 4.0.2 gets the message about 4.1+ and no patch number.
TEST(LibraryEntry, OlderEnginesAreRefusedAndGetNoClasses) {
  struct Case {
    uint32_t major, minor, patch;
    const char* message;
  } cases[] = {
      {4, 5, 0, "Cannot load a GDExtension built for Godot 4.6.0 using an older version of Godot (4.5.0)."},
      {4, 0, 2, "Cannot load a GDExtension built for Godot 4.1+ in Godot 4.0."},
  };
  for (const Case& c : cases) {
    // Each case has its own engine, so the error list below holds the messages of that one load.
    Engine engine;
    engine.set_version(c.major, c.minor, c.patch);
    EXPECT_EQ(engine.load_library(CORVANE_PEER_LIBRARY, kEntry), godot::ERR_CANT_CREATE);
    // ElementsAre wants exactly these two errors in this order: first the reason for the refusal,
    // then the engine's report that the entry function failed. An additional message would fail
    // the test too.
    EXPECT_THAT(engine.errors(), ElementsAre(c.message, "GDExtension initialization function '" + std::string(kEntry) +
                                                            "' returned an error."));
    EXPECT_FALSE(engine.class_exists("CorvaneMultiplayerPeer"));
    EXPECT_FALSE(engine.class_exists("VaelOverlay"));
    EXPECT_FALSE(engine.is_loaded());
  }
}

TEST(LibraryEntry, TheSceneLevelRegistersBothClasses) {
  Engine engine;
  // Loading stops at the servers level, one below the scene level. The load succeeds, but neither
  // class may exist until initialize_to() goes on to the scene level.
  ASSERT_EQ(engine.load_library(CORVANE_PEER_LIBRARY, kEntry, GDEXTENSION_INITIALIZATION_SERVERS), godot::OK);
  EXPECT_EQ(engine.minimum_initialization_level(), GDEXTENSION_INITIALIZATION_SCENE);
  EXPECT_FALSE(engine.class_exists("CorvaneMultiplayerPeer"));
  EXPECT_FALSE(engine.class_exists("VaelOverlay"));
  engine.initialize_to(GDEXTENSION_INITIALIZATION_SCENE);
  ASSERT_TRUE(engine.class_exists("CorvaneMultiplayerPeer"));
  ASSERT_TRUE(engine.class_exists("VaelOverlay"));
  // get_parent_class() gives the direct parent, while the is_parent_class() check below also has
  // to look further up, past MultiplayerPeerExtension to MultiplayerPeer.
  EXPECT_EQ(engine.classes().get_parent_class("CorvaneMultiplayerPeer"), godot::String("MultiplayerPeerExtension"));
  EXPECT_TRUE(engine.is_parent_class("CorvaneMultiplayerPeer", "MultiplayerPeer"));
  EXPECT_EQ(engine.classes().get_parent_class("VaelOverlay"), godot::String("Node"));
  // CorvaneMultiplayerPeer is registered first.
  std::vector<godot::String> names = engine.classes().class_list();
  auto peer = std::find(names.begin(), names.end(), godot::String("CorvaneMultiplayerPeer"));
  auto overlay = std::find(names.begin(), names.end(), godot::String("VaelOverlay"));
  // The iterators are compared by position, so this relies on class_list() keeping the order of
  // registration. A missing overlay would give end() and still pass, which is why class_exists()
  // is asserted for both classes first.
  EXPECT_LT(peer, overlay);
  engine.unload();
  EXPECT_FALSE(engine.class_exists("CorvaneMultiplayerPeer"));
}

// A value of the declared type, as a script passes when it has nothing better.
Variant placeholder(const ArgumentInfo& a) {
  // Each listed type gets its zero or empty value, so the argument has the type the method
  // declared. A type not listed here gets nil. A method that declares a new argument type may need
  // a case of its own.
  switch (a.type) {
    case Variant::BOOL:
      return false;
    case Variant::INT:
      return int64_t(0);
    case Variant::FLOAT:
      return 0.0;
    case Variant::STRING:
      return godot::String();
    case Variant::DICTIONARY:
      return godot::Dictionary();
    case Variant::ARRAY:
      return godot::Array();
    case Variant::PACKED_BYTE_ARRAY:
      return godot::PackedByteArray();
    case Variant::PACKED_STRING_ARRAY:
      return godot::PackedStringArray();
    default:
      return Variant();
  }
}

class LoadedLibrary : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests below can rely on
  // a loaded library. No level is passed, and as they instantiate both classes, the default has to
  // reach the scene level.
  void SetUp() override { ASSERT_EQ(engine.load_library(CORVANE_PEER_LIBRARY, kEntry), godot::OK); }
  // The result of find() is dereferenced without a check, so cls must be a registered class.
  const ClassRecord& record(const char* cls) { return *engine.classes().find(cls); }
  Engine engine;
};

TEST_F(LoadedLibrary, EveryRegisteredMethodIsCallableByName) {
  int called = 0;
  for (const char* cls : {"CorvaneMultiplayerPeer", "VaelOverlay"}) {
    // The list comes from the registration itself, so a newly bound method is covered without a
    // change here. It has to cope with placeholder arguments on an object that was never set up.
    for (const auto& m : record(cls).methods) {
      // A fresh object for each method, so no call depends on what an earlier one did.
      Handle object = engine.instantiate(cls);
      ASSERT_TRUE(object.is_valid()) << cls;
      Array args;
      for (const ArgumentInfo& a : m.arguments) args.push_back(placeholder(a));
      GDExtensionCallError err{};
      Variant result = object.callv(m.name, args, &err);
      // This checks that the call was dispatched, with the right name, number and types of
      // arguments. A method may well report failure for an empty key or path and still pass.
      EXPECT_EQ(err.error, GDEXTENSION_CALL_OK) << cls << "." << m.name.std_str();
      // In Godot a declared return type of NIL on a method that returns something stands for any
      // Variant, so there is no single type to compare with.
      if (m.has_return && m.return_type != Variant::NIL) {
        EXPECT_EQ(result.get_type(), m.return_type) << cls << "." << m.name.std_str();
      }
      // A Node is not reference counted and must be freed by hand, after close(). The peer is
      // reference counted and goes with its last reference; its _close is a virtual, so it is
      // reached through call_virtual() instead of by a bound name.
      if (object.is_class("Node")) {
        object.call("close");
        object.free();
      } else {
        engine.call_virtual<void>(object, "_close", nullptr);
      }
      called++;
    }
  }
  // Without this floor the test would pass with empty method lists, since the loops would have
  // nothing to check.
  EXPECT_GT(called, 20);
  // A name no class registers is an error, not a crash.
  Handle peer = engine.instantiate("CorvaneMultiplayerPeer");
  GDExtensionCallError err{};
  peer.callv("no_such_method", Array(), &err);
  EXPECT_EQ(err.error, GDEXTENSION_CALL_ERROR_INVALID_METHOD);
}

TEST_F(LoadedLibrary, EverySignalIsConnectableByName) {
  for (const char* cls : {"CorvaneMultiplayerPeer", "VaelOverlay"}) {
    Handle object = engine.instantiate(cls);
    std::vector<std::string> signals;
    // The record holds the signals the class registers itself, so inherited ones have to be added
    // by hand below.
    for (const auto& s : record(cls).signals) signals.push_back(s.name.std_str());
    if (std::string(cls) == "CorvaneMultiplayerPeer") {
      signals.push_back("peer_connected");  // the base class's own
      signals.push_back("peer_disconnected");
    }
    for (const std::string& s : signals) {
      godot::Callable c([](const Array&) { return Variant(); });
      // The same Callable goes to both calls, because disconnect() has to find the connection that
      // connect() made with it.
      EXPECT_EQ(object.connect(s.c_str(), c), godot::OK) << cls << "." << s;
      EXPECT_EQ(object.disconnect(s.c_str(), c), godot::OK) << cls << "." << s;
    }
    if (object.is_class("Node")) object.free();
  }
}

TEST_F(LoadedLibrary, MethodsCarryTheirArgumentNames) {
  struct Expected {
    const char* cls;
    const char* method;
    std::vector<std::string> args;
    bool is_const;
  };
  const char* P = "CorvaneMultiplayerPeer";
  const char* O = "VaelOverlay";
  // Scripts and the editor's help see these names, so renaming an argument in a binding has to be
  // matched here. A method missing from this table is not reported by the test; a new one needs
  // its own row.
  const Expected expected[] = {
      {P, "create_server", {"port"}, false},
      {P, "create_server_with_keypair", {"port", "public_key", "secret_key"}, false},
      {P, "create_client", {"address", "port"}, false},
      {P, "create_client_with_key", {"address", "port", "remote_public_key"}, false},
      {P, "generate_keypair", {}, false},
      {P, "generate_dht_keypair", {}, false},
      {P, "join_dht", {"public_key", "secret_key", "bootstrap_nodes"}, false},
      {P, "listen_on_dht", {}, false},
      {P, "connect_to_peer", {"remote_public_key"}, false},
      {P, "announce_topic", {"topic"}, false},
      {P, "lookup_topic", {"topic"}, false},
      {P, "join_topic", {"topic", "server", "client"}, false},
      {P, "leave_topic", {"topic"}, false},
      {P, "swarm_join", {"topic", "server", "client"}, false},
      {P, "swarm_leave", {"topic"}, false},
      {P, "swarm_join_peer", {"public_key"}, false},
      {P, "swarm_leave_peer", {"public_key"}, false},
      {P, "dht_put", {"data"}, false},
      {P, "dht_get", {"key"}, false},
      {P, "dht_mutable_put", {"data", "seq"}, false},
      {P, "dht_mutable_get", {"public_key", "min_seq"}, false},
      {P, "get_peer_public_key", {"peer_id"}, true},
      {P, "get_stats", {}, true},
      {P, "get_peer_rtt", {"peer_id"}, true},
      {P, "get_dht_status", {}, true},
      {P, "get_swarm_status", {}, true},
      {P, "get_connection_diagnostics", {}, true},
      {O, "open", {"storage_dir"}, false},
      {O, "close", {}, false},
      {O, "attach", {"corvane_peer"}, false},
      {O, "detach", {}, false},
      {O, "peer_count", {}, true},
      {O, "content_hash_of", {"file_path"}, true},
      {O, "is_open", {}, true},
      {O, "serve", {"content_hash", "file_path"}, false},
      {O, "fetch", {"content_hash", "dest_path"}, false},
      {O, "cancel", {"content_hash", "discard"}, false},
      {O, "poll", {}, false},
      {O, "active_fetches", {}, true},
      {O, "describe", {}, true},
  };
  for (const Expected& e : expected) {
    const auto* m = engine.classes().find_method(e.cls, e.method);
    // Fatal, because m is dereferenced right below.
    ASSERT_NE(m, nullptr) << e.cls << "." << e.method;
    std::vector<std::string> names;
    for (const ArgumentInfo& a : m->arguments) names.push_back(a.name.std_str());
    // Comparing whole vectors catches a missing, additional or swapped name. For example, {"port",
    // "address"} would not pass for create_client.
    EXPECT_EQ(names, e.args) << e.cls << "." << e.method;
    EXPECT_EQ(m->is_const, e.is_const) << e.cls << "." << e.method;
  }
}

TEST_F(LoadedLibrary, SignalsCarryTheirArgumentNamesAndTypes) {
  // P is a value type here, not the class name it stands for in the test above.
  const auto I = Variant::INT, B = Variant::BOOL, S = Variant::STRING, P = Variant::PACKED_BYTE_ARRAY;
  const std::map<std::string, std::vector<std::pair<std::string, Variant::Type>>> expected = {
      {"swarm_connection", {{"peer_id", I}, {"public_key", P}, {"is_client", B}}},
      {"dht_peer_found", {{"public_key", P}}},
      {"dht_put_complete", {{"key", P}}},
      {"dht_get_complete", {{"key", P}, {"value", P}}},
      {"dht_mutable_put_complete", {{"success", B}}},
      {"dht_mutable_get_complete", {{"public_key", P}, {"value", P}, {"seq", I}}},
      {"content_fetched", {{"content_hash", S}, {"path", S}}},
      {"content_failed", {{"content_hash", S}, {"reason", S}}},
      {"content_progress", {{"content_hash", S}, {"received_bytes", I}, {"total_bytes", I}}},
  };
  for (const auto& [name, args] : expected) {
    // The prefix picks the owner: rfind() with position 0 matches only at the start, so
    // "content_failed" is looked up in VaelOverlay and "swarm_connection" in
    // CorvaneMultiplayerPeer. A new overlay signal without that prefix would be sought in the
    // wrong class.
    const char* cls = name.rfind("content_", 0) == 0 ? "VaelOverlay" : "CorvaneMultiplayerPeer";
    const auto* s = engine.classes().find_signal(cls, name.c_str());
    ASSERT_NE(s, nullptr) << name;
    // The counts must agree before the loop, which indexes the signal's arguments by the expected
    // size.
    ASSERT_EQ(s->arguments.size(), args.size()) << name;
    for (size_t i = 0; i < args.size(); i++) {
      EXPECT_EQ(s->arguments[i].name.std_str(), args[i].first) << name;
      EXPECT_EQ(s->arguments[i].type, args[i].second) << name << " " << args[i].first;
    }
  }
}

}  // namespace
