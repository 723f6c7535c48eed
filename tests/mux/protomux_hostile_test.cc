// Bounds against a peer that floods opens or queued messages, and callbacks that close, create or
// delete things from inside the multiplexer's calls.
#include <gtest/gtest.h>

#include "mux/mux_link.h"
#include "mux/protomux.h"

namespace corvane {
namespace {

using testkit::Bytes;
using testkit::ChannelEvents;
using testkit::MuxLink;

// A multiplexer fed raw frames, counting the rejects it answers with.
struct Target {
  explicit Target(ProtomuxLimits limits = {})
      : mux(
            [this](const uint8_t* p, size_t n) {
              sent.emplace_back(p, p + n);
              return true;
            },
            limits) {}
  size_t rejects_for(uint64_t id) const {
    size_t n = 0;
    for (const Bytes& f : sent) n += f == testkit::reject_frame(id);
    return n;
  }
  void check_bounds() const {
    EXPECT_LE(mux.pending_open_count(), mux.limits().max_pending_opens);
    EXPECT_LE(mux.buffered_bytes(), mux.limits().max_buffered_bytes);
    EXPECT_LE(mux.remote_slot_count(), mux.limits().max_remote_slots);
  }
  std::vector<Bytes> sent;
  Protomux mux;
};

TEST(ProtomuxBounds, FloodOfOpensKeepsAtMostTheLimitWaitingAndRefusesTheRest) {
  Target t;
  std::vector<std::string> asked;
  t.mux.pair("defer", [&](const std::string& p, const Bytes&) { asked.push_back(p); });
  for (uint64_t id = 1; id <= 200; ++id) t.mux.recv(testkit::open_frame(id, "defer", {}, Bytes(10, 1)));
  t.check_bounds();
  EXPECT_EQ(t.mux.pending_open_count(), 64u);
  EXPECT_EQ(asked.size(), 200u);  // every open got its pair handler first
  for (uint64_t id : {1, 64}) EXPECT_EQ(t.rejects_for(id), 0u);
  for (uint64_t id : {65, 200}) EXPECT_EQ(t.rejects_for(id), 1u);

  // A handler that creates its channel at once still works with the waiting table full.
  ProtomuxChannel* made = nullptr;
  t.mux.pair("now", [&](const std::string& p, const Bytes& id) {
    made = t.mux.create_channel(p, id);
    made->open();
  });
  t.mux.recv(testkit::open_frame(65, "now"));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->is_open());
  EXPECT_EQ(t.rejects_for(65), 1u);
  // And the waiting opens pair once channels are created for them.
  ProtomuxChannel* first = t.mux.create_channel("defer");
  EXPECT_TRUE(first->opened());
  EXPECT_EQ(first->remote_id(), 1u);
  EXPECT_EQ(t.mux.pending_open_count(), 63u);
}

TEST(ProtomuxBounds, RemoteSlotTableStopsGrowingAtItsLimit) {
  ProtomuxLimits limits;
  limits.max_remote_slots = 16;
  Target t(limits);
  t.mux.pair("c", [&](const std::string& p, const Bytes& id) { t.mux.create_channel(p, id)->open(); });
  testkit::LogCapture log;
  for (uint64_t id = 1; id <= 18; ++id) t.mux.recv(testkit::open_frame(id, "c"));
  EXPECT_EQ(t.mux.remote_slot_count(), 16u);
  EXPECT_EQ(t.mux.channel_count(), 16u);
  EXPECT_EQ(t.rejects_for(17), 1u);
  EXPECT_TRUE(log.contains("[Protomux] Invalid open message: remoteId=18\n"));
  // Closing one lets the peer reuse its id.
  t.mux.recv(testkit::close_frame(3));
  t.mux.recv(testkit::open_frame(3, "c"));
  EXPECT_EQ(t.mux.channel_count(), 16u);
  EXPECT_EQ(t.mux.remote_slot_count(), 16u);
}

TEST(ProtomuxBounds, QueuedBytesPerOpenAndInTotalAreBounded) {
  ProtomuxLimits limits;
  limits.max_slot_buffered_bytes = 4096;
  limits.max_buffered_bytes = 10000;
  Target t(limits);
  t.mux.pair("q", [](const std::string&, const Bytes&) {});
  const Bytes chunk(1000, 7);
  for (uint64_t id = 1; id <= 3; ++id) {
    t.mux.recv(testkit::open_frame(id, "q"));
    for (int i = 0; i < 3; ++i) t.mux.recv(testkit::message_frame(id, 0, chunk));
  }
  EXPECT_EQ(t.sent.size(), 0u);
  t.check_bounds();

  // A fourth message would pass the per-open bound: that open is refused and its queue dropped.
  const size_t before = t.mux.buffered_bytes();
  t.mux.recv(testkit::message_frame(2, 0, chunk));
  EXPECT_EQ(t.rejects_for(2), 1u);
  EXPECT_LT(t.mux.buffered_bytes(), before);
  EXPECT_EQ(t.mux.pending_open_count(), 2u);
  t.mux.recv(testkit::message_frame(2, 0, chunk));  // the slot is gone: dropped
  EXPECT_EQ(t.rejects_for(2), 1u);

  // Filling the total refuses the open whose message passes it.
  t.mux.recv(testkit::open_frame(2, "q"));
  t.mux.recv(testkit::message_frame(2, 0, chunk));
  t.mux.recv(testkit::open_frame(4, "q"));
  for (int i = 0; i < 3; ++i) t.mux.recv(testkit::message_frame(4, 0, chunk));
  t.check_bounds();
  EXPECT_EQ(t.rejects_for(4), 1u);

  // A handshake over the per-open bound is refused at once.
  t.mux.recv(testkit::open_frame(5, "q", {}, Bytes(5000, 1)));
  EXPECT_EQ(t.rejects_for(5), 1u);
  t.check_bounds();
  t.mux.destroy();
  EXPECT_EQ(t.mux.buffered_bytes(), 0u);
}

TEST(ProtomuxBounds, OverflowBeforeACreatedChannelIsAnnouncedClosesIt) {
  ProtomuxLimits limits;
  limits.max_slot_buffered_bytes = 2048;
  Target t(limits);
  t.mux.recv(testkit::open_frame(1, "p"));  // no handler: rejected
  t.mux.pair("p", [](const std::string&, const Bytes&) {});
  t.mux.recv(testkit::open_frame(2, "p"));
  ChannelEvents e;
  ProtomuxChannel* ch = t.mux.create_channel("p");
  e.attach(ch);
  ASSERT_TRUE(ch->opened());
  for (int i = 0; i < 3; ++i) t.mux.recv(testkit::message_frame(2, 0, Bytes(1000, 1)));
  EXPECT_EQ(e.closed, 1);
  EXPECT_TRUE(e.close_remote);
  EXPECT_EQ(t.rejects_for(2), 1u);
  EXPECT_EQ(t.mux.buffered_bytes(), 0u);
  EXPECT_EQ(t.mux.channel_count(), 0u);
}

// ---- callbacks that reach back in -----------------------------------------------------------------

// a and b paired on "x" (direct delivery), with events recorded on both sides.
struct Paired {
  Paired() {
    link.b->pair("x", [this](const std::string& p, const Bytes& id) {
      cb = link.b->create_channel(p, id);
      eb.attach(cb);
      cb->open();
    });
    ca = link.a->create_channel("x");
    ea.attach(ca);
    ca->open();
  }
  // One batch frame from a carrying these payloads (type 0) on channel "x".
  void send_batch(const std::vector<Bytes>& payloads) {
    ca->cork();
    for (const Bytes& p : payloads) ca->send(0, p);
    ca->uncork();
  }
  ChannelEvents ea, eb;  // outlive the link, whose teardown reports to them
  MuxLink link;
  ProtomuxChannel* ca = nullptr;
  ProtomuxChannel* cb = nullptr;
};

TEST(ProtomuxCallbacks, HandlerDeletingTheMultiplexerMidBatchIsSafe) {
  Paired s;
  ASSERT_TRUE(s.cb->is_open());
  int calls = 0;
  s.cb->add_message([&](const uint8_t*, size_t, ProtomuxChannel& ch) {
    ++calls;
    s.link.b.reset();
    EXPECT_EQ(ch.mux(), nullptr);
    EXPECT_TRUE(ch.closed());
    EXPECT_FALSE(ch.send(0, Bytes{1}));
    ch.close();
  });
  s.ca->cork();
  for (int i = 0; i < 3; ++i) s.ca->send(2, Bytes{1});
  s.ca->uncork();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.eb.closed, 1);
  EXPECT_TRUE(s.eb.close_remote);
  EXPECT_EQ(s.eb.destroyed, 1);
}

