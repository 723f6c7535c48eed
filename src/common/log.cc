#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace corvane::log {
namespace {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Atomics so that a test may flip a switch while the network thread logs.
struct Switches {
  Switches()
      : verbose(env_set("CVP_VERBOSE") || env_set("CORVANE_DEBUG")),
        discovery(verbose.load() || env_set("CVP_DISCOVERY")),
        overlay(env_set("VO_VERBOSE")) {}
  std::atomic<bool> verbose;
  std::atomic<bool> discovery;
  std::atomic<bool> overlay;
};

Switches& switches() {
  static Switches s;
  return s;
}

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<bool> has_sink{false};

void emit(const char* data, size_t len) {
  if (has_sink.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(sink_mutex());
    if (sink()) {
      sink()(std::string(data, len));
      return;
    }
  }
  // One write(2) per line keeps lines from two threads from interleaving.
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void vformat_and_emit(const char* prefix, const char* fmt, va_list ap) {
  char stack[1024];
  size_t plen = 0;
  if (prefix) {
    plen = std::snprintf(stack, sizeof stack, "%s", prefix);
    if (plen >= sizeof stack) plen = sizeof stack - 1;
  }
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(stack + plen, sizeof stack - plen, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (plen + static_cast<size_t>(n) < sizeof stack) {
    emit(stack, plen + static_cast<size_t>(n));
    return;
  }
  std::string big(plen + static_cast<size_t>(n) + 1, '\0');
  std::copy(stack, stack + plen, big.begin());
  std::vsnprintf(big.data() + plen, big.size() - plen, fmt, ap);
  big.pop_back();
  emit(big.data(), big.size());
}

}  // namespace

bool verbose() { return switches().verbose.load(std::memory_order_relaxed); }
bool discovery() { return switches().discovery.load(std::memory_order_relaxed); }
bool overlay() { return switches().overlay.load(std::memory_order_relaxed); }

void vwrite(const char* fmt, va_list ap) { vformat_and_emit(nullptr, fmt, ap); }

void write(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat_and_emit(nullptr, fmt, ap);
  va_end(ap);
}

void write_overlay(const char* fmt, ...) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long ms =
      static_cast<unsigned long long>(ts.tv_sec) * 1000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "[overlay t=%llu] ", ms);
  va_list ap;
  va_start(ap, fmt);
  vformat_and_emit(prefix, fmt, ap);
  va_end(ap);
}

void set_sink(Sink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
  has_sink.store(static_cast<bool>(sink()), std::memory_order_release);
}

void set_switches_for_test(bool v, bool d, bool o) {
  switches().verbose.store(v);
  switches().discovery.store(d);
  switches().overlay.store(o);
}

}  // namespace corvane::log
