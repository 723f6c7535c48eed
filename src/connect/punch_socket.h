#pragma once

// The narrow socket surface the hole punching runs on, so the same prober and connector run over
// udx sockets (udx_punch_socket.h) and over the simulated network in tests.
//
// A PunchSocket sends datagrams with a TTL and reports what arrives to one receive callback. The
// main socket is borrowed from the transport: the transport routes its one-byte probes to the
// connector itself, so its receive callback is not used. Extra sockets come from a
// PunchSocketFactory, are owned by whoever holds the unique_ptr and are closed when destroyed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "encoding/records.h"

namespace corvane {

class PunchSocket {
 public:
  using Receive = std::function<void(const uint8_t* data, size_t len, const IPv4Address& from)>;

  virtual ~PunchSocket() = default;
  // ttl 1-255. 0 when sent or queued, a negative errno otherwise.
  virtual int send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) = 0;
  // Replaces the receive callback; an empty one stops receiving. The callback may be replaced or
  // the socket closed from inside it.
  virtual void set_receive(Receive cb) = 0;
  // Stops receiving and releases the port; later sends fail. Safe to call twice.
  virtual void close() = 0;
  // The bound local port (0 when unknown).
  virtual uint16_t local_port() const = 0;
};

class PunchSocketFactory {
 public:
  virtual ~PunchSocketFactory() = default;
  // A fresh socket bound to 0.0.0.0 on an ephemeral port, or null when none can be created or
  // bound (a half-made socket is closed before returning).
  virtual std::unique_ptr<PunchSocket> open() = 0;
};

}  // namespace corvane
