// The VaelOverlay node through the engine model, on its own (the engine runs inline): the
// method checks and their error texts, describe, serve and fetch results, cancel, event order
// and the bounded event queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "godot/host/engine.h"
#include "godot/host/signal_recorder.h"
#include "godot/printers.h"
#include "node_test_extension.h"
#include "overlay/vael_overlay.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

using godot::String;
using godot::Variant;
using godot::host::Engine;
using godot::host::Handle;
using godot::host::SignalRecorder;
using testkit::TempDir;
using vaeloverlay::OverlayEvent;

const std::string kHash = std::string(64, 'a');

// With no network attached, calls on the node do their work before they return, but signals wait
// for poll or a frame. That is why tests check counts on both sides of a poll. The directory is
// declared first, so it outlives the engine and node that use it.
class NodeTest : public ::testing::Test {
 protected:
  NodeTest() {
    EXPECT_EQ(engine.load_entry(&overlay_test_extension_init), godot::OK);
    node = engine.instantiate("VaelOverlay");
  }
  // Gives access to members that are not bound as script methods, such as queue_event and
  // set_detach_wait_ms.
  VaelOverlay* overlay() const { return godot::Object::cast_to<VaelOverlay>(node.object()); }
  void open() { ASSERT_EQ(node.call("open", String(dir.path())), Variant(true)); }
  std::string describe() const { return std::string(String(node.call("describe")).utf8().get_data()); }

  TempDir dir;
  Engine engine;
  Handle node;
};

TEST_F(NodeTest, AttachBeforeOpenIsRefused) {
  // The peer is of the right class, so the refusal can only come from the node being closed.
  Handle peer = engine.instantiate("CorvaneMultiplayerPeer");
  EXPECT_EQ(node.call("attach", peer.variant()), Variant(false));
  EXPECT_EQ(engine.errors(), std::vector<std::string>{"VaelOverlay: attach() before open()"});
}

TEST_F(NodeTest, AttachNeedsACorvanePeer) {
  open();
  Handle plain = engine.instantiate("Node");
  EXPECT_EQ(node.call("attach", plain.variant()), Variant(false));
  // An empty Variant takes the same path as an object of the wrong class, hence the same error
  // twice.
  EXPECT_EQ(node.call("attach", Variant()), Variant(false));
  const std::string error = "VaelOverlay: attach() needs a CorvaneMultiplayerPeer";
  EXPECT_EQ(engine.errors(), (std::vector<std::string>{error, error}));
  EXPECT_NE(describe().find("attached=false"), std::string::npos);
}

TEST_F(NodeTest, CloseWithoutConfirmationFromAStoppedTransportLeavesTheEngineToIt) {
  open();
  {
    // The handle lives in its own block because the peer has to be gone before the directory is
    // opened again.
    Handle peer = engine.instantiate("CorvaneMultiplayerPeer");
    EXPECT_EQ(node.call("attach", peer.variant()), Variant(true));
    EXPECT_NE(describe().find("attached=true"), std::string::npos);
    EXPECT_EQ(peer.call("get_reference_count"), Variant(2));
    // No confirmation will come, so close waits out this limit in full; 20 ms keeps the test
    // quick.
    overlay()->set_detach_wait_ms(20);
    node.call("fetch", String(kHash), String(dir.file("out.bin")));
    node.call("close");  // the transport never runs: the removal is not confirmed
    EXPECT_EQ(node.call("is_open"), Variant(false));
    // Unlike an unconfirmed detach, which keeps the reference until the removal has run, close
    // drops it at once. Only the test's handle remains.
    EXPECT_EQ(peer.call("get_reference_count"), Variant(1));
  }  // the peer goes, and with its unrun closures the old engine
  open();
  EXPECT_EQ(node.call("is_open"), Variant(true));
}

TEST_F(NodeTest, DescribesAFreshlyOpenedNode) {
  // Pins the full text, because other tests search it for parts such as "attached=true" and would
  // not notice a changed layout.
  EXPECT_EQ(describe(), "VaelOverlay(open=false, attached=false, storage=, queued_events=0, dropped_progress=0)");
  open();
  EXPECT_EQ(node.call("is_open"), Variant(true));
  EXPECT_EQ(describe(),
            "VaelOverlay(open=true, attached=false, storage=" + dir.path() + ", queued_events=0, dropped_progress=0)");
  EXPECT_EQ(node.call("peer_count"), Variant(0));
  EXPECT_EQ(node.call("active_fetches"), Variant(0));
}

