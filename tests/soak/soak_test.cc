// The CI-sized soak: ten engine peers on loopback for 50 s of traffic at 60 packets/s each.
#include <gtest/gtest.h>

#include <cstdio>

#include "soak/soak_run.h"

namespace corvane::soak {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What the resident set may grow by after the warm-up. The payload pools, stream buffers and
// queues reach their working size within it; steady traffic should add nothing after.
constexpr size_t kRssGrowthBound = 2u << 20;

TEST(Soak, TenPeersKeepEveryReliablePacketAndFlatMemory) {
  SoakOptions o;
  o.peers = 10;
  // The whole test stays under a minute. Under the sanitizers, which measure no memory here, a
  // shorter run still has every path taken many thousand times.
  o.seconds = kSanitized ? 20 : 50;
  o.warmup_seconds = kSanitized ? 5 : 15;
  o.progress_seconds = 10;
  o.progress = [](const std::string& line) { std::fprintf(stderr, "soak: %s\n", line.c_str()); };
  SoakResult r = run_soak(o);
  std::fprintf(stderr, "soak: %s\n", r.summary().c_str());
  ASSERT_TRUE(r.connected) << r.first_fault;
  EXPECT_EQ(r.reliable_received, r.reliable_expected);
  EXPECT_EQ(r.reliable_out_of_order, 0u) << r.first_fault;
  EXPECT_EQ(r.corrupt, 0u) << r.first_fault;
  EXPECT_EQ(r.disconnects, 0u);
  EXPECT_TRUE(r.clean()) << r.first_fault;
  // Nine clients and one server putting 30 reliable packets a second for the whole run.
  EXPECT_GE(r.reliable_expected, uint64_t(18 * 30 * (o.seconds - 5)));
  // Sanitizers keep freed memory in quarantine, so the resident set says nothing there.
  if (!kSanitized) {
    EXPECT_LE(r.rss_end, r.rss_warm + kRssGrowthBound) << r.summary();
  }
}

}  // namespace
}  // namespace corvane::soak
