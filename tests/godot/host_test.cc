// The host loads the fake extension with the platform's loader and drives it as the engine would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "godot/host/engine.h"
#include "godot/host/multiplayer_loop.h"
#include "godot/host/signal_recorder.h"
#include "printers.h"

namespace {

using namespace godot;
using godot::host::Engine;
using godot::host::Handle;
using godot::host::MultiplayerEvent;
using godot::host::MultiplayerLoop;
using godot::host::SignalRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The loader looks this symbol up by string, so it must match the extern "C" function in
// fake_extension.h. A rename on one side still compiles, and then loading ends in ERR_CANT_OPEN,
// as the "no_such_entry" case below shows.
constexpr const char* kEntry = "fake_extension_init";

PackedByteArray bytes_of(std::initializer_list<uint8_t> values) {
  PackedByteArray out;
  for (uint8_t v : values) out.push_back(v);
  return out;
}

// Gives each TEST_F its own engine with the extension already loaded, so registered classes, live
// objects and recorded output never carry over from one test to the next.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with an
    // extension that did not load.
    ASSERT_EQ(engine.load_library(FAKE_EXTENSION_PATH, kEntry), OK);
    // Loading itself leaves one expected error, about badly_named. It is copied before the clear,
    // because the tests compare errors() and printed() as whole lists and need both to start
    // empty.
    load_errors = engine.errors();
    engine.clear_output();
  }

  // As a fixture member the engine outlives the handles, recorders and loops that a test body
  // holds as locals.
  Engine engine;
  std::vector<std::string> load_errors;
};

// Two different refusals are covered. Versions 4.5.0 and 3.9.9 are named in full in the message,
// while 4.0.x gets a text without the patch number, so 4.0.0 and 4.0.3 expect the same words.
TEST(HostLoad, RefusesOlderEngines) {
  struct Case {
    uint32_t major, minor, patch;
    const char* message;
  } cases[] = {
      {4, 5, 0, "Cannot load a GDExtension built for Godot 4.6.0 using an older version of Godot (4.5.0)."},
      {3, 9, 9, "Cannot load a GDExtension built for Godot 4.6.0 using an older version of Godot (3.9.9)."},
      {4, 0, 0, "Cannot load a GDExtension built for Godot 4.1+ in Godot 4.0."},
      {4, 0, 3, "Cannot load a GDExtension built for Godot 4.1+ in Godot 4.0."},
  };
  for (const Case& c : cases) {
    Engine engine;
    // The version has to be set before loading, because the entry function makes its check inside
    // load_library.
    engine.set_version(c.major, c.minor, c.patch);
    EXPECT_EQ(engine.load_library(FAKE_EXTENSION_PATH, kEntry), ERR_CANT_CREATE);
    // The order matters: the library prints its own reason first, then the loader reports that the
    // entry function failed.
    EXPECT_THAT(engine.errors(), ElementsAre(c.message,
                                             "GDExtension initialization function 'fake_extension_init' "
                                             "returned an error."));
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.class_exists("FakePeer"));
    EXPECT_TRUE(engine.printed().empty());  // no level ran
  }
}

TEST(HostLoad, AcceptsTheBuiltVersionAndNewer) {
  // Only the first element names std::tuple. The list's element type is deduced from it and the
  // braced ones convert to it. 4.6.0 is the lowest version accepted, and 5.0.0 shows that a higher
  // major passes with a lower minor.
  for (auto [major, minor, patch] : {std::tuple{4u, 6u, 0u}, {4u, 6u, 2u}, {4u, 7u, 0u}, {5u, 0u, 0u}}) {
    Engine engine;
    engine.set_version(major, minor, patch);
    EXPECT_EQ(engine.load_library(FAKE_EXTENSION_PATH, kEntry), OK) << major << "." << minor << "." << patch;
    EXPECT_TRUE(engine.class_exists("FakePeer"));
  }
}

