/*
 * Gathers input bytes into lines for a loop that must not block. InputLines::poll reads what is
 * ready and passes each chunk to its LineSplitter, which keeps an unfinished line between calls
 * until its newline arrives or the input ends.
 */
#include "cli/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::cli {

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>* out) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      out->push_back(std::move(partial_));
      partial_.clear();
      continue;
    }
    // Tested before appending, so a line of exactly max_line_ bytes followed by '\n' comes out
    // whole, without an empty extra piece.
    if (partial_.size() >= max_line_) {
      out->push_back(std::move(partial_));
      partial_.clear();
    }
    partial_ += c;
  }
}

bool LineSplitter::finish(std::string* out) {
  if (partial_.empty()) return false;
  *out = std::move(partial_);
  partial_.clear();
  return true;
}

std::vector<std::string> InputLines::poll() {
  std::vector<std::string> lines;
  // A bounded number of reads per call, so a flood of input cannot stall the frame loop.
  for (int reads = 0; !eof_ && reads < 16; reads++) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // Not the end of input; the next call tries again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {
      // Other read errors count as the end too, and the unfinished line is still handed out.
      eof_ = true;
      std::string last;
      if (splitter_.finish(&last)) lines.push_back(std::move(last));
      break;
    }
    splitter_.feed(std::string_view(buf, size_t(n)), &lines);
  }
  return lines;
}

}  // namespace corvane::cli
