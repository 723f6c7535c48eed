#pragma once

// The command line of the `corvane` tool: one command, its positional arguments and options.
// Parsing is a pure function so every usage error can be tested without running anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::cli {

// Exit codes, also listed by `corvane --help`.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // something failed at run time
inline constexpr int kExitUsage = 2;    // bad command line, key, hash or address
inline constexpr int kExitTimeout = 3;  // the network did not answer in time

inline constexpr int kDefaultDhtPort = 49737;

struct Options {
  std::string command;
  std::vector<std::string> args;       // positional arguments, already checked
  std::vector<std::string> bootstrap;  // --bootstrap a.b.c.d:port, in order
  int port = -1;                       // --port; -1 when not given
  bool json = false;
  std::string key_file;      // --key
  std::string topic;         // --topic (text or 64 hex digits)
  std::string library;       // --library: path of libcorvane_peer.so
  std::string store;         // --store: the overlay's storage directory
  double timeout_s = 0;      // --timeout; 0 = the command's default
  double duration_s = 0;     // --duration; 0 = until interrupted
  double interval_s = 5;     // --interval between status lines
  bool relay = false;        // --relay
  bool force = false;        // --force
  bool direct = false;       // --direct: direct address mode instead of the DHT
  bool force_relay = false;  // --force-relay: connect only through relays, keep our address hidden
  bool verbose = false;      // --verbose: show the library's console lines
  bool help = false;
  std::optional<int64_t> seq;  // --seq
  int64_t min_seq = 0;         // --min-seq
};

struct ParseResult {
  Options options;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

ParseResult parse_command_line(const std::vector<std::string>& argv);

// The text of `corvane --help` (with the exit codes), and the usage line of one command.
std::string help_text();
std::string command_usage(const std::string& command);
bool is_command(const std::string& name);

// The default of --timeout for a command, in seconds.
double default_timeout_s(const std::string& command);

}  // namespace corvane::cli
