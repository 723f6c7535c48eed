/*
 * Text lines and progress bars share one terminal here, and bar_lines_ counts the bar rows just
 * above the cursor. While that count is above zero, write_line erases the bars, prints its text
 * and has show_bars draw last_bars_ again. The public methods choose the stream and the form of
 * the text by json_.
 */
#include "cli/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace corvane::cli {

Output::Output(bool json, FILE* out, FILE* err) : json_(json), out_(out), err_(err) {}

Output::~Output() {
  if (bar_lines_ > 0) std::fflush(out_);
}

void Output::write_line(FILE* f, const std::string& text) {
  // Lines printed while bars are shown go above them; the bars are drawn again below.
  bool redraw = bar_lines_ > 0;
  if (redraw) clear_bars();
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
  if (redraw) show_bars(last_bars_);
}

void Output::emit(const JsonLine& line, const std::string& text) {
  if (json_) {
    write_line(out_, line.str());
  } else if (!text.empty()) {
    write_line(out_, text);
  }
}

void Output::note(const std::string& text) {
  if (!json_) write_line(out_, text);
}

void Output::error(const std::string& message) {
  if (json_) write_line(out_, JsonLine("error").add("message", message).str());
  write_line(err_, "corvane: " + message);
}

void Output::diagnostic(const std::string& text) { write_line(err_, text); }

void Output::clear_bars() {
  // With two bars this moves up two rows to the first column and erases to the end of the screen.
  std::string t = "\x1b[" + std::to_string(bar_lines_) + "F\x1b[J";
  std::fputs(t.c_str(), out_);
  bar_lines_ = 0;
}

void Output::show_bars(const std::vector<ProgressView>& bars) {
  last_bars_ = bars;
  if (!bars_) return;
  std::vector<std::string> lines;
  // One column stays free so that a bar does not wrap: the cursor moves count one row per bar.
  int width = terminal_width() - 1;
  for (const ProgressView& v : bars) lines.push_back(render_progress_bar(v, width));
  std::string t = redraw_lines(lines, bar_lines_);
  if (lines.empty() && bar_lines_ > 0) t = "\x1b[" + std::to_string(bar_lines_) + "F\x1b[J";
  std::fputs(t.c_str(), out_);
  std::fflush(out_);
  bar_lines_ = int(lines.size());
}

int terminal_width() {
  winsize ws{};
  // A width below 20, such as the 0 of a terminal that reports no size, gives 80.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace corvane::cli
