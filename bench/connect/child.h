#pragma once

// A child process of the benchmark (a role of netlab_node.h, on loopback or inside a netlab host)
// whose standard output is read line by line. Bounded: every wait has a deadline, and the child
// is killed by its pid when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::bench {

class Child {
 public:
  // Starts argv[0] (a path) with the arguments; standard error goes to `err_path` (or is dropped).
  Child(const std::vector<std::string>& argv, const std::string& err_path = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of output, waiting at most timeout_ms; false at the end of output or the deadline.
  bool read_line(std::string* out, int timeout_ms);
  // Reads lines until one starts with `prefix`; false at the end or the deadline.
  bool wait_for(const std::string& prefix, std::string* line, int timeout_ms);
  // Waits for the exit (at most timeout_ms, then kills); the exit status or -1.
  int wait(int timeout_ms);
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace corvane::bench
