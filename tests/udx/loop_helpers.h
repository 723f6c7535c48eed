#pragma once

// Running a real libuv loop in the test thread until something happened, bounded so that a broken
// stream fails the test instead of hanging it.

#include <uv.h>

#include <chrono>
#include <functional>

namespace corvane::udx::test {

inline bool run_until(uv_loop_t* loop, const std::function<bool()>& done, int max_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  // A repeating timer keeps uv_run(ONCE) from blocking forever when nothing else is pending.
  uv_timer_t tick;
  uv_timer_init(loop, &tick);
  uv_timer_start(
      &tick, [](uv_timer_t*) {}, 5, 5);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < end) {
    uv_run(loop, UV_RUN_ONCE);
    ok = done();
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
  uv_run(loop, UV_RUN_NOWAIT);
  return ok;
}

// Runs the loop until no handle is left; true when the loop then closes cleanly.
inline bool drain_and_close(uv_loop_t* loop) {
  for (int i = 0; i < 1000 && uv_loop_alive(loop); i++) uv_run(loop, UV_RUN_NOWAIT);
  return uv_loop_close(loop) == 0;
}

}  // namespace corvane::udx::test
