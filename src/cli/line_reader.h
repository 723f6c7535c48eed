#pragma once

// Lines from standard input without blocking the frame loop.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// Splits a byte stream into lines ("\n" or "\r\n"); a line longer than max_line is cut there.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = 64 * 1024) : max_line_(max_line) {}

  // Appends bytes; complete lines go to *out.
  void feed(std::string_view bytes, std::vector<std::string>* out);
  // At the end of input, a last line without its newline.
  bool finish(std::string* out);

 private:
  size_t max_line_;
  std::string partial_;
};

// Reads whatever standard input (or the given descriptor) has ready, never waiting.
class InputLines {
 public:
  explicit InputLines(int fd = 0) : fd_(fd) {}

  // Complete lines that arrived since the last call.
  std::vector<std::string> poll();
  bool eof() const { return eof_; }

 private:
  int fd_;
  bool eof_ = false;
  LineSplitter splitter_;
};

}  // namespace corvane::cli
