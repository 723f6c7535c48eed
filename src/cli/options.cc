/*
 * Turns the argument list into an Options value or one error text, with kCommands as the table
 * behind parsing, usage lines, the command list in the help and the time-outs. parse_command_line
 * finds the command's row, parse_rest walks the remaining arguments to store options and collect
 * positional ones, and check_arguments then judges those. The order matters, because how an
 * argument is checked can depend on an option that stands after it. The checking steps return an
 * empty string on success, and the first non-empty one ends the parse.
 */
#include "cli/options.h"

#include <cstring>
#include <string_view>

#include "cli/values.h"

namespace corvane::cli {

namespace {

// What a positional argument must be.
enum class Arg { kNone, kText, kKey, kHash, kTarget, kBind, kFile };

// The rows below fill these members by position, so a new member belongs at the end; one in the
// middle would shift the values of the existing rows.
struct CommandSpec {
  const char* name;
  const char* usage;    // arguments after the name
  const char* summary;  // one line for --help
  Arg first = Arg::kNone;
  Arg rest = Arg::kNone;  // the second and later arguments
  int min_args = 0;
  int max_args = 0;  // -1: any number
  // Options beyond the common ones (space separated, without the dashes).
  const char* extra = "";
  double timeout_s = 30;
};

// A row that stops early keeps the defaults, such as the 30 second time-out; connect, fetch and
// demo set 45, 120 and 60. The names in extra must also be known to known_option, or parse_rest
// rejects them before it looks at the row.
constexpr CommandSpec kCommands[] = {
    {"keygen", "--key FILE [--direct] [--force]", "make an identity key pair and write it to FILE", Arg::kNone,
     Arg::kNone, 0, 0, "direct force"},
    {"bootstrap", "[ADDRESS[:PORT]...] [--relay] [--interval S]",
     "run DHT bootstrap nodes (default: 127.0.0.1-3 on port 49737)", Arg::kBind, Arg::kBind, 0, 8,
     "relay interval duration"},
    {"listen", "[--direct] [--force-relay]", "wait for peers that connect to your key, then chat line by line",
     Arg::kNone, Arg::kNone, 0, 0, "direct duration interval force-relay"},
    {"connect", "PUBLIC_KEY [--force-relay] | --direct HOST:PORT [SERVER_KEY]",
     "connect to a listening peer by key, then chat line by line", Arg::kTarget, Arg::kKey, 1, 2,
     "direct duration interval force-relay", 45},
    {"swarm", "TOPIC [--force-relay]", "join a topic swarm, connect to everyone in it and chat", Arg::kText, Arg::kNone,
     1, 1, "duration interval force-relay"},
    {"put", "VALUE", "store an immutable value; prints its hash", Arg::kText, Arg::kNone, 1, 1, ""},
    {"get", "HASH", "fetch an immutable value by its hash", Arg::kHash, Arg::kNone, 1, 1, ""},
    {"mput", "VALUE [--seq N]", "store a signed mutable value under your key", Arg::kText, Arg::kNone, 1, 1, "seq"},
    {"mget", "PUBLIC_KEY [--min-seq N]", "fetch the latest mutable value of a key", Arg::kKey, Arg::kNone, 1, 1,
     "min-seq"},
    {"share", "FILE... [--topic T] [--store DIR]", "serve files by content hash until interrupted", Arg::kFile,
     Arg::kFile, 1, -1, "topic store duration interval"},
    {"fetch", "HASH DEST [--topic T] [--store DIR]", "fetch a shared file by its content hash", Arg::kHash, Arg::kText,
     2, 2, "topic store", 120},
    {"status", "", "join the DHT and print what the peer reports", Arg::kNone, Arg::kNone, 0, 0, ""},
    {"demo", "", "run a bootstrap node and three peers on loopback and show every capability", Arg::kNone, Arg::kNone,
     0, 0, "store", 60},
    {"help", "[COMMAND]", "show this text or one command's usage", Arg::kText, Arg::kNone, 0, 1, ""},
};

// The pointer leads into the static table, so it stays valid for the whole run. Names must match
// in full; abbreviations are not recognised.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Compares whole words, not substrings: with extra "duration interval force-relay", the option
// "relay" is refused although the text contains it.
bool allows(const CommandSpec& c, std::string_view option) {
  std::string_view extra = c.extra;
  while (!extra.empty()) {
    size_t sp = extra.find(' ');
    // Without a further space, sp is npos and substr yields the whole remainder, so the last word
    // is compared as well before the loop ends.
    if (extra.substr(0, sp) == option) return true;
    if (sp == std::string_view::npos) break;
    extra.remove_prefix(sp + 1);
  }
  return false;
}

// These are accepted by every command. The list says nothing about values: json, verbose and help
// are flags, and the others appear in kWithValue too.
constexpr const char* kCommon[] = {"bootstrap", "port", "json", "key", "library", "timeout", "verbose", "help"};
constexpr const char* kWithValue[] = {"bootstrap", "port",     "key",      "topic", "library", "store",
                                      "timeout",   "duration", "interval", "seq",   "min-seq"};

bool is_common(std::string_view o) {
  for (const char* c : kCommon) {
    if (o == c) return true;
  }
  return false;
}

bool takes_value(std::string_view o) {
  for (const char* c : kWithValue) {
    if (o == c) return true;
  }
  return false;
}

// Separates a misspelt option from a real one used with the wrong command, so that the two get
// different messages. A new flag that is not common must be added to the list here and to
// apply_flag.
bool known_option(std::string_view o) {
  if (is_common(o) || takes_value(o)) return true;
  for (const char* f : {"relay", "force", "direct", "force-relay"}) {
    if (o == f) return true;
  }
  return false;
}

// Writes to *out only on success, so a rejected value leaves the earlier setting in place.
std::string check_seconds(std::string_view name, std::string_view value, double* out) {
  std::optional<double> s = parse_seconds(value);
  if (!s) return "--" + std::string(name) + " needs a positive number of seconds, not '" + std::string(value) + "'";
  *out = *s;
  return "";
}

// Stores one option's value; an error text when the value is not acceptable.
std::string apply_option(Options& o, std::string_view name, std::string_view value) {
  std::string err;
  if (name == "bootstrap") {
    // The address is parsed only to check it; the text itself is stored. Repeating the option adds
    // another node, whereas for the other options the last value wins.
    if (!parse_node_address(value, &err)) return "--bootstrap: " + err;
    o.bootstrap.emplace_back(value);
  } else if (name == "port") {
    // Zero is accepted as well as the real port numbers.
    std::optional<int64_t> p = parse_integer(value, 0, 65535);
    if (!p) return "--port needs a number from 0 to 65535, not '" + std::string(value) + "'";
    o.port = int(*p);
  } else if (name == "seq") {
    std::optional<int64_t> s = parse_integer(value, 0, INT64_MAX);
    if (!s) return "--seq needs a whole number of at least 0, not '" + std::string(value) + "'";
    o.seq = *s;
  } else if (name == "min-seq") {
    std::optional<int64_t> s = parse_integer(value, INT64_MIN + 1, INT64_MAX);
    if (!s) return "--min-seq needs a whole number, not '" + std::string(value) + "'";
    o.min_seq = *s;
  } else if (name == "timeout") {
    return check_seconds(name, value, &o.timeout_s);
  } else if (name == "duration") {
    return check_seconds(name, value, &o.duration_s);
  } else if (name == "interval") {
    return check_seconds(name, value, &o.interval_s);
  } else if (value.empty()) {
    return "--" + std::string(name) + " needs a value";
  } else if (name == "key") {
    o.key_file = value;
  } else if (name == "topic") {
    o.topic = value;
  } else if (name == "library") {
    o.library = value;
  } else if (name == "store") {
    o.store = value;
  }
  // A name without a branch also ends here as a success, so an option added to kWithValue needs a
  // branch of its own or its value is dropped.
  return "";
}

// Expects a name that parse_rest has already checked; an unknown one changes nothing.
void apply_flag(Options& o, std::string_view name) {
  if (name == "json") o.json = true;
  if (name == "verbose") o.verbose = true;
  if (name == "help") o.help = true;
  if (name == "relay") o.relay = true;
  if (name == "force") o.force = true;
  if (name == "direct") o.direct = true;
  if (name == "force-relay") o.force_relay = true;
}

// The parsed values are thrown away and only err counts: an empty result means the argument is
// acceptable.
std::string check_argument(const Options& o, Arg kind, const std::string& a) {
  std::string err;
  switch (kind) {
    case Arg::kKey:
      parse_key32(a, "public key", &err);
      break;
    case Arg::kHash:
      parse_key32(a, "content hash", &err);
      break;
    case Arg::kTarget:
      // The same position holds HOST:PORT with --direct and a public key without it, so o.direct
      // must be final before this runs.
      if (o.direct) {
        parse_node_address(a, &err);
      } else {
        parse_key32(a, "public key", &err);
      }
      break;
    case Arg::kBind:
      parse_bind_address(a, kDefaultDhtPort, &err);
      break;
    case Arg::kText:
    case Arg::kFile:
      if (a.empty()) err = "an empty argument is not accepted";
      break;
    case Arg::kNone:
      break;
  }
  return err;
}

std::string check_arguments(const CommandSpec& c, const Options& o) {
  const int n = int(o.args.size());
  // A negative max_args switches off the upper limit, so share takes any number of files from one
  // up.
  if (n < c.min_args || (c.max_args >= 0 && n > c.max_args)) {
    return std::string(n < c.min_args ? "missing arguments" : "too many arguments") + "; usage: corvane " + c.name +
           (c.usage[0] ? " " : "") + c.usage;
  }
  // The first argument has its own kind and the later ones share another: for fetch, argument 0
  // must be a content hash and argument 1 just non-empty text.
  for (int i = 0; i < n; i++) {
    std::string err = check_argument(o, i == 0 ? c.first : c.rest, o.args[size_t(i)]);
    if (!err.empty()) return err;
  }
  // The table allows connect two arguments because of the direct form; the table alone cannot tie
  // that count to an option.
  if (std::string_view(c.name) == "connect" && n == 2 && !o.direct) {
    return "a second argument (the server's key) goes only with --direct";
  }
  // listen and connect accept both options separately, so the combination has to be refused here.
  if (o.force_relay && o.direct) return "--force-relay goes only with DHT connections, not with --direct";
  if (std::string_view(c.name) == "keygen" && o.key_file.empty() && !o.help) {
    return "keygen needs --key FILE (the file the key pair is written to)";
  }
  if (std::string_view(c.name) == "help" && n == 1 && !find_command(o.args[0])) {
    return "unknown command '" + o.args[0] + "'";
  }
  return "";
}

// Parses the options and arguments after the command name.
std::string parse_rest(const CommandSpec& c, const std::vector<std::string>& argv, size_t i, Options& o) {
  bool only_args = false;
  for (; i < argv.size(); i++) {
    const std::string& a = argv[i];
    // An argument is positional after "--", when it is shorter than two characters, or when it has
    // a single dash and is not -h. So "-" and "-5" are passed on as text, and short options cannot
    // be bundled.
    if (only_args || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
      o.args.push_back(a);
      continue;
    }
    if (a == "--") {
      // The marker itself is not stored. It lets a value that starts with two dashes be given as
      // an argument, as in: put -- --text.
      only_args = true;
      continue;
    }
    std::string name = a == "-h" ? "help" : a.substr(2);
    std::string value;
    bool inline_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      // Splits at the first '=' only, so --topic=a=b gives the topic "a=b". The value is taken out
      // before name is shortened, since both come from the same string.
      value = name.substr(eq + 1), name = name.substr(0, eq), inline_value = true;
    }
    if (!known_option(name)) return "unknown option '" + a + "'";
    // Runs after the test for unknown names and before any value is consumed.
    if (!is_common(name) && !allows(c, name)) return "option --" + name + " does not apply to " + c.name;
    if (!takes_value(name)) {
      if (inline_value) return "option --" + name + " takes no value";
      apply_flag(o, name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argv.size()) return "option --" + name + " needs a value";
      // The next argument is taken whatever it looks like, which is what makes --min-seq -5 work.
      // Advancing i keeps it from being parsed again as an argument.
      value = argv[++i];
    }
    std::string err = apply_option(o, name, value);
    if (!err.empty()) return err;
  }
  return "";
}

}  // namespace

