#pragma once

// A long run of engine peers on loopback: one server and its clients, each putting packets at a
// steady rate on a reliable and an unreliable channel while the engine's loop polls them all.
// Every reliable packet must arrive once, in order and intact; no peer may lose its connection;
// the process's resident memory after the warm-up is compared with its size at the end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::soak {

struct SoakOptions {
  int peers = 10;               // the server and peers - 1 clients
  double seconds = 60;          // traffic, warm-up included
  double warmup_seconds = 10;   // memory is measured from its end
  int packets_per_second = 60;  // put by each peer, alternating reliable and unreliable
  size_t payload_bytes = 120;
  bool encrypted = false;
  // Called about every progress_seconds with a human-readable line.
  std::function<void(const std::string&)> progress;
  double progress_seconds = 60;
};

struct SoakResult {
  bool connected = false;
  double seconds = 0;
  uint64_t frames = 0;
  uint64_t reliable_expected = 0;  // deliveries: a broadcast counts once per client
  uint64_t reliable_received = 0;
  uint64_t reliable_out_of_order = 0;  // lost, repeated or reordered
  uint64_t unreliable_expected = 0;
  uint64_t unreliable_received = 0;
  uint64_t corrupt = 0;
  uint64_t disconnects = 0;
  size_t rss_start = 0;
  size_t rss_warm = 0;
  size_t rss_end = 0;
  size_t rss_peak = 0;
  std::string first_fault;

  // Nothing reliable lost or reordered, nothing corrupt, every peer still connected.
  bool clean() const;
  std::string summary() const;
};

// The resident set of this process in bytes (0 where it cannot be read).
size_t resident_bytes();

SoakResult run_soak(const SoakOptions& options);

}  // namespace corvane::soak
