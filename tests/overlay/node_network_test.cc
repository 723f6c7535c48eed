// Two VaelOverlay nodes attached to a stand-in network thread, their peers' multiplexers joined
// by a queued in-memory link: the pool on both sides, a fetch with its progress, detach during a
// fetch, a peer that goes away, the slot-order check, and a detach the network thread does not
// confirm in time (the engine stays with the network thread until it has run everything posted).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_network.h"
#include "godot/host/engine.h"
#include "godot/host/signal_recorder.h"
#include "godot/printers.h"
#include "mux/mux_link.h"
#include "node_test_extension.h"
#include "overlay/hashing.h"
#include "overlay/vael_overlay.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

using godot::String;
using godot::Variant;
using godot::host::Engine;
using godot::host::Handle;
using godot::host::SignalRecorder;
using overlay_test::FakeNetworkThread;
using testkit::MuxLink;
using testkit::TempDir;

// Each side numbers its peer independently, so the same link is peer 9 to a and peer 7 to b. Error
// texts use the number of the node that reports.
constexpr int32_t kPeerOfA = 9;  // how a's transport numbers b
constexpr int32_t kPeerOfB = 7;

class NodeNetworkTest : public ::testing::Test {
 protected:
  NodeNetworkTest() {
    EXPECT_EQ(engine.load_entry(&overlay_test_extension_init), godot::OK);
    a = engine.instantiate("VaelOverlay");
    b = engine.instantiate("VaelOverlay");
    // The pump reads deliver on the network thread while tests clear it from their own, hence the
    // atomic. While it is false, messages stay queued in the link.
    net.set_pump([this] {
      if (deliver.load()) link.pump();
    });
  }
  static VaelOverlay* overlay(const Handle& h) { return godot::Object::cast_to<VaelOverlay>(h.object()); }
  // Creates the directory first because open fails on a missing one. It uses attach_network, so a
  // test can attach without any peer object; if one is passed, the node holds a reference to it.
  void open_and_attach(const Handle& h, const std::string& sub, int slot, godot::RefCounted* peer = nullptr) {
    std::filesystem::create_directories(dir.file(sub));
    ASSERT_EQ(h.call("open", String(dir.file(sub))), Variant(true));
    ASSERT_TRUE(overlay(h)->attach_network(peer, net.network(slot)));
  }
  void connect_peers() {
    net.mux_ready(0, kPeerOfA, link.a.get());
    net.mux_ready(1, kPeerOfB, link.b.get());
  }
  // Runs frames (each polls both nodes) until the condition holds; bounded.
  template <typename Pred>
  bool frames_until(Pred pred) {
    // 20000 rounds of at least 500 microseconds allow ten seconds or more. The condition is
    // evaluated once more after the loop, so a change made by the last frame still counts.
    for (int i = 0; i < 20000 && !pred(); ++i) {
      engine.process_frame();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return pred();
  }
  bool paired() { return a.call("peer_count") == Variant(1) && b.call("peer_count") == Variant(1); }
  std::string make_file(size_t size) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(testkit::write_file(dir.file("source.bin"), vaeloverlay::test::random_bytes(size, 3)));
    return vaeloverlay::content_hash_of(dir.file("source.bin"));
  }

  // Members are destroyed in reverse order. link and deliver stand before net because the pump
  // reaches them through this and must not outlive them.
  TempDir dir;
  MuxLink link{true};
  std::atomic<bool> deliver{true};
  FakeNetworkThread net;  // outlives the nodes, so their last detach is confirmed
  Engine engine;
  Handle a;
  Handle b;
};

TEST_F(NodeNetworkTest, BothNodesCountThePeerOnceTheChannelOpens) {
  open_and_attach(a, "a", 0);
  open_and_attach(b, "b", 1);
  EXPECT_NE(std::string(String(a.call("describe")).utf8().get_data()).find("attached=true"), std::string::npos);
  connect_peers();
  EXPECT_TRUE(frames_until([&] { return paired(); }));
  // Only a's side is told; b's count falls because the closing of the channel reaches it over the
  // link.
  net.peer_gone(0, kPeerOfA);
  EXPECT_TRUE(frames_until([&] { return a.call("peer_count") == Variant(0) && b.call("peer_count") == Variant(0); }));
}

TEST_F(NodeNetworkTest, FetchFromAHolderReportsProgressAndCompletes) {
  const std::string hash = make_file(4 * 1048576 + 99);
  open_and_attach(a, "a", 0);
  open_and_attach(b, "b", 1);
  connect_peers();
  ASSERT_TRUE(frames_until([&] { return paired(); }));
  // Both recorders are connected before the fetch starts, so that no early emission is missed.
  SignalRecorder fetched(a, "content_fetched");
  SignalRecorder progress(a, "content_progress");
  b.call("serve", String(hash), String(dir.file("source.bin")));
  a.call("fetch", String(hash), String(dir.file("a/out.bin")));
  ASSERT_TRUE(frames_until([&] { return fetched.count() > 0; }));
  EXPECT_EQ(fetched[0], godot::Array::make(String(hash), String(dir.file("a/out.bin"))));
  EXPECT_EQ(testkit::read_file(dir.file("a/out.bin")), testkit::read_file(dir.file("source.bin")));
  ASSERT_GE(progress.count(), 1u);
  // Starting at -1 lets a first report of 0 pass. Repeated values are allowed, falling ones are
  // not.
  int64_t last = -1;
  for (const godot::Array& p : progress.emissions()) {
    EXPECT_GE(int64_t(p[1]), last);
    last = int64_t(p[1]);
  }
  // The last report must show received equal to total, here 4194403 bytes each.
  EXPECT_EQ(progress.emissions().back(), godot::Array::make(String(hash), 4 * 1048576 + 99, 4 * 1048576 + 99));
}