bool is_command(const std::string& name) { return find_command(name) != nullptr; }

double default_timeout_s(const std::string& command) {
  const CommandSpec* c = find_command(command);
  // An unknown command gets the same 30 seconds as a row that sets no time-out.
  return c == nullptr ? 30 : c->timeout_s;
}

ParseResult parse_command_line(const std::vector<std::string>& argv) {
  ParseResult r;
  if (argv.empty()) {
    r.error = "no command given; try 'corvane --help'";
    return r;
  }
  // Only these two spellings may stand in place of a command; they act like the help command
  // without arguments.
  if (argv[0] == "--help" || argv[0] == "-h") {
    r.options.command = "help";
    return r;
  }
  const CommandSpec* c = find_command(argv[0]);
  if (c == nullptr) {
    // rfind with position 0 is a prefix test. For --json put, the message says a command was
    // expected before '--json' instead of calling it an unknown command.
    r.error = (argv[0].rfind("-", 0) == 0 ? "expected a command before '" : "unknown command '") + argv[0] +
              "'; try 'corvane --help'";
    return r;
  }
  r.options.command = c->name;
  r.error = parse_rest(*c, argv, 1, r.options);
  // With --help the arguments are not judged, so "put --help" shows the usage although its value
  // is missing. Option errors from parse_rest still count, even then.
  if (r.error.empty() && !r.options.help) r.error = check_arguments(*c, r.options);
  return r;
}

