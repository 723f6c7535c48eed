// OverlayTransport over two multiplexers wired back to back: pairing in either order, the
// slot-order check, a channel closed and reopened by the peer, sends without a channel, the drain
// notification, and a whole fetch carried on the channel.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "mux/mux_link.h"
#include "overlay/hashing.h"
#include "overlay/overlay_transport.h"
#include "overlay/protocol.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

using testkit::LogCapture;
using testkit::MuxLink;
using testkit::TempDir;
using vaeloverlay::ContentIndex;
using vaeloverlay::Protocol;

// One end of the connection: an engine, its index and the transport that joins it to a
// multiplexer. The member order matters on destruction: the transport goes before the engine it
// points to, and the engine before its index. The callbacks capture this, so a Side must stay
// where it was built.
struct Side {
  explicit Side(const std::string& dir) {
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(index.load(dir + vaeloverlay::kIndexLogName));
    engine = std::make_unique<Protocol>(&index);
    engine->on_fetched = [this](const std::string& h, const std::string&) { results.push_back("fetched " + h); };
    engine->on_failed = [this](const std::string& h, const std::string& r) {
      results.push_back("failed " + h + " " + r);
    };
    engine->tick(1000);
  }
  // The engine gets the transport from the open callback and not from join itself, so its pool
  // stays empty until the channel has opened. To close an old channel before the new one is made,
  // reset transport first.
  void join(Protomux* mux, OverlayTransport::ChannelHook hook = {}) {
    transport = std::make_unique<OverlayTransport>(
        mux, engine.get(), "7",
        [this](OverlayTransport* t) {
          ++opens;
          engine->add_transport(t);
        },
        OverlayTransport::Hooks{std::move(hook), {}});
  }

  ContentIndex index;
  std::unique_ptr<Protocol> engine;
  std::unique_ptr<OverlayTransport> transport;
  std::vector<std::string> results;
  int opens = 0;
};

// The directory is declared before the sides, which build their paths from it. The link also comes
// before them and so is destroyed after them, which lets the transports go while their
// multiplexers still exist.
class OverlayTransportTest : public ::testing::Test {
 protected:
  explicit OverlayTransportTest(bool queued = false) : link(queued), a(dir.file("a")), b(dir.file("b")) {}
  // The counts are exact, so a second open report fails here too; use this only before a channel
  // has been reopened.
  void expect_paired() {
    EXPECT_EQ(a.opens, 1);
    EXPECT_EQ(b.opens, 1);
    EXPECT_TRUE(a.transport->channel_open());
    EXPECT_TRUE(b.transport->channel_open());
    EXPECT_EQ(a.engine->pool_size(), 1u);
    EXPECT_EQ(b.engine->pool_size(), 1u);
  }

  TempDir dir;
  MuxLink link;
  Side a;
  Side b;
};

struct PairCase {
  bool queued;
  bool a_first;
};

// The link is built in the base constructor, so the parameter has to be read there and not in the
// test body.
class OverlayTransportPairTest : public OverlayTransportTest, public ::testing::WithParamInterface<PairCase> {
 protected:
  OverlayTransportPairTest() : OverlayTransportTest(GetParam().queued) {}
};

