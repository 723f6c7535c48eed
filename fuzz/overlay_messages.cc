// Every overlay message decoder on arbitrary bytes; whatever decodes must encode again without
// trouble. The sanitizers catch any read past the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "overlay/messages.h"

using namespace vaeloverlay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy lets AddressSanitizer see any read past the end.
  std::vector<uint8_t> in(data, data + size);
  const uint8_t* p = in.data();
  const size_t n = in.size();

  msg::ContentRequest cr = decode_content_request(p, n);
  encode_content_request(cr.hash.data(), cr.reserved_text);

  msg::ChunkHashes ch = decode_chunk_hashes(p, n);
  if (ch.entries.size() > n) __builtin_trap();
  encode_chunk_hashes(ch.key, ch.size_class, ch.entries, 7);

  msg::ChunkNeed cn = decode_chunk_need(p, n);
  if (cn.indices.size() > n) __builtin_trap();
  encode_chunk_need(cn.key, cn.indices);

  msg::ChunkData cd = decode_chunk_data(p, n);
  if (cd.length && (cd.data < p || cd.data + cd.length > p + n)) __builtin_trap();
  if (cd.length) {
    volatile uint8_t last = cd.data[cd.length - 1];
    (void)last;
  }
  encode_chunk_data(cd.key, cd.index, cd.data, cd.length);

  msg::ChunkCancel cc = decode_chunk_cancel(p, n);
  if (cc.indices.size() > n) __builtin_trap();
  encode_chunk_cancel(cc.key, cc.indices);
  return 0;
}
