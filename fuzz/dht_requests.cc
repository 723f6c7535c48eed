// Arbitrary values through a VaelDht's whole request and response routing: every command with
// the input as its value (from a stranger, a relay client and an announcer it holds, with and
// without target and token), and the input as the value of answers to a query, a handshake, a
// relay forward and the connector's tags. Nothing may read past the input or break the tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dht/announcement.h"
#include "dht/handshake_message.h"
#include "dht/vael_dht.h"

using namespace corvane;

namespace {

// The address the node takes as its own; requests and answers built here carry it as their
// destination.
const IPv4Address kSelf = IPv4Address::from(30, 0, 0, 1, 49737);
const IPv4Address kAnnouncer = IPv4Address::from(80, 1, 1, 1, 41000);
const IPv4Address kClient = IPv4Address::from(90, 2, 2, 2, 42000);
const IPv4Address kStranger = IPv4Address::from(91, 3, 3, 3, 43000);

// One long-lived node whose tables carry over from input to input, so later inputs meet the state
// that earlier ones left.
struct Node {
  // Constant random sources here and below keep the node's choices repeatable; 11 % n also stays
  // below n for any nonzero n.
  DhtRpc rpc{[] { return 7u; }};
  VaelDht dht{[](uint32_t n) { return 11u % n; }};
  Ed25519KeyPair keys;
  Ed25519KeyPair announcer;
  Key32 announcer_target{};
  uint64_t now = 1000;
  uint16_t client_tid = 1;
  std::vector<IPv4Address> last_to;

  Node() {
    uint8_t seed[32] = {1};
    keys = Ed25519KeyPair::from_seed(seed);
    // Changing one seed byte gives the announcer a key pair different from the node's own.
    seed[0] = 2;
    announcer = Ed25519KeyPair::from_seed(seed);
    announcer_target = blake2b256(key_from(announcer.public_key));
    rpc.set_socket([](const IPv4Address&, const uint8_t*, size_t) {});
    rpc.tick(now);
    rpc.assume_address(kSelf);
    for (int i = 0; i < 30; ++i) {
      const IPv4Address a = IPv4Address::from(10, 0, 0, static_cast<uint8_t>(i), 1000);
      // The id is derived from the address, so each of the 30 table entries has the id that
      // belongs to its address.
      rpc.insert(node_id_of(a), a, now);
    }
    dht.init(rpc, keys);
    dht.listen();
    dht.join_topic(Key32{}, true, true);
  }

  // Encodes the fields into a real datagram and hands it to the receive path, so the value passes
  // through the wire decoder first. A null target or token leaves that field unset, and a request
  // that encodes to nothing is dropped.
  void deliver(const IPv4Address& from, uint32_t command, const Key32* target, const Key32* token, const uint8_t* v,
               size_t n, uint16_t tid) {
    RequestFields f;
    f.tid = tid;
    f.to = kSelf;
    f.command = command;
    f.target = target;
    f.token = token;
    f.value = v;
    f.value_len = n;
    const auto bytes = encode_request(f);
    if (!bytes.empty()) rpc.on_message(bytes.data(), bytes.size(), from);
  }