TEST(ProtomuxCallbacks, HandlerClosingItsOwnChannelDropsTheRestOfTheBatchForIt) {
  Paired s;
  int calls = 0;
  s.cb->add_message([&](const uint8_t*, size_t, ProtomuxChannel& ch) {
    ++calls;
    ch.close();
    EXPECT_EQ(ch.state(), ProtomuxChannelState::kDestroyed);  // still readable until we return
    ch.close();
  });
  s.ca->cork();
  for (int i = 0; i < 3; ++i) s.ca->send(2, Bytes{1});
  s.ca->uncork();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.link.b->channel_count(), 0u);
  EXPECT_EQ(s.ea.closed, 1);  // the close went back to a
  EXPECT_TRUE(s.ea.close_remote);
}

TEST(ProtomuxCallbacks, HandlerMayAddHandlersCloseOthersAndCreateChannels) {
  std::vector<ProtomuxChannel*> b_side;
  MuxLink link;
  link.b->pair("m", [&](const std::string& p, const Bytes& id) {
    ProtomuxChannel* ch = link.b->create_channel(p, id);
    b_side.push_back(ch);
    ch->on_close = [&, ch](bool) { std::erase(b_side, ch); };
    ch->open();
  });
  ProtomuxChannel* a1 = link.a->create_channel("m");
  a1->open();
  ProtomuxChannel* a2 = link.a->create_channel("m");
  a2->open();
  ASSERT_EQ(b_side.size(), 2u);
  ProtomuxChannel* first = b_side[0];
  int second_got = 0;
  b_side[1]->add_message([&](const uint8_t*, size_t, ProtomuxChannel&) { ++second_got; });
  for (int i = 0; i < 64; ++i) {
    first->add_message([&](const uint8_t*, size_t, ProtomuxChannel& ch) {
      for (int k = 0; k < 64; ++k) ch.add_message({});  // grows the table under the running handler
      if (b_side.size() > 1) b_side[1]->close();
      link.b->create_channel("m")->open();
    });
  }
  a1->cork();
  a1->send(0, Bytes{1});
  a2->send(0, Bytes{2});
  a1->uncork();
  EXPECT_EQ(second_got, 0);
  EXPECT_TRUE(first->is_open());
  EXPECT_EQ(b_side.size(), 1u);
  EXPECT_EQ(link.a->channel_count(), 1u);  // a2 closed by the peer; the new channel was refused
}