TEST(HostLoad, ReportsMissingLibraryAndSymbol) {
  Engine engine;
  // A missing file and a missing symbol return the same code, so the message checked below is what
  // tells the second case apart.
  EXPECT_EQ(engine.load_library("/nonexistent/libnothing.so", kEntry), ERR_CANT_OPEN);
  EXPECT_EQ(engine.load_library(FAKE_EXTENSION_PATH, "no_such_entry"), ERR_CANT_OPEN);
  // The engine is reused after the first failure without clearing its output, so back() picks the
  // newest error.
  EXPECT_THAT(engine.errors().back(), HasSubstr("'no_such_entry' not found"));
  EXPECT_FALSE(engine.is_loaded());
}

TEST(HostLoad, RunsLevelsInOrderAndRegistersAtTheSceneLevel) {
  Engine engine;
  // Loading stops one level short of the scene level: the load succeeds, yet the classes are still
  // unknown.
  ASSERT_EQ(engine.load_library(FAKE_EXTENSION_PATH, kEntry, GDEXTENSION_INITIALIZATION_SERVERS), OK);
  EXPECT_EQ(engine.minimum_initialization_level(), GDEXTENSION_INITIALIZATION_SCENE);
  EXPECT_FALSE(engine.class_exists("FakePeer"));
  // Raising the level later runs only what is left. The expected output at the end has one line
  // each for core and servers, so neither is repeated here.
  engine.initialize_to(GDEXTENSION_INITIALIZATION_SCENE);
  EXPECT_TRUE(engine.class_exists("FakePeer"));
  EXPECT_TRUE(engine.class_exists("FakeNode"));
  Handle node = engine.instantiate("FakeNode");
  ASSERT_TRUE(node.is_valid());

  engine.unload();
  EXPECT_FALSE(node.is_valid());  // objects go before the levels are undone
  EXPECT_FALSE(engine.class_exists("FakePeer"));
  // The list covers the engine's whole life, so it checks both directions: up through core,
  // servers and scene, then down in exactly the reverse order.
  EXPECT_THAT(engine.printed(), ElementsAre("fake_extension: initialize core", "fake_extension: initialize servers",
                                            "fake_extension: initialize scene", "fake_extension: terminate scene",
                                            "fake_extension: terminate servers", "fake_extension: terminate core"));
}

TEST_F(HostTest, KnowsClassesBasesMethodsAndSignals) {
  EXPECT_EQ(engine.classes().get_parent_class("FakePeer"), "MultiplayerPeerExtension");
  // The chain starts with FakePeer itself, since a class counts as its own parent here, and runs
  // up to Object.
  for (const char* base :
       {"FakePeer", "MultiplayerPeerExtension", "MultiplayerPeer", "PacketPeer", "RefCounted", "Object"}) {
    EXPECT_TRUE(engine.is_parent_class("FakePeer", base)) << base;
  }
  EXPECT_FALSE(engine.is_parent_class("FakePeer", "Node"));
  EXPECT_TRUE(engine.is_parent_class("FakeNode", "Node"));

  const host::MethodRecord* inject = engine.classes().find_method("FakePeer", "inject");
  // The lookup gives null for an unknown name, so the pointer is asserted before it is read, and
  // the argument count before index 3 is used.
  ASSERT_NE(inject, nullptr);
  ASSERT_EQ(inject->arguments.size(), 4u);
  EXPECT_EQ(inject->arguments[3].name, "data");
  EXPECT_EQ(inject->arguments[3].type, Variant::PACKED_BYTE_ARRAY);
  EXPECT_FALSE(inject->has_return);
  const host::MethodRecord* add = engine.classes().find_method("FakeNode", "add");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->is_const);
  EXPECT_EQ(add->return_type, Variant::INT);
  EXPECT_FALSE(engine.classes().find_method("FakeNode", "greet")->is_const);
  // A binding whose name count differs from its argument count is dropped with an error, while the
  // other methods of the class still register. That error arises during loading, so it is found in
  // load_errors and not in errors().
  EXPECT_EQ(engine.classes().find_method("FakeNode", "badly_named"), nullptr);
  EXPECT_THAT(load_errors, ElementsAre("Method 'FakeNode::badly_named' takes 2 arguments but 1 argument names were "
                                       "given."));

  const host::SignalRecord* greeted = engine.classes().find_signal("FakeNode", "greeted");
  ASSERT_NE(greeted, nullptr);
  ASSERT_EQ(greeted->arguments.size(), 2u);
  EXPECT_EQ(greeted->arguments[0].name, "name");
  EXPECT_EQ(greeted->arguments[0].type, Variant::STRING);
  EXPECT_EQ(greeted->arguments[1].type, Variant::INT);
  const host::SignalRecord* connected = engine.classes().find_signal("FakePeer", "peer_connected");
  ASSERT_NE(connected, nullptr);  // inherited from MultiplayerPeer
  EXPECT_EQ(connected->arguments[0].name, "id");
}

