#pragma once

// Where the tool's results go. With --json every result is one JSON object per line on standard
// output and nothing else is written there; without it, results are lines of text. Errors always
// go to standard error as text (and, under --json, also as an "error" object on standard output).
// On a terminal, progress bars stay at the bottom and other lines are printed above them.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/json_line.h"
#include "cli/progress.h"

namespace corvane::cli {

class Output {
 public:
  Output(bool json, FILE* out = stdout, FILE* err = stderr);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool json() const { return json_; }
  // Progress is drawn as bars (a terminal without --json) rather than as lines.
  bool draws_bars() const { return bars_; }
  void set_draws_bars(bool on) { bars_ = on && !json_; }

  // A result: the JSON object under --json, else the text (nothing when the text is empty).
  void emit(const JsonLine& line, const std::string& text);
  // Text for people only; not shown under --json.
  void note(const std::string& text);
  // An error message (without the "corvane: " prefix).
  void error(const std::string& message);
  // Text on standard error (the library's console lines under --verbose, warnings).
  void diagnostic(const std::string& text);

  // Draws (or redraws) the progress bars; an empty list removes them.
  void show_bars(const std::vector<ProgressView>& bars);
  // Leaves the bars drawn last on screen as they are and stops drawing bars.
  void keep_bars() {
    bar_lines_ = 0;
    bars_ = false;
  }

 private:
  void write_line(FILE* f, const std::string& text);
  void clear_bars();

  bool json_;
  bool bars_ = false;
  FILE* out_;
  FILE* err_;
  int bar_lines_ = 0;  // bars on screen below the last line
  std::vector<ProgressView> last_bars_;
};

// Columns of the terminal on standard output, or 80.
int terminal_width();
bool stdout_is_terminal();

}  // namespace corvane::cli
