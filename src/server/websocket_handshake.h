#pragma once

// The opening handshake of a browser connection, apart from its socket: does
// a request head open a WebSocket the agent speaks, and what is it answered.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_message.h"

namespace ombrel::server {

// Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view client_key);
// The complete 101 answer to an upgrade request with this key: no
// subprotocol and no extension is ever agreed on.
std::string WebSocketUpgradeAnswer(std::string_view client_key);
// Whether a Sec-WebSocket-Key is the Base64 form of 16 bytes.
bool IsValidWebSocketKey(std::string_view key);

// An answer that refuses the request and ends the connection: the status, a
// Date, a short text of the agent's own and any `extra` fields. `head_only`
// leaves the body out (an answer to HEAD).
std::string RefusalAnswer(int status, std::string_view date, std::string_view text,
                          const std::vector<std::pair<std::string, std::string>>& extra = {},
                          bool head_only = false);

struct UpgradeDecision {
  bool accepted = false;
  int status = 0;       // 101, or the refusal's status
  std::string answer;   // the bytes to send
  const char* why = "";  // a refusal, for the log: never the request's own text
  std::optional<std::string> origin;  // an accepted page's Origin, as sent
};

// Decides on a whole request head; `date` is a refusal's Date value.
UpgradeDecision DecideUpgrade(const base::HttpRequest& request, std::string_view date);

}  // namespace ombrel::server