TEST_F(HostTest, FindsVirtualOverridesByName) {
  // An override counts only where a class declares one. FakePeer leaves out
  // _is_server_relay_supported, and FakeNode's _process does not make the base Node report one.
  EXPECT_TRUE(engine.class_overrides("FakePeer", "_get_packet"));
  EXPECT_TRUE(engine.class_overrides("FakePeer", "_poll"));
  EXPECT_FALSE(engine.class_overrides("FakePeer", "_is_server_relay_supported"));
  EXPECT_TRUE(engine.class_overrides("FakeNode", "_process"));
  EXPECT_FALSE(engine.class_overrides("Node", "_process"));

  Handle peer = engine.instantiate("FakePeer");
  // The public method forwards to the virtual. With no override the call still returns, giving
  // false, and leaves the error checked next.
  EXPECT_EQ(bool(peer.call("is_server_relay_supported")), false);  // the engine's default
  EXPECT_THAT(engine.errors(), ElementsAre("Required virtual method MultiplayerPeerExtension::"
                                           "_is_server_relay_supported must be overridden before calling."));
  peer.call("start", 9, true);
  EXPECT_EQ(int64_t(peer.call("get_unique_id")), 9);  // the native method runs the override
  EXPECT_EQ(int64_t(peer.call("get_connection_status")), MultiplayerPeer::CONNECTION_CONNECTED);
}

TEST_F(HostTest, CallsMethodsByNameWithConversionAndErrors) {
  Handle node = engine.instantiate("FakeNode");
  ASSERT_TRUE(node.is_valid());
  EXPECT_EQ(node.call("add", 2, 3), Variant(5));
  // 2.9 is cut to 2 and true becomes 1, so the sum is 3; rounding would have given 4.
  EXPECT_EQ(node.call("add", 2.9, true), Variant(3));  // float and bool convert to int
  EXPECT_EQ(node.call("scale", 3, 0.5), Variant(1.5));
  // A plain Array of ints is accepted where the method takes a PackedByteArray, and the result
  // comes back as packed bytes.
  EXPECT_EQ(node.call("reversed", Array::make(1, 2, 3)), Variant(bytes_of({3, 2, 1})));
  EXPECT_EQ(node.call("count_strings", Array::make("a", "b")), Variant(2));
  EXPECT_EQ(node.call("get_class"), Variant("FakeNode"));
  EXPECT_TRUE(engine.errors().empty());

  // Each row pairs a bad call with both its error code and its text. Too few and too many
  // arguments share one message, so only the code separates them. The is_class row shows that
  // engine methods are checked the same way as the extension's own.
  struct Case {
    const char* method;
    Array args;
    GDExtensionCallErrorType error;
    const char* message;
  } cases[] = {
      {"add", Array::make("x", 1), GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT,
       "Invalid type in function 'add' in base 'FakeNode'. Cannot convert argument 1 from String to int."},
      {"add", Array::make(1), GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS,
       "Invalid call to function 'add' in base 'FakeNode'. Expected 2 argument(s)."},
      {"add", Array::make(1, 2, 3), GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS,
       "Invalid call to function 'add' in base 'FakeNode'. Expected 2 argument(s)."},
      {"nope", Array(), GDEXTENSION_CALL_ERROR_INVALID_METHOD,
       "Invalid call. Nonexistent function 'nope' in base 'FakeNode'."},
      {"is_class", Array::make(5), GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT,
       "Invalid type in function 'is_class' in base 'FakeNode'. Cannot convert argument 1 from int to String."},
  };
  for (const Case& c : cases) {
    // Clearing for each row lets ElementsAre demand exactly one error, with nothing left over from
    // the row before.
    engine.clear_output();
    GDExtensionCallError error{};
    // A refused call yields a nil Variant, which a void method could also return, so the error
    // structure is what proves the refusal.
    EXPECT_EQ(node.callv(c.method, c.args, &error).get_type(), Variant::NIL);
    EXPECT_EQ(error.error, c.error) << c.message;
    EXPECT_THAT(engine.errors(), ElementsAre(c.message));
  }
}

