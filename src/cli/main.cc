// corvane: the command-line tool. Parses the command line, loads the library through the engine
// model's host and runs the command.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json_line.h"
#include "cli/options.h"
#include "cli/runtime.h"

// Bad usage and help are settled before the library is loaded, so both work where it cannot be
// found.
int main(int argc, char** argv) {
  using namespace corvane::cli;
  const std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = parse_command_line(args);
  if (!parsed.ok()) {
    for (const std::string& a : args) {
      // Looks at the raw arguments because parsing may have stopped before it reached --json.
      // Scripts get the error as JSON on standard output, while the plain text goes to standard
      // error in either case.
      if (a == "--json") std::printf("%s\n", JsonLine("error").add("message", parsed.error).str().c_str());
    }
    std::fprintf(stderr, "corvane: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  const Options& o = parsed.options;
  if (o.command == "help") {
    std::fputs((o.args.empty() ? help_text() : command_usage(o.args[0])).c_str(), stdout);
    return kExitOk;
  }
  if (o.help) {
    std::fputs(command_usage(o.command).c_str(), stdout);
    return kExitOk;
  }
  install_interrupt_handlers();
  Output out(o.json);
  Runtime rt(o, out);
  std::string error;
  // A failed load ends with the run-time failure code, distinct from the usage code above.
  if (!rt.load(&error)) {
    out.error(error);
    return kExitFailure;
  }
  return run_command(rt);
}
