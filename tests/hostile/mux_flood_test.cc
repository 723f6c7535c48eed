// A connected peer floods our multiplexer: opens of protocols nobody serves, opens of the overlay
// protocol while no overlay is attached (they wait for a channel), messages queued for those
// waiting opens, messages and closes for channels that do not exist, rejects, out-of-order ids
// and batches of all of these. Meanwhile the "godot-rpc" channel carries engine packets both ways
// and must deliver every one, in order; the multiplexer's waiting state stays within its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "common/log.h"
#include "mux/mux_link.h"
#include "mux/protomux.h"
#include "mux/protomux_batch.h"

namespace corvane::hostile {
namespace {

using testkit::Bytes;

// Our side of an encrypted connection: the "godot-rpc" channel as the transport opens it, and a
// pair handler for the overlay protocol that waits (no overlay attached yet).
struct OurSide {
  explicit OurSide(Protomux& m) : mux(m) {
    mux.pair("vael-overlay/v2", [this](const std::string&, const Bytes&) { ++overlay_opens; });
    rpc = mux.create_channel("godot-rpc");
    rpc->add_message([this](const uint8_t* p, size_t n, ProtomuxChannel&) { got.emplace_back(p, p + n); });
    rpc->on_close = [this](bool) { rpc_closed = true; };
    rpc->open();
  }
  // The multiplexer outlives us and closes the channel when it goes.
  ~OurSide() {
    if (rpc) rpc->on_close = nullptr;
  }
  void check_bounds(const char* when) {
    const ProtomuxLimits& l = mux.limits();
    max_pending = std::max(max_pending, mux.pending_open_count());
    max_buffered = std::max(max_buffered, mux.buffered_bytes());
    max_infos = std::max(max_infos, mux.info_count());
    EXPECT_LE(mux.pending_open_count(), l.max_pending_opens) << when;
    EXPECT_LE(mux.buffered_bytes(), l.max_buffered_bytes) << when;
    EXPECT_LE(mux.remote_slot_count(), l.max_remote_slots) << when;
    // Infos: ours, plus at most one per waiting open.
    EXPECT_LE(mux.info_count(), 2 + l.max_pending_opens) << when;
  }
  Protomux& mux;
  ProtomuxChannel* rpc = nullptr;
  std::vector<Bytes> got;
  bool rpc_closed = false;
  int overlay_opens = 0;
  size_t max_pending = 0, max_buffered = 0, max_infos = 0;
};

Bytes packet(uint32_t n) {
  Bytes b(64 + n % 200);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(n * 31 + i);
  b[0] = uint8_t(n), b[1] = uint8_t(n >> 8), b[2] = uint8_t(n >> 16);
  return b;
}

// Frames a hostile peer sends. It leaves its own "godot-rpc" channel (remote id 1) alone: closing
// or filling that is its right and harms only itself. Everything else is fair game: ids from 2 up
// and channel 0.
class Flooder {
 public:
  explicit Flooder(uint64_t seed) : rng_(seed) {}

  Bytes next() {
    switch (rng_() % 9) {
      case 0:  // a protocol nobody serves, with a large handshake
        return testkit::open_frame(take_id(), "junk/" + std::to_string(rng_() % 100000), random(rng_() % 16),
                                   random(rng_() % 4096));
      case 1:  // the overlay, while none is attached: it waits for a channel
      case 2:
        return testkit::open_frame(take_id(), "vael-overlay/v2", random(rng_() % 8), random(rng_() % 256));
      case 3:  // messages for opens that may be waiting
      case 4:
        return testkit::message_frame(2 + rng_() % next_id_, rng_() % 16, random(rng_() % 8192));
      case 5:
        return testkit::close_frame(2 + rng_() % (next_id_ + 2));
      case 6:
        return testkit::reject_frame(2 + rng_() % 50);  // never ours: our rpc channel is 1
      case 7:
        return testkit::open_frame(next_id_ + 2 + rng_() % 1000, "godot-rpc");  // an id out of order
      default:
        return batch();
    }
  }