TEST_F(HostTest, DeliversSignalsToCustomAndMethodCallables) {
  Handle node = engine.instantiate("FakeNode");
  Handle listener = engine.instantiate("FakeNode");
  // The recorder connects on construction, and connected() is asserted so that a failed connection
  // is not mistaken for a signal that never fired.
  SignalRecorder greeted(node, "greeted");
  ASSERT_TRUE(greeted.connected());
  // This target is an object and a method name, so delivery goes through a call by name; the
  // recorder covers the custom callable.
  ASSERT_EQ(node.connect("greeted", Callable(listener.object(), "record_greeting")), OK);

  EXPECT_EQ(node.call("greet", "Ada"), Variant("Hello, Ada"));
  node.call("greet", "Bob");
  ASSERT_EQ(greeted.count(), 2u);
  // The second signal argument is the node's running count of greetings, so it is 1 for Ada and 2
  // for Bob.
  EXPECT_EQ(greeted[0], Array::make("Ada", 1));
  EXPECT_EQ(greeted[1], Array::make("Bob", 2));
  // The listener keeps only the latest greeting, joined as name and count, so Bob has replaced
  // Ada.
  EXPECT_EQ(listener.call("last_greeting"), Variant("Bob 2"));
  EXPECT_THAT(engine.printed(), ElementsAre("Hello, Ada! #1", "Hello, Bob! #2"));

  // Freeing the listener drops its connection; the next emission reaches only the recorder.
  listener.free();
  node.call("greet", "Cy");
  EXPECT_EQ(greeted.count(), 3u);
  EXPECT_TRUE(engine.errors().empty());
}

TEST_F(HostTest, ReportsBadConnectionsAndMismatchedEmissions) {
  Handle node = engine.instantiate("FakeNode");
  // Kept in a variable because connections are matched by callable: the same noop must be passed
  // again for the repeat to count as a duplicate and for disconnect to find it.
  Callable noop([](const Array&) -> Variant { return Variant(); });
  EXPECT_EQ(node.connect("no_such_signal", noop), ERR_INVALID_PARAMETER);
  ASSERT_EQ(node.connect("greeted", noop), OK);
  EXPECT_EQ(node.connect("greeted", noop), ERR_INVALID_PARAMETER);
  EXPECT_EQ(node.disconnect("greeted", noop), OK);
  EXPECT_EQ(node.disconnect("greeted", noop), ERR_INVALID_PARAMETER);
  // Three calls fail, namely the unknown signal, the second connect and the second disconnect. The
  // two that succeed add no error.
  ASSERT_EQ(engine.errors().size(), 3u);
  EXPECT_THAT(engine.errors()[0], HasSubstr("Attempt to connect nonexistent signal 'no_such_signal'"));

  engine.clear_output();
  SignalRecorder greeted(node, "greeted");
  // Sends (7, "seven") to a signal declared as (String, int). The mismatch is reported but does
  // not stop delivery.
  node.call("emit_wrong");
  EXPECT_EQ(greeted.count(), 1u);  // delivered, and reported
  EXPECT_THAT(engine.errors(), ElementsAre("Signal 'greeted' of 'FakeNode' emitted with (int, String) but declared "
                                           "with (String, int)."));
}

