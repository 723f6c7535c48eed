#pragma once

// The bounds a relay keeps, so that one address (or a flood of bogus requests) cannot take it
// down for others. All are our tuning constants; the defaults suit a public node relaying game
// traffic, and an operator or a benchmark may raise them.
//
// Memory: a waiting end costs one unconnected stream, which holds at most 64 early datagrams
// (80 KiB). A splice costs two streams; each may buffer up to its receive window (4 MiB) while
// the splice holds reading back, plus up to `forward_window` bytes written on and not yet
// acknowledged, so about 2 x (4 + 1) MiB at worst: 64 splices stay near 640 MiB in the worst case
// and a few MiB in the usual one.

#include <cstdint>

namespace corvane {

struct RelayLimits {
  // Pairings: half-paired tokens (one end in) kept in all and per source address (the host; on
  // 127/8 host and port). A full table makes room by dropping its oldest half-paired token, so a
  // flood delays a pairing only when more than `max_pending` bogus tokens arrive between its two
  // ends.
  int max_pending = 256;
  int max_pending_per_host = 8;
  // A half-paired token is dropped this long after its first end arrived.
  uint64_t pairing_timeout_ms = 10000;
  // A used token stays refused this long after its splice ended (at most `max_spent` of them).
  uint64_t spent_memory_ms = 60000;
  int max_spent = 1024;

  // Splices: in all, and those with an end at one address. A joined pair takes a place in
  // `max_splices` only once its ends have spoken (carried a byte or a message either way), which
  // takes an end that got the relay's answer at its address: requests alone, from any number of
  // addresses, cannot keep real pairs out. Until then it is silent, and at most `max_pending`
  // silent pairs are kept: a new pair makes the oldest silent one go. Should silent pairs start to
  // speak once the places are taken, the most recently joined are closed.
  int max_splices = 64;
  int max_splices_per_host = 16;
  // A splice that forwarded nothing (either way) for this long is closed.
  uint64_t splice_idle_ms = 300000;

  // Rates in bytes per second (0: unlimited), for one splice (both ways together) and for the
  // relay in all. Buckets hold `burst_ms` worth of their rate.
  uint64_t splice_bytes_per_second = 8u << 20;
  uint64_t total_bytes_per_second = 64u << 20;
  uint64_t burst_ms = 250;
  // Bytes written on to one end and not yet acknowledged, above which the splice stops reading
  // the other end.
  uint64_t forward_window = 1u << 20;
  // Keepalive on the relay's streams, so it notices an end that vanished.
  uint32_t keepalive_ms = 10000;
};

}  // namespace corvane
