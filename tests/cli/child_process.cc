/*
 * Runs a program as a child with pipes on its three standard streams, so a test can feed it, read
 * its lines and wait for its end. start() has to succeed first; it fills in the pid and the three
 * descriptors the other methods work on. Output comes in through drain(), which the reading and
 * waiting methods call themselves, and the exit status comes in through reap(). An exit code of -1
 * means the child has not been collected yet.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace {

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && exit_code_ < 0) stop(5);
  close_fd(in_), close_fd(out_), close_fd(err_);
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // These run after the dup2 actions. A child that kept the write end of its own input pipe would
  // never see end of file there.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  in_ = in[1], out_ = out[0], err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void ChildProcess::write_stdin(const std::string& text) {
  if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) close_fd(in_);
}

void ChildProcess::close_stdin() { close_fd(in_); }

void ChildProcess::drain() {
  char buf[4096];
  ssize_t n;
  while (out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0) {
    out_partial_.append(buf, size_t(n));
    // A tail without a newline stays in out_partial_ for the next read: "ab\ncd" adds the line
    // "ab" and keeps "cd".
    for (size_t nl; (nl = out_partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(out_partial_.substr(0, nl));
      out_partial_.erase(0, nl + 1);
    }
  }
  while (err_ >= 0 && (n = ::read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, size_t(n));
}

const std::vector<std::string>& ChildProcess::lines() {
  drain();
  return lines_;
}

std::string ChildProcess::stderr_text() {
  drain();
  return err_text_;
}

std::string ChildProcess::wait_line(const std::function<bool(const std::string&)>& match, double timeout_s) {
  const double until = now_s() + timeout_s;
  size_t seen = 0;
  for (;;) {
    drain();
    for (; seen < lines_.size(); seen++) {
      if (match(lines_[seen])) return lines_[seen];
    }
    // Checked after the scan, so output already there is matched even with a timeout of 0.
    if (now_s() >= until || reap(false)) return "";
    pollfd p{out_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

bool ChildProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (exit_code_ >= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  // Death by signal becomes 128 plus its number, so SIGKILL (9) gives 137 and a collected child
  // never has a negative code.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int ChildProcess::wait_exit(double timeout_s) {
  const double until = now_s() + timeout_s;
  while (!reap(false)) {
    // Emptying the pipes here matters: a child blocked on a full pipe would never get to its exit.
    drain();
    if (now_s() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain();
  return exit_code_;
}

int ChildProcess::stop(double timeout_s) {
  if (pid_ <= 0 || reap(false)) return exit_code_;
  ::kill(pid_, SIGTERM);
  if (wait_exit(timeout_s) >= 0) return exit_code_;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait may block.
  reap(true);
  drain();
  return exit_code_;
}

RunResult run_to_end(const std::vector<std::string>& argv, double timeout_s) {
  ChildProcess c;
  RunResult r;
  if (!c.start(argv)) return r;
  // The command sees end of file at once instead of waiting for input.
  c.close_stdin();
  r.exit_code = c.wait_exit(timeout_s);
  if (r.exit_code < 0) r.exit_code = c.stop();
  for (const std::string& l : c.lines()) r.out += l + "\n";
  r.err = c.stderr_text();
  return r;
}

}  // namespace corvane::testing
