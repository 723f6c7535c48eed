#pragma once

// A child process of a test with pipes on its standard streams. Everything waits with a bound, and
// a child still running when the object goes is ended by its pid (SIGTERM, then SIGKILL).

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with the arguments; false when it cannot be started.
  bool start(const std::vector<std::string>& argv);
  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text);
  void close_stdin();

  // Lines of standard output so far (read without waiting).
  const std::vector<std::string>& lines();
  std::string stderr_text();
  // Waits (at most timeout_s) for an output line that matches; the line, or empty.
  std::string wait_line(const std::function<bool(const std::string&)>& match, double timeout_s);
  // Waits for the exit; the exit code, or -1 when it is still running at the time-out.
  int wait_exit(double timeout_s);
  // SIGTERM, then the exit code after at most timeout_s (SIGKILL if it is still running then).
  int stop(double timeout_s = 5);

 private:
  void drain();
  bool reap(bool block);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_partial_, err_text_;
  std::vector<std::string> lines_;
  int exit_code_ = -1;
};

// Runs a command to its end with nothing on standard input; its exit code, output and errors.
struct RunResult {
  int exit_code = -1;
  std::string out, err;
};
RunResult run_to_end(const std::vector<std::string>& argv, double timeout_s = 20);

}  // namespace corvane::testing
