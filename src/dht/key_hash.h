#pragma once

// Hash for tables keyed by values remote nodes choose (topics, targets): SipHash under a key
// drawn once per process, so nobody can aim many keys at one bucket.

#include <cstddef>
#include <cstdint>

#include "encoding/records.h"

namespace corvane {

struct KeyHash {
  size_t operator()(const Key32& k) const;
};

// One number per endpoint for per-address bounds: the host, and on 127/8, where every node of a
// machine shares the host, the port as well.
uint64_t endpoint_key(const IPv4Address& a);

}  // namespace corvane