TEST(ProtomuxCallbacks, OnOpenAndPairHandlersMayDeleteTheMultiplexer) {
  {
    MuxLink link(/*queued=*/true);
    ProtomuxChannel* ca = link.a->create_channel("o");
    ca->on_open = [&](const uint8_t*, size_t) { link.a.reset(); };
    ca->open();
    link.b->create_channel("o")->open();
    link.pump();
    EXPECT_EQ(link.a, nullptr);
  }
  {
    Target t;
    t.mux.pair("p", [&](const std::string&, const Bytes&) { t.mux.destroy(); });
    t.mux.recv(Bytes{0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x01, 'p', 0x00, 0x05, 0x01, 0x02, 0x01, 'p', 0x00});
    EXPECT_TRUE(t.mux.destroyed());
    EXPECT_EQ(t.mux.pending_open_count(), 0u);
  }
  {
    auto mux = std::make_unique<Protomux>();
    mux->pair("p", [&](const std::string&, const Bytes&) { mux.reset(); });
    mux->recv(testkit::open_frame(1, "p"));
    EXPECT_EQ(mux, nullptr);
  }
}

TEST(ProtomuxCallbacks, CloseCallbacksMayDeleteTheMultiplexerOrOpenANewChannel) {
  {
    Paired s;
    s.ca->on_close = [&](bool) { s.link.a.reset(); };
    const size_t sent = s.link.sent_by_a.size();
    s.ca->close();
    EXPECT_EQ(s.link.a, nullptr);
    EXPECT_EQ(s.link.sent_by_a.size(), sent);  // gone before its close frame
    EXPECT_EQ(s.ea.destroyed, 1);
  }
  {
    Paired s;
    s.link.a->pair("x", [&](const std::string& p, const Bytes& id) { s.link.a->create_channel(p, id)->open(); });
    ProtomuxChannel* reopened = nullptr;
    s.cb->on_destroy = [&] {
      reopened = s.link.b->create_channel("x");
      reopened->open();
    };
    s.ca->close();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->local_id(), 1u);  // the closed channel's id, freed before on_destroy
    EXPECT_TRUE(reopened->is_open());
  }
}

TEST(ProtomuxCallbacks, DeletingTheMultiplexerTellsEveryChannel) {
  Paired s;
  ProtomuxChannel* never_opened = s.link.a->create_channel("y");
  ChannelEvents ey;
  ey.attach(never_opened);
  s.link.a.reset();
  EXPECT_EQ(s.ea.order, (std::vector<std::string>{"open", "close", "destroy"}));
  EXPECT_TRUE(s.ea.close_remote);
  EXPECT_EQ(ey.destroyed, 1);
}

}  // namespace
}  // namespace corvane
