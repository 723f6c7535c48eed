// The address texts scripts and the command line hand us (bootstrap lists, node and bind
// addresses, keys): every parser on arbitrary text, whole and split at newlines into a list.
// Nothing may read past the text; whatever parses must print back as an address that parses to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/values.h"
#include "dht/rpc/bootstrap_list.h"

using namespace corvane;
using namespace corvane::cli;

namespace {

void check_round_trip(const IPv4Address& a) {
  const std::optional<IPv4Address> again = parse_bootstrap_string(a.to_string());
  if (!again || !(*again == a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so a read past the text is a read past the allocation.
  const std::vector<char> copy(data, data + size);
  const std::string_view text(copy.data(), copy.size());
  if (std::optional<IPv4Address> a = parse_bootstrap_string(text)) check_round_trip(*a);
  std::string error;
  if (std::optional<IPv4Address> a = parse_node_address(text, &error)) check_round_trip(*a);
  parse_bind_address(text, 49737, &error);
  parse_key32(text, "public key", &error);
  parse_integer(text, -5, 1000000);
  parse_seconds(text);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  BootstrapList list;
  list.set(lines);
  if (list.count() > BootstrapList::kMaxNodes) std::abort();
  for (int i = 0; i < list.count(); ++i) check_round_trip(list.at(i));
  return 0;
}
