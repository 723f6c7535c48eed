// A direct connection on loopback, plain and encrypted in the same run: a CorvaneMultiplayerPeer
// client and server in this process, polled like a game polls its peer. The encrypted pair runs
// Noise XX, the secret stream and the engine channel on the multiplexer.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/corvane_multiplayer_peer.h"
#include "figures.h"

namespace corvane::bench {
namespace {

constexpr size_t kBulkPacket = 1 << 20;
constexpr size_t kBulkWindow = 4;  // packets in flight
constexpr double kBulkSeconds = 4;
constexpr int kBulkRounds = 2;
constexpr size_t kRttPacket = 64;
constexpr int kRttWarmup = 200;
constexpr int kRttSamples = 3000;
constexpr double kWaitBound = 1;  // seconds a single packet may take before the sample is dropped
constexpr double kMiB = 1024.0 * 1024.0;

class Pair {
 public:
  explicit Pair(bool encrypted) : encrypted_(encrypted) {}
  const char* name() const { return encrypted_ ? "ours_encrypted" : "ours_plain"; }

  bool connect() {
    if (encrypted_) {
      ScriptKeyPair kp = CorvaneMultiplayerPeer::generate_keypair();
      if (server_.create_server_with_keypair(0, kp.public_key, kp.secret_key) != kOk) return false;
      if (client_.create_client_with_key("127.0.0.1", server_.get_stats().bound_port, kp.public_key) != kOk)
        return false;
    } else {
      if (server_.create_server(0) != kOk) return false;
      if (client_.create_client("127.0.0.1", server_.get_stats().bound_port) != kOk) return false;
    }
    double until = now_seconds() + 10;
    while (now_seconds() < until) {
      poll();
      if (client_._get_connection_status() == 2) {
        client_._set_target_peer(1);
        client_._set_transfer_mode(2);
        server_._set_transfer_mode(2);
        return true;
      }
    }
    return false;
  }
  void poll() {
    client_._poll();
    server_._poll();
  }
  // Every packet available on `side`; returns how many, adding their bytes.
  static size_t take_all(CorvaneMultiplayerPeer& side, size_t* bytes, int32_t* last_sender = nullptr) {
    size_t n = 0;
    while (side._get_available_packet_count() > 0) {
      int32_t sender = side._get_packet_peer();
      (void)side._get_packet_channel();
      (void)side._get_packet_mode();
      const uint8_t* buf = nullptr;
      int32_t size = 0;
      if (side._get_packet(&buf, &size) != kOk) break;
      *bytes += size_t(size);
      if (last_sender) *last_sender = sender;
      n++;
    }
    return n;
  }
  CorvaneMultiplayerPeer& client() { return client_; }
  CorvaneMultiplayerPeer& server() { return server_; }

 private:
  bool encrypted_;
  CorvaneMultiplayerPeer client_, server_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// MiB per second of 1 MiB reliable packets from client to server, the best of a few rounds.
double bulk_rate(Pair& pair) {
  std::vector<uint8_t> packet(kBulkPacket);
  for (size_t i = 0; i < packet.size(); i++) packet[i] = uint8_t(i * 7);
  double best = 0;
  for (int round = 0; round < kBulkRounds; round++) {
    size_t sent = 0, received = 0, bytes = 0;
    double t0 = now_seconds(), until = t0 + kBulkSeconds;
    while (now_seconds() < until) {
      for (; sent - received < kBulkWindow; sent++) pair.client()._put_packet(packet.data(), int32_t(packet.size()));
      pair.poll();
      received += Pair::take_all(pair.server(), &bytes);
    }
    double secs = now_seconds() - t0;
    std::fprintf(stderr, "secure: %s bulk round %d: %zu MiB packets in %.2f s\n", pair.name(), round, received, secs);
    if (auto st = pair.client().transport().peer_stream_stats(1)) {
      std::fprintf(stderr, "secure: %s stream: %llu packets sent, %llu retransmitted, srtt %llu us, cwnd %llu\n",
                   pair.name(), (unsigned long long)st->packets_sent, (unsigned long long)st->packets_retransmitted,
                   (unsigned long long)st->srtt_us, (unsigned long long)st->cwnd);
    }
    best = std::max(best, double(bytes) / kMiB / secs);
    // Let what is still in flight arrive before the next round counts.
    double drain_until = now_seconds() + 5;
    while (received < sent && now_seconds() < drain_until) {
      pair.poll();
      received += Pair::take_all(pair.server(), &bytes);
    }
  }
  return best;
}

// Client to server and back: the server echoes each packet to its sender as it takes it.
std::vector<double> round_trips(Pair& pair) {
  std::vector<uint8_t> packet(kRttPacket, 0x5A);
  std::vector<double> samples;
  samples.reserve(kRttSamples);
  for (int i = 0; i < kRttWarmup + kRttSamples; i++) {
    size_t bytes = 0;
    int32_t sender = 0;
    double t0 = now_seconds(), until = t0 + kWaitBound;
    pair.client()._put_packet(packet.data(), int32_t(packet.size()));
    while (Pair::take_all(pair.server(), &bytes, &sender) == 0 && now_seconds() < until) pair.poll();
    if (sender == 0) continue;  // lost in the bound; not a sample
    pair.server()._set_target_peer(sender);
    pair.server()._put_packet(packet.data(), int32_t(packet.size()));
    size_t back = 0;
    while ((back = Pair::take_all(pair.client(), &bytes)) == 0 && now_seconds() < until) pair.poll();
    double t1 = now_seconds();
    if (back == 0) continue;
    if (i >= kRttWarmup) samples.push_back((t1 - t0) * 1e6);
  }
  return samples;
}

}  // namespace

void figure_transport_bulk(Report& report) {
  for (bool encrypted : {false, true}) {
    Pair pair(encrypted);
    if (!pair.connect()) {
      std::fprintf(stderr, "secure: %s pair did not connect\n", pair.name());
      continue;
    }
    report.figure("bulk_throughput", bulk_rate(pair), "MB/s", pair.name());
  }
  report.ratio("bulk_throughput", "ours_encrypted", "ours_plain");
  report.ratio("bulk_throughput", "ours_encrypted", "libsodium");
}

void figure_transport_rtt(Report& report) {
  for (bool encrypted : {false, true}) {
    Pair pair(encrypted);
    if (!pair.connect()) {
      std::fprintf(stderr, "secure: %s pair did not connect\n", pair.name());
      continue;
    }
    std::vector<double> s = round_trips(pair);
    std::fprintf(stderr, "secure: %s round trip over %zu samples: p90 %.1f p99 %.1f max %.1f us\n", pair.name(),
                 s.size(), percentile(s, 0.9), percentile(s, 0.99), percentile(s, 1.0));
    report.figure("rtt_p50", percentile(s, 0.5), "us", pair.name());
  }
  report.ratio("rtt_p50", "ours_encrypted", "ours_plain");
}

}  // namespace corvane::bench
