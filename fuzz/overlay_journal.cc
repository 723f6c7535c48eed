// Journal images on arbitrary bytes. A hash state that passes the plausibility check must be
// safe to continue and finish, since a resumed download does exactly that.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "overlay/journal.h"

using namespace vaeloverlay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  JournalImage j;
  const bool decoded = decode_journal(in.data(), in.size(), &j);
  // Whatever the decoder made of it, and the raw input itself, as a hash state.
  const std::vector<uint8_t>* candidates[] = {&j.hash_state, &in};
  for (const std::vector<uint8_t>* s : candidates) {
    if (!hash_state_plausible(s->data(), s->size())) continue;
    crypto_generichash_state st;
    std::memcpy(&st, s->data(), sizeof st);
    uint8_t block[300] = {1};
    crypto_generichash_update(&st, block, sizeof block);
    uint8_t out[32];
    crypto_generichash_final(&st, out, sizeof out);
  }
  if (decoded) encode_journal(j);
  return 0;
}
