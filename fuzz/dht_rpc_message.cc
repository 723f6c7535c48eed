// Both DHT RPC decoders on arbitrary bytes, then the whole receive path of a DhtRpc (answers,
// tracking, queries), which must never read past the datagram.
#include <cstddef>
#include <cstdint>

#include "dht/rpc/dht_message.h"
#include "dht/rpc/dht_rpc.h"

using namespace corvane;

namespace {

DhtRpc& rpc() {
  static DhtRpc* r = [] {
    auto* d = new DhtRpc([] { return 7u; });
    d->set_socket([](const IPv4Address&, const uint8_t*, size_t) {});
    d->assume_address(IPv4Address::from(30, 0, 0, 1, 49737));
    for (int i = 0; i < 40; ++i) {
      const IPv4Address a = IPv4Address::from(10, 0, 0, static_cast<uint8_t>(i), 1000);
      d->insert(node_id_of(a), a, 0);
    }
    return d;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const IPv4Address from = IPv4Address::from(10, 0, 0, 1, 1000);
  DhtRequest req;
  if (decode_request(data, size, from, &req) == DecodeResult::kOk && req.value) {
    volatile uint8_t sink = req.value[req.value_len - 1];
    (void)sink;
  }
  DhtResponse res;
  if (decode_response(data, size, from, &res) == DecodeResult::kOk && res.value) {
    volatile uint8_t sink = res.value[res.value_len - 1];
    (void)sink;
  }
  DhtRpc& r = rpc();
  // Keep a request outstanding so responses can match tid 0 from this sender.
  if (r.pending_count() < 200) r.send_request(2, nullptr, nullptr, 0, from, nullptr, true, -1);
  r.on_message(data, size, from);
  r.tick(r.now() + 1);
  return 0;
}