std::string command_usage(const std::string& command) {
  const CommandSpec* c = find_command(command);
  if (c == nullptr) return "";
  // The test on usage[0] avoids a trailing space for commands without arguments, such as status.
  return std::string("usage: corvane ") + c->name + (c->usage[0] ? " " : "") + c->usage + "\n  " + c->summary + "\n";
}

std::string help_text() {
  std::string t =
      "corvane: peer-to-peer networking from a terminal, on the same library a game loads.\n\n"
      "usage: corvane COMMAND [ARGUMENTS] [OPTIONS]\n\ncommands:\n";
  // The command list follows the table, so a new row shows up by itself. The option, exit code and
  // environment texts below are written by hand and must be kept in step with the code.
  for (const CommandSpec& c : kCommands) {
    std::string line = std::string("  ") + c.name + (c.usage[0] ? " " : "") + c.usage;
    t += line + "\n      " + c.summary + "\n";
  }
  t += "\noptions of every command:\n"
       "  --bootstrap A.B.C.D:PORT  a DHT bootstrap node (repeatable; default: 127.0.0.1-3:49737)\n"
       "  --port N                  the UDP port to bind (default: any free port; bootstrap: 49737)\n"
       "  --json                    machine-readable output: one JSON object per line\n"
       "  --key FILE                the identity key pair to use (from 'corvane keygen'; default: a fresh one)\n"
       "  --timeout S               give up after S seconds where an answer is awaited\n"
       "  --library PATH            libcorvane_peer.so to load (default: $CORVANE_LIBRARY, then next to corvane)\n"
       "  --verbose                 also show the library's console lines (on standard error)\n"
       "other options: --topic T, --store DIR, --duration S, --interval S, --seq N, --min-seq N, --relay, --direct,\n"
       "  --force, --force-relay (see 'corvane help COMMAND')\n"
       "\nexit codes:\n"
       "  0  success (long-running commands: stopped by Ctrl-C, SIGTERM or --duration)\n"
       "  1  failure at run time (library not loadable, peer refused, fetch failed, value not found)\n"
       "  2  usage error (unknown command or option, bad key, hash or address)\n"
       "  3  time-out (bootstrap nodes unreachable, peer not found, no answer in time)\n"
       "\nenvironment: CORVANE_LIBRARY, CVP_VERBOSE or CORVANE_DEBUG, CVP_DISCOVERY, VO_VERBOSE\n";
  return t;
}

}  // namespace corvane::cli
