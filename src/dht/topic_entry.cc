/*
 * Turns a topic's history into the wait before its next run, and retry states into text.
 */
#include "dht/topic_entry.h"

#include <algorithm>

namespace corvane {

const char* to_string(TopicRetry r) {
  switch (r) {
    case TopicRetry::kNone:
      return "none";
    case TopicRetry::kRun:
      return "run";
    case TopicRetry::kLookup:
      return "lookup";
  }
  return "?";
}

namespace topic_schedule {

uint64_t delay(TopicEntry& e, bool force, uint32_t c, bool* backed_off) {
  if (backed_off) *backed_off = false;
  if (force || e.lookup_refs <= 0 || e.peers_found > 0) return force ? c : kCadenceMs + c;
  const int steps = std::min(e.backoff_steps, kBackoffMaxSteps);
  // At step 5 the shift gives 2000 << 5 = 64000, which the cap cuts to 60000; up to 999 ms of
  // jitter comes on top.
  const uint64_t d = std::min(kBackoffBaseMs << steps, kBackoffMaxMs) + c % 1000;
  if (e.backoff_steps <= kBackoffMaxSteps) ++e.backoff_steps;
  if (backed_off) *backed_off = true;
  return d;
}

}  // namespace topic_schedule

}  // namespace corvane
