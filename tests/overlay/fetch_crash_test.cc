// A fetching process killed with SIGKILL at random points, then started again: the destination
// never holds wrong content, and every restart resumes and completes with the right hash.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "encoding/records.h"
#include "fetch_helper_process.h"
#include "live_node.h"
#include "overlay/chunker.h"
#include "overlay/hashing.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace corvane::overlay_test {
namespace {

using godot::String;
using testkit::TempDir;

constexpr size_t kFileBytes = 8u << 20;
constexpr int kTrials = 20;

class FetchCrashTest : public ::testing::Test {
 protected:
  FetchCrashTest() {
    EXPECT_EQ(engine.load_entry(&overlay_test_extension_init), godot::OK);
    source = dir.file("published.bin");
    EXPECT_TRUE(testkit::write_file(source, vaeloverlay::test::random_bytes(kFileBytes, 23)));
    hash = vaeloverlay::content_hash_of(source);
    chunk_count = vaeloverlay::chunk_file(source, kFileBytes).size();
    std::filesystem::create_directories(dir.file("fetcher"));
  }
  std::vector<std::string> args(const std::string& dest) const {
    return {dir.file("fetcher"), std::to_string(holder->net()->port()), key_hex(holder->net()->public_key()), hash,
            dest};
  }
  // The highest "progress <received> <total>" fraction the helper printed so far.
  double progress(Helper& h) {
    for (const std::string& l : h.lines()) {
      unsigned long long got = 0, total = 0;
      if (std::sscanf(l.c_str(), "progress %llu %llu", &got, &total) == 2 && total > 0) {
        last_progress = std::max(last_progress, double(got) / double(total));
      }
    }
    return last_progress;
  }
  // The destination is absent, or whole and right.
  void expect_no_wrong_content(const std::string& dest, int trial) {
    if (!std::filesystem::exists(dest)) return;
    EXPECT_EQ(std::filesystem::file_size(dest), kFileBytes) << "trial " << trial;
    EXPECT_EQ(vaeloverlay::content_hash_of(dest), hash) << "trial " << trial;
  }

  TempDir dir;
  godot::host::Engine engine;
  std::string source;
  std::string hash;
  size_t chunk_count = 0;
  std::unique_ptr<LiveNode> holder;
  double last_progress = 0;
};

TEST_F(FetchCrashTest, KilledAtRandomPointsNeverLeavesWrongContentAndEveryRestartCompletes) {
  LiveNodeOptions slow;
  slow.chunk_delay = std::chrono::milliseconds(2);  // a run takes a few hundred milliseconds
  holder = make_live_node(engine, dir.file("holder"), slow);
  ASSERT_NE(holder, nullptr);
  holder->overlay.call("serve", String(hash), String(source));
  ASSERT_TRUE(holder->net()->listen(0));
  std::mt19937 rng(7321);
  int resumed = 0, midway_kills = 0;
  for (int trial = 0; trial < kTrials; trial++) {
    const std::string dest = dir.file("fetcher/copy" + std::to_string(trial) + ".bin");
    last_progress = 0;
    // Even trials die at any moment of a run (start-up, handshake, writes, journal, rename);
    // odd ones once a random share of the file is in, with the holder held so the run cannot
    // finish first.
    const bool at_progress = trial % 2 == 1;
    const double share = 0.05 + 0.9 * double(rng() % 1000) / 1000.0;
    bool midway = false;
    const auto delay = std::chrono::milliseconds(rng() % 600);
    {
      Helper first(args(dest));
      ASSERT_TRUE(first.started());
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(run_frames_until(engine, [&] {
        if (first.poll_exit() >= 0) return true;
        return at_progress ? progress(first) >= share : std::chrono::steady_clock::now() - t0 >= delay;
      }));
      if (at_progress && first.poll_exit() < 0) {
        holder->net()->hold_network_thread(true);
        first.kill_now();
        holder->net()->hold_network_thread(false);
        midway = true;
        midway_kills++;
      } else {
        first.kill_now();
      }
    }
    const bool finished_first = std::filesystem::exists(dest);
    expect_no_wrong_content(dest, trial);
    const size_t served_before = holder->chunks_sent->load();
    Helper again(args(dest));
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(run_frames_until(engine, [&] { return again.poll_exit() >= 0; })) << "trial " << trial;
    ASSERT_EQ(again.poll_exit(), 0) << "trial " << trial;
    ASSERT_TRUE(std::filesystem::exists(dest)) << "trial " << trial;
    expect_no_wrong_content(dest, trial);
    EXPECT_FALSE(std::filesystem::exists(dest + ".overlay-partial")) << "trial " << trial;
    // A run killed midway left chunks on disk that the restart did not ask for again (a run
    // that had put the file in place is fetched afresh).
    const size_t served_again = holder->chunks_sent->load() - served_before;
    if (midway && !finished_first) {
      EXPECT_LT(served_again, chunk_count) << "trial " << trial << " killed at " << last_progress;
      resumed += served_again < chunk_count;
    }
  }
  std::printf("%d of %d runs killed midway, %d restarts resumed\n", midway_kills, kTrials, resumed);
  EXPECT_GT(midway_kills, 0);
}

}  // namespace
}  // namespace corvane::overlay_test
