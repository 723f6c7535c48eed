#pragma once

// PunchSocket over our udx sockets.
//
// UdxMainSocket wraps the transport's own socket (borrowed): it only sends; the transport routes the
// one-byte probes that reach that socket to DhtConnector::on_probe itself.
//
// UdxPunchSocket owns an extra socket opened by UdxPunchSocketFactory on the main socket's
// Instance. When a punch succeeds on one of them, the DhtConnection carries it as its punch socket
// and the transport takes the udx::Socket out to run the peer's stream on it:
//
//   std::unique_ptr<udx::Socket> s = take_udx_socket(std::move(connection.punch_socket));
//   s->user_data = this;                 // the transport's handlers find it
//   s->recv_start(transport_receive);    // non-stream datagrams, as on the main socket
//   stream.connect(*s, remote_id, connection.punched_address);
//
// From then on the transport owns the socket and closes it (udx::Socket::close once its streams are
// gone, deleting it in the close callback).

#include <memory>

#include "connect/punch_socket.h"
#include "udx/udx.h"

namespace corvane {

class UdxMainSocket : public PunchSocket {
 public:
  explicit UdxMainSocket(udx::Socket& socket) : socket_(socket) {}
  int send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) override;
  void set_receive(Receive) override {}
  void close() override {}
  uint16_t local_port() const override { return socket_.port(); }

 private:
  udx::Socket& socket_;
};

class UdxPunchSocket : public PunchSocket {
 public:
  // Takes an initialised, bound socket.
  explicit UdxPunchSocket(std::unique_ptr<udx::Socket> socket);
  ~UdxPunchSocket() override;
  int send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) override;
  void set_receive(Receive cb) override;
  void close() override;
  uint16_t local_port() const override { return socket_ ? socket_->port() : 0; }

  // Hands the udx socket over with its receive callback stopped; this object is empty afterwards.
  std::unique_ptr<udx::Socket> release();
  udx::Socket* udx_socket() const { return socket_.get(); }

 private:
  std::unique_ptr<udx::Socket> socket_;
  Receive receive_;
};

class UdxPunchSocketFactory : public PunchSocketFactory {
 public:
  explicit UdxPunchSocketFactory(udx::Instance& instance) : instance_(instance) {}
  std::unique_ptr<PunchSocket> open() override;

 private:
  udx::Instance& instance_;
};

// The udx socket inside a punch socket made by UdxPunchSocketFactory; null for anything else.
std::unique_ptr<udx::Socket> take_udx_socket(std::unique_ptr<PunchSocket> socket);

// Closes an open udx socket and frees it once its handles are closed (at once if it is not open).
void close_and_free(std::unique_ptr<udx::Socket> socket);

}  // namespace corvane
