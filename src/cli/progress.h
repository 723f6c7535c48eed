#pragma once

// Transfer progress: a rate meter over recent samples and the renderings of one transfer's state
// (a bar for a terminal, a plain line otherwise). All pure; the caller supplies the time.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace corvane::cli {

// Bytes per second over the samples of the last few seconds.
class RateMeter {
 public:
  static constexpr double kWindowS = 3.0;

  void add(double now_s, uint64_t received);
  // 0 until two samples span some time.
  double rate() const;

 private:
  struct Sample {
    double t;
    uint64_t bytes;
  };
  std::deque<Sample> samples_;
};

struct ProgressView {
  std::string label;  // e.g. the content hash's first eight digits
  uint64_t received = 0;
  uint64_t total = 0;  // 0 while unknown
  double rate = 0;     // bytes per second
  int holders = 0;
  bool done = false;
};

// Seconds left at the current rate; negative when unknown.
double eta_seconds(const ProgressView& v);
// Percent done, 0-100; 0 while the total is unknown.
int percent_done(const ProgressView& v);

// "1a2b3c4d [########--------]  50%  5.00 MiB / 10.0 MiB  2.00 MiB/s  2 holders  ETA 0:03", exactly
// `width` columns wide (the bar takes what the text leaves, at least 10 cells).
std::string render_progress_bar(const ProgressView& v, int width);
// "1a2b3c4d: 5.00 MiB of 10.0 MiB (50%), 2.00 MiB/s, 2 holders, ETA 0:03"
std::string render_progress_line(const ProgressView& v);

// Terminal text that replaces the `previous` lines drawn last time (the cursor sits below them)
// with `lines`.
std::string redraw_lines(const std::vector<std::string>& lines, int previous);

}  // namespace corvane::cli
