// Identity files given to the tool with --key: any bytes parse to an identity or a named error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  std::optional<corvane::cli::Identity> id =
      corvane::cli::parse_identity(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (id) {
    // What parses formats back to a file that parses to the same keys.
    std::optional<corvane::cli::Identity> again =
        corvane::cli::parse_identity(corvane::cli::format_identity(*id), &error);
    if (!again || again->public_key != id->public_key) __builtin_trap();
  } else if (error.empty()) {
    __builtin_trap();
  }
  return 0;
}
