#include "testserver/listener.h"

#include <utility>

namespace ombrel::testserver {

using asio::ip::tcp;

Listener::Listener(asio::io_context& io, std::string name, int capacity,
                   std::function<int()> in_use, Handler handler)
    : name_(std::move(name)),
      capacity_(capacity),
      in_use_(std::move(in_use)),
      handler_(std::move(handler)),
      acceptor_(io),
      retry_(io) {}

bool Listener::Bind(const std::string& addr, uint16_t port, std::string* error) {
  asio::error_code ec;
  // Numeric addresses only (and "localhost"): a listener never waits on a
  // name server.
  asio::ip::address address = asio::ip::make_address(addr, ec);
  if (ec && addr == "localhost") {
    address = asio::ip::address_v4::loopback();
    ec.clear();
  }
  if (ec) {
    *error = "--addr " + addr + " is not a numeric address";
    return false;
  }
  const tcp::endpoint ep(address, port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen for " + name_ + " on " + addr + ":" + std::to_string(port) + ": " +
             ec.message();
    return false;
  }
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  port_ = bound.port();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  line_ = "listening " + name_ + " on " + host + ":" + std::to_string(port_);
  return true;
}

void Listener::Start() {
  Accept();
}

void Listener::Close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void Listener::Accept() {
  acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // A failed accept (out of descriptors, say) would fail again at once:
      // wait a little instead of spinning, the pending connections stay
      // queued.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const asio::error_code& e) {
        if (!e) Accept();
      });
      return;
    }
    if (in_use_() >= capacity_) {
      asio::error_code ignored;
      socket.close(ignored);
    } else {
      handler_(std::move(socket));
    }
    Accept();
  });
}

std::string PeerText(const tcp::socket& socket) {
  asio::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace ombrel::testserver
