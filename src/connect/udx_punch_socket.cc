/*
 * Adapts udx sockets to the PunchSocket interface and settles who frees them. The factory opens
 * and binds a socket and hands it to a UdxPunchSocket, which owns it until it is closed, destroyed
 * or emptied by release(). After release() the wrapper's destructor finds nothing to close, so the
 * socket lives on with its new owner.
 */
#include "connect/udx_punch_socket.h"

#include <cerrno>

namespace corvane {

int UdxMainSocket::send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) {
  return socket_.send(to, data, len, ttl);
}

UdxPunchSocket::UdxPunchSocket(std::unique_ptr<udx::Socket> socket) : socket_(std::move(socket)) {}

UdxPunchSocket::~UdxPunchSocket() { close(); }

int UdxPunchSocket::send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) {
  if (!socket_) return -EBADF;
  return socket_->send(to, data, len, ttl);
}

void UdxPunchSocket::set_receive(Receive cb) {
  receive_ = std::move(cb);
  if (!socket_) return;
  if (!receive_) {
    socket_->recv_stop();
    return;
  }
  // The callback is copied before it runs, so it may replace itself or close the socket.
  socket_->recv_start([this](udx::Socket&, const uint8_t* data, size_t len, const IPv4Address& from) {
    Receive cb = receive_;
    if (cb) cb(data, len, from);
  });
}

void UdxPunchSocket::close() {
  receive_ = nullptr;
  // Moving socket_ out leaves it null, so a second close, or the destructor after release(),
  // passes null and does nothing.
  close_and_free(std::move(socket_));
}

std::unique_ptr<udx::Socket> UdxPunchSocket::release() {
  receive_ = nullptr;
  if (socket_ && socket_->is_open()) socket_->recv_stop();
  return std::move(socket_);
}

std::unique_ptr<PunchSocket> UdxPunchSocketFactory::open() {
  auto s = std::make_unique<udx::Socket>();
  if (s->init(instance_) != 0 || s->bind(0) != 0) {
    close_and_free(std::move(s));
    return nullptr;
  }
  return std::make_unique<UdxPunchSocket>(std::move(s));
}

std::unique_ptr<udx::Socket> take_udx_socket(std::unique_ptr<PunchSocket> socket) {
  auto* udx_socket = dynamic_cast<UdxPunchSocket*>(socket.get());
  return udx_socket ? udx_socket->release() : nullptr;
}

void close_and_free(std::unique_ptr<udx::Socket> socket) {
  if (!socket) return;
  // The unique_ptr lets go first because the close callback deletes the object. A nonzero result
  // is taken to mean that callback will not run, so the object is deleted here.
  udx::Socket* raw = socket.release();
  if (raw->close([](udx::Socket& s) { delete &s; }) != 0) delete raw;
}

}  // namespace corvane
