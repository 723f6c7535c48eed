// Arbitrary bytes become engine text: the repair must never read past the input, and what it keeps
// must be valid UTF-8 (repairing it again changes nothing).
#include <cstddef>
#include <cstdint>

#include "godot/string.h"
#include "godot/variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  godot::String text(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
  godot::CharString bytes = text.utf8();
  godot::String again = godot::String::utf8(bytes.get_data(), bytes.length());
  if (again != text) __builtin_trap();
  if (text.length() > static_cast<int64_t>(size)) __builtin_trap();
  // Numbers parsed from text must not misbehave on any input either.
  godot::Variant v(text);
  (void)static_cast<int64_t>(v);
  (void)static_cast<double>(v);
  return 0;
}