TEST_P(OverlayTransportPairTest, PairsWhicheverSideComesFirst) {
  Side& first = GetParam().a_first ? a : b;
  Side& second = GetParam().a_first ? b : a;
  first.join(GetParam().a_first ? link.a.get() : link.b.get());
  // Pumping before the second join lets the first side's channel reach a multiplexer without a
  // pair handler, which refuses it. The pair then has to come from the second side's opening.
  link.pump();
  second.join(GetParam().a_first ? link.b.get() : link.a.get());
  link.pump();
  expect_paired();
  EXPECT_EQ(a.transport->name(), "7");
  EXPECT_EQ(a.transport->capacity_hint(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, OverlayTransportPairTest,
                         ::testing::Values(PairCase{false, true}, PairCase{false, false}, PairCase{true, true},
                                           PairCase{true, false}));

// Nothing is pumped until both have joined, so the two openings cross on the way. The local link
// also ends before the fixture's sides, whose transports then outlive their multiplexers.
TEST_F(OverlayTransportTest, BothAtOnceOnAQueuedLink) {
  MuxLink queued(true);
  a.join(queued.a.get());
  b.join(queued.b.get());
  queued.pump();
  expect_paired();
}

TEST_F(OverlayTransportTest, ChannelHandingOutOtherIdsIsRefusedAndNeverOpens) {
  b.join(link.b.get());
  // The hook registers a message of its own on the channel, which shifts the ids that the
  // transport's messages get. Side a finds the mismatch; b has none of its own, yet must not
  // report an open channel either.
  a.join(link.a.get(), [](ProtomuxChannel& ch) { ch.add_message([](const uint8_t*, size_t, ProtomuxChannel&) {}); });
  link.pump();
  EXPECT_TRUE(a.transport->slot_mismatch());
  EXPECT_FALSE(b.transport->slot_mismatch());
  EXPECT_EQ(a.opens, 0);
  EXPECT_EQ(b.opens, 0);
  EXPECT_EQ(b.engine->pool_size(), 0u);
  a.transport.reset();
  EXPECT_EQ(b.opens, 0);
}

// Side a keeps one transport object throughout. When b goes, a loses the channel and its place in
// the pool; b's next join gives the same object a new channel and a second open report, hence 2
// opens.
TEST_F(OverlayTransportTest, ChannelClosedByThePeerIsForgottenAndReopenedOnItsNextPair) {
  a.join(link.a.get());
  b.join(link.b.get());
  expect_paired();
  b.transport.reset();  // closes b's channel
  EXPECT_FALSE(a.transport->has_channel());
  EXPECT_FALSE(a.transport->open_reported());
  EXPECT_EQ(a.engine->pool_size(), 0u);
  b.join(link.b.get());
  EXPECT_TRUE(a.transport->channel_open());
  EXPECT_EQ(a.opens, 2);
  EXPECT_EQ(a.engine->pool_size(), 1u);
}

TEST_F(OverlayTransportTest, SendWithoutChannelAnswersFalseAndLogsTheDrop) {
  LogCapture logs;
  log::set_switches_for_test(true, false, false);
  a.join(link.a.get());  // b has no pair handler yet, so it refuses a's channel
  EXPECT_FALSE(a.transport->has_channel());
  EXPECT_FALSE(a.transport->send(vaeloverlay::msg::kChunkNeed, {1, 2, 3}));
  log::set_switches_for_test(false, false, false);
  // The three lines follow the path in order: the channel is created, b's refusal closes it, and
  // the send finds none.
  EXPECT_TRUE(logs.contains("[overlay] create_channel(vael-overlay/v2) for 7 -> OK\n"));
  EXPECT_TRUE(logs.contains("[overlay] channel CLOSED for 7 — forgetting it\n"));
  EXPECT_TRUE(logs.contains("[overlay] SEND chunkNeed DROPPED on 7 — no channel\n"));
}

TEST_F(OverlayTransportTest, OutlivesItsMultiplexer) {
  a.join(link.a.get());
  b.join(link.b.get());
  expect_paired();
  link.a.reset();  // destroys a's channels first
  EXPECT_FALSE(a.transport->has_channel());
  EXPECT_EQ(a.engine->pool_size(), 0u);
  EXPECT_FALSE(a.transport->send(vaeloverlay::msg::kChunkNeed, {}));
  // Reset by hand so that the destructor runs here, with the multiplexer already gone.
  a.transport.reset();
}

TEST_F(OverlayTransportTest, FetchOverTheChannelWaitsForTheDrainNotification) {
  MuxLink queued(true);
  const std::string bytes = vaeloverlay::test::random_bytes(3 * 1048576 + 777, 5);
  ASSERT_TRUE(testkit::write_file(dir.file("source.bin"), bytes));
  const std::string hash = vaeloverlay::content_hash_of(dir.file("source.bin"));
  b.engine->serve(hash, dir.file("source.bin"));
  a.join(queued.a.get());
  b.join(queued.b.get());
  queued.pump();
  expect_paired();
  // Set only after pairing, so that the hold falls on the fetch and not on the opening of the
  // channel.
  queued.accept = false;  // every frame b sends asks it to wait
  a.engine->fetch(hash, dir.file("a/out.bin"));
  queued.pump();
  EXPECT_TRUE(b.engine->is_blocked(b.transport.get()));
  queued.accept = true;
  // A drain may free only part of the content before b has to wait again, hence the rounds. The
  // limit turns a lost drain into a failed size check below instead of an endless loop.
  for (int round = 0; round < 1000 && a.results.empty(); ++round) {
    queued.b->drain();
    queued.pump();
  }
  ASSERT_EQ(a.results.size(), 1u);
  EXPECT_EQ(a.results[0], "fetched " + hash);
  EXPECT_EQ(testkit::read_file(dir.file("a/out.bin")), bytes);
}

}  // namespace
}  // namespace corvane
