#pragma once

// TopicEntry, one joined topic, and the delay rule of the topic schedule.
//
// delay(entry, force), with c uniform in 0..119,999:
//  - forced (a run found more than 30 s overdue): c;
//  - a topic that is not looked up, or has produced a peer: 600,000 + c (10 to 12 minutes);
//  - a looked-up topic with no peer yet: min(2000 x 2^min(steps, 5), 60,000) + c mod 1000, and
//    the steps go up while at most 5: retries after 2, 4, 8, 16, 32 s, then every 60 s.
// An announce that no node held comes sooner (announce_retry_delay).

#include <cstdint>

#include "encoding/records.h"

namespace corvane {

// A run the query layer refused, to be retried on the next schedule step.
enum class TopicRetry { kNone, kRun, kLookup };
const char* to_string(TopicRetry r);

struct TopicEntry {
  Key32 topic{};
  int announce_refs = 0;
  int lookup_refs = 0;
  uint64_t last_run = 0;  // 1 right after joining, 0 only before
  uint64_t next_run = 0;  // 0: not scheduled
  uint32_t qid = 0;
  bool active = false;
  bool announcing = false;
  bool chain_lookup = false;
  int peers_found = 0;
  int backoff_steps = 0;  // 0-6
  TopicRetry retry = TopicRetry::kNone;
  int announce_retries = 0;  // announces in a row that no node held
};

namespace topic_schedule {
// Fixed by the protocol.
constexpr uint64_t kCadenceMs = 600000;
constexpr uint32_t kJitterMs = 120000;
constexpr uint64_t kOverdueMs = 30000;
constexpr uint64_t kBackoffBaseMs = 2000;
constexpr uint64_t kBackoffMaxMs = 60000;
constexpr int kBackoffMaxSteps = 5;

// `c` is the random draw in 0..119,999. Advances the entry's backoff steps when it backs off;
// `backed_off` (optional) tells whether it did.
uint64_t delay(TopicEntry& e, bool force, uint32_t c, bool* backed_off = nullptr);

// Our tuning constants. An announce that no node held (none had claimed an id yet, or all
// refused it) goes again after 1, 2, 4, 8, 16 and 30 s, then at its usual cadence. The retries
// cost nothing where announcements land, which is every network past its first seconds.
constexpr uint64_t kAnnounceRetryFirstMs = 1000;
constexpr uint64_t kAnnounceRetryMaxMs = 30000;
constexpr int kAnnounceRetries = 6;
// The wait before retry number `done` + 1.
constexpr uint64_t announce_retry_delay(int done) {
  return done >= 5 ? kAnnounceRetryMaxMs : kAnnounceRetryFirstMs << done;
}
}  // namespace topic_schedule

}  // namespace corvane
