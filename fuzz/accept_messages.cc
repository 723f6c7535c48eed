// The direct accept exchange's datagrams as a server and a client receive them: each input is cut
// into datagrams (one length byte before each), decoded, and fed to a DirectAcceptor and to a
// dialing DirectDialer, with the clock moving on between datagrams.
#include <cstddef>
#include <cstdint>

#include "transport/accept_messages.h"
#include "transport/direct_accept.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const IPv4Address server = IPv4Address::from(127, 0, 0, 1, 7000);
  DirectAcceptor acceptor;
  acceptor.set_lookups({}, [](int32_t id) { return id == 5; });
  DirectDialer dialer;
  HelloMessage mine;
  mine.client_stream_id = 1;
  mine.client_peer_id = 9;
  dialer.start(server, mine, 0);
  uint32_t next_sid = 1;
  uint64_t now = 0;
  size_t at = 0;
  while (at < size) {
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    const uint8_t* d = data + at;
    at += len;
    now += 37;
    IPv4Address from = IPv4Address::from(10, 0, 0, uint8_t(len), uint16_t(1000 + (at & 7)));
    if (auto h = decode_hello(d, len)) {
      HelloDecision dec = acceptor.on_hello(*h, from, AcceptPolicy{});
      if (dec.verdict == HelloVerdict::kAccept) acceptor.add(*h, from, next_sid++, now);
      (void)encode_welcome(DirectAcceptor::welcome_for(*h, dec.server_stream_id));
    }
    if (auto w = decode_welcome(d, len)) {
      dialer.on_welcome(*w, server);
      acceptor.confirm(w->server_stream_id);
    }
    if (auto r = decode_refuse(d, len)) dialer.on_refuse(*r, server);
    dialer.on_timer(now);
    acceptor.expire(now);
  }
  return 0;
}
