// What one bogus packet costs, module by module, measured in process for about 0.3 s each: the
// time per packet (ns) for floods of the kinds the hostile tests send, next to the cost of the
// real thing where that explains the figure (a handshake that completes, an ordinary ACK).
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "connect/holepuncher.h"
#include "dht/announcement.h"
#include "dht/handshake_message.h"
#include "dht/mutable_record.h"
#include "dht/vael_dht.h"
#include "mux/protomux.h"
#include "mux/protomux_wire.h"
#include "overlay/content_index.h"
#include "overlay/messages.h"
#include "overlay/protocol.h"
#include "relay/pairing_table.h"
#include "secure/noise_handshake.h"
#include "secure/noise_ik.h"
#include "secure/secret_stream.h"
#include "udx/stream_core.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 0.3;
// One generator with a fixed seed serves all the floods. Since the timed loops run for a time and
// not for a count, how many numbers a flood draws varies, and so do the inputs of the floods after
// it.
std::mt19937_64 rng(42);

void figure(const char* name, double value, const char* unit) {
  std::printf("{\"bench\": \"hostile\", \"name\": \"%s\", \"value\": %.1f, \"unit\": \"%s\", \"peer\": \"ours\"}\n",
              name, value, unit);
  // Flushed line by line, so figures already measured are out even if a later flood ends the
  // process.
  std::fflush(stdout);
}

// Runs `one` (one packet each call) for kSeconds; reports and returns ns per packet.
double per_packet(const char* name, const std::function<void()>& one) {
  uint64_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < kSeconds) {
    // The clock is read once per 32 packets, which keeps its own cost small in the result. The run
    // therefore ends at the first whole batch past kSeconds, and `elapsed` is the real time, not
    // 0.3.
    for (int i = 0; i < 32; ++i) one();
    n += 32;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // For example, 3,000,000 packets in 0.3 s give 0.3 * 1e9 / 3,000,000 = 100 ns.
  const double ns = elapsed * 1e9 / double(n);
  figure(name, ns, "ns/packet");
  std::fprintf(stderr, "%-40s %10.1f ns per packet (%llu packets)\n", name, ns, (unsigned long long)n);
  return ns;
}

// Times exactly `n` calls of `one` (for packets that use up state made beforehand).
double per_packet_n(const char* name, uint64_t n, const std::function<void()>& one) {
  const auto start = Clock::now();
  // The clock is read only before and after the whole loop. `n` must be above 0, since the total
  // is divided by it.
  for (uint64_t i = 0; i < n; ++i) one();
  const double ns = std::chrono::duration<double>(Clock::now() - start).count() * 1e9 / double(n);
  figure(name, ns, "ns/packet");
  std::fprintf(stderr, "%-40s %10.1f ns per packet (%llu packets)\n", name, ns, (unsigned long long)n);
  return ns;
}

// Takes one generator draw per byte. Where a timed lambda calls this, that work is part of the
// figure.
std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

IPv4Address stranger() {
  return IPv4Address::from(50, uint8_t(rng()), uint8_t(rng()), uint8_t(1 + rng() % 250),
                           uint16_t(1024 + rng() % 60000));
}

// ---- udx ------------------------------------------------------------------------------------------

void udx_figures() {
  udx::StreamCore core(1);
  core.connect(2, 1000);
  core.set_reading(true);
  // 1 MiB is queued so that the 64 calls below have data to send. Nothing has acknowledged it when
  // the first flood begins.
  core.write(std::vector<uint8_t>(1 << 20, 7), {});
  uint8_t out[udx::kMaxDatagram];
  uint64_t now = 2000;
  for (int i = 0; i < 64; ++i) core.next_packet(out, now);  // packets in flight to acknowledge
  uint8_t pkt[udx::kMaxDatagram];
  per_packet("udx_spoofed_packet", [&] {
    udx::PacketHeader h;
    h.type = udx::kData | udx::kSack;
    // The id the core was built with, so the packet names an existing stream and only its other
    // fields are random.
    h.stream_id = 1;
    h.seq = uint32_t(rng());
    h.ack = uint32_t(rng());
    h.window = uint32_t(rng());
    // The 64 bytes between header and data hold the 16 random 4-byte words written below; 500
    // bytes of data follow them in the length given to on_datagram.
    h.data_offset = 64;
    udx::encode_header(h, pkt);
    for (int i = 0; i < 16; ++i) udx::store_u32(pkt + udx::kHeaderSize + 4 * i, uint32_t(rng()));
    core.on_datagram(pkt, udx::kHeaderSize + 64 + 500, now);
  });
  // The ack number stays at its default and `now` stays at 2000, so every call hands the core the
  // same packet at the same time. It is the core of the flood above, with whatever state that
  // left.
  udx::PacketHeader ack;
  ack.type = 0;
  ack.stream_id = 1;
  ack.window = 1 << 20;
  per_packet("udx_duplicate_ack", [&] {
    udx::encode_header(ack, pkt);
    core.on_datagram(pkt, udx::kHeaderSize, now);
  });
}

