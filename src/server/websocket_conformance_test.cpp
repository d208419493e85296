// The agent's WebSocket server against RFC 6455, over ws and wss: a table of
// cases grouped as conformance suites group them (framing, pings and pongs,
// reserved bits, opcodes, fragmentation, UTF-8, close codes, limits), each
// with the outcome the RFC requires, and the opening handshake's answers.
// Every case runs on a connection of its own against real listeners.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log_path_test_util.h"
#include "server/listeners.h"
#include "server/message_handler.h"
#include "server/server_test_util.h"
#include "server/tls_context.h"
#include "server/tls_test_util.h"
#include "server/websocket_frame.h"

namespace ombrel::server {
namespace {

using namespace testing_support;

// One client connection, plain or through TLS.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool Send(const std::string& bytes) = 0;
  virtual bool Read(size_t n, std::string* out, int timeout_ms) = 0;
  virtual bool ClosedWithin(int timeout_ms, std::string* extra) = 0;

  // One server frame as opcode and payload; nullopt when none comes. A frame
  // a server must never send (masked, reserved bits, unfinished) fails the
  // test.
  std::optional<std::pair<int, std::string>> ReadFrame(int timeout_ms = 3000) {
    std::string h;
    if (!Read(2, &h, timeout_ms)) return std::nullopt;
    const auto b0 = static_cast<uint8_t>(h[0]);
    const auto b1 = static_cast<uint8_t>(h[1]);
    EXPECT_EQ(b0 & 0xF0, 0x80) << "a server frame is whole and uses no reserved bit";
    EXPECT_EQ(b1 & 0x80, 0) << "a server frame is never masked";
    uint64_t n = b1 & 0x7F;
    std::string ext;
    if (n == 126 || n == 127) {
      if (!Read(n == 126 ? 2 : 8, &ext, timeout_ms)) return std::nullopt;
      n = 0;
      for (char c : ext) n = (n << 8) | static_cast<uint8_t>(c);
    }
    std::string payload;
    if (!Read(static_cast<size_t>(n), &payload, timeout_ms)) return std::nullopt;
    return std::make_pair(b0 & 0x0F, payload);
  }
};

class PlainPeer final : public Peer {
 public:
  explicit PlainPeer(int port) { client_.Connect("127.0.0.1", port); }
  bool Send(const std::string& bytes) override { return client_.Send(bytes); }
  bool Read(size_t n, std::string* out, int timeout_ms) override {
    return client_.Read(n, out, timeout_ms);
  }
  bool ClosedWithin(int timeout_ms, std::string* extra) override {
    return client_.ClosedWithin(timeout_ms, extra);
  }

 private:
  Client client_;
};

class TlsPeer final : public Peer {
 public:
  TlsPeer(X509* ca, int port) : client_(ca) { connected_ = client_.Connect("127.0.0.1", port); }
  bool Send(const std::string& bytes) override { return connected_ && client_.Send(bytes); }
  bool Read(size_t n, std::string* out, int timeout_ms) override {
    return connected_ && client_.Read(n, out, timeout_ms);
  }
  bool ClosedWithin(int timeout_ms, std::string* extra) override {
    return client_.ClosedWithin(timeout_ms, extra);
  }

 private:
  TlsClient client_;
  bool connected_ = false;
};

using Frames = std::vector<std::pair<int, std::string>>;

std::string Frame(int first_byte, const std::string& payload, int length_form = 0) {
  return MaskedFrame(first_byte, payload, length_form);
}
// A client's close frame; any code, those no endpoint may send included.
std::string CloseFrame(int code, const std::string& reason = "") {
  return Frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} +
                         reason);
}
// What the agent's close frame with `code` carries.
std::pair<int, std::string> AgentClose(int code) {
  return {kOpClose, ClosePayload(code)};
}
std::pair<int, std::string> AgentPong(const std::string& payload) {
  return {kOpPong, payload};
}

struct Case {
  const char* category;
  std::string name;
  std::string send;  // after the upgrade; a close with 1000 follows it
  std::vector<std::string> messages;  // text messages the page's handler gets
  Frames frames;  // what the agent sends, in order, up to and with its close
};

