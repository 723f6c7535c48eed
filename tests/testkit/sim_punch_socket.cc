/*
 * Adapts a simulated socket to the PunchSocket interface, recording sends when given a log. An
 * owning wrapper closes its socket on close or destruction, while release hands the socket on
 * still open.
 */
#include "testkit/sim_punch_socket.h"

namespace corvane::testkit {

SimPunchSocket::SimPunchSocket(SimSocket* socket, bool owned, std::vector<SimSend>* log)
    : socket_(socket), owned_(owned), log_(log) {}

SimPunchSocket::~SimPunchSocket() {
  if (owned_) close();
}

int SimPunchSocket::send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) {
  if (!socket_ || socket_->closed()) return -1;
  if (log_) log_->push_back(SimSend{to, ttl, std::vector<uint8_t>(data, data + len), local_port()});
  socket_->send(to, data, len, ttl);
  return 0;
}

void SimPunchSocket::set_receive(Receive cb) {
  receive_ = std::move(cb);
  if (!socket_) return;
  if (!receive_) {
    socket_->on_receive(nullptr);
    return;
  }
  socket_->on_receive([this](const IPv4Address& from, const uint8_t* data, size_t len) {
    // Called through a copy, since the callback may call set_receive or close, which would replace
    // receive_ while it runs.
    Receive cb = receive_;
    if (cb) cb(data, len, from);
  });
}

void SimPunchSocket::close() {
  receive_ = nullptr;
  if (socket_ && owned_) socket_->close();
  socket_ = nullptr;
}

SimSocket* SimPunchSocket::release() {
  SimSocket* s = socket_;
  // The handler captures this wrapper, so it is removed before the socket outlives it.
  if (s) s->on_receive(nullptr);
  receive_ = nullptr;
  socket_ = nullptr;
  return s;
}

std::unique_ptr<PunchSocket> SimPunchSocketFactory::open() {
  if (limit_ >= 0 && opened_ >= limit_) return nullptr;
  SimSocket* s = host_->open_socket(0);
  if (!s) return nullptr;
  ++opened_;
  return std::make_unique<SimPunchSocket>(s, /*owned=*/true, log_);
}

SimSocket* take_sim_socket(std::unique_ptr<PunchSocket> socket) {
  auto* sim = dynamic_cast<SimPunchSocket*>(socket.get());
  // release clears the wrapper's pointer, so destroying the wrapper on return leaves the socket
  // open.
  return sim ? sim->release() : nullptr;
}

}  // namespace corvane::testkit