 private:
  uint64_t take_id() {
    // Reuse a low id now and then (a close may have freed it), otherwise grow the table.
    if (rng_() % 4 == 0) return 2 + rng_() % (next_id_ - 1);
    return next_id_++;
  }
  Bytes random(size_t n) {
    Bytes b(n);
    for (auto& c : b) c = uint8_t(rng_());
    return b;
  }
  Bytes batch() {
    ProtomuxBatch b;
    const int items = 1 + int(rng_() % 40);
    for (int i = 0; i < items; ++i) {
      const Bytes p = random(rng_() % 512);
      const uint64_t channel = rng_() % (next_id_ + 1);
      b.append_message(channel == 1 ? 0 : channel, rng_() % 8, p.data(), p.size());
    }
    Bytes frame(b.frame_size());
    b.write_frame(frame.data());
    return frame;
  }

  std::mt19937_64 rng_;
  uint64_t next_id_ = 2;
};

TEST(HostileMux, FloodFromAConnectedPeerLeavesItsEnginePacketsWhole) {
  testkit::MuxLink link;  // direct: a frame reaches the other side inside the send
  // The peer answers our "godot-rpc" open with its own channel, which takes its local id 1.
  ProtomuxChannel* theirs = nullptr;
  std::vector<Bytes> they_got;
  link.b->pair("godot-rpc", [&](const std::string& p, const Bytes& id) {
    theirs = link.b->create_channel(p, id);
    theirs->add_message([&](const uint8_t* d, size_t n, ProtomuxChannel&) { they_got.emplace_back(d, d + n); });
    theirs->open();
  });
  OurSide ours(*link.a);
  ASSERT_NE(theirs, nullptr);
  ASSERT_TRUE(ours.rpc->is_open());
  ASSERT_TRUE(theirs->is_open());

  size_t log_lines = 0;
  log::set_sink([&](const std::string&) { ++log_lines; });
  Flooder flood(11);
  constexpr uint32_t kPackets = 3000;
  constexpr int kBogusPerPacket = 20;
  const size_t frames_before = link.sent_by_a.size();
  uint64_t bogus = 0, bogus_bytes = 0;
  for (uint32_t n = 0; n < kPackets; ++n) {
    for (int i = 0; i < kBogusPerPacket; ++i) {
      const Bytes f = flood.next();
      link.a->recv(f);
      ++bogus;
      bogus_bytes += f.size();
    }
    ASSERT_TRUE(theirs->send(0, packet(n)));
    ASSERT_TRUE(ours.rpc->send(0, packet(n)));
    if (n % 100 == 0) ours.check_bounds("during the flood");
  }
  ours.check_bounds("after the flood");
  log::set_sink({});
  // The lines invalid frames cause are written whatever the switches: only the first ones in full
  // (on both sides: the peer hears of our rejects for opens it never made).
  EXPECT_GT(link.a->invalid_frames(), 10 * Protomux::kInvalidLinesInFull);
  size_t allowed = 0;
  for (Protomux* m : {link.a.get(), link.b.get()}) {
    allowed += std::min<uint64_t>(m->invalid_frames(), Protomux::kInvalidLinesInFull) +
               m->invalid_frames() / Protomux::kInvalidLineEvery + 1;
  }
  EXPECT_LE(log_lines, allowed);

  EXPECT_FALSE(ours.rpc_closed);
  ASSERT_EQ(ours.got.size(), kPackets);
  ASSERT_EQ(they_got.size(), kPackets);
  for (uint32_t n = 0; n < kPackets; ++n) {
    ASSERT_EQ(ours.got[n], packet(n)) << n;
    ASSERT_EQ(they_got[n], packet(n)) << n;
  }
  // Work: what the flood made us send is at most a reject per bogus frame, next to our packets.
  const size_t answers = link.sent_by_a.size() - frames_before - kPackets;
  EXPECT_LE(answers, bogus);
  EXPECT_GT(ours.overlay_opens, 0);
  std::fprintf(stderr,
               "[hostile] mux flood: %llu bogus frames (%llu bytes) beside %u packets each way, %zu frames sent "
               "back, at most %zu opens waiting, %zu bytes held, %zu infos, %zu log lines for %llu invalid frames; "
               "all packets delivered in order\n",
               (unsigned long long)bogus, (unsigned long long)bogus_bytes, kPackets, answers, ours.max_pending,
               ours.max_buffered, ours.max_infos, log_lines, (unsigned long long)link.a->invalid_frames());
}

}  // namespace
}  // namespace corvane::hostile
