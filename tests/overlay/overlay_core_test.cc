// The node's core on its own: multiplexer reports for known and new connections, dropped peers,
// and removing every transport (what detach does) failing the fetches that lose their holders.

#include "overlay/overlay_core.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mux/mux_link.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

using testkit::MuxLink;

class OverlayCoreTest : public ::testing::Test {
 protected:
  OverlayCoreTest() : events(std::make_shared<vaeloverlay::EventQueue>()) {
    for (auto* side : {&a, &b}) {
      *side = std::make_shared<OverlayCore>(events);
      (*side)->create_engine({});
      (*side)->engine->tick(1000);
    }
  }
  std::shared_ptr<vaeloverlay::EventQueue> events;
  std::shared_ptr<OverlayCore> a, b;
  MuxLink link;
};

TEST_F(OverlayCoreTest, ARepeatedReportKeepsTheTransport) {
  a->udx_add_peer(7, link.a.get());
  b->udx_add_peer(9, link.b.get());
  OverlayTransport* first = a->transports.at(7).get();
  a->udx_add_peer(7, link.a.get());
  EXPECT_EQ(a->transports.at(7).get(), first);
  EXPECT_EQ(a->peer_count(), 1u);
  a->udx_add_peer(8, nullptr);
  EXPECT_EQ(a->transports.size(), 1u);
}

TEST_F(OverlayCoreTest, ANewMultiplexerReplacesTheTransportOfTheOldConnection) {
  a->udx_add_peer(7, link.a.get());
  b->udx_add_peer(9, link.b.get());
  MuxLink second;
  a->udx_add_peer(7, second.a.get());
  b->udx_add_peer(9, second.b.get());
  EXPECT_EQ(a->transports.at(7)->mux(), second.a.get());
  EXPECT_TRUE(a->transports.at(7)->channel_open());
  EXPECT_EQ(a->peer_count(), 1u);
}

TEST_F(OverlayCoreTest, RemovingEveryTransportFailsFetchesThatLoseTheirLastHolder) {
  a->udx_add_peer(7, link.a.get());
  b->udx_add_peer(9, link.b.get());
  a->engine->fetch(std::string(64, 'a'), testkit::TempDir().file("out"));
  a->drop_peer(3);  // unknown: nothing
  EXPECT_EQ(a->peer_count(), 1u);
  a->remove_all_transports();
  EXPECT_TRUE(a->transports.empty());
  EXPECT_EQ(a->peer_count(), 0u);
  auto all = events->take_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text, "every holder disconnected");
  EXPECT_EQ(b->peer_count(), 0u);  // our channel closed on its side too
}

}  // namespace
}  // namespace corvane