TEST_F(HostTest, ChecksObjectArgumentsAndKeepsReferencedPeersAlive) {
  Handle node = engine.instantiate("FakeNode");
  Handle other = engine.instantiate("FakeNode");
  Handle plain = engine.instantiate("Node");
  // The refusals cover an engine class, another class of the same extension and a null object;
  // each returns false and prints the same line.
  EXPECT_EQ(node.call("attach", plain.variant()), Variant(false));
  EXPECT_EQ(node.call("attach", other.variant()), Variant(false));
  EXPECT_EQ(node.call("attach", Variant()), Variant(false));
  EXPECT_THAT(engine.errors(), ElementsAre("FakeNode: attach() needs a FakePeer", "FakeNode: attach() needs a FakePeer",
                                           "FakeNode: attach() needs a FakePeer"));

  // Taken after the three nodes exist, so a later difference can come only from the peer.
  size_t before = engine.object_count();
  {
    Handle peer = engine.instantiate("FakePeer");
    EXPECT_EQ(node.call("attach", peer.variant()), Variant(true));
    // One reference belongs to this handle and one to the node's Ref. When the scope ends the
    // count falls to 1 and the peer lives on; detach then drops the last one and frees it.
    EXPECT_EQ(int64_t(peer.call("get_reference_count")), 2);
  }
  EXPECT_EQ(engine.object_count(), before + 1);  // the node's Ref keeps it
  EXPECT_EQ(Dictionary(node.call("describe"))["attached"], Variant(true));
  node.call("detach");
  EXPECT_EQ(engine.object_count(), before);
}

TEST_F(HostTest, FramesRunProcessOnNodes) {
  Handle a = engine.instantiate("FakeNode");
  Handle b = engine.instantiate("FakeNode");
  engine.process_frame(0.5);
  // Freed between two frames, so the second frame has to pass over it while the other node keeps
  // running.
  b.free();
  engine.process_frame(0.25);
  EXPECT_EQ(a.call("frames"), Variant(2));
  // 0.5 and 0.25 are exact in binary, so their sum can be compared with 0.75 without a tolerance.
  EXPECT_EQ(a.call("elapsed"), Variant(0.75));
  EXPECT_FALSE(b.is_valid());
}

