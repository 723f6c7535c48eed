#pragma once

// The fetch helper program (overlay_fetch_helper.cc) in a child process of the test: its output
// lines, its exit, and SIGKILL.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef OVERLAY_FETCH_HELPER
#define OVERLAY_FETCH_HELPER "overlay_fetch_helper"
#endif

namespace corvane::overlay_test {

// The helper program: one node that connects to a holder and fetches, printing "progress <n>"
// lines and "fetched" at the end.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    // Everything the child needs is made before the fork: it only redirects and executes.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(OVERLAY_FETCH_HELPER));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(OVERLAY_FETCH_HELPER, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Helper() {
    if (pid_ > 0 && !reaped_) kill_now();
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }
  // Reads what the helper printed so far; answers complete lines.
  std::vector<std::string> lines() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      out.push_back(pending_.substr(0, nl));
    }
    return out;
  }
  // Only a child not yet reaped is signalled: a reaped one's pid may already belong to another.
  void kill_now() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    wait_exit();
  }
  // The exit status once the helper has ended, or -1 while it runs.
  int poll_exit() {
    if (reaped_) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return -1;
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  int wait_exit() {
    int st = 0;
    if (!reaped_ && waitpid(pid_, &st, 0) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace corvane::overlay_test
