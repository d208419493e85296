#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace ombrel::server {

enum class ListenerSlot { kIPv4Ws = 0, kIPv4Wss, kIPv6Ws, kIPv6Wss };
class WebSocketServer;

// The four process-wide listener slots. Installing over a full slot stops and
// frees the listener that was there.
void InstallListener(ListenerSlot slot, std::unique_ptr<WebSocketServer> server);
std::unique_ptr<WebSocketServer> RemoveListener(ListenerSlot slot);

// One listening socket on a loopback address, plain (ws) or secure (wss), with
// its accept thread and the connections it accepted.
class WebSocketServer {
 public:
  // Returns at once: binding, listening and accepting run on the listener's
  // own thread, and a port in use is retried once per second until Stop.
  // address must be a numeric loopback address ("127.0.0.1", "::1"); anything
  // else gives nullptr, so nothing ever listens beyond this machine. A secure
  // listener whose TLS set-up fails is returned without an accept thread.
  // Every pause of the listener and its connections is measured on `clock`
  // (the process clock when null), which must outlive the listener.
  static std::unique_ptr<WebSocketServer> Create(int port, bool secure, const std::string& address,
                                                 platform::Clock* clock = nullptr);

  ~WebSocketServer();  // stops
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Ends the accept thread and every connection, joining their threads.
  // Senders that are writing at the time finish safely. Idempotent.
  void Stop();

  // Offers a routed message ("Skt=<id>>text"); true when this listener owns
  // connection <id>, whether or not the frame could be written.
  bool DeliverToSession(std::string_view routed);

  // "" at creation, then "Active" or the bind/listen failure.
  std::string ServerStatusText() const;
  // 0 normal, -3 bind failed, -4 listen failed.
  int ServerStatusCode() const;

  int port() const;
  bool secure() const;
  const std::string& address() const;
  // The port actually bound (useful when created with port 0); 0 before bind.
  int BoundPort() const;
  // Whether an accept thread was started.
  bool HasAcceptThread() const;
  // Connections currently in the list (not yet swept).
  size_t SessionCount() const;
  // Bytes read so far from all connections, swept ones included.
  uint64_t ReceivedBytes() const;

  class Impl;

 private:
  explicit WebSocketServer(std::shared_ptr<Impl> impl);
  friend void InstallListener(ListenerSlot slot, std::unique_ptr<WebSocketServer> server);
  // Shared with in-flight deliveries, so a listener removed and destroyed
  // while another thread is delivering stays valid until that delivery ends.
  std::shared_ptr<Impl> impl_;
};

// Offers a routed message to the slots in order (IPv4 ws, IPv4 wss, IPv6 ws,
// IPv6 wss) until one owns the connection; otherwise it is dropped silently.
// Any thread may call it at any time, also while listeners are installed,
// removed or stopped. True when a listener owned the connection.
bool DeliverToListeners(std::string_view routed);

// The page on connection <id> asked for the site permission (see
// connection_limits::kPermissionAskLimitMs); nothing when no listener has it.
void NotePermissionAsked(int id);

// Whether connection <id> is gone or going (see HttpServerSession::
// PeerLeaving); true when no listener has it.
bool ConnectionLeaving(int id);

}  // namespace ombrel::server
