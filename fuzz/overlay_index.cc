// Index-log replay on arbitrary bytes: the frame walk over the whole input, and every piece of
// the input applied as a record body (valid checks are hard to hit by chance).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "overlay/content_index.h"

using namespace vaeloverlay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  ContentIndex index;
  const size_t good =
      walk_index_frames(in.data(), in.size(), [&](const uint8_t* body, size_t n) { index.apply_record(body, n); });
  if (good > in.size()) __builtin_trap();
  // Bodies separated by their own length byte.
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t n = std::min<size_t>(in[pos], in.size() - pos - 1);
    std::vector<uint8_t> body(in.begin() + static_cast<long>(pos) + 1, in.begin() + static_cast<long>(pos + 1 + n));
    index.apply_record(body.data(), body.size());
    pos += 1 + n;
  }
  ContentLocation loc;
  for (const auto& [key, entry] : index.entries) index.resolve(entry.content_hash, &loc);
  for (const auto& [key, list] : index.chunk_lists) index.find_chunk_list(key);
  return 0;
}
