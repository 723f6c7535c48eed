/*
 * Runs a program as a child process and hands out its standard output as lines. The constructor
 * forks and keeps the pid and the read end of a pipe; read_line cuts the bytes into lines through
 * a buffer that outlives the call, and wait_for filters those lines. wait and kill both reap the
 * child and set the pid to -1, so a later call of either, the destructor's included, finds nothing
 * to do.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvane::bench {

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& err_path) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Built before the fork, so the child makes only system calls up to execv. The pointers lead
  // into argv's own strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* err = err_path.empty() ? "/dev/null" : err_path.c_str();
  pid_ = fork();
  if (pid_ == 0) {
    // The child goes with the benchmark, however the benchmark ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], STDOUT_FILENO);
    int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (e >= 0) dup2(e, STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, and wait then returns 127.
    _exit(127);
  }
  // With this copy of the write end open, read would never see the end of output.
  close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) pid_ = -1;
}

Child::~Child() {
  kill();
  if (out_ >= 0) close(out_);
}

bool Child::read_line(std::string* out, int timeout_ms) {
  const int64_t until = now_ms() + timeout_ms;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *out = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    const int64_t left = until - now_ms();
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides.
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, size_t(n));
  }
}

bool Child::wait_for(const std::string& prefix, std::string* line, int timeout_ms) {
  const int64_t until = now_ms() + timeout_ms;
  std::string l;
  // Once the time is up this passes 0, and read_line still returns lines already buffered, since
  // it searches the buffer before it checks the deadline.
  while (read_line(&l, int(std::max<int64_t>(0, until - now_ms())))) {
    if (l.rfind(prefix, 0) == 0) {
      if (line) *line = l;
      return true;
    }
  }
  return false;
}

int Child::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const int64_t until = now_ms() + timeout_ms;
  int status = 0;
  while (now_ms() < until) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return -1;
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 300 rounds of 10 ms give the child about 3 s to act on SIGTERM.
  for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If the loop has reaped the child, waitpid returns -1 here, not 0, so no SIGKILL goes to a pid
  // that is no longer ours.
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace corvane::bench
