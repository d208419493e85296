#include "server/websocket_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ombrel::server {

std::string WebSocketAcceptKey(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text;
  text.reserve(client_key.size() + kGuid.size());
  text.append(client_key);
  text.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), n > 0 ? static_cast<size_t>(n) : 0);
}

std::string WebSocketUpgradeAnswer(std::string_view client_key) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WebSocketAcceptKey(client_key) + "\r\n\r\n";
}

bool IsValidWebSocketKey(std::string_view key) {
  // 16 bytes are 22 Base64 characters and "=="; the last character carries
  // two bits of data and four zero bits.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    const size_t v = kAlphabet.find(key[i]);
    if (v == std::string_view::npos) return false;
    if (i == 21 && (v & 0x0F) != 0) return false;
  }
  return true;
}

std::string RefusalAnswer(int status, std::string_view date, std::string_view text,
                          const std::vector<std::pair<std::string, std::string>>& extra,
                          bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(base::StatusText(status)) + "\r\nDate: " + std::string(date) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size() + 1) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!head_only) {
    out.append(text);
    out += "\n";
  }
  return out;
}

UpgradeDecision DecideUpgrade(const base::HttpRequest& request, std::string_view date) {
  UpgradeDecision d;
  const bool head = request.method == "HEAD";
  auto refuse = [&](int status, const char* why,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    d.status = status;
    d.why = why;
    d.answer = RefusalAnswer(status, date, why, extra, head);
    return d;
  };
  static const std::vector<std::pair<std::string, std::string>> kVersion = {
      {"Sec-WebSocket-Version", "13"}};

  if (request.method != "GET") return refuse(405, "only GET opens a WebSocket", {{"Allow", "GET"}});
  // A plain request, such as a browser opening the port as a page: told what
  // the port speaks.
  if (!request.HeaderHasToken("Upgrade", "websocket"))
    return refuse(426, "this port speaks WebSocket only",
                  {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, kVersion.front()});
  if (request.minor_version < 1) return refuse(400, "a WebSocket needs HTTP/1.1");
  if (!request.HeaderHasToken("Connection", "Upgrade"))
    return refuse(400, "Connection does not name Upgrade");
  // Checked before the key: another version may mean another handshake.
  if (request.HeaderCount("Sec-WebSocket-Version") != 1 ||
      request.Header("Sec-WebSocket-Version") != "13")
    return refuse(426, "WebSocket version 13 only", kVersion);
  const auto key = request.Header("Sec-WebSocket-Key");
  if (request.HeaderCount("Sec-WebSocket-Key") != 1 || !IsValidWebSocketKey(*key))
    return refuse(400, "Sec-WebSocket-Key is not 16 bytes in Base64");
  // The Origin decides what a page may do: one that names two is refused
  // rather than read either way.
  if (request.HeaderCount("Origin") > 1) return refuse(400, "more than one Origin");
  d.accepted = true;
  d.status = 101;
  d.answer = WebSocketUpgradeAnswer(*key);
  if (const auto origin = request.Header("Origin")) d.origin = std::string(*origin);
  return d;
}

}  // namespace ombrel::server