  // Keeps an announcement held and a relay session open, so the relay paths are reachable.
  void refresh_relay() {
    Key32 token;
    // The token is made for the address that sends the announcement below; the announcement is
    // signed over that same token.
    rpc.make_token(kAnnouncer, token.data());
    const auto a = make_announcement(dht.namespaces().announce, announcer_target, rpc.own_id(), token, announcer);
    deliver(kAnnouncer, dht_cmd::kAnnounce, &announcer_target, &token, a.data(), a.size(), 5);
    HandshakeMessage m;
    m.mode = static_cast<uint64_t>(HandshakeMode::kFromClient);
    m.noise = {1, 2, 3};
    const auto h = encode_handshake_message(m);
    // Sent after the announcement, because this handshake is aimed at the announcer's target. The
    // increment gives each handshake a new tid, starting at 2.
    deliver(kClient, dht_cmd::kPeerHandshake, &announcer_target, nullptr, h.data(), h.size(), ++client_tid);
  }
};

// Built on first use and never deleted, so no destructor runs at exit.
Node& node() {
  static Node* n = new Node();
  return *n;
}

// Answers the request the node sent last (captured through the socket) with `value`.
void answer_last(Node& n, const std::vector<uint8_t>& sent, const IPv4Address& to, const uint8_t* v, size_t len) {
  // The captured request is decoded to recover its tid. The answer repeats that tid and comes from
  // the address the request went to, so it can be matched to the outstanding request.
  DhtRequest r;
  if (decode_request(sent.data(), sent.size(), kSelf, &r) != DecodeResult::kOk) return;
  const Key32 id = node_id_of(to);
  ResponseFields f;
  f.tid = r.tid;
  f.to = kSelf;
  f.id = &id;
  f.value = v;
  f.value_len = len;
  const auto bytes = encode_response(f);
  if (!bytes.empty()) n.rpc.on_message(bytes.data(), bytes.size(), to);
}

// Starts one outgoing operation with the socket captured, then answers it with the input. If the
// operation sends several datagrams, each overwrites the one before, so only the last is answered.
void as_answers(Node& n, uint8_t how, const uint8_t* v, size_t len) {
  std::vector<uint8_t> sent;
  IPv4Address to;
  n.rpc.set_socket([&](const IPv4Address& t, const uint8_t* p, size_t s) {
    sent.assign(p, p + s);
    to = t;
  });
  const Key32 key = blake2b256(v, len);
  switch (how % 6) {
    case 0:
      n.dht.lookup(key);
      break;
    case 1:
      n.dht.get(key);
      break;
    case 2:
      n.dht.mutable_get(key_from(n.announcer.public_key), 0);
      break;
    case 3:
      n.dht.send_handshake(key_from(n.announcer.public_key), kStranger);
      break;
    case 4:
      // The low bits of the tag vary with the selector: how = 10 lands here and gives 0x1000A.
      n.rpc.send_request(dht_cmd::kPeerHolepunch, nullptr, nullptr, 0, kStranger, nullptr, false, 0x10000 | how);
      break;
    default:
      n.dht.find_peer(key);
      break;
  }
  // Must come before returning, since the capturing socket holds references to this function's
  // locals.
  n.rpc.set_socket([](const IPv4Address&, const uint8_t*, size_t) {});
  if (!sent.empty()) answer_last(n, sent, to, v, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Node& n = node();
  // The clock starts at 1000 and advances by 1 or 5001, both 1 modulo 1000, so this runs on the
  // first accepted input and then on every thousandth.
  if (n.now % 1000 == 0) n.refresh_relay();
  const uint8_t selector = data[0], options = data[1];
  const uint8_t* v = data + 2;
  const size_t len = size - 2;
  if (options & 0x80) {
    as_answers(n, selector, v, len);
  } else {
    const IPv4Address from[] = {kStranger, kClient, kAnnouncer};
    // Option bit 2 aims at the held announcement; otherwise the target is a hash of the value.
    const Key32 target = (options & 2) ? n.announcer_target : blake2b256(v, len);
    Key32 token;
    n.rpc.make_token(from[options % 3], token.data());
    // Sender and flags share the options byte: 10 picks kClient (10 % 3 = 1), the announcer's
    // target and a token valid for that sender. With selector 3 the tid is 0x030A.
    n.deliver(from[options % 3], selector % 12, (options & 4) ? nullptr : &target, (options & 8) ? &token : nullptr, v,
              len, static_cast<uint16_t>(selector << 8 | options));
  }
  // Bit 0x40 jumps the clock ahead by five more seconds' worth of ticks, which lets entries age
  // between inputs.
  n.now += 1 + (options & 0x40 ? 5000 : 0);
  n.rpc.tick(n.now);
  n.dht.tick(n.now);
  if (n.dht.handshake_count() > HandshakePool::kSlots || n.dht.query_info_count() > VaelDht::kMaxQueryInfos)
    std::abort();
  return 0;
}
