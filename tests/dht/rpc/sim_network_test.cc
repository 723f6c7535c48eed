// The simulated network: delivery, delay, loss, TTL and the NAT models.
#include "testkit/sim_network.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::testkit {
namespace {

// Sends small text datagrams through SimNetwork and checks what arrives, when and from which
// address. A test opens its sockets, attaches an Inbox to the receivers, sends, and then advances
// the simulated clock, because delivery happens while the network runs and not inside send.
// Datagrams that go missing are checked through the counters in net.stats(). An Inbox hands its
// own address to the socket callback, so it must stay in place while the network runs.
struct Inbox {
  std::vector<std::pair<IPv4Address, std::string>> got;
  std::vector<uint64_t> at;
  // Records the sender as the receiver sees it, which behind a NAT is the translated address.
  // `got` and `at` grow together, so equal indexes describe the same datagram.
  void attach(SimSocket* s, SimNetwork& net) {
    s->on_receive([this, &net](const IPv4Address& from, const uint8_t* p, size_t n) {
      got.emplace_back(from, std::string(reinterpret_cast<const char*>(p), n));
      at.push_back(net.now());
    });
  }
};

void send_text(SimSocket* s, const IPv4Address& to, const std::string& text, int ttl = 64) {
  s->send(to, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ttl);
}

// Port 0 because these name hosts; the real port comes from open_socket().
const IPv4Address kPubA = IPv4Address::from(20, 0, 0, 1, 0);
const IPv4Address kPubB = IPv4Address::from(20, 0, 0, 2, 0);
const IPv4Address kPubC = IPv4Address::from(20, 0, 0, 3, 0);
const IPv4Address kNatPub = IPv4Address::from(30, 0, 0, 1, 0);
const IPv4Address kLan = IPv4Address::from(192, 168, 1, 2, 0);

TEST(SimNetwork, DeliversAfterTheLinkDelay) {
  // Seed 1, with the clock starting at 1000.
  SimNetwork net(1, 1000);
  net.set_default_link({.delay_ms = 20});
  SimSocket* a = net.add_host(kPubA)->open_socket(1);
  SimSocket* b = net.add_host(kPubB)->open_socket(2);
  // A link set for one pair overrides the default, so arrival is at 1005 and not 1020.
  net.set_link(&a->host(), &b->host(), {.delay_ms = 5});
  Inbox in;
  in.attach(b, net);
  send_text(a, b->local_address(), "hi");
  EXPECT_TRUE(in.got.empty());  // never inside send
  net.run_for(100);
  ASSERT_EQ(in.got.size(), 1u);
  EXPECT_EQ(in.got[0].first, a->local_address());
  EXPECT_EQ(in.at[0], 1005u);
  // The clock runs on to the end of the requested span, past the last delivery.
  EXPECT_EQ(net.now(), 1100u);
}

TEST(SimNetwork, SeededLossIsDeterministic) {
  // Builds a new network on each call, so two runs share nothing but the seed.
  auto run = [](uint64_t seed) {
    SimNetwork net(seed);
    net.set_default_link({.delay_ms = 1, .jitter_ms = 5, .loss = 0.3});
    SimSocket* a = net.add_host(kPubA)->open_socket(1);
    SimSocket* b = net.add_host(kPubB)->open_socket(2);
    Inbox in;
    in.attach(b, net);
    // All 200 leave at the same instant. Jitter can reorder them and loss removes some, so the
    // joined string captures both effects.
    for (int i = 0; i < 200; ++i) send_text(a, b->local_address(), std::to_string(i));
    net.run_for(100);
    std::string order;
    for (auto& g : in.got) order += g.second + ",";
    return order;
  };
  EXPECT_EQ(run(5), run(5));
  EXPECT_NE(run(5), run(6));
}

TEST(SimNetwork, ClosedPortsAndUnknownHostsDrop) {
  SimNetwork net;
  SimSocket* a = net.add_host(kPubA)->open_socket(1);
  SimHost* hb = net.add_host(kPubB);
  SimSocket* b = hb->open_socket(2);
  // The port is already taken on this host, so no second socket is given out.
  EXPECT_EQ(hb->open_socket(2), nullptr);
  // Closing before the send makes the first datagram find its host but no socket, while the second
  // finds no host at all. Each drop has its own counter.
  b->close();
  send_text(a, IPv4Address::from(20, 0, 0, 2, 2), "x");
  send_text(a, IPv4Address::from(99, 0, 0, 1, 2), "x");
  net.run_for(100);
  EXPECT_EQ(net.stats().no_socket, 1u);
  EXPECT_EQ(net.stats().unroutable, 1u);
}

struct NatCase {
  const char* name;
  NatMapping mapping;
  NatFiltering filtering;
  // Whether B and C see the same public port for the one inside socket.
  bool same_port_for_two_destinations;
  bool stranger_gets_in;         // C, never contacted, sends to the mapped port
  bool other_port_of_b_gets_in;  // B from another port
};

TEST(SimNetwork, NatModels) {
  const NatCase cases[] = {
      {"consistent, port-dependent filter", NatMapping::kEndpointIndependent, NatFiltering::kAddressAndPortDependent,
       true, false, false},
      {"consistent, address-dependent filter", NatMapping::kEndpointIndependent, NatFiltering::kAddressDependent, true,
       false, true},
      {"full cone", NatMapping::kEndpointIndependent, NatFiltering::kEndpointIndependent, true, true, true},
      {"random per destination", NatMapping::kRandomPerDestination, NatFiltering::kAddressAndPortDependent, false,
       false, false},
  };
  for (const auto& c : cases) {
    SimNetwork net(3);
    SimNat* nat = net.add_nat(kNatPub, {.mapping = c.mapping, .filtering = c.filtering});
    SimSocket* inside = net.add_host_behind(nat, kLan)->open_socket(5000);
    SimSocket* b = net.add_host(kPubB)->open_socket(1);
    // A second port on B's host, which separates filtering by address from filtering by address
    // and port.
    SimSocket* b2 = b->host().open_socket(2);
    SimSocket* cc = net.add_host(kPubC)->open_socket(1);
    Inbox at_b, at_c, at_inside;
    at_b.attach(b, net);
    at_c.attach(cc, net);
    at_inside.attach(inside, net);
    // Sending to both B and C creates the mappings and also opens the filter for each of them.
    send_text(inside, b->local_address(), "to b");
    send_text(inside, cc->local_address(), "to c");
    net.run_for(100);
    // Both inboxes are indexed below, so an empty one has to end the test here.
    ASSERT_EQ(at_b.got.size(), 1u) << c.name;
    ASSERT_EQ(at_c.got.size(), 1u) << c.name;
    const IPv4Address seen = at_b.got[0].first;
    EXPECT_TRUE(seen.same_host(kNatPub)) << c.name;
    EXPECT_NE(seen.port, 5000) << c.name;  // translated
    EXPECT_EQ(seen.port == at_c.got[0].first.port, c.same_port_for_two_destinations) << c.name;
    // Answers: B from its own port always gets in.
    send_text(b, seen, "reply");
    net.run_for(100);
    EXPECT_EQ(at_inside.got.size(), 1u) << c.name;
    // A stranger D sends to the port B saw.
    SimSocket* d = net.add_host(IPv4Address::from(20, 0, 0, 9, 0))->open_socket(1);
    send_text(d, seen, "stranger");
    send_text(b2, seen, "other port");
    net.run_for(100);
    // The count includes the earlier reply and each bool adds 0 or 1: the address-dependent filter
    // gives 1 + 0 + 1 = 2, the full cone 3.
    size_t expect = 1 + c.stranger_gets_in + c.other_port_of_b_gets_in;
    EXPECT_EQ(at_inside.got.size(), expect) << c.name;
  }
}

TEST(SimNetwork, LowTtlOpensTheMappingWithoutReachingTheFarSide) {
  SimNetwork net;
  SimNat* nat = net.add_nat(kNatPub, {});
  SimSocket* inside = net.add_host_behind(nat, kLan)->open_socket(5000);
  SimSocket* b = net.add_host(kPubB)->open_socket(1);
  Inbox at_b, at_inside;
  at_b.attach(b, net);
  at_inside.attach(inside, net);
  // A TTL of 1 is enough to pass the NAT, which records the mapping, but the datagram expires
  // before B.
  send_text(inside, b->local_address(), "probe", 1);
  net.run_for(100);
  EXPECT_TRUE(at_b.got.empty());
  EXPECT_EQ(net.stats().ttl_expired, 1u);
  uint16_t port = 0;
  // Looks up the public port for this pair of addresses, since B received nothing to read it from.
  ASSERT_TRUE(nat->mapped_port(inside->local_address(), b->local_address(), &port));
  // The far side can now come in through the mapping the probe made.
  send_text(b, IPv4Address::from(30, 0, 0, 1, port), "in");
  // B sends from the very address and port the probe was aimed at, so the NAT's filter lets it in.
  net.run_for(100);
  EXPECT_EQ(at_inside.got.size(), 1u);
}

TEST(SimNetwork, MappingsExpireAndLanPeersTalkDirectly) {
  SimNetwork net;
  // The short timeout lets a mapping expire within the 2000 ms of silence below.
  SimNat* nat = net.add_nat(kNatPub, {.mapping_timeout_ms = 1000});
  SimSocket* inside = net.add_host_behind(nat, kLan)->open_socket(5000);
  SimSocket* neighbour = net.add_host_behind(nat, IPv4Address::from(192, 168, 1, 3, 0))->open_socket(6000);
  SimSocket* b = net.add_host(kPubB)->open_socket(1);
  Inbox at_b, at_inside, at_neighbour;
  at_b.attach(b, net);
  at_inside.attach(inside, net);
  at_neighbour.attach(neighbour, net);
  send_text(inside, b->local_address(), "out");
  send_text(inside, neighbour->local_address(), "lan");
  net.run_for(100);
  ASSERT_EQ(at_b.got.size(), 1u);
  ASSERT_EQ(at_neighbour.got.size(), 1u);
  EXPECT_EQ(at_neighbour.got[0].first, inside->local_address());  // untranslated on the LAN
  net.run_for(2000);
  // Uses the public address B saw earlier. Its mapping is gone by now, and the NAT counts the
  // datagram as filtered.
  send_text(b, at_b.got[0].first, "late");
  net.run_for(100);
  EXPECT_TRUE(at_inside.got.empty());
  EXPECT_EQ(net.stats().filtered, 1u);
}

TEST(SimNetwork, TimersShareTheClock) {
  // Starting the clock at 0 makes a delay and its firing time the same number.
  SimNetwork net(1, 0);
  std::vector<uint64_t> fired;
  // Scheduled with the later timer first, so firing order has to come from the times and not from
  // the calls.
  net.schedule(50, [&] { fired.push_back(net.now()); });
  net.schedule(10, [&] { fired.push_back(net.now()); });
  // Takes a point in time, not a span: the timer at 10 fires and the one at 50 stays queued for
  // the next run.
  net.run_until(30);
  EXPECT_EQ(fired, (std::vector<uint64_t>{10}));
  net.run_until(100);
  EXPECT_EQ(fired, (std::vector<uint64_t>{10, 50}));
}

}  // namespace
}  // namespace corvane::testkit
