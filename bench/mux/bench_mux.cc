// Multiplexer cost in memory, two multiplexers wired back to back (no network): message rate for
// small messages sent one by one and corked into batches, bulk rate for 16 KiB messages, and channel
// open/close cycles. Each figure runs for about a second.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mux/protomux.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 1.0;

void figure(const char* name, double value, const char* unit) {
  std::printf("{\"bench\": \"mux\", \"name\": \"%s\", \"value\": %.1f, \"unit\": \"%s\", \"peer\": \"ours\"}\n", name,
              value, unit);
  std::fflush(stdout);
}

struct Pair {
  Pair() {
    a.set_send_function([this](const uint8_t* p, size_t n) {
      b.recv(p, n);
      return true;
    });
    b.set_send_function([this](const uint8_t* p, size_t n) {
      a.recv(p, n);
      return true;
    });
    b.pair("bench", [this](const std::string& p, const std::vector<uint8_t>& id) {
      ProtomuxChannel* ch = b.create_channel(p, id);
      ch->add_message([this](const uint8_t*, size_t n, ProtomuxChannel&) { received += n; });
      ch->open();
    });
    ca = a.create_channel("bench");
    ca->open();
  }
  Protomux a, b;
  ProtomuxChannel* ca = nullptr;
  uint64_t received = 0;
};

// Runs `step` (which sends `per_step` messages) until kSeconds pass; returns messages per second.
template <class Step>
double rate(Step&& step, uint64_t per_step) {
  uint64_t messages = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < kSeconds) {
    for (int i = 0; i < 64; ++i) step();
    messages += 64 * per_step;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return messages / elapsed;
}

}  // namespace

int main() {
  Pair p;
  const std::vector<uint8_t> small(64, 1), large(16 * 1024, 2);
  const double single = rate([&] { p.ca->send(0, small); }, 1);
  figure("message_rate_64B", single, "msg/s");
  std::fprintf(stderr, "64-byte messages one by one: %.0f msg/s\n", single);

  const double batched = rate(
      [&] {
        p.ca->cork();
        for (int i = 0; i < 100; ++i) p.ca->send(0, small);
        p.ca->uncork();
      },
      100);
  figure("batched_message_rate_64B", batched, "msg/s");
  std::fprintf(stderr, "64-byte messages corked by 100: %.0f msg/s\n", batched);

  const double bulk = rate([&] { p.ca->send(0, large); }, 1) * large.size() / 1e6;
  figure("bulk_throughput_16KiB", bulk, "MB/s");
  std::fprintf(stderr, "16 KiB messages: %.0f MB/s\n", bulk);

  const double cycles = rate(
      [&] {
        ProtomuxChannel* ch = p.a.create_channel("bench");
        ch->open();
        ch->close();
      },
      1);
  figure("open_close_rate", cycles, "channels/s");
  std::fprintf(stderr, "open + pair + close cycles: %.0f /s (received %llu bytes in all)\n", cycles,
               static_cast<unsigned long long>(p.received));
  return 0;
}
