/*
 * Array codec that puts a uint count in front of the elements and leaves each element to the
 * caller's function, called in index order on the same cursor.
 */
#include "encoding/compact.h"

namespace corvane {
namespace {

// A negative result stops the loop and goes back to the caller unchanged; zero and positive
// results both continue.
int encode_elements(CompactState* s, void* array, size_t count, CompactElementFn fn, void* ctx) {
  for (size_t i = 0; i < count; ++i) {
    int r = fn(s, array, i, ctx);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace

int preencode_array(CompactState* s, void* array, size_t count, CompactElementFn fn, void* ctx) {
  preencode_uint(s, count);
  return encode_elements(s, array, count, fn, ctx);
}

int encode_array(CompactState* s, void* array, size_t count, CompactElementFn fn, void* ctx) {
  encode_uint(s, count);
  return encode_elements(s, array, count, fn, ctx);
}

int decode_array(CompactState* s, void** array_out, size_t* counter, CompactAllocFn alloc, CompactElementFn fn,
                 void* ctx) {
  uint64_t count;
  if (decode_uint(s, &count) != 0) return -1;
  void* array = nullptr;
  if (array_out) {
    // The pointer is handed out before any element is read, so the caller can still release it
    // when a later element fails.
    array = alloc ? alloc(static_cast<size_t>(count), ctx) : nullptr;
    *array_out = array;
  }
  if (counter) *counter = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Stricter than the writing side: any nonzero result ends the read, and counter then holds the
    // index of the failed element.
    if (fn(s, array, static_cast<size_t>(i), ctx) != 0) return -1;
    if (counter) ++*counter;
  }
  return 0;
}

}  // namespace corvane