// ---- DHT ------------------------------------------------------------------------------------------

struct DhtTarget {
  // Members are destroyed in reverse order, so `dht` goes before the `rpc` it was initialised
  // with. Keep this order.
  DhtRpc rpc{[] { return uint32_t(rng()); }};
  VaelDht dht{[](uint32_t n) { return uint32_t(rng() % n); }};
  Ed25519KeyPair keys = NoiseIK::generate_keypair();
  IPv4Address self = IPv4Address::from(30, 0, 0, 1, 49737);
  DhtTarget() {
    // Replies end here: building them is part of the figures, sending them over a real socket is
    // not.
    rpc.set_socket([](const IPv4Address&, const uint8_t*, size_t) {});
    // Time is set to 1000 here and for `dht` below, and deliver() never ticks either, so a whole
    // flood happens at one instant.
    rpc.tick(1000);
    rpc.assume_address(self);
    dht.init(rpc, keys);
    dht.tick(1000);
    dht.listen();
  }
  void deliver(const IPv4Address& from, uint32_t command, const Key32* target, const std::vector<uint8_t>& value,
               const Key32* token = nullptr) {
    // Builds and encodes the request anew for each call, so a figure holds this cost besides that
    // of on_message. The fields only point at the target, token and value, which must live until
    // encode_request returns.
    RequestFields f;
    f.tid = uint16_t(rng());
    f.to = self;
    f.command = command;
    f.target = target;
    f.token = token;
    f.value = value.data();
    f.value_len = value.size();
    const std::vector<uint8_t> d = encode_request(f);
    rpc.on_message(d.data(), d.size(), from);
  }
};

std::vector<uint8_t> handshake_value(const std::vector<uint8_t>& noise) {
  HandshakeMessage m;
  m.mode = uint64_t(HandshakeMode::kFromClient);
  m.noise = noise;
  return encode_handshake_message(m);
}

// Each call makes a new client key pair, so two openings to the same server differ. The client
// needs the server's public key beforehand, as the IK pattern requires.
std::vector<uint8_t> opening_to(const Key32& server) {
  NoiseIK n;
  n.init(true, NoiseIK::generate_keypair(), DhtNamespaces::derive().peer_handshake.data(), server.data());
  return n.write_message(dht_msg::encode_noise_payload(dht_msg::NoisePayload{}));
}

void dht_figures() {
  DhtTarget t;
  const Key32 target = t.dht.self_target();
  const Key32 server = key_from(t.keys.public_key);
  per_packet("dht_garbage_handshake", [&] {
    // Between 80 and 179 random bytes inside a well-formed handshake message, so the request
    // itself parses and the noise part is what is wrong.
    t.deliver(stranger(), dht_cmd::kPeerHandshake, &target, handshake_value(random_bytes(80 + rng() % 100)));
  });
  const std::vector<uint8_t> copied = handshake_value(opening_to(server));
  // One delivery outside the timing, so that each timed one repeats an opening the node has
  // already been given.
  t.deliver(stranger(), dht_cmd::kPeerHandshake, &target, copied);
  per_packet("dht_copied_opening", [&] { t.deliver(stranger(), dht_cmd::kPeerHandshake, &target, copied); });
  std::vector<std::vector<uint8_t>> fresh;
  // Made beforehand, so the client's key generation and encryption aren't timed. 4000 openings
  // last for 0.3 s at 75 us each; a faster run wraps around and delivers them again.
  for (int i = 0; i < 4000; ++i) fresh.push_back(handshake_value(opening_to(server)));
  size_t next = 0;
  per_packet("dht_real_handshake_served",
             [&] { t.deliver(stranger(), dht_cmd::kPeerHandshake, &target, fresh[next++ % fresh.size()]); });

  const DhtNamespaces ns = DhtNamespaces::derive();
  const Ed25519KeyPair evil = NoiseIK::generate_keypair();
  const Key32 topic = blake2b256(random_bytes(32).data(), 32);
  const std::vector<uint8_t> unsigned_ann = make_announcement(ns.announce, topic, t.rpc.own_id(), Key32{}, evil);
  // Leaves out the last argument, so the request's token stays null.
  per_packet("dht_announce_without_token", [&] { t.deliver(stranger(), dht_cmd::kAnnounce, &topic, unsigned_ann); });
  // Good tokens, bad signatures: made beforehand, so only their checking is timed.
  struct Signed {
    IPv4Address from;
    Key32 token;
    std::vector<uint8_t> value;
  };
  std::vector<Signed> bad(2000);
  for (Signed& b : bad) {
    b.from = stranger();
    // The token is made for this one address, which is why the address is stored with it and the
    // flood must deliver from `b.from` and not from a new stranger.
    t.rpc.make_token(b.from, b.token.data());
    b.value = make_announcement(ns.announce, topic, t.rpc.own_id(), b.token, evil);
    // Flipping one bit keeps the length and layout, so the announcement isn't turned away for its
    // shape.
    b.value.back() ^= 1;
  }
  per_packet("dht_announce_bad_signature", [&] {
    // `next` carries on from the handshake flood; the modulo makes any starting value valid.
    const Signed& b = bad[next++ % bad.size()];
    t.deliver(b.from, dht_cmd::kAnnounce, &topic, b.value, &b.token);
  });
  const std::vector<uint8_t> value = random_bytes(100);
  uint8_t sig[64];
  // The same sequence number 1, value and key go into the signature and into the put, and the
  // target is the hash of that key. That leaves the token as the part that is wrong.
  sign_mutable(ns.mutable_put, 1, value.data(), value.size(), evil, sig);
  const std::vector<uint8_t> put = encode_mutable_put(key_from(evil.public_key), 1, value.data(), value.size(), sig);
  const Key32 put_target = blake2b256(key_from(evil.public_key));
  // Random bytes rather than a token that was once issued.
  const Key32 stale = key_from(random_bytes(32).data());
  per_packet("dht_mutable_put_stale_token",
             [&] { t.deliver(stranger(), dht_cmd::kMutablePut, &put_target, put, &stale); });
}

