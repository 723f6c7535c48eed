/*
 * Checks that a worker pool runs each submitted task, even without threads of its own, and that a
 * file is cut into the same chunks for each thread count tried.
 */
#include "overlay/worker_pool.h"

#include <gtest/gtest.h>

#include "overlay/chunker.h"
#include "overlay_test_util.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

TEST(WorkerPool, WaiterHelpsAndEveryTaskRuns) {
  for (unsigned threads : {0u, 1u, 3u}) {
    WorkerPool pool(threads);
    TaskCounter pending;
    std::atomic<int> sum{0};
    for (int i = 1; i <= 100; ++i) {
      // Counted before submit, or a quick task could make the counter idle too early. With 0
      // threads the waiting caller has to run the tasks itself; the sum is 100 * 101 / 2 = 5050.
      pending.add();
      pool.submit([&, i] {
        sum += i;
        pending.done();
      });
    }
    pool.wait_until([&] { return pending.idle(); });
    EXPECT_EQ(sum.load(), 5050) << threads;
  }
}

TEST(WorkerPool, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(0);
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(ParallelChunker, SameListWhateverTheThreadCount) {
  corvane::testkit::TempDir dir;
  const std::string bytes = test::random_bytes(12 * 1048576 + 5, 4);
  ASSERT_TRUE(corvane::testkit::write_file(dir.file("f"), bytes));
  const auto one = chunk_file(dir.file("f"), bytes.size(), 1);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(chunk_file(dir.file("f"), bytes.size(), 3), one);
  EXPECT_EQ(chunk_file(dir.file("f"), bytes.size(), 0), one);
}

}  // namespace
}  // namespace vaeloverlay
