#pragma once

// The tool's engine: loads libcorvane_peer.so through its entry with the engine model's host, as
// the game engine loads it, and runs frames until something is done, a deadline passes or the user
// interrupts. The library's console lines are relayed to standard error under --verbose; its errors
// and warnings always are.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/output.h"
#include "godot/host/engine.h"

namespace corvane::cli {

inline constexpr const char* kLibraryName = "libcorvane_peer.so";
inline constexpr const char* kLibraryEntry = "corvane_peer_library_init";
inline constexpr const char* kPeerClass = "CorvaneMultiplayerPeer";
inline constexpr const char* kOverlayClass = "VaelOverlay";

// Where to look for the library, in order: --library, $CORVANE_LIBRARY (each alone when given),
// else next to the executable, then the build tree's engine folder beside it.
std::vector<std::string> library_candidates(const std::string& option, const char* env, const std::string& exe_dir);
std::string executable_dir();

// Set by SIGINT and SIGTERM; long-running commands stop when it is.
void install_interrupt_handlers();
bool interrupted();
void request_interrupt();

enum class Wait { kDone, kTimeout, kInterrupted };
const char* to_string(Wait w);

class Runtime {
 public:
  static constexpr int kFrameSleepUs = 1000;

  Runtime(const Options& options, Output& out);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Loads the library; false with the reason.
  bool load(std::string* error);
  godot::host::Engine& engine() { return *engine_; }
  const Options& options() const { return options_; }
  Output& out() { return out_; }

  // One engine frame (every peer polled, every node processed), then a short sleep.
  void frame();
  // Frames until done() holds (checked before each frame), the timeout passes (<= 0: none) or
  // the user interrupts.
  Wait run_until(const std::function<bool()>& done, double timeout_s);
  // Seconds since the runtime was made (a monotonic clock).
  double now_s() const;
  // Whether the loaded library's class has the method or signal (newer builds add some).
  bool has_method(const char* cls, const char* method) const;
  bool has_signal(const char* cls, const char* signal) const;

 private:
  void relay_console();

  const Options& options_;
  Output& out_;
  std::unique_ptr<godot::host::Engine> engine_;
  double start_s_;
};

}  // namespace corvane::cli