TEST_F(HostTest, MultiplayerLoopTakesPacketsAsTheEngineDoes) {
  Handle peer = engine.instantiate("FakePeer");
  MultiplayerLoop loop(peer);
  // Queued before start, while the peer is still disconnected. The packet is kept and later
  // arrives as packets[0], ahead of the one injected after start.
  peer.call("inject", 2, 0, MultiplayerPeer::TRANSFER_MODE_RELIABLE, bytes_of({1, 2}));
  EXPECT_EQ(loop.frame(), 0);  // a disconnected peer is not polled
  EXPECT_TRUE(PackedStringArray(peer.call("call_log")).is_empty());

  peer.call("start", 1, true);
  peer.call("inject", 3, 5, MultiplayerPeer::TRANSFER_MODE_UNRELIABLE, bytes_of({3}));
  peer.call("announce", 3);
  // The loop is driven here by the engine's own frame and not by loop.frame(), which shows that it
  // is hooked into the engine.
  engine.process_frame();
  std::vector<host::ReceivedPacket> packets = loop.take_packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].sender, 2);
  EXPECT_EQ(packets[0].channel, 0);
  EXPECT_EQ(packets[0].mode, MultiplayerPeer::TRANSFER_MODE_RELIABLE);
  EXPECT_EQ(packets[0].bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(packets[1].sender, 3);
  EXPECT_EQ(packets[1].channel, 5);
  EXPECT_EQ(packets[1].mode, MultiplayerPeer::TRANSFER_MODE_UNRELIABLE);
  std::vector<MultiplayerEvent> events = loop.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, MultiplayerEvent::kPeerConnected);
  EXPECT_EQ(events[0].peer, 3);

  PackedStringArray log = peer.call("call_log");
  std::vector<std::string> calls;
  for (int64_t i = 0; i < log.size(); i++) calls.push_back(log[i].std_str());
  // The calls made for one packet. Sender, channel and mode are read before _get_packet takes the
  // packet, and the count is then asked again to decide whether to go on. With two packets the log
  // is one poll, one count and two rounds of five, twelve calls in all.
  const char* one[] = {"_get_packet_peer", "_get_packet_channel", "_get_packet_mode", "_get_packet",
                       "_get_available_packet_count"};
  EXPECT_THAT(calls, ElementsAre("_poll", "_get_available_packet_count", one[0], one[1], one[2], one[3], one[4], one[0],
                                 one[1], one[2], one[3], one[4]));

  // Target, mode and channel reach the peer through separate setters, so last_sent is checked for
  // each of them as well as for the bytes.
  ASSERT_EQ(loop.send(3, {7, 8}, MultiplayerPeer::TRANSFER_MODE_UNRELIABLE_ORDERED, 4), OK);
  Dictionary sent = peer.call("last_sent");
  EXPECT_EQ(sent["target"], Variant(3));
  EXPECT_EQ(sent["channel"], Variant(4));
  EXPECT_EQ(sent["mode"], Variant(MultiplayerPeer::TRANSFER_MODE_UNRELIABLE_ORDERED));
  EXPECT_EQ(sent["bytes"], Variant(bytes_of({7, 8})));
  EXPECT_TRUE(engine.errors().empty());
}

TEST_F(HostTest, MultiplayerLoopReportsAClientsLifecycle) {
  // Turns each event into "kind:peer", so that one comparison checks kind, peer and order
  // together.
  auto kinds = [](const std::vector<MultiplayerEvent>& events) {
    std::vector<std::string> out;
    for (const MultiplayerEvent& e : events)
      out.push_back(std::string(host::to_string(e.kind)) + ":" + std::to_string(e.peer));
    return out;
  };
  Handle client = engine.instantiate("FakePeer");
  MultiplayerLoop loop(client);
  client.call("start", 7, false);
  client.call("inject", 1, 0, MultiplayerPeer::TRANSFER_MODE_RELIABLE, bytes_of({1}));
  EXPECT_EQ(loop.frame(), 0);  // connecting: polled, but nothing is taken yet
  EXPECT_EQ(loop.status(), MultiplayerPeer::CONNECTION_CONNECTING);

  client.call("announce", 1);
  // The announcement takes effect inside the poll, so the status turns to connected and the
  // waiting packet is taken in this same frame.
  EXPECT_EQ(loop.frame(), 1);
  // The peer event comes before the client's own connected event, and on the way down
  // peer_disconnected likewise comes before server_disconnected.
  EXPECT_THAT(kinds(loop.take_events()), ElementsAre("peer_connected:1", "connected_to_server:1"));
  client.call("drop", 1);
  loop.frame();
  EXPECT_THAT(kinds(loop.take_events()), ElementsAre("peer_disconnected:1", "server_disconnected:0"));

  // A new peer is used because connection_failed belongs to a client that was never connected,
  // while the first one has already been through a connection.
  Handle failing = engine.instantiate("FakePeer");
  MultiplayerLoop failing_loop(failing);
  failing.call("start", 8, false);
  // This frame lets the loop see the connecting status before the failure. It adds no event, as
  // the single entry expected below shows.
  failing_loop.frame();
  failing.call("fail");
  failing_loop.frame();
  EXPECT_THAT(kinds(failing_loop.take_events()), ElementsAre("connection_failed:0"));
}

}  // namespace