// ---- multiplexer, overlay, relay -------------------------------------------------------------------

void mux_figures() {
  Protomux mux([](const uint8_t*, size_t) { return true; });
  // The one protocol this side knows. Its callback opens no channel in return.
  mux.pair("vael-overlay/v2", [](const std::string&, const std::vector<uint8_t>&) {});
  // Swallows the log lines bogus frames may cause, so that writing them isn't timed. The sink is
  // global, hence the reset after the flood.
  corvane::log::set_sink([](const std::string&) {});
  uint64_t id = 1;
  per_packet("mux_bogus_frame", [&] {
    std::vector<uint8_t> f;
    switch (rng() % 4) {
      case 0:
        // Advances `id`, so each of these opens uses a new channel id, with one of 1000 protocol
        // names that were never paired.
        f = protomux_wire::encode_open(id++, "junk/" + std::to_string(rng() % 1000), {}, nullptr, 0);
        break;
      case 1:
        f = protomux_wire::encode_open(id + 1000, "vael-overlay/v2", {}, nullptr, 0);  // out of order
        break;
      case 2:
        // Closes a random id from 0 to 4999, whether or not a channel was opened under it.
        f = protomux_wire::encode_id_frame(protomux_wire::kClose, rng() % 5000);
        break;
      default: {
        const std::vector<uint8_t> p = random_bytes(200);
        f.resize(protomux_wire::message_size(1 + rng() % 5000, 0, p.size()));
        protomux_wire::write_message(f.data(), 1 + rng() % 5000, 0, p.data(), p.size());
      }
    }
    mux.recv(f);
  });
  corvane::log::set_sink({});
}

class NullTransport : public vaeloverlay::Transport {
 public:
  // Claims success and drops the payload, so any answer costs the engine its encoding but no
  // delivery.
  bool send(uint8_t, std::vector<uint8_t>) override { return true; }
  std::string name() const override { return "null"; }
  uint32_t capacity_hint() const override { return 0; }
};

void overlay_figures() {
  // Stays empty: nothing is loaded into it or served, so the requests below ask for content the
  // engine doesn't have.
  vaeloverlay::ContentIndex index;
  vaeloverlay::Protocol engine(&index);
  NullTransport t;
  engine.add_transport(&t);
  engine.tick(1000);
  per_packet("overlay_chunk_need_unserved", [&] {
    // A random 64-bit number in the name makes practically every request ask for different
    // content. Encoding it is timed too.
    const std::vector<uint8_t> m = vaeloverlay::encode_chunk_need("content:" + std::to_string(rng()), {1, 2, 3, 4});
    engine.dispatch(&t, vaeloverlay::msg::kChunkNeed, m.data(), m.size());
  });
  per_packet("overlay_content_request_unknown", [&] {
    const std::vector<uint8_t> h = random_bytes(32);
    const std::vector<uint8_t> m = vaeloverlay::encode_content_request(h.data(), "");
    engine.dispatch(&t, vaeloverlay::msg::kContentRequest, m.data(), m.size());
  });
}

