// The pure parts of the DHT bring-up: peer ids from keys, the LAN address list, the bootstrap list
// without the node's own address, the default list.
#include <gtest/gtest.h>

#include "transport/dht_link.h"

namespace corvane {
namespace {

IPv4Address addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) {
  return IPv4Address::from(a, b, c, d, port);
}

// The defaults describe an external IPv4 interface, the kind collect_lan_addresses keeps.
InterfaceAddress iface(IPv4Address a, bool internal = false, bool ipv4 = true) {
  InterfaceAddress i;
  i.address = a;
  i.internal = internal;
  i.ipv4 = ipv4;
  return i;
}

// The modulus is 2147483646, which keeps ids within 2 to 2147483647: 0x7FFFFFFD is the largest
// remainder and gives the greatest int32_t, while 0x7FFFFFFE wraps to 0 and gives 2. Ids 0 and 1
// never come out.
TEST(PeerIdOfKey, FirstFourBytesBigEndianModuloPlusTwo) {
  struct Case {
    uint8_t b[4];
    int32_t id;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 2},
      {{0x00, 0x00, 0x00, 0x05}, 7},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 5},  // 4294967295 mod 2147483646 = 3
      {{0x7F, 0xFF, 0xFF, 0xFD}, 2147483647},
      {{0x7F, 0xFF, 0xFF, 0xFE}, 2},
      {{0x12, 0x34, 0x56, 0x78}, 0x12345678 + 2},
  };
  for (const Case& c : cases) {
    Key32 k{};
    std::copy(c.b, c.b + 4, k.begin());
    k[31] = 0xAA;  // only the first four bytes count
    EXPECT_EQ(peer_id_of_key(k), c.id) << key_short(k);
  }
}

// Neither entry qualifies: the first is internal, the second is not IPv4. The result then falls
// back to the bound address, so the count is 1 and not 0.
TEST(LanAddresses, AllInternalInterfacesGiveTheBoundAddress) {
  std::vector<InterfaceAddress> list = {iface(addr(127, 0, 0, 1), true), iface(addr(0, 0, 0, 0), false, false)};
  IPv4Address out[8];
  ASSERT_EQ(collect_lan_addresses(list, true, addr(0, 0, 0, 0, 4000), out, 8), 1);
  EXPECT_EQ(out[0], addr(0, 0, 0, 0, 4000));
}

TEST(LanAddresses, TenInterfacesGiveTheFirstEightWithTheBoundPort) {
  std::vector<InterfaceAddress> list = {iface(addr(127, 0, 0, 1), true)};
  for (uint8_t i = 1; i <= 10; ++i) list.push_back(iface(addr(10, 0, i, 2)));
  IPv4Address out[8];
  ASSERT_EQ(collect_lan_addresses(list, true, addr(0, 0, 0, 0, 5000), out, 8), 8);
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], addr(10, 0, uint8_t(i + 1), 2, 5000));
}

TEST(LanAddresses, SkipsInternalAndNonIpv4InEnumerationOrder) {
  std::vector<InterfaceAddress> list = {iface(addr(192, 168, 1, 5)), iface(addr(127, 0, 0, 1), true),
                                        iface(addr(0, 0, 0, 0), false, false), iface(addr(10, 1, 1, 1))};
  IPv4Address out[8];
  ASSERT_EQ(collect_lan_addresses(list, true, addr(0, 0, 0, 0, 6000), out, 8), 2);
  EXPECT_EQ(out[0], addr(192, 168, 1, 5, 6000));
  EXPECT_EQ(out[1], addr(10, 1, 1, 1, 6000));
}

TEST(LanAddresses, FailedEnumerationOrABoundHostGiveTheBoundAddressAlone) {
  std::vector<InterfaceAddress> list = {iface(addr(10, 0, 0, 2))};
  IPv4Address out[8];
  ASSERT_EQ(collect_lan_addresses(list, false, addr(0, 0, 0, 0, 7000), out, 8), 1);
  EXPECT_EQ(out[0], addr(0, 0, 0, 0, 7000));
  ASSERT_EQ(collect_lan_addresses(list, true, addr(127, 0, 0, 2, 7000), out, 8), 1);
  EXPECT_EQ(out[0], addr(127, 0, 0, 2, 7000));
}

TEST(BootstrapList, DefaultNodesAreOnLoopbackOnly) {
  std::vector<std::string> nodes = default_bootstrap_nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], "127.0.0.1:49737");
  EXPECT_EQ(nodes[1], "127.0.0.2:49737");
  EXPECT_EQ(nodes[2], "127.0.0.3:49737");
}

TEST(BootstrapList, OwnAddressIsLeftOut) {
  const std::vector<std::string> nodes = {"127.0.0.1:49737", "127.0.0.2:49737", "10.0.0.7:49737",
                                          "10.0.0.9:49737",  "127.0.0.1:5000",  "not an address"};
  const IPv4Address lan[] = {addr(10, 0, 0, 7, 49737)};
  struct Case {
    IPv4Address bound;
    std::vector<std::string> kept;
  } cases[] = {
      // Bound to one host: only that host on that port is ourselves.
      {addr(127, 0, 0, 2, 49737),
       {"127.0.0.1:49737", "10.0.0.7:49737", "10.0.0.9:49737", "127.0.0.1:5000", "not an address"}},
      // Bound to every interface: loopback and the LAN addresses on our port reach us.
      {addr(0, 0, 0, 0, 49737), {"10.0.0.9:49737", "127.0.0.1:5000", "not an address"}},
      {addr(0, 0, 0, 0, 6000), nodes},
  };
  for (const Case& c : cases) EXPECT_EQ(without_own_address(nodes, c.bound, lan, 1), c.kept) << c.bound.to_string();
}

TEST(ConnectionPathNames, AsTheScriptsSeeThem) {
  // EXPECT_STREQ compares the characters; a plain equality check on C strings would compare
  // pointers.
  EXPECT_STREQ(to_string(ConnectionPath::kNone), "");
  EXPECT_STREQ(to_string(ConnectionPath::kDirect), "direct");
  EXPECT_STREQ(to_string(ConnectionPath::kLan), "LAN");
  EXPECT_STREQ(to_string(ConnectionPath::kConsistentPunch), "consistent punch");
  EXPECT_STREQ(to_string(ConnectionPath::kRandomPunch), "random punch");
}

}  // namespace
}  // namespace corvane
