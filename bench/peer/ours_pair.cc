// Our side of bench_peer: a direct server and a client, CorvaneMultiplayerPeer to
// CorvaneMultiplayerPeer on loopback.
#include <cstdio>

#include "engine/corvane_multiplayer_peer.h"
#include "pair.h"
#include "report.h"

namespace corvane::bench {
namespace {

class OursPair : public PeerPair {
 public:
  const char* name() const override { return "ours"; }

  bool connect() override {
    // The server starts first because the client needs the port it was bound to; 0 is passed here
    // and the real number comes from the stats.
    if (b_.create_server(0) != kOk) return false;
    if (a_.create_client("127.0.0.1", b_.get_stats().bound_port) != kOk) return false;
    double until = now_seconds() + 10;
    while (now_seconds() < until) {
      poll();
      if (a_._get_connection_status() == 2) {
        // The target is set once here, since put does not name one; describe asks for the
        // statistics of the same peer number.
        a_._set_target_peer(1);
        return true;
      }
    }
    return false;
  }

  bool put(const uint8_t* data, size_t len, bool reliable) override {
    // The mode is state of the peer and not an argument of the send, so it is set again before
    // each packet.
    a_._set_transfer_mode(reliable ? 2 : 0);
    return a_._put_packet(data, int32_t(len)) == kOk;
  }

  void poll() override {
    a_._poll();
    b_._poll();
  }

  size_t take_all(size_t* bytes) override {
    size_t n = 0;
    while (b_._get_available_packet_count() > 0) {
      (void)b_._get_packet_peer();
      (void)b_._get_packet_channel();
      (void)b_._get_packet_mode();
      const uint8_t* buf = nullptr;
      int32_t size = 0;
      // A failed read leaves the loop, which could otherwise spin on a count that stays above
      // zero. Packets already taken are still counted.
      if (b_._get_packet(&buf, &size) != kOk) break;
      *bytes += size_t(size);
      n++;
    }
    return n;
  }

  bool available() override { return b_._get_available_packet_count() > 0; }

  void describe() override {
    // Side A is the sender, so its stream holds the retransmissions of the measured packets.
    auto st = a_.transport().peer_stream_stats(1);
    if (!st) return;
    std::fprintf(stderr, "peer: ours stream: %llu packets sent, %llu retransmitted, srtt %llu us, cwnd %llu\n",
                 (unsigned long long)st->packets_sent, (unsigned long long)st->packets_retransmitted,
                 (unsigned long long)st->srtt_us, (unsigned long long)st->cwnd);
  }

 private:
  CorvaneMultiplayerPeer a_, b_;
};

}  // namespace

std::unique_ptr<PeerPair> make_ours_pair() { return std::make_unique<OursPair>(); }

}  // namespace corvane::bench