void relay_figures() {
  RelayPairingTable table{RelayLimits{}};
  uint64_t now = 1000;
  per_packet("relay_connect_first_end", [&] {
    PairingOffer o;
    // A random 32-byte target for each offer, so in practice no two offers match and each stays
    // the first end of its pair.
    o.target = key_from(random_bytes(32).data());
    o.from = stranger();
    o.stream_id = uint32_t(1 + rng() % 100000);
    o.initiator = rng() % 2;
    // The clock moves on by one per offer, so the table sees time pass during the flood.
    table.offer(o, now++);
  });
}

// ---- hole punching and the secure channel ----------------------------------------------------------

class NullPunchSocket : public PunchSocket {
 public:
  // Sends nothing, and the receive callback below is dropped, so probes reach the hole puncher
  // only through the direct on_probe calls.
  int send(const IPv4Address&, const uint8_t*, size_t, int) override { return 0; }
  void set_receive(Receive) override {}
  void close() override {}
  uint16_t local_port() const override { return 49737; }
};

void punch_and_secure_figures() {
  NullPunchSocket main;
  Holepuncher hp([] { return uint32_t(rng()); });
  const IPv4Address remote = IPv4Address::from(203, 0, 113, 7, 40000);
  hp.set_socket(&main, nullptr, 2);
  hp.set_remote(2, &remote, 1);
  hp.start();
  per_packet("holepunch_stranger_probe", [&] { hp.on_probe(stranger()); });

  const X25519KeyPair server = NoiseHandshake::generate_keypair();
  const X25519KeyPair client_keys = NoiseHandshake::generate_keypair();
  // Responders that wait for the third message, made beforehand; only the garbage read is timed.
  std::vector<std::unique_ptr<NoiseHandshake>> waiting(3000);
  for (auto& r : waiting) {
    NoiseHandshake client;
    client.init(true, client_keys);
    r = std::make_unique<NoiseHandshake>();
    r->init(false, server);
    // Reading the client's first message and writing the second leaves the responder waiting for
    // the third. The client isn't needed after that, so the second message is dropped.
    r->read_message(client.write_message());
    r->write_message();
  }
  const std::vector<uint8_t> garbage = random_bytes(96);
  size_t used = 0;
  // Each responder is used once, and the count equals the size of the vector, so `used` can't run
  // past its end. A loop bounded by time could.
  per_packet_n("noise_xx_garbage_third_message", waiting.size(), [&] { waiting[used++]->read_message(garbage); });
  const Ed25519KeyPair ik = NoiseIK::generate_keypair();
  const Key32 ns = DhtNamespaces::derive().peer_handshake;
  per_packet("noise_ik_garbage_opening", [&] {
    // A new responder for every packet, so its setup and the 80 to 179 random bytes are part of
    // the figure.
    NoiseIK r;
    r.init(false, ik, ns.data());
    r.read_message(random_bytes(80 + rng() % 100));
  });

  SecretStream a, b;
  uint8_t ka[32], kb[32], hash[64];
  randombytes_buf(ka, 32);
  randombytes_buf(kb, 32);
  randombytes_buf(hash, 64);
  SecretStream::HeaderFrame ha, hb;
  // `ka` protects what a sends and `kb` what b sends. Each side pushes with its own key, then
  // accepts the other's header with the other's key; the hash is common to both, and the flag is
  // true in both calls of a and false in those of b.
  a.init_push(ka, hash, true, &ha);
  b.init_push(kb, hash, false, &hb);
  a.accept_header(hb.data(), hb.size(), kb, hash, true);
  b.accept_header(ha.data(), ha.size(), ka, hash, false);
  std::vector<uint8_t> out;
  const std::vector<uint8_t> junk = random_bytes(1200);
  // The same 1200 random bytes each time, on a stream that is fully set up by then. b isn't set up
  // again between calls, so each one starts from the state the last one left.
  per_packet("secret_stream_bogus_frame", [&] { b.decrypt(junk.data(), junk.size(), &out); });
}

}  // namespace

int main() {
  // Must come before the figures, which make keys and random bytes. Only a negative result is a
  // failure; libsodium answers 1 when it was already initialised.
  if (sodium_init() < 0) return 1;
  std::fprintf(stderr, "bench_hostile: time per bogus packet, in process\n");
  udx_figures();
  dht_figures();
  mux_figures();
  overlay_figures();
  relay_figures();
  punch_and_secure_figures();
  return 0;
}