std::vector<Case> ConformanceCases() {
  std::vector<Case> cases;
  auto add = [&](const char* category, std::string name, std::string send,
                 std::vector<std::string> messages, Frames frames) {
    cases.push_back({category, std::move(name), std::move(send), std::move(messages),
                     std::move(frames)});
  };
  const auto normal = AgentClose(close_code::kNormal);
  const auto protocol_error = AgentClose(close_code::kProtocolError);
  const auto invalid_data = AgentClose(close_code::kInvalidData);
  const auto too_big = AgentClose(close_code::kTooBig);

  // Framing: every length form, frames together in one segment.
  for (const size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    const std::string text(size, '*');
    add("framing", "text of " + std::to_string(size) + " bytes", Frame(0x81, text), {text},
        {normal});
  }
  add("framing", "a 64-bit length for a short text", Frame(0x81, "short", 64), {"short"}, {normal});
  add("framing", "three texts in one segment",
      Frame(0x81, "one") + Frame(0x81, "two") + Frame(0x81, "three"), {"one", "two", "three"},
      {normal});
  add("framing", "binary is taken and dropped", Frame(0x82, std::string("\0\xFF", 2)), {},
      {normal});
  add("framing", "an unmasked frame", std::string("\x81\x02hi", 4), {}, {protocol_error});

  // Pings and pongs: each ping is answered with its own payload.
  add("pings and pongs", "an empty ping", Frame(0x89, ""), {}, {AgentPong(""), normal});
  const std::string binary_125(125, '\xFE');
  add("pings and pongs", "a ping of 125 binary bytes", Frame(0x89, binary_125), {},
      {AgentPong(binary_125), normal});
  add("pings and pongs", "a ping of 126 bytes", Frame(0x89, std::string(126, 'x')), {},
      {protocol_error});
  add("pings and pongs", "a fragmented ping", Frame(0x09, "a") + Frame(0x80, "b"), {},
      {protocol_error});
  add("pings and pongs", "an unasked pong", Frame(0x8A, "unasked"), {}, {normal});
  {
    std::string pings;
    Frames pongs;
    for (int i = 0; i < 10; ++i) {
      pings += Frame(0x89, "ping " + std::to_string(i));
      pongs.push_back(AgentPong("ping " + std::to_string(i)));
    }
    pongs.push_back(normal);
    add("pings and pongs", "ten pings in a row", pings, {}, pongs);
  }
  add("pings and pongs", "a ping in the middle of a fragmented text",
      Frame(0x01, "frag") + Frame(0x89, "mid") + Frame(0x80, "ments"), {"fragments"},
      {AgentPong("mid"), normal});

  // Reserved bits: no extension is ever agreed on.
  for (const auto& [bits, name] : std::vector<std::pair<int, const char*>>{
           {0x40, "RSV1"}, {0x20, "RSV2"}, {0x10, "RSV3"}, {0x70, "all three"}}) {
    add("reserved bits", std::string(name) + " on a text", Frame(0x81 | bits, "x"), {},
        {protocol_error});
    add("reserved bits", std::string(name) + " on a ping", Frame(0x89 | bits, "x"), {},
        {protocol_error});
  }
  add("reserved bits", "a text, then RSV2 on the next", Frame(0x81, "ok") + Frame(0xA1, "x"), {"ok"},
      {protocol_error});

  // Opcodes: the reserved ones fail the connection, data or control.
  for (int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    add("opcodes", "opcode " + std::to_string(opcode), Frame(0x80 | opcode, "x"), {},
        {protocol_error});
  }
  add("opcodes", "a reserved opcode after a text", Frame(0x81, "ok") + Frame(0x8B, ""), {"ok"},
      {protocol_error});

  // Fragmentation.
  add("fragmentation", "a text in three fragments",
      Frame(0x01, "fra") + Frame(0x00, "gme") + Frame(0x80, "nted"), {"fragmented"}, {normal});
  add("fragmentation", "empty fragments", Frame(0x01, "") + Frame(0x00, "") + Frame(0x80, ""), {""},
      {normal});
  add("fragmentation", "a fragmented binary message", Frame(0x02, "a") + Frame(0x80, "b"), {},
      {normal});
  add("fragmentation", "a continuation with no message", Frame(0x80, "orphan"), {},
      {protocol_error});
  add("fragmentation", "a first continuation with FIN clear", Frame(0x00, "orphan"), {},
      {protocol_error});
  add("fragmentation", "a text inside a fragmented one", Frame(0x01, "a") + Frame(0x81, "b"), {},
      {protocol_error});

  // UTF-8, within a frame and across fragments.
  const std::string greek = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";
  add("utf-8", "valid text of every length", Frame(0x81, greek + "\xF0\x9F\x98\x80"),
      {greek + "\xF0\x9F\x98\x80"}, {normal});
  add("utf-8", "a character split between fragments",
      Frame(0x01, "\xF0\x9F") + Frame(0x00, "\x98") + Frame(0x80, "\x80"), {"\xF0\x9F\x98\x80"},
      {normal});
  add("utf-8", "a surrogate", Frame(0x81, greek + "\xED\xA0\x80"), {}, {invalid_data});
  add("utf-8", "an overlong slash", Frame(0x81, "\xC0\xAF"), {}, {invalid_data});
  // The close follows the bad fragment: the rest of the message never comes.
  add("utf-8", "invalid text in the first fragment", Frame(0x01, greek + "\xFF"), {},
      {invalid_data});
  add("utf-8", "a message that ends inside a character",
      Frame(0x01, "ok\xE2\x82") + Frame(0x80, ""), {}, {invalid_data});
  add("utf-8", "a close reason that is not UTF-8", CloseFrame(1000, "\xFF"), {}, {invalid_data});

  // Close codes: a valid code is echoed, any other fails the connection.
  add("close codes", "an empty close", Frame(0x88, ""), {}, {{kOpClose, ""}});
  add("close codes", "a close with a reason", CloseFrame(1000, "bye now"), {}, {normal});
  for (int code : {1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
    add("close codes", "close code " + std::to_string(code), CloseFrame(code), {},
        {AgentClose(code)});
  }
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    add("close codes", "close code " + std::to_string(code), CloseFrame(code), {},
        {protocol_error});
  }
  add("close codes", "a close of one byte", Frame(0x88, "\x03"), {}, {protocol_error});
  add("close codes", "a text after the close", CloseFrame(1000) + Frame(0x81, "late"), {},
      {normal});
  add("close codes", "a close in the middle of a fragmented text",
      Frame(0x01, "part") + CloseFrame(1001), {}, {AgentClose(1001)});

  // Limits: refused on the announced length, with the close handshake.
  const size_t limit = kMaxAssembledMessage;
  add("limits", "a message of exactly the limit", Frame(0x82, std::string(limit, 'L')), {},
      {normal});
  add("limits", "one frame over the limit (its header only)",
      Frame(0x81, std::string(limit + 1, 'L')).substr(0, 14), {}, {too_big});
  add("limits", "fragments adding up past the limit",
      Frame(0x01, std::string(limit / 2, 'L')) + Frame(0x00, std::string(limit / 2, 'L')) +
          Frame(0x80, "L"),
      {}, {too_big});
  return cases;
}

