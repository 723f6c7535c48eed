// Swarm manager on a fake clock: parallelism and budget, priorities and retry classes, explicit
// peers, outcomes and their accounting, discovery filtering, collection and status.
#include <gtest/gtest.h>

#include "swarm_fixture.h"

namespace corvane::swarm_test {
namespace {

using Swarm = SwarmFixture;

// The rows run as one chain, each acting on the state the row before left behind. The clock stands
// still throughout, so the retry of the failed key(1) cannot come due and the new dials must come
// from the queue.
TEST_F(Swarm, ThreeParallelOfTenEachOutcomeStartsTheNext) {
  swarm.join_topic(topic(1), true, true);
  find(0, 10);
  ASSERT_EQ(dialled.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dialled[i], key(i));  // equal priorities keep arrival order
  auto s = swarm.status();
  EXPECT_EQ(s.connecting, 3);
  EXPECT_EQ(s.queue_size, 7);
  EXPECT_EQ(s.all_connections, 3);
  EXPECT_EQ(s.client_connections, 3);
  EXPECT_EQ(s.peers_known, 10);

  struct Outcome {
    const char* name;
    std::function<void()> report;
    size_t dials_at_once, dials_after_tick;  // an incoming connection frees its slot for the next pass
  } outcomes[] = {
      {"dialled connection", [&] { swarm.connected(id_of(0), key(0), true); }, 4, 4},
      {"failure", [&] { swarm.connect_failed(key(1)); }, 5, 5},
      {"incoming replaces the dial", [&] { swarm.connected(id_of(2), key(2), false); }, 5, 6},
  };
  // Dials go from 3 to 4 on the first connection, to 5 on the failure and to 6 only in the tick
  // after the incoming connection. connecting is read after that tick because the third row leaves
  // just two attempts running until then.
  for (const auto& o : outcomes) {
    o.report();
    EXPECT_EQ(dialled.size(), o.dials_at_once) << o.name;
    swarm.tick(clock.now());
    EXPECT_EQ(dialled.size(), o.dials_after_tick) << o.name;
    EXPECT_EQ(swarm.status().connecting, 3) << o.name;
  }
  // Keys 0 to 5 have been dialled, which leaves 6 to 9 as the four queued peers. key(1) waits for
  // its retry outside the queue.
  EXPECT_EQ(dialled.back(), key(5));
  EXPECT_EQ(swarm.status().queue_size, 4);
}

// Every row needs more candidates than its bound, so that the budget and not a lack of peers ends
// the dialling: 70 discoveries exceed even the 64 allowed without explicit peers.
TEST_F(Swarm, BudgetShrinksWithExplicitPeers) {
  struct Case {
    int explicit_peers;
    int bound;  // all_connections at which queued peers stop
  } cases[] = {{0, 64}, {1, 32}, {2, 22}, {3, 22}, {4, 16}};
  for (const auto& c : cases) {
    SwarmManager s;
    std::vector<Key32> dials;
    s.init(
        key(kOwn), [&](const Key32& k) { dials.push_back(k); }, [] { return 0; });
    s.join_topic(topic(1), false, true);
    // The explicit peers join before the discoveries so that the reduced bound holds from the
    // first queued dial. Their indexes start at 1000 to stay clear of the discovered keys 0 to 69.
    for (int j = 0; j < c.explicit_peers; ++j) s.join_peer(key(1000 + j));
    for (int i = 0; i < 70; ++i) s.peer_found(key(i), topic(1));
    // Every attempt succeeds; keep going until nothing new is dialled.
    for (size_t done = 0; done < dials.size(); ++done) {
      // The key is copied because connected() can call the dialler, which appends to dials and may
      // move its storage; a reference into the vector would then dangle. The loop also rereads
      // dials.size() for the same growth.
      const Key32 k = dials[done];
      // This rebuilds id_of() from the key bytes: index 1000 is stored as 3 and 232, and 3 * 256 +
      // 232 + 2 gives id 1002.
      s.connected(k[0] * 256 + k[1] + 2, k, true);
      s.tick(clock.now());
    }
    const auto st = s.status();
    EXPECT_EQ(st.all_connections, c.bound) << c.explicit_peers << " explicit";
    EXPECT_EQ(st.peers_connected, c.bound) << c.explicit_peers << " explicit";
    EXPECT_EQ(st.connecting, 0);
    // Explicit peers use up part of the bound but are not among the 70. With 2 of them and a bound
    // of 22, 20 discovered peers connect and 50 stay queued, which is also why flushed is false.
    EXPECT_EQ(st.queue_size, 70 - (c.bound - c.explicit_peers)) << c.explicit_peers << " explicit";
    EXPECT_EQ(st.explicit_count, c.explicit_peers);
    EXPECT_FALSE(st.flushed);
  }
}

// The cases share the fixture's swarm, so each one has to end with key(0) forgotten; otherwise its
// attempts would carry over into the next.
TEST_F(Swarm, ConnectionLengthSetsAttemptsPriorityAndRetryClass) {
  struct Case {
    const char* name;
    std::vector<uint64_t> earlier;  // connections before the one measured
    uint64_t last_ms;
    int attempts, retry_class, priority;
    uint64_t interval;
  } cases[] = {
      {"20 s connection", {}, 20000, 1, 0, 4, 660},
      {"5 s after a 20 s one", {20000}, 5000, 2, 1, 3, 3300},
      {"first connection of 5 s", {}, 5000, 1, 0, 4, 660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swarm.join_topic(topic(1), false, true);
    swarm.peer_found(key(0), topic(1));
    ASSERT_GE(dials_of(key(0)), 1u);
    // Each earlier connection must be followed by a new dial before the next can be opened. 3000
    // ms is ample for class 0, whose wait here lies between 660 and 1330 ms.
    for (uint64_t ms : c.earlier) {
      run_connection(ms);
      ASSERT_NE(wait_for_dial(key(0), 3000), -1);
    }
    run_connection(c.last_ms);
    // In the second case the 20 s connection leaves attempts at 1 and the 5 s one raises it to 2,
    // which moves the peer from class 0 to class 1 and its priority from 4 to 3.
    const SwarmPeer* p = swarm.find_peer(key(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->attempts, c.attempts);
    EXPECT_TRUE(p->waiting);
    EXPECT_EQ(swarm.retry_class(key(0)), c.retry_class);
    const int64_t waited = wait_for_dial(key(0), 3 * c.interval);
    EXPECT_GE(waited, static_cast<int64_t>(c.interval));
    // A retry may take up to twice its interval, and the extra 10 ms is one polling step. For 3300
    // ms the accepted range is 3300 to 6610 ms.
    EXPECT_LE(waited, static_cast<int64_t>(2 * c.interval + 10));
    EXPECT_EQ(swarm.find_peer(key(0))->priority, c.priority);
    swarm.connected(id_of(0), key(0), true);  // settle before the next case
    // Ending the connection leaves the peer idle, so leaving its only topic can drop it at once. A
    // peer still dialling or connected would outlive the leave.
    swarm.disconnected(id_of(0));
    swarm.leave_topic(topic(1));
    ASSERT_EQ(swarm.find_peer(key(0)), nullptr);
  }
}

// The first dial comes from peer_found and the later ones from the retry classes, so the loop
// waits for a dial only from the second round on. The 30000 ms limit covers twice the class 2
// interval, 19800 ms.
TEST_F(Swarm, FourthFailureInARowForgetsAPeer) {
  swarm.join_topic(topic(1), false, true);
  swarm.peer_found(key(0), topic(1));
  const int classes[3] = {1, 2, 2};  // never proven
  for (int failure = 1; failure <= 4; ++failure) {
    if (failure > 1) {
      ASSERT_NE(wait_for_dial(key(0), 30000), -1) << failure;
      EXPECT_EQ(swarm.find_peer(key(0))->priority, 0);  // tried, never connected
    }
    swarm.connect_failed(key(0));
    // The fourth failure removes the peer, so there are no attempts or class left to read; the
    // checks after the loop take over.
    if (failure == 4) break;
    const SwarmPeer* p = swarm.find_peer(key(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->attempts, failure);
    EXPECT_EQ(swarm.retry_class(key(0)), classes[failure - 1]);
  }
  EXPECT_EQ(swarm.find_peer(key(0)), nullptr);
  EXPECT_EQ(swarm.retry_class(key(0)), -1);
  EXPECT_EQ(swarm.status().peers_known, 0);
  // One minute is well past twice the class 2 interval, so a retry entry left behind for the
  // forgotten peer would show up as a dial.
  EXPECT_EQ(wait_for_dial(key(0), 60000, 1000), -1);
}

// An explicit peer outlives the failures that make a discovered one forgotten. Up to the fourth
// failure the explicit pass wins the race: 1000 ms comes before class 1's 3300, 2000 and 3000
// before class 2's 9900, and 4000 before class 3's 396000.
TEST_F(Swarm, ExplicitPeerWaitsInClassThree) {
  swarm.join_peer(key(0));
  ASSERT_EQ(dials_of(key(0)), 1u);
  // The explicit pass retries after attempts x 1 s, ahead of the retry classes.
  const int classes[5] = {1, 2, 2, 3, 3};
  for (int failure = 1; failure <= 5; ++failure) {
    if (failure > 1) {
      const int64_t waited = wait_for_dial(key(0), 10000);
      EXPECT_GE(waited, (failure - 1) * 1000) << failure;
      EXPECT_LE(waited, (failure - 1) * 1000 + 10) << failure;
    }
    swarm.connect_failed(key(0));
    EXPECT_EQ(swarm.find_peer(key(0))->attempts, failure);
    EXPECT_EQ(swarm.retry_class(key(0)), classes[failure - 1]);
  }
  // Past 4 failures only class 3 brings it back, with attempts held at 3.
  EXPECT_TRUE(swarm.find_peer(key(0))->waiting);
  // 390 s ends just short of the 396 s interval, so no dial may occur yet. The next wait extends
  // the window to 800 s, beyond twice the interval, 792 s.
  EXPECT_EQ(wait_for_dial(key(0), 390000, 1000), -1);
  EXPECT_NE(wait_for_dial(key(0), 410000, 1000), -1);
  EXPECT_EQ(swarm.find_peer(key(0))->attempts, 3);
  // A peer being dialled sits in no retry class.
  EXPECT_EQ(swarm.retry_class(key(0)), -1);
}

TEST_F(Swarm, IncomingConnectionReplacesOwnDial) {
  swarm.join_topic(topic(1), true, true);
  swarm.peer_found(key(0), topic(1));
  auto s = swarm.status();
  ASSERT_EQ(s.connecting, 1);
  ASSERT_EQ(s.all_connections, 1);
  ASSERT_EQ(s.client_connections, 1);

  // The slot moves from connecting to connected, so the total stays at 1. The client count drops
  // to 0 because it covers running dials and connections we opened, and this one was opened by the
  // other side.
  swarm.connected(id_of(0), key(0), false);
  s = swarm.status();
  EXPECT_EQ(s.all_connections, 1);
  EXPECT_EQ(s.connecting, 0);
  EXPECT_EQ(s.client_connections, 0);
  EXPECT_EQ(s.peers_connected, 1);

  // The dial that lost the race fails later; it is no longer counted.
  swarm.connect_failed(key(0));
  EXPECT_EQ(swarm.status().all_connections, 1);

  clock.advance(500);
  swarm.tick(clock.now());
  // The totals return to exactly 0 only if the late failure took nothing from them.
  swarm.disconnected(id_of(0));
  s = swarm.status();
  EXPECT_EQ(s.all_connections, 0);
  EXPECT_EQ(s.peers_connected, 0);
  EXPECT_EQ(s.client_connections, 0);

  const auto events = drain();
  // The lost dial adds no event of its own; only the opening and the end of the connection are
  // reported.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].peer_id, id_of(0));
  EXPECT_EQ(events[0].public_key, key(0));
  EXPECT_FALSE(events[0].client);
  EXPECT_TRUE(events[0].connected);
  EXPECT_EQ(events[1].peer_id, id_of(0));
  EXPECT_FALSE(events[1].connected);
  EXPECT_FALSE(swarm.next_event(nullptr));
}

TEST_F(Swarm, DiscoveriesOutsideJoinedTopicsAreIgnored) {
  enum Found { kJoined, kOther, kNone };
  struct Case {
    const char* name;
    bool join_topic;
    bool peer_explicit;
    Found under;
    bool accepted;
  } cases[] = {
      {"joined topic", true, false, kJoined, true},
      {"other topic", true, false, kOther, false},
      {"no topic while joined", true, false, kNone, true},
      {"explicit under other topic while joined", true, true, kOther, false},
      {"no topics joined", false, false, kOther, false},
      {"no topics joined, no topic", false, false, kNone, false},
      {"no topics joined, explicit", false, true, kOther, true},
      {"no topics joined, explicit, no topic", false, true, kNone, true},
  };
  // A discovery counts as accepted when it causes a new dial. Being known is not enough, since an
  // explicit peer stays known even when the discovery is ignored.
  for (const auto& c : cases) {
    SwarmManager s;
    std::vector<Key32> dials;
    s.init(
        key(kOwn), [&](const Key32& k) { dials.push_back(k); }, [] { return 0; });
    if (c.join_topic) s.join_topic(topic(1), false, true);
    if (c.peer_explicit) {
      s.join_peer(key(0));
      // Without this failure the dial from join_peer would still be running, and an accepted
      // discovery would look the same as an ignored one.
      s.connect_failed(key(0));  // idle, waiting to retry
    }
    // The count is taken after join_peer, which dials by itself.
    const size_t before = dials.size();
    const std::optional<Key32> t = c.under == kJoined  ? std::optional(topic(1))
                                   : c.under == kOther ? std::optional(topic(2))
                                                       : std::nullopt;
    s.peer_found(key(0), t);
    EXPECT_EQ(s.find_peer(key(0)) != nullptr, c.accepted || c.peer_explicit) << c.name;
    EXPECT_EQ(dials.size() > before, c.accepted) << c.name;
    // A discovery that names no topic is filed under the joined one, which keeps the peer wanted.
    if (c.accepted && c.under == kNone && c.join_topic) {
      EXPECT_EQ(s.find_peer(key(0))->topics.count(topic(1)), 1u) << c.name;
    }
  }
}

TEST_F(Swarm, FoundAgainResetsAFailingPeerButNotAProvenDialledOne) {
  swarm.join_topic(topic(1), false, true);
  swarm.peer_found(key(0), topic(1));
  swarm.connect_failed(key(0));
  ASSERT_EQ(swarm.find_peer(key(0))->attempts, 1);
  swarm.peer_found(key(0), topic(1));  // priority 0: history reset, dialled at once
  EXPECT_EQ(dials_of(key(0)), 2u);
  EXPECT_EQ(swarm.find_peer(key(0))->attempts, 0);

  swarm.connected(id_of(0), key(0), true);
  advance(20000, 1000);
  swarm.disconnected(id_of(0));  // attempts 1, priority 4 from here on
  ASSERT_NE(wait_for_dial(key(0), 3000), -1);
  swarm.connect_failed(key(0));
  ASSERT_EQ(swarm.find_peer(key(0))->attempts, 2);
  swarm.peer_found(key(0), topic(1));  // proven and dialled by us: the count stays
  EXPECT_EQ(swarm.find_peer(key(0))->attempts, 2);
  // The four dials are the first discovery, the rediscovery, the retry after the connection and
  // the last rediscovery. No time passes before the fourth, so being found again cuts the wait
  // short even where the count is kept.
  EXPECT_EQ(dials_of(key(0)), 4u);
}

TEST_F(Swarm, FlushedExactlyWhenQueueEmptyAndNothingConnecting) {
  auto expect = [&](bool flushed, int queue, int connecting, const char* when) {
    const auto s = swarm.status();
    EXPECT_EQ(s.flushed, flushed) << when;
    EXPECT_EQ(s.queue_size, queue) << when;
    EXPECT_EQ(s.connecting, connecting) << when;
  };
  expect(true, 0, 0, "fresh");
  swarm.join_topic(topic(1), false, true);
  find(0, 5);
  expect(false, 2, 3, "dialling with a queue");
  for (int i = 0; i < 3; ++i) swarm.connected(id_of(i), key(i), true);
  expect(false, 0, 2, "queue drained, dials running");
  swarm.connected(id_of(3), key(3), true);
  // A peer waiting in a retry class is neither queued nor connecting, so key(4) does not hold back
  // flushed.
  swarm.connect_failed(key(4));
  expect(true, 0, 0, "all settled");

  SwarmManager idle;  // no dialler: peers wait in the queue, nothing connecting
  idle.join_topic(topic(1), false, true);
  idle.peer_found(key(0), topic(1));
  EXPECT_FALSE(idle.status().flushed);
  EXPECT_EQ(idle.status().connecting, 0);
}

TEST_F(Swarm, LeavePeerCollects) {
  struct Case {
    const char* name;
    std::function<void()> bring;  // into the state left from
    bool known_after_leave;
  } cases[] = {
      {"waiting after a failure", [&] { swarm.connect_failed(key(0)); }, false},
      {"dialling", [] {}, true},
      {"connected", [&] { swarm.connected(id_of(0), key(0), true); }, true},
  };
  // Both endings are reported in every case although at most one matches something running, so the
  // surplus report must change no count. The peer is gone at the end of each case, and the next
  // join_peer starts afresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swarm.join_peer(key(0));
    c.bring();
    swarm.leave_peer(key(0));
    EXPECT_EQ(swarm.find_peer(key(0)) != nullptr, c.known_after_leave);
    EXPECT_EQ(swarm.status().explicit_count, 0);
    // Whatever was running ends; the peer is then gone and not retried.
    swarm.connect_failed(key(0));
    swarm.disconnected(id_of(0));
    EXPECT_EQ(swarm.find_peer(key(0)), nullptr);
    EXPECT_EQ(swarm.retry_class(key(0)), -1);
    const size_t dials = dialled.size();
    // 20 s exceeds both the explicit pass's delay of 1 s per attempt and twice the class 2
    // interval, 19.8 s.
    advance(20000, 500);
    EXPECT_EQ(dialled.size(), dials);
    const auto s = swarm.status();
    EXPECT_EQ(s.peers_known, 0);
    EXPECT_EQ(s.all_connections, 0);
    EXPECT_EQ(s.client_connections, 0);
  }
}

TEST_F(Swarm, LeaveTopicKeepsConnectionsAndDropsTheRest) {
  swarm.join_topic(topic(1), false, true);
  swarm.join_topic(topic(2), false, true);
  find(0, 6, 1);                            // 0-2 dialled, 3-5 queued
  swarm.peer_found(key(5), topic(2));       // 5 is also under topic 2
  swarm.connected(id_of(0), key(0), true);  // 3 dialled
  swarm.connect_failed(key(1));             // waiting; 4 dialled
  swarm.leave_topic(topic(1));
  EXPECT_TRUE(swarm.topic_joined(topic(2)));
  EXPECT_NE(swarm.find_peer(key(0)), nullptr);  // connected
  EXPECT_EQ(swarm.find_peer(key(1)), nullptr);  // was waiting
  EXPECT_NE(swarm.find_peer(key(5)), nullptr);  // still wanted under topic 2
  auto s = swarm.status();
  EXPECT_EQ(s.queue_size, 1);
  // Peers 2, 3 and 4 are still being dialled: leaving the topic does not cancel attempts, and
  // their slots stay taken until an outcome arrives.
  EXPECT_EQ(s.connecting, 3);
  swarm.disconnected(id_of(0));
  EXPECT_EQ(swarm.find_peer(key(0)), nullptr);  // not retried
  // The first of these failures frees the slot that lets key(5) be dialled. With no topic left,
  // the failed peers are forgotten instead of waiting for a retry.
  for (int i = 2; i <= 4; ++i) swarm.connect_failed(key(i));
  EXPECT_EQ(swarm.status().peers_known, 1);
  EXPECT_EQ(dialled.back(), key(5));
}

// The own key arrives by all three routes, as an explicit peer, a discovery and an incoming
// connection, and the ticks give a delayed dial the chance to appear.
TEST_F(Swarm, OwnKeyIsNeverAPeer) {
  swarm.join_topic(topic(1), false, true);
  swarm.join_peer(key(kOwn));
  swarm.peer_found(key(kOwn), topic(1));
  swarm.connected(7, key(kOwn), false);
  advance(100);
  const auto s = swarm.status();
  EXPECT_EQ(s.peers_known, 0);
  EXPECT_EQ(s.explicit_count, 0);
  EXPECT_EQ(s.all_connections, 0);
  EXPECT_TRUE(dialled.empty());
  EXPECT_FALSE(swarm.next_event(nullptr));
}

TEST_F(Swarm, OutcomesOfAttemptsMadeElsewhereKeepTheCountsRight) {
  swarm.join_topic(topic(1), false, true);
  find(0, 4);  // 3 dialling
  // A failed connect that the swarm did not start lowers nothing.
  swarm.connect_failed(key(50));
  EXPECT_EQ(swarm.status().connecting, 3);
  EXPECT_EQ(dialled.size(), 3u);
  // A connection dialled outside the swarm counts as open, and its end balances.
  swarm.connected(id_of(60), key(60), true);
  auto s = swarm.status();
  EXPECT_EQ(s.connecting, 3);
  EXPECT_EQ(s.all_connections, 4);
  EXPECT_EQ(s.client_connections, 4);
  swarm.disconnected(id_of(60));
  s = swarm.status();
  EXPECT_EQ(s.all_connections, 3);
  EXPECT_EQ(s.client_connections, 3);
  EXPECT_EQ(swarm.find_peer(key(60)), nullptr);  // no topic, not explicit: forgotten
  // A second report for a key already connected replaces the first.
  swarm.connected(id_of(0), key(0), true);
  // The first report freed a slot that key(3) took, so three dials run beside the one connection.
  // The second turns that connection into an incoming one, leaving only the three dials in the
  // client count.
  swarm.connected(id_of(0), key(0), false);
  s = swarm.status();
  EXPECT_EQ(s.peers_connected, 1);
  EXPECT_EQ(s.all_connections, 4);  // one open, three dialling
  EXPECT_EQ(s.client_connections, 3);
  swarm.disconnected(id_of(0));
  s = swarm.status();
  EXPECT_EQ(s.peers_connected, 0);
  EXPECT_EQ(s.all_connections, 3);
}

// The failure arrives before the dial call returns. Since a failure for a peer that is not
// connecting lowers nothing, the slot has to be counted before the dialler is called, or it would
// stay taken.
TEST_F(Swarm, DiallerMayReportFailureAtOnce) {
  // Every dial fails inside the call; peers fail four times and are forgotten, one by one.
  on_dial = [this](const Key32& k) { swarm.connect_failed(k); };
  swarm.join_topic(topic(1), false, true);
  find(0, 10);
  // Three retries take at most 2 * (3300 + 9900 + 9900) = 46200 ms plus polling steps, so two
  // minutes let all 10 peers use their 4 dials, 40 in total.
  advance(120000, 100);
  const auto s = swarm.status();
  EXPECT_EQ(s.peers_known, 0);
  EXPECT_EQ(s.connecting, 0);
  EXPECT_EQ(s.all_connections, 0);
  EXPECT_EQ(dialled.size(), 40u);
}

}  // namespace
}  // namespace corvane::swarm_test
