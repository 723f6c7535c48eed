// Drives a DhtConnector with a punching connection through hole-punch requests, responses, probes
// and ticks built from the input. Payloads sealed here under the connection's secret reach
// _process_holepunch with arbitrary contents (addresses, firewall classes, errors).
//
// Input: a sequence of records, each an op byte, a length byte and that many bytes.
#include <sodium.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "connect/dht_connector.h"
#include "connect/holepunch_seal.h"
#include "dht/holepunch_message.h"

namespace {

using namespace corvane;

// Swallows outgoing traffic, so the connector hears only what the input feeds it.
class NullSocket : public PunchSocket {
 public:
  int send(const IPv4Address&, const uint8_t*, size_t, int) override { return 0; }
  void set_receive(Receive) override {}
  void close() override {}
  uint16_t local_port() const override { return 1; }
};

class NullFactory : public PunchSocketFactory {
 public:
  std::unique_ptr<PunchSocket> open() override { return std::make_unique<NullSocket>(); }
};

// Stands in for the DHT with fixed answers. The ids returned by find_peer and send_handshake must
// equal those the entry point passes to on_peer_found and on_handshake_complete, or the connection
// would not be recognised.
class FuzzDht : public ConnectorDht {
 public:
  FuzzDht() { key.fill(0x80); }
  const Key32& public_key() const override { return key; }
  uint32_t find_peer(const Key32&) override { return 1; }
  uint32_t send_handshake(const Key32&, const IPv4Address&) override { return 0x40000001; }
  void listen() override {}
  void send_holepunch(const IPv4Address&, const std::vector<uint8_t>&, uint32_t) override {}
  const NatSamples& nat_samples() const override { return nat; }
  int local_address_count() const override { return 0; }
  const IPv4Address* local_addresses() const override { return nullptr; }
  bool own_address(IPv4Address*) const override { return false; }
  Key32 key{};
  NatSamples nat;
};

// Shared by the handshake result and the sealing step below, so payloads sealed here open inside
// the connector.
const uint8_t kSecret[32] = {0x5A, 0x5A, 0x5A};

IPv4Address address_from(const uint8_t* p, size_t n) {
  uint8_t b[6] = {203, 0, 113, 7, 0x40, 0x9C};
  if (n > 0) std::memcpy(b, p, n < 6 ? n : 6);
  return IPv4Address::from(b[0], b[1], b[2], b[3], static_cast<uint16_t>(b[4] | b[5] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDht dht;
  NullSocket main;
  NullFactory factory;
  // Declared after the objects whose pointers it receives, so it is destroyed before them.
  DhtConnector connector([] { return 99u; });
  connector.init(&dht, &main, &factory);
  uint64_t now = 1000;
  connector.tick(now);
  // The calls from here to on_handshake_complete walk one connection through lookup and handshake,
  // so the records below meet it with a secret in place.
  const uint32_t id = connector.connect(Key32{});
  FoundPeer found;
  found.from = IPv4Address::from(198, 51, 100, 1, 49737);
  connector.on_peer_found(1, found);
  DhtHandshake hs;
  hs.outgoing = true;
  hs.remote_address = found.from;
  std::memcpy(hs.holepunch_secret, kSecret, 32);
  hs.has_server_address = true;
  hs.server_address = IPv4Address::from(203, 0, 113, 7, 40000);
  connector.on_handshake_complete(0x40000001, hs);

  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t op = data[i];
    // Clamps the length to what remains: a length byte of 200 with 10 bytes left gives 10. The
    // loop condition keeps the subtraction from wrapping.
    const size_t n = data[i + 1] <= size - i - 2 ? data[i + 1] : size - i - 2;
    const std::vector<uint8_t> body(data + i + 2, data + i + 2 + n);
    i += 2 + n;
    DhtRequest req;
    std::vector<uint8_t> value = body;
    switch (op % 5) {
      case 0:  // a sealed payload with these bytes as its plaintext
      {
        HolepunchMessage m;
        // Room for a 24-byte nonce, a 16-byte authentication tag and the ciphertext, so a 5-byte
        // body needs 45 bytes. The fixed nonce keeps runs repeatable.
        m.payload.resize(24 + 16 + body.size());
        std::memset(m.payload.data(), 1, 24);
        crypto_secretbox_easy(m.payload.data() + 24, body.data(), body.size(), m.payload.data(), kSecret);
        value = encode_holepunch_message(m);
      }
        // The sealed message takes the same route as case 1, which sends the body unsealed.
        [[fallthrough]];
      case 1:
        req.value = value.data();
        req.value_len = value.size();
        connector.on_holepunch_request(req);
        break;
      case 2:
        // The low 16 bits of the connection id in the tag point the response at the connection
        // opened above.
        connector.on_holepunch_response(DhtConnector::kTagFirst | (id & 0xFFFF), body.data(), body.size(), found.from);
        break;
      case 3:
        connector.on_probe(address_from(body.data(), body.size()));
        break;
      case 4:
        // A first byte of 3 moves time on by 300, and 0 ticks again at the same time.
        now += body.empty() ? 1 : body[0] * 100u;
        connector.tick(now);
        break;
    }
  }
  ConnectionSnapshot snap[DhtConnector::kMaxConnections];
  // connect was called once, so more than one connection in the snapshot is an error.
  if (connector.snapshot(snap, DhtConnector::kMaxConnections, now) > 1) __builtin_trap();
  return 0;
}
