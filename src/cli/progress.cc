/*
 * Turns byte counts into a smoothed rate, a remaining time, a percentage and the text that shows
 * them. RateMeter keeps the sample history; a ProgressView carries its figures into both
 * renderings, which share the same estimates. redraw_lines adds the cursor codes for replacing
 * lines already drawn.
 */
#include "cli/progress.h"

#include <algorithm>

#include "cli/values.h"

namespace corvane::cli {

void RateMeter::add(double now_s, uint64_t received) {
  // A counter that goes back (a restarted fetch) starts the window afresh.
  if (!samples_.empty() && received < samples_.back().bytes) samples_.clear();
  // The loop below drops the front only while the second sample is itself at least 3 s old. With
  // samples at 0, 1, 2, 3 and 4 s, adding the last drops 0 and keeps 1, so the window still spans
  // 3 s. Two samples are kept however old they are.
  samples_.push_back({now_s, received});
  while (samples_.size() > 2 && now_s - samples_[1].t >= kWindowS) samples_.pop_front();
}

double RateMeter::rate() const {
  if (samples_.size() < 2) return 0;
  double dt = samples_.back().t - samples_.front().t;
  if (dt <= 0) return 0;
  // The unsigned difference cannot wrap, because add clears the window when the counter falls.
  return double(samples_.back().bytes - samples_.front().bytes) / dt;
}

double eta_seconds(const ProgressView& v) {
  if (v.done) return 0;
  if (v.total == 0 || v.rate <= 0) return -1;
  // Tested before the subtraction below, which would wrap if more than the total had arrived.
  if (v.received >= v.total) return 0;
  return double(v.total - v.received) / v.rate;
}

int percent_done(const ProgressView& v) {
  if (v.done) return 100;
  if (v.total == 0) return 0;
  // Division rounds down, so 999 of 1000 bytes is 99%; the cap covers a count beyond the total.
  return int(std::min<uint64_t>(100, v.received * 100 / v.total));
}

namespace {

std::string holders_text(int n) { return std::to_string(n) + (n == 1 ? " holder" : " holders"); }

std::string total_text(const ProgressView& v) { return v.total == 0 ? "?" : format_bytes(v.total); }

std::string rate_text(const ProgressView& v) { return format_bytes(uint64_t(v.rate)) + "/s"; }

std::string pad_left(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

}  // namespace

std::string render_progress_bar(const ProgressView& v, int width) {
  // Four columns fit "100%", so the bar does not change length as the digits grow.
  const std::string pct = pad_left(std::to_string(percent_done(v)) + "%", 4);
  const std::string bytes = format_bytes(v.received) + " / " + total_text(v);
  const std::string eta = v.done ? "done" : "ETA " + format_eta(eta_seconds(v));
  // The fullest text that leaves the bar ten cells: holders, then the rate give way first.
  const std::string tails[] = {
      " " + pct + "  " + bytes + "  " + rate_text(v) + "  " + holders_text(v.holders) + "  " + eta,
      " " + pct + "  " + bytes + "  " + rate_text(v) + "  " + eta,
      " " + pct + "  " + bytes + "  " + eta,
  };
  const std::string head = v.label + " [";
  std::string tail = tails[2];
  for (const std::string& t : tails) {
    // The 11 is ten cells plus the closing bracket. With a 10-character head and a 59-character
    // tail, width 80 just fits and gives 10 cells; at 79 the holders are dropped.
    if (int(head.size() + t.size()) + 11 <= width) {
      tail = t;
      break;
    }
  }
  int cells = std::max(10, width - int(head.size() + tail.size() + 1));
  // An unknown total leaves the bar empty, even for a finished transfer whose percentage reads
  // 100.
  int filled = v.total == 0 ? 0 : int(int64_t(cells) * percent_done(v) / 100);
  std::string line = head + std::string(size_t(filled), '#') + std::string(size_t(cells - filled), '-') + "]" + tail;
  // When even the shortest tail is too long, the end of the line is cut off.
  if (int(line.size()) > width && width > 0) line.resize(size_t(width));
  if (int(line.size()) < width) line.resize(size_t(width), ' ');
  return line;
}

std::string render_progress_line(const ProgressView& v) {
  std::string s = v.label + ": " + format_bytes(v.received) + " of " + total_text(v);
  if (v.total != 0) s += " (" + std::to_string(percent_done(v)) + "%)";
  s += ", " + rate_text(v) + ", " + holders_text(v.holders);
  s += v.done ? ", done" : ", ETA " + format_eta(eta_seconds(v));
  return s;
}

std::string redraw_lines(const std::vector<std::string>& lines, int previous) {
  std::string out;
  // Up to the first line drawn last time, then each line cleared and written anew.
  if (previous > 0) out += "\x1b[" + std::to_string(previous) + "F";
  for (const std::string& l : lines) out += "\x1b[2K" + l + "\n";
  // Lines left over from a longer drawing are cleared.
  for (int i = int(lines.size()); i < previous; i++) out += "\x1b[2K\n";
  return out;
}

}  // namespace corvane::cli
