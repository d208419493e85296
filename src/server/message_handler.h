#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ombrel::server {

// Receives every inbound text message of every browser connection, as
// "Skt=<id>>" + text, on the thread of the session that read it.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void HandleRoutedMessage(const std::string& routed) = 0;
  // A connection finished its upgrade, before its first message. origin is the
  // upgrade's Origin header as the client sent it; nullopt when it sent none.
  virtual void ConnectionOpened(int /*socket_id*/, const std::optional<std::string>& /*origin*/) {}
  // The connection is gone: nothing sent to it arrives any more.
  virtual void ConnectionClosed(int /*socket_id*/) {}
};

// Installs the process-wide handler; nullptr clears it. A dispatch already under
// way keeps its own reference, so clearing never frees a handler that is still
// running on a session thread.
void SetMessageHandler(std::shared_ptr<MessageHandler> handler);

// The current handler (nullptr when none): messages that arrive without one are
// dropped.
std::shared_ptr<MessageHandler> CurrentMessageHandler();

// Hands one routed message to the current handler, if any.
void DispatchRoutedMessage(const std::string& routed);
void DispatchConnectionOpened(int socket_id, const std::optional<std::string>& origin);
void DispatchConnectionClosed(int socket_id);

}  // namespace ombrel::server
