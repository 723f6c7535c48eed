#pragma once

#include <cstdarg>
#include <functional>
#include <string>

// Tagged diagnostic logging: one line per event on standard error. The format strings carry their
// own bracketed tag ("[UdxTransport] ...") and trailing newline.
//
// Switches, each read from the environment once on first use and kept for the life of the process:
//   verbose   - CVP_VERBOSE or CORVANE_DEBUG
//   discovery - CVP_DISCOVERY, CVP_VERBOSE or CORVANE_DEBUG
//   overlay   - VO_VERBOSE (lines get the "[overlay t=%llu] " prefix)
// The macros test the switch before any formatting, so a disabled line costs one branch.

namespace corvane::log {

bool verbose();
bool discovery();
bool overlay();

// Writes one formatted line to the sink (standard error unless a test replaced it). Used directly
// for the few lines that are written whatever the switches say.
void write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vwrite(const char* fmt, va_list ap);

// Writes "[overlay t=<monotonic ms>] " followed by the formatted text.
void write_overlay(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests capture output by installing a sink; an empty function restores standard error.
using Sink = std::function<void(const std::string& line)>;
void set_sink(Sink sink);

// Tests may force the switches; the environment is not consulted again afterwards.
void set_switches_for_test(bool verbose, bool discovery, bool overlay);

}  // namespace corvane::log

#define CVP_LOG(...)                                            \
  do {                                                          \
    if (::corvane::log::verbose()) ::corvane::log::write(__VA_ARGS__); \
  } while (0)

#define CVP_DISCOVERY_LOG(...)                                    \
  do {                                                            \
    if (::corvane::log::discovery()) ::corvane::log::write(__VA_ARGS__); \
  } while (0)

#define VO_LOG(...)                                                      \
  do {                                                                   \
    if (::corvane::log::overlay()) ::corvane::log::write_overlay(__VA_ARGS__); \
  } while (0)
