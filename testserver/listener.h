#pragma once

// One listening socket: binds, tells its port, accepts for ever and hands each
// connection to its handler, or closes it at once while the handler's
// connections are at their cap.

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace ombrel::testserver {

class Listener {
 public:
  using Handler = std::function<void(asio::ip::tcp::socket)>;

  // `in_use` counts the connections the handler still serves; at `capacity`
  // new ones are closed unread.
  Listener(asio::io_context& io, std::string name, int capacity, std::function<int()> in_use,
           Handler handler);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `addr` (numeric, or "localhost") and `port` (0: any free one). False
  // with a reason.
  bool Bind(const std::string& addr, uint16_t port, std::string* error);
  // Accepts until Close.
  void Start();
  void Close();

  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }
  // "listening <name> on <addr>:<port>".
  const std::string& line() const { return line_; }

 private:
  void Accept();

  std::string name_;
  int capacity_;
  std::function<int()> in_use_;
  Handler handler_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  uint16_t port_ = 0;
  std::string line_;
};

// Ends a connection: its time limit is cancelled and the socket closed, so
// every pending operation completes with an error and drops its reference to
// the session that owns both.
template <typename Timer>
void CloseConnection(asio::ip::tcp::socket& socket, Timer& timer) {
  asio::error_code ignored;
  timer.cancel();
  socket.close(ignored);
}

// The peer address as text ("1.2.3.4", "::1"); IPv4 in IPv6 shows as IPv4.
std::string PeerText(const asio::ip::tcp::socket& socket);

}  // namespace ombrel::testserver
