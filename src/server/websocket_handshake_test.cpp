#include "server/websocket_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::server {
namespace {

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

base::HttpRequest Head(const std::string& text) {
  base::HttpRequest request;
  size_t consumed = 0;
  EXPECT_EQ(base::RequestParser().Parse(text, &request, &consumed), base::ParseStatus::kDone)
      << text;
  return request;
}

TEST(WebSocketHandshake, AcceptKeyAndAnswer) {
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(WebSocketUpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketHandshake, KeysAreSixteenBytesInBase64) {
  struct Case {
    const char* key;
    bool valid;
  };
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"/+/+/+/+/+/+/+/+/+/+/w==", true},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ", false},        // padding left out
      {"dGhlIHNhbXBsZSBub25jZQ=", false},       // half the padding
      {"dGhlIHNhbXBsZSBub25jZR==", false},      // bits past the 16 bytes
      {"dGhlIHNhbXBsZSBub25j-Q==", false},      // not the Base64 alphabet
      {"dGhlIHNhbXBsZSBub25jZQ==AAAA", false},  // 19 bytes
      {"c2hvcnQ=", false},                      // 5 bytes
      {"dGhlIHNhbXBsZSBub25jZQ= =", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidWebSocketKey(c.key), c.valid) << c.key;
}

// The request of a browser's page, with `change` applied: a line replaced
// (name: value), removed (name:) or added.
std::string Upgrade(const std::vector<std::string>& change = {}) {
  std::vector<std::string> lines = {
      "Host: 127.0.0.1:32658", "Upgrade: websocket", "Connection: Upgrade",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
  for (const std::string& c : change) {
    const std::string name = c.substr(0, c.find(':') + 1);
    std::erase_if(lines, [&](const std::string& l) { return l.starts_with(name); });
    if (c.size() > name.size()) lines.push_back(c);
  }
  std::string text = "GET /chat HTTP/1.1\r\n";
  for (const std::string& l : lines) text += l + "\r\n";
  return text + "\r\n";
}

TEST(WebSocketHandshake, DecidesOnEveryRequest) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::vector<std::string> fields;  // answer lines that must be there
    std::string origin = "-";         // an accepted page's origin; "-" none
  };
  const std::vector<Case> cases = {
      {"a browser's upgrade", Upgrade(), 101, {"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
      {"names in lower case, as Node's client sends them",
       "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
       "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n",
       101,
       {"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
      {"values with blanks and other letters, Connection as a list",
       Upgrade({"Upgrade:  WebSocket ", "Connection: keep-alive, upgrade",
                "Sec-WebSocket-Key:   dGhlIHNhbXBsZSBub25jZQ==  "}),
       101,
       {"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
      {"a page", Upgrade({"Origin: https://Speed.Example"}), 101, {}, "https://Speed.Example"},
      // Offers the agent does not take are left out of the answer.
      {"deflate and a subprotocol offered",
       Upgrade({"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                "Sec-WebSocket-Protocol: chat, superchat"}),
       101,
       {}},
      {"a plain request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 426,
       {"Upgrade: websocket", "Sec-WebSocket-Version: 13", "Connection: close"}},
      {"another protocol", Upgrade({"Upgrade: h2c"}), 426, {"Upgrade: websocket"}},
      {"POST", "POST / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n", 405,
       {"Allow: GET"}},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 405, {"Allow: GET"}},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 400, {}},
      {"no Connection: Upgrade", Upgrade({"Connection: keep-alive"}), 400, {}},
      {"no version", Upgrade({"Sec-WebSocket-Version:"}), 426, {"Sec-WebSocket-Version: 13"}},
      {"an older version", Upgrade({"Sec-WebSocket-Version: 8"}), 426,
       {"Sec-WebSocket-Version: 13"}},
      {"two versions", Upgrade({"Sec-WebSocket-Version: 13, 8"}), 426, {}},
      {"no key", Upgrade({"Sec-WebSocket-Key:"}), 400, {}},
      {"a key of 5 bytes", Upgrade({"Sec-WebSocket-Key: c2hvcnQ="}), 400, {}},
      {"two keys", Upgrade({"X: y", "sec-websocket-key: AAAAAAAAAAAAAAAAAAAAAA=="}), 400, {}},
      {"two Origins", Upgrade({"Origin: https://a.example", "origin: https://b.example"}), 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpgradeDecision d = DecideUpgrade(Head(c.request), kDate);
    EXPECT_EQ(d.status, c.status) << d.why;
    EXPECT_EQ(d.accepted, c.status == 101);
    EXPECT_TRUE(d.answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << d.answer;
    for (const std::string& f : c.fields)
      EXPECT_NE(d.answer.find("\r\n" + f + "\r\n"), std::string::npos) << f << "\n" << d.answer;
    EXPECT_EQ(d.origin.value_or("-"), c.origin);
    if (d.accepted) {
      // Nothing is agreed on beyond the upgrade itself.
      EXPECT_EQ(d.answer.find("Sec-WebSocket-Protocol"), std::string::npos);
      EXPECT_EQ(d.answer.find("Sec-WebSocket-Extensions"), std::string::npos);
    } else {
      EXPECT_NE(d.answer.find("\r\nDate: " + std::string(kDate) + "\r\n"), std::string::npos);
      EXPECT_NE(std::string(d.why), "");
    }
  }
}

TEST(WebSocketHandshake, RefusalsAreWholeAnswers) {
  EXPECT_EQ(RefusalAnswer(400, kDate, "malformed request"),
            "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\nmalformed request\n");
  // An answer to HEAD has no body, though it says how long it would be.
  const std::string head = RefusalAnswer(405, kDate, "x", {{"Allow", "GET"}}, true);
  EXPECT_TRUE(head.ends_with("Content-Length: 2\r\nConnection: close\r\nAllow: GET\r\n\r\n")) << head;
}

}  // namespace
}  // namespace ombrel::server