TEST_F(NodeTest, OpenTwiceAnswersTrueWithoutReloading) {
  open();
  const std::string log = dir.file("overlay-index.log");
  ASSERT_TRUE(std::filesystem::exists(log));
  // Opening creates the log, so removing it makes a second load visible: the file would be back.
  // The second call names another directory, yet answers true and keeps the first.
  std::filesystem::remove(log);
  EXPECT_EQ(node.call("open", String(dir.file("elsewhere"))), Variant(true));
  EXPECT_FALSE(std::filesystem::exists(log));
  // The comma ends the match at the full path; without it, "elsewhere" below the same directory
  // would match too.
  EXPECT_NE(describe().find("storage=" + dir.path() + ","), std::string::npos);
}

TEST_F(NodeTest, OpenOnAMissingDirectoryFailsAndStaysClosed) {
  const std::string missing = dir.file("no/such/dir");
  EXPECT_EQ(node.call("open", String(missing)), Variant(false));
  EXPECT_EQ(engine.errors(), std::vector<std::string>{"VaelOverlay: cannot open index under " + missing});
  EXPECT_EQ(node.call("is_open"), Variant(false));
  // On a closed node these calls must simply return; the test passes by reaching its end.
  node.call("fetch", String(kHash), String(dir.file("x")));  // does nothing
  node.call("poll");
}

TEST_F(NodeTest, TornIndexTailIsReportedAsAWarning) {
  // The length is given explicitly because the bytes contain zeros; built from the pointer alone,
  // the string would end after the first byte.
  ASSERT_TRUE(testkit::write_file(dir.file("overlay-index.log"), std::string("\x05\x00\x00", 3)));
  open();
  // The torn tail is a warning and open still answers true, so a damaged end does not keep the
  // node closed.
  EXPECT_EQ(engine.warnings(),
            std::vector<std::string>{"VaelOverlay: discarded 3 bytes of torn index tail from an earlier kill"});
}

TEST_F(NodeTest, ServeOfAMissingFileFailsAtTheNextPoll) {
  open();
  SignalRecorder failed(node, "content_failed");
  const std::string path = dir.file("missing.bin");
  node.call("serve", String(kHash), String(path));
  EXPECT_EQ(failed.count(), 0u);
  // Queued events count as well: the serve has already failed, but its failure is still waiting,
  // so the answer is 1 until the poll delivers it.
  EXPECT_EQ(node.call("active_fetches"), Variant(1));
  node.call("poll");
  ASSERT_EQ(failed.count(), 1u);
  EXPECT_EQ(failed[0], godot::Array::make(String(kHash), String("serve: no such file: " + path)));
  EXPECT_EQ(node.call("active_fetches"), Variant(0));
}

TEST_F(NodeTest, EventsAreEmittedInTheOrderQueued) {
  open();
  SignalRecorder failed(node, "content_failed");
  SignalRecorder fetched(node, "content_fetched");
  node.call("serve", String(std::string(64, '1')), String(dir.file("one")));
  node.call("serve", String(std::string(64, '2')), String(dir.file("two")));
  // Runs a whole frame in place of a direct poll, which also shows that the node polls itself.
  engine.process_frame();  // _process polls
  ASSERT_EQ(failed.count(), 2u);
  EXPECT_EQ(String(failed[0][0]), String(std::string(64, '1')));
  EXPECT_EQ(String(failed[1][0]), String(std::string(64, '2')));
  EXPECT_EQ(fetched.count(), 0u);
}

TEST_F(NodeTest, CancelEndsTheFetchWithOneFailure) {
  open();
  SignalRecorder failed(node, "content_failed");
  node.call("fetch", String(kHash), String(dir.file("out.bin")));
  node.call("cancel", String(std::string(64, 'b')), true);  // not being fetched: nothing
  node.call("poll");
  EXPECT_EQ(failed.count(), 0u);
  node.call("cancel", String(kHash), false);
  node.call("poll");
  // The fetch ended with the first cancel, so this one finds nothing and adds no second failure.
  node.call("cancel", String(kHash), false);
  node.call("poll");
  ASSERT_EQ(failed.count(), 1u);
  EXPECT_EQ(failed[0], godot::Array::make(String(kHash), String("cancelled")));
}

TEST_F(NodeTest, CloseOfANeverAttachedNodeDiscardsFetchesWithoutEvents) {
  open();
  SignalRecorder failed(node, "content_failed");
  node.call("fetch", String(kHash), String(dir.file("out.bin")));
  // Closing an engine that runs inline drops its fetches without queueing a failure, so the poll
  // after reopening has nothing to emit. An attached node differs: there the removal reports the
  // lost holders.
  node.call("close");
  EXPECT_EQ(node.call("is_open"), Variant(false));
  open();
  node.call("poll");
  EXPECT_EQ(failed.count(), 0u);
}

