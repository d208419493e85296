#include "server/message_handler.h"

#include <mutex>
#include <utility>

namespace ombrel::server {
namespace {

std::mutex g_mutex;
std::shared_ptr<MessageHandler> g_handler;

}  // namespace

void SetMessageHandler(std::shared_ptr<MessageHandler> handler) {
  std::shared_ptr<MessageHandler> old;
  {
    std::lock_guard lock(g_mutex);
    old = std::exchange(g_handler, std::move(handler));
  }
  // The old handler may be destroyed here, outside the lock, so that its
  // destructor can itself look at the handler slot.
}

std::shared_ptr<MessageHandler> CurrentMessageHandler() {
  std::lock_guard lock(g_mutex);
  return g_handler;
}

void DispatchRoutedMessage(const std::string& routed) {
  if (auto handler = CurrentMessageHandler()) handler->HandleRoutedMessage(routed);
}

void DispatchConnectionOpened(int socket_id, const std::optional<std::string>& origin) {
  if (auto handler = CurrentMessageHandler()) handler->ConnectionOpened(socket_id, origin);
}

void DispatchConnectionClosed(int socket_id) {
  if (auto handler = CurrentMessageHandler()) handler->ConnectionClosed(socket_id);
}

}  // namespace ombrel::server
