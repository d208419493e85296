#pragma once

#include <memory>
#include <string>

namespace ombrel::server {

// Receives every inbound text message of every browser connection, as
// "Skt=<id>>" + text, on the thread of the session that read it.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void HandleRoutedMessage(const std::string& routed) = 0;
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

}  // namespace ombrel::server
