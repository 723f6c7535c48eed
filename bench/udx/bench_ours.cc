// Our streams: each side on its own thread with its own loop, instance and socket, on loopback.
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "bench_util.h"
#include "udx/core_harness.h"
#include "udx/udx.h"

namespace corvane::bench {

using namespace corvane::udx;

namespace {

IPv4Address loopback(uint16_t port) { return IPv4Address::from(127, 0, 0, 1, port); }

// One side: loop, instance, socket and stream, living on the calling thread.
struct Side {
  uv_loop_t loop;
  std::unique_ptr<Instance> inst;
  Socket sock;
  Stream stream;
  bool finalized = false;
  uv_timer_t guard;

  // The callbacks hold `this`, so a Side must stay where it was built; run_pair keeps each one as
  // a local of its thread until the body returns.
  Side(uint32_t id, double max_seconds) {
    uv_loop_init(&loop);
    inst = std::make_unique<Instance>(&loop);
    sock.init(*inst);
    // Port 0 lets the system pick a free port, which run_pair reads back and hands to the other
    // side.
    sock.bind(0);
    stream.init(*inst, id, nullptr, [this](Stream&) { finalized = true; });
    // A bounded run: whatever happens, the stream goes after max_seconds.
    uv_timer_init(&loop, &guard);
    guard.data = this;
    uv_timer_start(
        &guard, [](uv_timer_t* t) { static_cast<Side*>(t->data)->stream.destroy(); }, uint64_t(max_seconds * 1000), 0);
  }
  // Runs the loop until the stream is gone, then closes everything.
  void run() {
    while (!finalized) uv_run(&loop, UV_RUN_ONCE);
    // UV_RUN_DEFAULT returns only when no active handle is left, so the guard and the socket are
    // closed first. That last run also carries out the pending close work, which has to happen
    // before the loop itself can be closed.
    uv_close(reinterpret_cast<uv_handle_t*>(&guard), nullptr);
    sock.close();
    uv_run(&loop, UV_RUN_DEFAULT);
    inst.reset();
    uv_loop_close(&loop);
  }
};

// Runs body(side) for both sides, each on its own thread, once both sockets are bound and the
// streams connected; each body runs its side's loop.
template <class Server, class Client>
void run_pair(double max_seconds, Server server, Client client) {
  // A port is known only after its own thread has bound the socket, so each side publishes its
  // port first and then waits for the other's. Waiting before publishing would leave both threads
  // blocked. The stream ids cross over: side 1 connects to 2 and side 2 to 1.
  std::promise<uint16_t> sp, cp;
  auto sf = sp.get_future().share();
  auto cf = cp.get_future().share();
  std::thread ts([&] {
    Side s(1, max_seconds);
    sp.set_value(s.sock.port());
    s.stream.connect(s.sock, 2, loopback(cf.get()));
    server(s);
  });
  std::thread tc([&] {
    Side c(2, max_seconds);
    cp.set_value(c.sock.port());
    c.stream.connect(c.sock, 1, loopback(sf.get()));
    client(c);
  });
  ts.join();
  tc.join();
}

}  // namespace

BulkResult udx_bulk(uint64_t bytes) {
  std::atomic<double> t0{0}, t1{0}, send_cpu{0}, recv_cpu{0};
  std::vector<uint8_t> chunk(64 * 1024);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(i * 7);
  run_pair(
      60,
      [&](Side& s) {  // receiver: destroys the stream once everything arrived
        uint64_t got = 0;
        double cpu0 = thread_cpu_s();
        s.stream.read_start([&](Stream& st, const uint8_t*, size_t n) {
          got += n;
          // The sender writes whole chunks, so `got` can pass `bytes`; testing t1 keeps the first
          // time stamp. It is taken before the destroy, which leaves the teardown out of the rate.
          if (got >= bytes && t1 == 0) {
            t1 = mono_s();
            st.destroy();
          }
        });
        s.run();
        recv_cpu = thread_cpu_s() - cpu0;
        StreamStats st = s.stream.stats();
        std::fprintf(stderr, "  receiver: %llu packets, %llu duplicate, %llu dropped\n",
                     (unsigned long long)st.packets_received, (unsigned long long)st.packets_duplicate,
                     (unsigned long long)st.packets_dropped);
      },
      [&](Side& c) {  // sender
        double cpu0 = thread_cpu_s();
        uint64_t written = 0;
        auto pump = [&] {
          while (written < bytes) {
            // The chunk is counted before its write, so one that returns zero or less is not
            // written again: pump stops there and the drain callback goes on with the next. Whole
            // chunks round the total up: 100,000 bytes asked means two chunks, 131,072 bytes.
            written += chunk.size();
            if (c.stream.write(std::vector<uint8_t>(chunk)) <= 0) return;
          }
        };
        c.stream.set_drain_callback([&](Stream&) { pump(); });
        t0 = mono_s();
        pump();
        // This body never destroys its stream, so the guard is what bounds the wait here, at 60
        // seconds.
        c.run();
        send_cpu = thread_cpu_s() - cpu0;
        StreamStats st = c.stream.stats();
        std::fprintf(stderr, "  sender socket: %llu send errors\n", (unsigned long long)c.sock.send_errors());
        std::fprintf(stderr,
                     "  sender: %llu packets, %llu retransmitted, %llu probes, %llu time-outs, srtt %llu us, "
                     "min_rtt %llu us, cwnd %llu\n",
                     (unsigned long long)st.packets_sent, (unsigned long long)st.packets_retransmitted,
                     (unsigned long long)st.probes, (unsigned long long)st.timeouts, (unsigned long long)st.srtt_us,
                     (unsigned long long)st.min_rtt_us, (unsigned long long)st.cwnd);
      });
  BulkResult res;
  res.bytes = bytes;
  // t1 is still 0 if the guard ended the run before everything arrived, and the rate is then
  // reported as 0. Otherwise it is in millions of bytes per second: 1,000,000,000 bytes in 0.5 s
  // gives 2000.
  res.mbps = t1 > 0 ? double(bytes) / (t1 - t0) / 1e6 : 0;
  res.receiver_cpu_per_gib = recv_cpu / (double(bytes) / double(kGiB));
  res.sender_cpu_per_gib = send_cpu / (double(bytes) / double(kGiB));
  return res;
}

RttResult udx_rtt(int round_trips) {
  // Only the client thread adds samples, and they are read after run_pair has joined both threads,
  // so no lock is needed.
  std::vector<double> samples;
  run_pair(
      60,
      [&](Side& s) {  // echo
        size_t pending = 0;
        s.stream.read_start([&](Stream& st, const uint8_t*, size_t n) {
          // A stream keeps no message borders, so one read may hold part of a ping or several.
          // With one and a half pings pending, one answer goes out and the half waits for the next
          // read.
          pending += n;
          while (pending >= kPingBytes) {
            pending -= kPingBytes;
            st.write(std::vector<uint8_t>(kPingBytes, 2));
          }
        });
        s.run();
      },
      [&](Side& c) {
        size_t got = 0;
        int rounds = 0;
        double sent_at = mono_s();
        c.stream.read_start([&](Stream& st, const uint8_t*, size_t n) {
          got += n;
          if (got < kPingBytes) return;
          got -= kPingBytes;
          double now = mono_s();
          // The count before the increment decides, so the first kWarmup trips are not stored.
          // With 10 round trips and a warm-up of 5, trips 5 to 14 counted from 0 are kept, and the
          // stream goes after the fifteenth.
          if (rounds++ >= kWarmup) samples.push_back((now - sent_at) * 1e6);
          if (rounds >= round_trips + kWarmup) {
            st.destroy();
            return;
          }
          sent_at = mono_s();
          st.write(std::vector<uint8_t>(kPingBytes, 1));
        });
        c.stream.write(std::vector<uint8_t>(kPingBytes, 1));
        c.run();
      });
  return rtt_result(std::move(samples));
}

double udx_idle_cpu_percent(double seconds) {
  std::atomic<double> cpu{0};
  auto idle = [&](Side& side, bool starts) {
    side.stream.set_keepalive(10000);
    // One exchange first, so both sides are fully connected, then nothing for `seconds`.
    bool answered = false;
    side.stream.read_start([&](Stream& st, const uint8_t*, size_t) {
      // Only the side that did not start replies; if both did, the byte would bounce back and
      // forth and the connection would never be idle.
      if (!starts) st.write(std::vector<uint8_t>(1, 1));
      answered = true;
    });
    if (starts) side.stream.write(std::vector<uint8_t>(1, 1));
    while (!answered) uv_run(&side.loop, UV_RUN_ONCE);
    // Counting starts after the exchange, so the cost of connecting stays out of the idle figure.
    double c0 = thread_cpu_s();
    // The guard was armed with 30 spare seconds for connecting. Now it is set again to fire when
    // the idle span ends, and its destroy is what lets side.run() finish.
    uv_timer_stop(&side.guard);
    uv_timer_start(
        &side.guard, [](uv_timer_t* t) { static_cast<Side*>(t->data)->stream.destroy(); }, uint64_t(seconds * 1000), 0);
    uint64_t before = uv_now(&side.loop);
    while (!side.finalized && uv_now(&side.loop) - before < uint64_t(seconds * 1000)) uv_run(&side.loop, UV_RUN_ONCE);
    cpu = cpu + (thread_cpu_s() - c0);
    side.run();
  };
  run_pair(
      seconds + 30, [&](Side& s) { idle(s, false); }, [&](Side& c) { idle(c, true); });
  // CPU seconds over wall seconds, as a percentage of one core: 0.02 s of CPU in 10 s gives 0.2.
  return cpu / seconds * 100.0;
}

void udx_sim_congestion() {
  // Deterministic comparison of the two window algorithms on simulated long paths: goodput in
  // simulated time for a 64 MiB transfer.
  struct Path {
    const char* name;
    uint64_t rtt_us;
    double loss;
  };
  for (Path path : {Path{"100ms_loss0.01pct", 100'000, 0.0001}, Path{"20ms_loss0.1pct", 20'000, 0.001}}) {
    double goodput[2] = {0, 0};
    for (int alg = 0; alg < 2; alg++) {
      testkit::LinkConfig link;
      link.delay_us = path.rtt_us / 2;
      link.bandwidth = 100'000'000;
      // The queue holds one round trip of data at full bandwidth: 10,000,000 bytes for the 100 ms
      // path and 2,000,000 for the 20 ms one. rtt_us is 64 bits wide, so the product of 10^13 fits
      // before the division.
      link.queue_bytes = size_t(link.bandwidth * path.rtt_us / 1'000'000);
      link.loss = path.loss;
      udx::test::CorePair p(link, 99, alg == 0 ? CongestionAlgorithm::kCubic : CongestionAlgorithm::kNewReno);
      p.connect();
      uint64_t total = 64ull << 20, written = 0, got = 0;
      StreamCore::Callbacks ca, cb;
      auto pump = [&] {
        while (written < total) {
          written += 1 << 20;
          if (p.a.write(std::vector<uint8_t>(1 << 20), {}) <= 0) return;
        }
      };
      // The stored copy of pump captures by reference, so it shares `written` with the direct call
      // below and resumes where that one stopped.
      ca.on_drain = pump;
      cb.on_read = [&](const uint8_t*, size_t n) { got += n; };
      p.a.set_callbacks(ca);
      p.b.set_callbacks(cb);
      p.b.set_reading(true);
      uint64_t start = p.now;
      pump();
      // The bound is an hour of simulated microseconds. A run that reaches it still gives a
      // goodput, from the bytes that did arrive.
      p.run_until([&] { return got >= total; }, 3600'000'000ull);
      // Simulated time, not wall time: 67,108,864 bytes in 2 simulated seconds gives about 33.6
      // MB/s.
      goodput[alg] = double(got) / (double(p.now - start) / 1e6) / 1e6;
    }
    char extra[96];
    std::snprintf(extra, sizeof extra, ", \"path\": \"%s\"", path.name);
    figure("sim_goodput_cubic", goodput[0], "MB/s", "ours", extra);
    figure("sim_goodput_newreno", goodput[1], "MB/s", "ours", extra);
    std::fprintf(stderr, "simulated %s: cubic %.1f MB/s, newreno %.1f MB/s\n", path.name, goodput[0], goodput[1]);
  }
}

}  // namespace corvane::bench
