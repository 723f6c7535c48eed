// The mutable put value, the mutable get answer and the minimum-seq readers on arbitrary bytes,
// and the signature check of what they read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dht/dht_commands.h"
#include "dht/mutable_record.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key32 ns = DhtNamespaces::derive().mutable_put;
  MutablePutValue put;
  if (decode_mutable_put(data, size, &put)) {
    if (put.record.value.size() > size) std::abort();
    const MutableRecord& r = put.record;
    if (verify_mutable(ns, put.public_key, r.seq, r.value.data(), r.value.size(), r.signature)) std::abort();
  }
  MutableRecord answer;
  if (decode_mutable_get_answer(data, size, &answer)) {
    const auto bytes = encode_mutable_get_answer(answer);
    MutableRecord back;
    if (!decode_mutable_get_answer(bytes.data(), bytes.size(), &back) || back.value != answer.value) std::abort();
  }
  (void)decode_mutable_get_request(data, size);
  return 0;
}