TEST_F(NodeTest, FullQueueGivesUpProgressButNeverResults) {
  open();
  SignalRecorder progress(node, "content_progress");
  SignalRecorder fetched(node, "content_fetched");
  // The limit is 4096, so 4101 progress events go in and the last five are dropped on arrival.
  for (uint64_t i = 0; i < vaeloverlay::kEventQueueSoftLimit + 5; ++i) {
    overlay()->queue_event(OverlayEvent::progress(kHash, i, 1u << 20));
  }
  // A result is queued even when the queue is full, at the cost of one more progress event. That
  // makes six dropped, with 4095 progress events and this result left.
  overlay()->queue_event(OverlayEvent::fetched(kHash, "/dest"));
  EXPECT_EQ(node.call("active_fetches"), Variant(4096));
  EXPECT_NE(describe().find("queued_events=4096, dropped_progress=6)"), std::string::npos);
  node.call("poll");
  ASSERT_EQ(fetched.count(), 1u);
  EXPECT_EQ(fetched[0], godot::Array::make(String(kHash), String("/dest")));
  ASSERT_EQ(progress.count(), 4095u);
  // The first surviving report is number 1, so the result pushed out the oldest one, number 0. Had
  // the five extra reports displaced old ones as well, this would be 6.
  EXPECT_EQ(progress[0], godot::Array::make(String(kHash), 1, 1 << 20));
}

TEST_F(NodeTest, ContentHashOfWorksWhenClosed) {
  ASSERT_TRUE(testkit::write_file(dir.file("f.bin"), "hello"));
  // The node was never opened; hashing a file needs neither storage nor engine.
  const Variant h = node.call("content_hash_of", String(dir.file("f.bin")));
  EXPECT_EQ(String(h), String(vaeloverlay::content_hash_of(dir.file("f.bin"))));
  EXPECT_EQ(String(h).length(), 64);
  // A file that cannot be found gives an empty string.
  EXPECT_EQ(node.call("content_hash_of", String(dir.file("none"))), Variant(String("")));
}

TEST_F(NodeTest, BindsEveryMethodAndSignalUnderItsName) {
  struct Bound {
    const char* name;
    std::vector<std::string> args;
    bool is_const;
  };
  // Scripts reach methods by name at run time, so a renamed or missing binding would still
  // compile. Argument names are compared in order, and is_const has to match too.
  const std::vector<Bound> methods = {
      {"open", {"storage_dir"}, false},
      {"close", {}, false},
      {"attach", {"corvane_peer"}, false},
      {"detach", {}, false},
      {"peer_count", {}, true},
      {"content_hash_of", {"file_path"}, true},
      {"is_open", {}, true},
      {"serve", {"content_hash", "file_path"}, false},
      {"fetch", {"content_hash", "dest_path"}, false},
      {"cancel", {"content_hash", "discard"}, false},
      {"poll", {}, false},
      {"active_fetches", {}, true},
      {"describe", {}, true},
  };
  for (const Bound& b : methods) {
    const godot::host::MethodRecord* m = engine.classes().find_method("VaelOverlay", b.name);
    // Stops the test here, since the lines below dereference the record.
    ASSERT_NE(m, nullptr) << b.name;
    std::vector<std::string> names;
    for (const auto& a : m->arguments) names.push_back(a.name.utf8().get_data());
    EXPECT_EQ(names, b.args) << b.name;
    EXPECT_EQ(m->is_const, b.is_const) << b.name;
  }
  const std::vector<std::pair<const char*, std::vector<std::string>>> signals = {
      {"content_fetched", {"content_hash", "path"}},
      {"content_failed", {"content_hash", "reason"}},
      {"content_progress", {"content_hash", "received_bytes", "total_bytes"}},
  };
  for (const auto& [name, args] : signals) {
    const godot::host::SignalRecord* s = engine.classes().find_signal("VaelOverlay", name);
    ASSERT_NE(s, nullptr) << name;
    std::vector<std::string> names;
    for (const auto& a : s->arguments) names.push_back(a.name.utf8().get_data());
    EXPECT_EQ(names, args) << name;
  }
  // Without this override frames would not poll the node, and its signals would wait for an
  // explicit poll.
  EXPECT_TRUE(engine.class_overrides("VaelOverlay", "_process"));
}

}  // namespace
}  // namespace corvane