TEST_F(NodeNetworkTest, DetachDuringAFetchFailsItForWantOfHolders) {
  open_and_attach(a, "a", 0);
  open_and_attach(b, "b", 1);
  connect_peers();
  ASSERT_TRUE(frames_until([&] { return paired(); }));
  SignalRecorder failed(a, "content_failed");
  deliver = false;  // the request never reaches b
  a.call("fetch", String(std::string(64, 'c')), String(dir.file("a/out.bin")));
  a.call("detach");
  // The network thread is running, so the detach is confirmed before the call returns and nothing
  // is left pending.
  EXPECT_FALSE(overlay(a)->detach_pending());
  EXPECT_EQ(a.call("peer_count"), Variant(0));
  // The failure was queued during the detach; the signal is emitted only by a poll.
  a.call("poll");
  ASSERT_EQ(failed.count(), 1u);
  EXPECT_EQ(failed[0], godot::Array::make(String(std::string(64, 'c')), String("every holder disconnected")));
}

TEST_F(NodeNetworkTest, ChannelWithOtherMessageIdsIsRefused) {
  // Adds a message of its own to a's channel, so the overlay's messages no longer sit in the slots
  // it expects. The hook has to be in place before the peers connect.
  overlay(a)->set_transport_hooks(
      {[](ProtomuxChannel& ch) { ch.add_message([](const uint8_t*, size_t, ProtomuxChannel&) {}); }, {}});
  open_and_attach(a, "a", 0);
  open_and_attach(b, "b", 1);
  connect_peers();
  // The empty task lets the network thread work through what was posted before it. The frame count
  // is fixed because the peer counts are expected to stay at 0, which leaves no change to wait
  // for.
  net.run([] {});
  for (int i = 0; i < 20; ++i) engine.process_frame();
  net.run([] {});
  EXPECT_EQ(engine.errors(),
            std::vector<std::string>{"VaelOverlay: slot-order mismatch on peer 9 — refusing the channel"});
  EXPECT_EQ(a.call("peer_count"), Variant(0));
  EXPECT_EQ(b.call("peer_count"), Variant(0));
}

TEST_F(NodeNetworkTest, UnconfirmedDetachLeavesTheEngineWithTheNetworkThreadUntilItCatchesUp) {
  Handle peer = engine.instantiate("CorvaneMultiplayerPeer");
  open_and_attach(a, "a", 0, godot::Object::cast_to<godot::RefCounted>(peer.object()));
  // One reference is the test's handle, the other the node's.
  EXPECT_EQ(peer.call("get_reference_count"), Variant(2));
  // Keeps the wait short, since the held thread cannot confirm and detach would otherwise sit out
  // the normal limit.
  overlay(a)->set_detach_wait_ms(50);
  net.hold();
  a.call("detach");
  EXPECT_TRUE(overlay(a)->detach_pending());
  EXPECT_EQ(peer.call("get_reference_count"), Variant(2));  // its transport still runs our closures
  SignalRecorder failed(a, "content_failed");
  a.call("serve", String(std::string(64, 'd')), String(dir.file("missing")));  // goes behind the removal
  a.call("poll");
  // Even after a poll there is no failure, because the serve waits in the held thread's queue and
  // has not looked for the file yet.
  EXPECT_EQ(failed.count(), 0u);
  net.release();
  EXPECT_TRUE(frames_until([&] { return !overlay(a)->detach_pending() && failed.count() == 1; }));
  // Once the removal is confirmed the node gives up its reference to the peer.
  EXPECT_EQ(peer.call("get_reference_count"), Variant(1));
  a.call("serve", String(std::string(64, 'e')), String(dir.file("missing")));  // inline again
  a.call("poll");
  EXPECT_EQ(failed.count(), 2u);
}

TEST_F(NodeNetworkTest, CloseAfterAnUnconfirmedDetachHandsTheEngineToThePostedClosures) {
  open_and_attach(a, "a", 0);
  open_and_attach(b, "b", 1);
  connect_peers();
  ASSERT_TRUE(frames_until([&] { return paired(); }));
  deliver = false;
  SignalRecorder failed(a, "content_failed");
  a.call("fetch", String(std::string(64, 'f')), String(dir.file("a/out.bin")));
  overlay(a)->set_detach_wait_ms(50);
  net.hold();
  a.call("close");
  // The node counts as closed at once, although its engine still waits with the network thread.
  EXPECT_EQ(a.call("is_open"), Variant(false));
  net.release();
  net.run([] {});  // the removal has run and the old engine is gone
  ASSERT_EQ(a.call("open", String(dir.file("a"))), Variant(true));
  a.call("poll");
  // The failure comes from the old engine but is emitted by the reopened node, so queued events
  // have to survive close and open.
  ASSERT_EQ(failed.count(), 1u);
  EXPECT_EQ(String(failed[0][1]), String("every holder disconnected"));
}

}  // namespace
}  // namespace corvane