class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetAgentLogPath(base::TestLogPath());
    handler_ = std::make_shared<RecordingHandler>();
    SetMessageHandler(handler_);
    SetTlsFiles({pki_.leaf_cert_path, pki_.leaf_key_path});
    for (const bool secure : {false, true}) {
      auto server = WebSocketServer::Create(0, secure, "127.0.0.1");
      ASSERT_NE(server, nullptr);
      ASSERT_TRUE(WaitActive(*server));
      servers_.push_back(std::move(server));
    }
  }
  void TearDown() override {
    for (auto& s : servers_) s->Stop();
    SetMessageHandler(nullptr);
    SetTlsFiles({});
  }

  std::unique_ptr<Peer> Connect(bool secure) {
    const int port = servers_[secure ? 1 : 0]->BoundPort();
    if (secure) return std::make_unique<TlsPeer>(pki_.ca.get(), port);
    return std::make_unique<PlainPeer>(port);
  }

  void RunCases(bool secure) {
    for (const Case& c : ConformanceCases()) {
      SCOPED_TRACE(std::string(c.category) + ": " + c.name);
      const size_t before = handler_->messages().size();
      auto peer = Connect(secure);
      std::string answer;
      ASSERT_TRUE(peer->Send(UpgradeRequest()));
      ASSERT_TRUE(peer->Read(kUpgradeAnswer.size(), &answer, 3000));
      ASSERT_EQ(answer, kUpgradeAnswer);
      peer->Send(c.send + CloseFrame(1000));
      Frames got;
      while (got.empty() || got.back().first != kOpClose) {
        auto frame = peer->ReadFrame();
        if (!frame) break;
        got.push_back(*frame);
      }
      EXPECT_EQ(got, c.frames);
      // After its close the agent ends the connection, with nothing more.
      std::string extra;
      EXPECT_TRUE(peer->ClosedWithin(3000, &extra));
      EXPECT_EQ(extra, "");
      // Every message came before the close that ended its connection.
      const std::vector<std::string> all = handler_->messages();
      std::vector<std::string> messages;
      for (size_t i = before; i < all.size(); ++i)
        messages.push_back(all[i].substr(all[i].find('>') + 1));
      EXPECT_EQ(messages, c.messages);
    }
  }

  TestPki pki_;
  std::shared_ptr<RecordingHandler> handler_;
  std::vector<std::unique_ptr<WebSocketServer>> servers_;
};

TEST_F(ConformanceTest, FramesOverWs) {
  RunCases(false);
}

TEST_F(ConformanceTest, FramesOverWss) {
  RunCases(true);
}

// The opening handshake: a request that is not a valid upgrade is answered
// with the reason it is refused, never with 101 and never with silence.
TEST_F(ConformanceTest, HandshakeAnswers) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade =
      "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key;
  struct Handshake {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Handshake> cases = {
      {"lower-case names", "GET / HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                           "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
      {"a plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
      {"version 8", "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
      {"a key of 5 bytes",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const bool secure : {false, true}) {
    for (const Handshake& h : cases) {
      SCOPED_TRACE(std::string(secure ? "wss: " : "ws: ") + h.name);
      auto peer = Connect(secure);
      ASSERT_TRUE(peer->Send(h.request));
      std::string answer;
      const bool accepted = h.status_line.find(" 101 ") != std::string::npos;
      if (accepted) {
        ASSERT_TRUE(peer->Read(kUpgradeAnswer.size(), &answer, 3000));
        EXPECT_EQ(answer, kUpgradeAnswer);
        continue;
      }
      EXPECT_TRUE(peer->ClosedWithin(3000, &answer));
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), h.status_line);
      EXPECT_NE(answer.find("\r\nDate: "), std::string::npos);
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ombrel::server
