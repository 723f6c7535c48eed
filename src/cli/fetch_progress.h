#pragma once

// One fetch through an overlay node, followed from its signals, and the display of running
// fetches: bars on a terminal, a plain (or JSON) line per fetch every second otherwise.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/overlay_node.h"
#include "cli/progress.h"

namespace corvane::cli {

class Fetch {
 public:
  // label: shown before the bar (e.g. "peer-b 1a2b3c4d").
  Fetch(OverlayNode& overlay, std::string hash, std::string dest, std::string label);

  // Hooks the node's signals and asks it for the content.
  void start(double now_s);
  void sample(double now_s);

  bool finished() const { return done_ || failed_; }
  bool succeeded() const { return done_; }
  const std::string& reason() const { return reason_; }
  const std::string& hash() const { return hash_; }
  const std::string& dest() const { return dest_; }
  const std::string& path() const { return path_; }
  double elapsed_s() const { return finished_s_ - started_s_; }
  ProgressView view() const;

 private:
  OverlayNode& overlay_;
  std::string hash_, dest_, label_, path_, reason_;
  bool done_ = false, failed_ = false;
  uint64_t received_ = 0, total_ = 0;
  int holders_ = 0;
  RateMeter meter_;
  SignalHook progress_hook_, fetched_hook_, failed_hook_;
  double started_s_ = 0, finished_s_ = 0, now_s_ = 0;
};

class ProgressDisplay {
 public:
  static constexpr double kBarIntervalS = 0.1;
  static constexpr double kLineIntervalS = 1.0;

  explicit ProgressDisplay(Output& out) : out_(out) {}
  void add(Fetch* f) { fetches_.push_back(f); }
  // Draws what is due; every fetch gets a last line when it finishes.
  void refresh(double now_s);
  // Removes the bars (once every fetch finished).
  void close();

 private:
  void line(Fetch& f, const ProgressView& v);

  Output& out_;
  std::vector<Fetch*> fetches_;
  std::vector<double> last_line_;
  std::vector<bool> final_shown_;
  double last_bars_ = -1;
};

}  // namespace corvane::cli
