/*
 * Drives a channel multiplexer end to end. Most tests join two endpoints, a and b, through a
 * MuxLink that hands one side's frames to the other and keeps a copy of what each sent. By default
 * a frame arrives inside the call that sent it, so results can be checked on the next line; a
 * queued link holds frames until pump(), which lets both sides act before either hears the other.
 * Other tests feed handmade frames to recv(). The tests follow a channel from create through
 * attach and open to close, and watch the id tables, pending opens and buffered bytes on the way.
 */
#include "mux/protomux.h"

#include <gtest/gtest.h>

#include "mux/mux_link.h"

namespace corvane {
namespace {

using testkit::Bytes;
using testkit::ChannelEvents;
using testkit::MuxLink;

TEST(Protomux, SimultaneousOpensPairAndEachSideRunsOnOpenOnce) {
  ChannelEvents ea, eb;
  // Queued, so both opens are under way before either arrives. With immediate delivery, a's open
  // would already have been handled before b called open().
  MuxLink link(/*queued=*/true);
  ProtomuxChannel* ca = link.a->create_channel("godot-rpc");
  ProtomuxChannel* cb = link.b->create_channel("godot-rpc");
  ea.attach(ca);
  eb.attach(cb);
  ca->open(Bytes{0x01});
  cb->open(Bytes{0x02});
  EXPECT_EQ(ca->state(), ProtomuxChannelState::kOpening);
  link.pump();

  EXPECT_EQ(ea.opened, 1);
  EXPECT_EQ(eb.opened, 1);
  // Each side ends up with the handshake the other passed to open(), not its own.
  EXPECT_EQ(ea.handshake, Bytes{0x02});
  EXPECT_EQ(eb.handshake, Bytes{0x01});
  EXPECT_EQ(ca->state(), ProtomuxChannelState::kOpened);
  // Ids are numbered per endpoint from 1. Both channels are the first on their side, so each sees
  // 1 as the other's id.
  EXPECT_EQ(ca->remote_id(), 1u);
  EXPECT_EQ(cb->remote_id(), 1u);
  EXPECT_TRUE(link.a->opened("godot-rpc"));
  EXPECT_EQ(link.a->find_channel("godot-rpc"), ca);

  EXPECT_TRUE(ca->send(1, Bytes{'h', 'i'}));
  link.pump();
  ASSERT_EQ(eb.messages.size(), 1u);
  EXPECT_EQ(eb.messages[0], (std::pair<uint32_t, Bytes>{1, Bytes{'h', 'i'}}));
}

// The peer opens first; a pair handler creates the channel, which is opened at creation.
TEST(Protomux, PairHandlerCreatesChannelThatIsOpenedAtCreation) {
  ChannelEvents ea, eb;
  MuxLink link;
  ProtomuxChannel* cb = nullptr;
  bool opened_at_creation = false;
  link.b->pair("vael-overlay/v2", [&](const std::string& protocol, const Bytes& id) {
    EXPECT_EQ(protocol, "vael-overlay/v2");
    EXPECT_TRUE(id.empty());
    cb = link.b->create_channel(protocol, id, {}, /*unique=*/true);
    ASSERT_NE(cb, nullptr);
    // The peer's open is already waiting when the handler runs, and create_channel() takes it up
    // at once. opened() is therefore true here, while is_open() also needs this side's own open().
    opened_at_creation = cb->opened();
    // Handlers go on before open(), since open() is the call that starts delivery and answers the
    // peer.
    eb.attach(cb);
    cb->open();
  });
  ProtomuxChannel* ca = link.a->create_channel("vael-overlay/v2");
  ea.attach(ca);
  ca->open(Bytes{0xAB});

  EXPECT_TRUE(opened_at_creation);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(eb.opened, 0);  // the caller's check after open() takes its place
  EXPECT_TRUE(cb->is_open());
  EXPECT_EQ(cb->remote_handshake(), Bytes{0xAB});
  EXPECT_EQ(ea.opened, 1);
  // Creating the channel consumed the waiting open, so nothing is left for a later channel to pair
  // with.
  EXPECT_EQ(link.b->pending_open_count(), 0u);

  EXPECT_TRUE(cb->send(0, Bytes{7}));
  EXPECT_TRUE(ca->send(1, Bytes{8}));
  ASSERT_EQ(ea.messages.size(), 1u);
  EXPECT_EQ(ea.messages[0].second, Bytes{7});
  ASSERT_EQ(eb.messages.size(), 1u);
  EXPECT_EQ(eb.messages[0].first, 1u);
}

TEST(Protomux, OpenWithoutWaitingChannelOrPairHandlerIsRejected) {
  ChannelEvents ea;
  MuxLink link;
  ProtomuxChannel* ca = link.a->create_channel("nobody-here");
  ea.attach(ca);
  ca->open();

  ASSERT_EQ(link.sent_by_b.size(), 1u);
  // The reject names the opener's local id, which is how a finds the channel to close.
  EXPECT_EQ(link.sent_by_b[0], testkit::reject_frame(1));
  EXPECT_EQ(ea.opened, 0);
  EXPECT_EQ(ea.closed, 1);
  EXPECT_TRUE(ea.close_remote);
  // A refused channel skips "open" but still gets both closing callbacks, in this order.
  EXPECT_EQ(ea.order, (std::vector<std::string>{"close", "destroy"}));
  EXPECT_EQ(link.a->channel_count(), 0u);
  // The bookkeeping entry for the name goes away on both sides, so refused names do not pile up.
  EXPECT_EQ(link.b->info_count(), 0u);
  EXPECT_EQ(link.b->pending_open_count(), 0u);
  EXPECT_EQ(link.a->info_count(), 0u);
  // The refused id is free again.
  ProtomuxChannel* again = link.a->create_channel("nobody-here");
  again->open();
  // The id is 1 again rather than 2: a reject returns the slot to the pool.
  EXPECT_EQ(link.sent_by_a.back(), testkit::open_frame(1, "nobody-here"));
}

TEST(Protomux, BadRemoteIdsAreLoggedAsInvalidAndIgnored) {
  struct Case {
    uint64_t remote_id;
    bool invalid;
  };
  // With two remote slots in the table, 3 is the next to append and is accepted. 4 and 5 would
  // leave a gap, 1 is taken, and 2^40 does not fit the 32-bit id.
  const Case cases[] = {{5, true}, {4, true}, {1, true}, {3, false}, {uint64_t{1} << 40, true}};
  for (const Case& c : cases) {
    MuxLink link;
    // The open from b makes a create and open its own channel, and that answer fills slot 1 in b's
    // remote table.
    link.a->pair("held", [&](const std::string& p, const Bytes& id) { link.a->create_channel(p, id)->open(); });
    link.b->create_channel("held")->open();
    // No channel or pair handler on b matches this name, so the open is refused, yet slot 2 stays
    // in the table as a free one.
    link.b->recv(testkit::open_frame(2, "refused-but-grows-the-table"));
    ASSERT_EQ(link.b->remote_slot_count(), 2u);  // slot 1 is in use by "held"

    testkit::LogCapture log;
    const size_t sent = link.sent_by_b.size();
    link.b->recv(testkit::open_frame(c.remote_id, "x"));
    // The logged id is clamped to 32 bits, so 2^40 shows up as 4294967295.
    const std::string line =
        "[Protomux] Invalid open message: remoteId=" + std::to_string(std::min<uint64_t>(c.remote_id, UINT32_MAX)) +
        "\n";
    EXPECT_EQ(log.contains(line), c.invalid) << c.remote_id;
    // A bad id gets no answer at all, only the log line; the good one, 3, gets a reject because
    // nothing on b wants "x".
    EXPECT_EQ(link.sent_by_b.size() == sent, c.invalid) << c.remote_id;  // a valid one is rejected
    EXPECT_EQ(link.b->remote_slot_count(), c.invalid ? 2u : 3u);
    // Only "held" remains: neither a bad nor a refused open leaves an entry behind.
    EXPECT_EQ(link.b->info_count(), 1u);
  }
}

TEST(Protomux, OpenWithRemoteIdZeroIsAnsweredWithRejectZero) {
  MuxLink link;
  link.b->recv(testkit::open_frame(0, "zero"));
  ASSERT_EQ(link.sent_by_b.size(), 1u);
  EXPECT_EQ(link.sent_by_b[0], testkit::reject_frame(0));
  // Id 0 is the control channel's number and never gets a slot, so the table stays empty even
  // though a reject goes back.
  EXPECT_EQ(link.b->remote_slot_count(), 0u);
}

// Two channels on b, paired with remote ids 1 and 2.
struct TwoChannels {
  // Both channels are opened locally before the peer's opens come in, so each incoming open finds
  // its channel waiting. Opening them in index order gives local ids 1 and 2, equal to the remote
  // ids used below.
  TwoChannels() {
    for (int i = 0; i < 2; ++i) {
      ch[i] = mux.create_channel(i == 0 ? "p1" : "p2");
      // The first handler added becomes message type 0. It tags each payload with 1 or 2 so the
      // tests can tell which channel got it.
      ch[i]->add_message(
          [this, i](const uint8_t* p, size_t n, ProtomuxChannel&) { seen.emplace_back(i + 1, Bytes(p, p + n)); });
      ch[i]->open();
    }
    mux.recv(testkit::open_frame(1, "p1"));
    mux.recv(testkit::open_frame(2, "p2"));
  }
  // Declared before mux, so it is built first and outlives the multiplexer whose write callback
  // appends to it.
  std::vector<Bytes> sent;
  Protomux mux{[this](const uint8_t* p, size_t n) {
    sent.emplace_back(p, p + n);
    return true;
  }};
  ProtomuxChannel* ch[2] = {};
  std::vector<std::pair<int, Bytes>> seen;
};

TEST(Protomux, BatchFrameDeliversEachItemOnItsChannel) {
  TwoChannels t;
  ASSERT_TRUE(t.ch[0]->is_open() && t.ch[1]->is_open());
  // Read as: 00 00 is channel 0, type batch; 01 is the first channel; 02 is an item length
  // covering type 00 and payload AA. A 00 where a length is due means the channel changes, here to
  // 02, whose item is again 02 00 BB.
  t.mux.recv(Bytes{0x00, 0x00, 0x01, 0x02, 0x00, 0xAA, 0x00, 0x02, 0x02, 0x00, 0xBB});
  ASSERT_EQ(t.seen.size(), 2u);
  EXPECT_EQ(t.seen[0], (std::pair<int, Bytes>{1, Bytes{0xAA}}));
  EXPECT_EQ(t.seen[1], (std::pair<int, Bytes>{2, Bytes{0xBB}}));
}

TEST(Protomux, BatchStopsAtAnOverrunningItemAndIgnoresNestedBatches) {
  TwoChannels t;
  // Item 1 on channel 1, a nested batch on channel 0, then an item claiming 9 bytes with 2 left.
  // Followed, the nested batch would deliver 0xCC on channel 2.
  t.mux.recv(
      Bytes{0x00, 0x00, 0x01, 0x02, 0x00, 0xAA, 0x00, 0x00, 0x05, 0x00, 0x02, 0x02, 0x00, 0xCC, 0x09, 0x00, 0xDD});
  // An overrun ends the reading but does not undo what came before it: AA has already been
  // delivered.
  ASSERT_EQ(t.seen.size(), 1u);
  EXPECT_EQ(t.seen[0].second, Bytes{0xAA});
}

TEST(Protomux, RepliesSentWhileABatchIsReadGoOutAsOneBatch) {
  TwoChannels t;
  for (int i = 0; i < 2; ++i) {
    // Added second, so this handler is type 1. It echoes the payload as type 0 from inside the
    // delivery, while the batch is still being read.
    t.ch[i]->add_message([](const uint8_t* p, size_t n, ProtomuxChannel& ch) { ch.send(0, p, n); });
  }
  // Drops the two open frames sent by the constructor, so only the replies are counted.
  t.sent.clear();
  t.mux.recv(Bytes{0x00, 0x00, 0x01, 0x02, 0x01, 0xAA, 0x00, 0x02, 0x02, 0x01, 0xBB});
  ASSERT_EQ(t.sent.size(), 1u);
  // Our local ids are 1 and 2 as well.
  EXPECT_EQ(t.sent[0], (Bytes{0x00, 0x00, 0x01, 0x02, 0x00, 0xAA, 0x00, 0x02, 0x02, 0x00, 0xBB}));
}

// 100 messages of 1000 bytes make about 100 kB, more than one batch is allowed to gather. The
// corked sender must flush on its own, in order and without losing any.
TEST(Protomux, BatchPastTheEstimateIsWrittenInSeveralFrames) {
  ChannelEvents eb;
  MuxLink link;
  link.b->pair("bulk", [&](const std::string& p, const Bytes& id) {
    ProtomuxChannel* ch = link.b->create_channel(p, id);
    eb.attach(ch, 1);
    ch->open();
  });
  ProtomuxChannel* ca = link.a->create_channel("bulk");
  ca->open();
  ASSERT_TRUE(ca->is_open());
  // Forgets the open frame, which went out uncorked and is not a batch.
  link.sent_by_a.clear();

  constexpr int kMessages = 100;
  ca->cork();
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(ca->send(0, Bytes(1000, static_cast<uint8_t>(i))));
  EXPECT_TRUE(link.sent_by_a.size() >= 1u);  // flushed while still corked
  ca->uncork();

  EXPECT_GE(link.sent_by_a.size(), 2u);
  for (const Bytes& f : link.sent_by_a) {
    // Two zero bytes, control channel and batch type, start every frame sent in this stretch.
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f[1], 0x00);
    // A batch may pass the estimate by one message before it is flushed. One message here takes
    // 1000 payload bytes, 1 type byte and 3 length bytes, so 1004, within the 1010 allowed.
    EXPECT_LE(f.size(), ProtomuxBatch::kFlushEstimate + 1010);
  }
  ASSERT_EQ(eb.messages.size(), static_cast<size_t>(kMessages));
  // The first byte of each payload is its send index, so this catches a loss or a swap across the
  // frame boundaries.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(eb.messages[i].second[0], static_cast<uint8_t>(i));
}

TEST(Protomux, EmptyBatchSendsNothingAndNestedCorksFlushOnce) {
  MuxLink link;
  link.a->cork();
  link.a->uncork();
  EXPECT_TRUE(link.sent_by_a.empty());
  // If this call drove the nesting depth below zero, the two corks that follow would no longer
  // hold the frame back.
  link.a->uncork();  // unbalanced: ignored
  link.a->cork();
  link.a->cork();
  link.a->create_channel("x")->open();
  link.a->uncork();
  // The inner uncork only lowers the depth; the outermost one writes the batch.
  EXPECT_TRUE(link.sent_by_a.empty());
  link.a->uncork();
  ASSERT_EQ(link.sent_by_a.size(), 1u);
  const Bytes open = testkit::open_frame(1, "x");
  // Even a single frame is wrapped when corked. After the batch header come channel 0 and the item
  // length, then the open frame without its own leading channel byte, which the batch already
  // states. For "x" the open is 6 bytes, so the length is 5.
  Bytes expected{0x00, 0x00, 0x00, static_cast<uint8_t>(open.size() - 1)};
  expected.insert(expected.end(), open.begin() + 1, open.end());
  EXPECT_EQ(link.sent_by_a[0], expected);
}

TEST(Protomux, ClosedChannelsLocalIdIsReusedNewestFirst) {
  MuxLink link;
  link.b->pair("p", [&](const std::string& p, const Bytes& id) { link.b->create_channel(p, id)->open(); });
  ProtomuxChannel* c[3];
  for (auto& ch : c) {
    ch = link.a->create_channel("p");
    ch->open();
    ASSERT_TRUE(ch->is_open());
  }
  EXPECT_EQ(c[0]->local_id(), 1u);
  EXPECT_EQ(c[2]->local_id(), 3u);
  c[0]->close();
  c[1]->close();
  // The closes reached b as they were sent, leaving only the partner of c[2].
  EXPECT_EQ(link.b->channel_count(), 1u);
  ProtomuxChannel* next = link.a->create_channel("p");
  next->open();
  // Ids 1 and 2 were freed in that order, and the pool hands back the last one first: 2 now, 1 for
  // the channel after it.
  EXPECT_EQ(next->local_id(), 2u);
  EXPECT_TRUE(next->is_open());
  ProtomuxChannel* after = link.a->create_channel("p");
  after->open();
  EXPECT_EQ(after->local_id(), 1u);
  // Reuse keeps the table at its peak size; five channels were opened but never more than three at
  // a time.
  EXPECT_EQ(link.a->local_slot_count(), 3u);
}

TEST(Protomux, LocalIdOfAChannelClosedBeforeTheAnswerStaysReservedUntilIt) {
  // Queued, so the close happens while the open is still unanswered.
  MuxLink link(/*queued=*/true);
  ProtomuxChannel* ca = link.a->create_channel("late");
  ca->open();
  ca->close();
  ProtomuxChannel* other = link.a->create_channel("other");
  other->open();
  // If id 1 were given out again now, the peer's answer to the first open would be taken for an
  // answer to the second.
  EXPECT_EQ(other->local_id(), 2u);  // 1 waits for the peer's answer
  link.pump();                       // b rejects both opens
  ProtomuxChannel* third = link.a->create_channel("third");
  third->open();
  // The two rejects freed 1 and then 2, so the newest free id is 2.
  EXPECT_EQ(third->local_id(), 2u);
  EXPECT_EQ(link.a->info_count(), 1u);
}

TEST(Protomux, UniqueCreateGivesNothingForAnOpenKey) {
  Protomux mux;
  ProtomuxChannel* first = mux.create_channel("godot-rpc", {}, {}, true);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(mux.create_channel("godot-rpc", {}, {}, true), nullptr);  // not opened yet
  first->open();
  // Uniqueness is about channels that have called open(), not ones merely created. No peer needs
  // to have answered: this multiplexer has none.
  EXPECT_EQ(mux.create_channel("godot-rpc", {}, {}, true), nullptr);
  EXPECT_NE(mux.create_channel("godot-rpc", {}, {}, false), nullptr);
  // The id is part of the key, so the same name with another id does not clash.
  EXPECT_NE(mux.create_channel("godot-rpc", Bytes{1}, {}, true), nullptr);
  first->close();
  EXPECT_NE(mux.create_channel("godot-rpc", {}, {}, true), nullptr);
}

TEST(Protomux, MessagesArrivingWhilePendingAreDeliveredInOrderOnPairing) {
  ChannelEvents eb;
  MuxLink link;
  std::vector<std::string> waiting;
  // The handler only notes the request. Having a handler is enough to keep the open pending
  // instead of refused, so the application can create the channel later.
  link.b->pair("later", [&](const std::string& p, const Bytes&) { waiting.push_back(p); });
  link.b->recv(testkit::open_frame(1, "later", {}, Bytes{0x11}));
  link.b->recv(testkit::message_frame(1, 0, Bytes{'a'}));
  link.b->recv(testkit::message_frame(1, 1, Bytes{'b'}));
  link.b->recv(testkit::message_frame(1, 7, Bytes{'x'}));  // no handler for type 7
  link.b->recv(testkit::message_frame(1, 0, Bytes{'c'}));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(link.b->pending_open_count(), 1u);
  // Four one-byte payloads are held so far, and the count covers more than the payloads alone.
  EXPECT_GT(link.b->buffered_bytes(), 4u);

  ProtomuxChannel* cb = link.b->create_channel("later");
  // Pairing happens at creation, but the backlog stays put until open(), because the channel has
  // no handlers yet.
  EXPECT_TRUE(cb->opened());
  EXPECT_EQ(cb->remote_handshake(), Bytes{0x11});
  EXPECT_EQ(link.b->pending_open_count(), 0u);
  link.b->recv(testkit::message_frame(1, 0, Bytes{'d'}));  // still queued: no handlers before open()
  eb.attach(cb);
  EXPECT_TRUE(eb.messages.empty());
  cb->open();
  // Five messages came in before open(). The one of type 7 is dropped as the backlog is replayed,
  // and the other four keep their order.
  ASSERT_EQ(eb.messages.size(), 4u);
  EXPECT_EQ(eb.messages[0], (std::pair<uint32_t, Bytes>{0, Bytes{'a'}}));
  EXPECT_EQ(eb.messages[1], (std::pair<uint32_t, Bytes>{1, Bytes{'b'}}));
  EXPECT_EQ(eb.messages[2].second, Bytes{'c'});
  EXPECT_EQ(eb.messages[3].second, Bytes{'d'});
  EXPECT_EQ(link.b->buffered_bytes(), 0u);
  link.b->recv(testkit::message_frame(1, 1, Bytes{'e'}));
  // Once the backlog is empty, messages go straight to their handler.
  EXPECT_EQ(eb.messages.size(), 5u);
}

TEST(Protomux, CloseReachesThePeerAndEachSideRunsCloseThenDestroyOnce) {
  ChannelEvents ea, eb;
  MuxLink link;
  link.b->pair("c", [&](const std::string& p, const Bytes& id) {
    ProtomuxChannel* ch = link.b->create_channel(p, id);
    eb.attach(ch);
    ch->open();
  });
  ProtomuxChannel* ca = link.a->create_channel("c");
  ea.attach(ca);
  ca->open();
  ca->close();
  EXPECT_EQ(ea.order, (std::vector<std::string>{"open", "close", "destroy"}));
  // The flag tells who ended the channel: false for the side that called close(), true for its
  // peer.
  EXPECT_FALSE(ea.close_remote);
  // There is no "open" on b, because its channel was already paired when created.
  EXPECT_EQ(eb.order, (std::vector<std::string>{"close", "destroy"}));
  EXPECT_TRUE(eb.close_remote);
  EXPECT_EQ(link.a->channel_count(), 0u);
  EXPECT_EQ(link.b->channel_count(), 0u);
  EXPECT_EQ(link.a->info_count() + link.b->info_count(), 0u);
  EXPECT_FALSE(link.a->opened("c"));
  // Frames for the closed slot, and closes for unknown slots, are ignored.
  link.b->recv(testkit::message_frame(1, 0, Bytes{1}));
  // A peer may send these before it learns that the slot is gone, so they must neither fail nor
  // run the callbacks a second time.
  link.b->recv(testkit::close_frame(1));
  link.b->recv(testkit::close_frame(9));
  EXPECT_TRUE(eb.messages.empty());
}

TEST(Protomux, ClosingAChannelPairedAtCreationBeforeOpenRefusesThePeer) {
  ChannelEvents ea;
  MuxLink link;
  ProtomuxChannel* cb = nullptr;
  link.b->pair("p", [&](const std::string& p, const Bytes& id) { cb = link.b->create_channel(p, id); });
  ProtomuxChannel* ca = link.a->create_channel("p");
  ea.attach(ca);
  ca->open();
  ASSERT_NE(cb, nullptr);
  EXPECT_FALSE(cb->send(0, Bytes{1}));  // opened, but never announced
  cb->close();
  // The peer is still waiting for an answer to its open, so the close goes out as a reject
  // carrying the peer's id, not as a close frame.
  EXPECT_EQ(link.sent_by_b.back(), testkit::reject_frame(1));
  EXPECT_EQ(ea.closed, 1);
  EXPECT_TRUE(ea.close_remote);
}

TEST(Protomux, ThePeerWithdrawingAnUnansweredOpenDropsIt) {
  MuxLink link;
  // An empty handler leaves the open waiting; without a handler it would be refused at once.
  link.b->pair("p", [](const std::string&, const Bytes&) {});
  link.b->recv(testkit::open_frame(1, "p"));
  link.b->recv(testkit::message_frame(1, 0, Bytes{1, 2, 3}));
  ASSERT_EQ(link.b->pending_open_count(), 1u);
  // A close for a slot whose open is still pending takes back that open together with the messages
  // held for it.
  link.b->recv(testkit::close_frame(1));
  EXPECT_EQ(link.b->pending_open_count(), 0u);
  EXPECT_EQ(link.b->buffered_bytes(), 0u);
  EXPECT_EQ(link.b->info_count(), 0u);
  ProtomuxChannel* cb = link.b->create_channel("p");
  // A channel created afterwards finds nothing to pair with and starts as an ordinary unopened
  // one.
  EXPECT_FALSE(cb->opened());
}

TEST(Protomux, RejectForAnIdNoOpenWaitsOnIsLogged) {
  MuxLink link;
  testkit::LogCapture log;
  link.a->recv(testkit::reject_frame(3));
  // No open was ever sent from a, so both ids are unknown; 0 is reported like any other.
  link.a->recv(testkit::reject_frame(0));
  EXPECT_TRUE(log.contains("[Protomux] Invalid reject message: localId=3\n"));
  EXPECT_TRUE(log.contains("[Protomux] Invalid reject message: localId=0\n"));
}

TEST(Protomux, DestroyClosesEveryChannelAsRemoteAndEndsTheMultiplexer) {
  ChannelEvents e[3];
  MuxLink link;
  link.b->pair("d", [&](const std::string& p, const Bytes& id) { link.b->create_channel(p, id)->open(); });
  for (int i = 0; i < 3; ++i) {
    ProtomuxChannel* ch = link.a->create_channel("d");
    e[i].attach(ch);
    if (i < 2) ch->open();  // the third is never opened
  }
  link.a->pair("w", [](const std::string&, const Bytes&) {});
  // The answers from b took remote ids 1 and 2, so 3 is the next slot. This open stays pending,
  // giving destroy() something to drop besides channels.
  link.a->recv(testkit::open_frame(3, "w", {}, Bytes(100, 1)));
  ASSERT_EQ(link.a->pending_open_count(), 1u);
  const size_t sent = link.sent_by_a.size();

  link.a->destroy();
  for (auto& ev : e) {
    // Holds for the third channel too: one that never opened is still closed and destroyed, once.
    EXPECT_EQ(ev.order.back(), "destroy");
    EXPECT_TRUE(ev.close_remote);
    EXPECT_EQ(ev.closed, 1);
  }
  EXPECT_EQ(link.sent_by_a.size(), sent);  // no close frames on destroy
  EXPECT_EQ(link.a->state(), ProtomuxState::kDestroyed);
  EXPECT_EQ(link.a->create_channel("d"), nullptr);
  EXPECT_EQ(link.a->channel_count(), 0u);
  EXPECT_EQ(link.a->pending_open_count(), 0u);
  EXPECT_EQ(link.a->buffered_bytes(), 0u);
  link.a->recv(testkit::open_frame(2, "d"));  // ignored
  // The open is not even refused: a destroyed multiplexer writes nothing more.
  EXPECT_EQ(link.sent_by_a.size(), sent);
}

TEST(Protomux, SendAnswersFalseUnlessOpenAndPassesBackPressureOn) {
  MuxLink link;
  link.b->pair("s", [&](const std::string& p, const Bytes& id) { link.b->create_channel(p, id)->open(); });
  ProtomuxChannel* ca = link.a->create_channel("s");
  // False has two meanings for the caller: the channel is not open, or the transport asked to slow
  // down. Here it is the first.
  EXPECT_FALSE(ca->send(0, Bytes{1}));
  ca->open();
  EXPECT_TRUE(ca->send(0, Bytes{1}));
  // From here the link's write reports back-pressure, which an uncorked send passes straight to
  // its caller.
  link.accept = false;
  EXPECT_FALSE(ca->send(0, Bytes{1}));
  ca->cork();
  EXPECT_TRUE(ca->send(0, Bytes{1}));  // batched
  Bytes big(70000, 2);
  // Past the flush limit by itself, yet still only added to the batch. The write happens on the
  // next send, which therefore gets the transport's answer.
  EXPECT_TRUE(ca->send(0, big));
  EXPECT_FALSE(ca->send(0, Bytes{3}));  // the full batch went out under back-pressure
  ca->uncork();
  link.accept = true;
  ca->cork();
  EXPECT_TRUE(ca->send(0, Bytes{4}));
  ca->uncork();
  // Starts as true, so the check at the end also proves that the callback ran.
  bool sent_while_closing = true;
  // The channel object is still valid during on_close, but already counts as closed for sending.
  ca->on_close = [&](bool) { sent_while_closing = ca->send(0, Bytes{1}); };
  ca->close();  // ca is gone once this returns
  EXPECT_FALSE(sent_while_closing);
}

TEST(Protomux, DrainRunsTheDrainCallback) {
  Protomux mux;
  mux.drain();  // none set
  int drained = 0;
  mux.set_drain_callback([&] { ++drained; });
  mux.drain();
  EXPECT_EQ(drained, 1);
}

TEST(Protomux, AnAliasLetsAnOpenUnderTheOldNamePair) {
  ChannelEvents ea;
  // Queued and never pumped: b would otherwise refuse "game/v2" before the old name arrives.
  MuxLink link(/*queued=*/true);
  ProtomuxChannel* ca = link.a->create_channel("game/v2", {}, {"game/v1"});
  ea.attach(ca);
  ca->open();
  link.a->recv(testkit::open_frame(1, "game/v1"));
  EXPECT_EQ(ea.opened, 1);
  // The alias is registered as a key of its own, so lookups under the old name find the channel as
  // well.
  EXPECT_TRUE(link.a->opened("game/v1"));
}

TEST(Protomux, ChannelsWithIdsAreKeyedApart) {
  MuxLink link;
  std::vector<Bytes> ids;
  link.b->pair("room", [&](const std::string& p, const Bytes& id) {
    ids.push_back(id);
    link.b->create_channel(p, id)->open();
  });
  for (uint8_t i = 1; i <= 2; ++i) {
    ProtomuxChannel* ch = link.a->create_channel("room", Bytes{i, 0xFF});
    ch->open();
    EXPECT_TRUE(ch->is_open());
  }
  EXPECT_EQ(ids, (std::vector<Bytes>{{1, 0xFF}, {2, 0xFF}}));
  EXPECT_NE(link.b->find_channel("room", Bytes{2, 0xFF}), nullptr);
  // Leaving out the id means the empty id, which is a separate key and not a wildcard over all
  // rooms.
  EXPECT_EQ(link.b->find_channel("room"), nullptr);
  // The key is the name, "##" and the id in lower-case hex, two digits a byte, so 2 becomes 02.
  EXPECT_EQ(protomux_wire::channel_key("room", Bytes{2, 0xFF}), "room##02ff");
  EXPECT_EQ(protomux_wire::channel_key("room", Bytes{}), "room##");
}

TEST(Protomux, VerboseLinesNameTheSteps) {
  log::set_switches_for_test(true, false, false);
  testkit::LogCapture log;
  {
    // Queued, so b has its own open outstanding when a's arrives, hence outgoing.size()=1 in the
    // expected lines.
    MuxLink link(/*queued=*/true);
    link.a->create_channel("godot-rpc")->open();
    link.b->create_channel("godot-rpc")->open();
    link.pump();
  }
  log::set_switches_for_test(false, false, false);
  // The sizes follow the frame: channel, type, local id and name length take a byte each, the name
  // 9 and the empty id 1, 14 in all. Taking off the channel byte leaves 13, and taking off the
  // type byte leaves 12.
  for (const char* line : {
           "[Protomux] Channel::open('godot-rpc') _local_id=1 _remote_id=0\n",
           "[Protomux] Channel::open('godot-rpc') SENT Open msg: local_id=1, buf_size=14\n",
           "[Protomux] recv: 14 bytes, first_byte=0x00\n",
           "[Protomux] recv: decoded remote_id=0, remaining=13 bytes\n",
           "[Protomux] _on_open: 12 bytes\n",
           "[Protomux] _on_open: remote_id=1 protocol='godot-rpc' id_len=0\n",
           "[Protomux] _on_open: info->outgoing.size()=1 info->incoming.size()=0\n",
           "[Protomux] _on_open: PAIRING with local_id=1\n",
           "[Protomux] Channel::_fully_open('godot-rpc') local_id=1 remote_id=1 opened=0 closed=0\n",
       }) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST(Protomux, StateNames) {
  EXPECT_STREQ(to_string(ProtomuxChannelState::kCreated), "created");
  EXPECT_STREQ(to_string(ProtomuxChannelState::kOpening), "opening");
  EXPECT_STREQ(to_string(ProtomuxChannelState::kOpened), "opened");
  EXPECT_STREQ(to_string(ProtomuxChannelState::kClosed), "closed");
  EXPECT_STREQ(to_string(ProtomuxChannelState::kDestroyed), "destroyed");
  EXPECT_STREQ(to_string(ProtomuxState::kAlive), "alive");
  EXPECT_STREQ(to_string(ProtomuxState::kDestroyed), "destroyed");
}

}  // namespace
}  // namespace corvane
