/*
 * Finds and loads the library into an engine, then runs that engine frame by frame for the
 * commands. load tries the paths of library_candidates, and run_until alternates between testing a
 * condition and calling frame. Each frame passes the engine's collected console lines to Output.
 * Signals only set a flag, which run_until polls between frames.
 */
#include "cli/runtime.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace corvane::cli {

namespace {

// This is the type a signal handler may write portably. Nothing here resets it, so after an
// interrupt later waits also end at once unless their condition already holds.
volatile std::sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

bool file_exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to the library counts, while a directory of that name
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A steady clock keeps time-outs right when the system's date is changed.
double monotonic_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> library_candidates(const std::string& option, const char* env, const std::string& exe_dir) {
  // An explicit path is the sole candidate: if it is wrong, loading fails rather than falling back
  // to another copy. The environment value is treated the same way.
  if (!option.empty()) return {option};
  if (env != nullptr && env[0] != '\0') return {env};
  std::vector<std::string> out;
  if (!exe_dir.empty()) {
    out.push_back(exe_dir + "/" + kLibraryName);
    out.push_back(exe_dir + "/../engine/" + kLibraryName);
    out.push_back(exe_dir + "/../lib/" + kLibraryName);
  }
  return out;
}

std::string executable_dir() {
  char buf[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, size_t(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

void install_interrupt_handlers() {
  // Zeroed flags leave SA_RESTART off, so a blocking system call can return early when a signal
  // arrives.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A closed pipe on standard output shows up as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return g_interrupted != 0; }
void request_interrupt() { g_interrupted = 1; }

const char* to_string(Wait w) {
  switch (w) {
    case Wait::kDone:
      return "done";
    case Wait::kTimeout:
      return "timeout";
    case Wait::kInterrupted:
      return "interrupted";
  }
  return "unknown";
}

Runtime::Runtime(const Options& options, Output& out)
    : options_(options), out_(out), engine_(std::make_unique<godot::host::Engine>()), start_s_(monotonic_s()) {}

Runtime::~Runtime() {
  // Unloading comes first so that lines the library prints while shutting down are still relayed;
  // out_ must therefore outlive this object.
  engine_->unload();
  relay_console();
}

bool Runtime::load(std::string* error) {
  std::vector<std::string> candidates =
      library_candidates(options_.library, std::getenv("CORVANE_LIBRARY"), executable_dir());
  std::string path;
  // The first existing file is final: if it fails to load, later candidates are not tried.
  for (const std::string& c : candidates) {
    if (file_exists(c)) {
      path = c;
      break;
    }
  }
  if (path.empty()) {
    *error = "cannot find " + std::string(kLibraryName) + " (looked at " +
             (candidates.empty() ? std::string("nothing") : candidates.front()) +
             (candidates.size() > 1 ? " and beside it" : "") + "); set --library or CORVANE_LIBRARY";
    return false;
  }
  // Pinned until the process ends: the engine unmaps the library when it unloads, and what the
  // library's globals still point to would then look leaked to an at-exit leak check.
  ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  godot::Error err = engine_->load_library(path, kLibraryEntry);
  if (err != godot::OK) {
    std::vector<std::string> errors = engine_->errors();
    *error = "cannot load " + path + (errors.empty() ? std::string() : ": " + errors.front());
    return false;
  }
  relay_console();
  return true;
}

void Runtime::relay_console() {
  std::vector<std::string> printed = engine_->printed();
  std::vector<std::string> errors = engine_->errors();
  std::vector<std::string> warnings = engine_->warnings();
  if (printed.empty() && errors.empty() && warnings.empty()) return;
  // The lists above are copies, so clearing the engine's output here loses nothing and keeps lines
  // from being shown twice. Ordinary prints are dropped unless verbose is set; errors and warnings
  // are shown regardless.
  engine_->clear_output();
  if (options_.verbose) {
    for (const std::string& l : printed) out_.diagnostic(l);
  }
  for (const std::string& l : errors) out_.diagnostic("ERROR: " + l);
  for (const std::string& l : warnings) out_.diagnostic("WARNING: " + l);
}

void Runtime::frame() {
  engine_->process_frame();
  relay_console();
  std::this_thread::sleep_for(std::chrono::microseconds(kFrameSleepUs));
}

Wait Runtime::run_until(const std::function<bool()>& done, double timeout_s) {
  // The value -1 marks no limit. Called at 12 s with a time-out of 5, the deadline is 17 on the
  // now_s clock.
  const double until = timeout_s > 0 ? now_s() + timeout_s : -1;
  for (;;) {
    // The condition is tested first, so it wins over an interrupt or an expired deadline, and one
    // that already holds costs no frame. An empty function waits for either of those.
    if (done && done()) return Wait::kDone;
    if (interrupted()) return Wait::kInterrupted;
    if (until > 0 && now_s() >= until) return Wait::kTimeout;
    frame();
  }
}

double Runtime::now_s() const { return monotonic_s() - start_s_; }

bool Runtime::has_method(const char* cls, const char* method) const {
  return engine_->classes().find_method(cls, method) != nullptr;
}

bool Runtime::has_signal(const char* cls, const char* signal) const {
  return engine_->classes().find_signal(cls, signal) != nullptr;
}

}  // namespace corvane::cli
