#include "server/websocket_frame.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/websocket_test_util.h"

namespace ombrel::server {
namespace {

using Bytes = std::vector<uint8_t>;

// A client frame as a browser sends it, as bytes.
Bytes ClientFrame(bool fin, int opcode, const std::string& payload, int length_form = 0) {
  const std::string f =
      testing_support::MaskedFrame((fin ? 0x80 : 0) | opcode, payload, length_form);
  return Bytes(f.begin(), f.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Message {
  int opcode;
  std::string payload;
  bool operator==(const Message&) const = default;
};

void PrintTo(const Message& m, std::ostream* os) {
  *os << "{" << m.opcode << ", \"" << m.payload << "\"}";
}

// Feeds bytes through the parser the way a session does: appended to one
// buffer, parsed after every arrival.
class Feeder {
 public:
  explicit Feeder(size_t max_frame = kMaxClientFrame) : max_frame_(max_frame) {}

  ParseStatus Feed(const uint8_t* data, size_t size) {
    buffer_.resize(used_ + size + 1);
    std::copy(data, data + size, buffer_.begin() + used_);
    used_ += size;
    return ParseFrames(buffer_.data(), &used_, max_frame_, &assembly_,
                       [this](int opcode, std::string_view payload) {
                         messages_.push_back({opcode, std::string(payload)});
                         return opcode != kOpClose || !stop_on_close_;
                       });
  }
  ParseStatus Feed(const Bytes& b) { return Feed(b.data(), b.size()); }

  const std::vector<Message>& messages() const { return messages_; }
  size_t used() const { return used_; }
  void set_stop_on_close(bool on) { stop_on_close_ = on; }

 private:
  size_t max_frame_;
  Bytes buffer_;
  size_t used_ = 0;
  MessageAssembly assembly_;
  std::vector<Message> messages_;
  bool stop_on_close_ = false;
};

TEST(WebSocketHandshake, AcceptKeyAndAnswer) {
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A missing key still gives a well-formed answer.
  EXPECT_EQ(WebSocketAcceptKey("").size(), 28u);
  EXPECT_EQ(WebSocketUpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(ServerFrame, LengthForms) {
  struct Case {
    size_t payload;
    size_t header;
    Bytes length_bytes;  // byte 1 onwards, before the payload
  };
  const Case cases[] = {
      {0, 2, {0}},
      {125, 2, {125}},
      {126, 4, {126, 0, 126}},
      {65535, 4, {126, 0xFF, 0xFF}},
      {65536, 10, {127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {70000, 10, {127, 0, 0, 0, 0, 0, 1, 0x11, 0x70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string frame = EncodeServerFrame(kOpText, std::string(c.payload, 'a'));
    ASSERT_EQ(frame.size(), c.header + c.payload);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x81);  // FIN, text, never masked
    EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + c.header), c.length_bytes);
    EXPECT_EQ(frame.substr(c.header), std::string(c.payload, 'a'));
  }
}

TEST(ServerFrame, TextIsSentAsUtf8FromLatin1) {
  struct Case {
    int opcode;
    std::string payload;
    std::string sent;
  };
  const Case cases[] = {
      {kOpText, "caf\xE9", "caf\xC3\xA9"},
      {kOpText, "\x80\xFF", "\xC2\x80\xC3\xBF"},
      {kOpText, "plain", "plain"},
      // Only text is converted.
      {kOpBinary, "\xE9", "\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string frame = EncodeServerFrame(c.opcode, c.payload);
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), c.sent.size());
    EXPECT_EQ(frame.substr(2), c.sent);
  }
  // The length counts the converted bytes: 125 bytes of 0xE9 become 250.
  const std::string big = EncodeServerFrame(kOpText, std::string(125, '\xE9'));
  ASSERT_EQ(big.size(), 4u + 250u);
  EXPECT_EQ(static_cast<uint8_t>(big[1]), 126);
  EXPECT_EQ(static_cast<uint8_t>(big[3]), 250);
}

TEST(ServerFrame, CloseAnswerIsTwoBytes) {
  EXPECT_EQ(EncodeServerFrame(kOpClose, {}), std::string("\x88\x00", 2));
}

TEST(ClientFrames, EveryLengthFormParsesWhateverTheSplit) {
  struct Case {
    const char* name;
    size_t size;
    int form;
  };
  const Case cases[] = {
      {"empty", 0, 7},         {"short", 5, 7},         {"125", 125, 7},         {"126", 126, 16},
      {"16-bit small", 3, 16}, {"64-bit small", 4, 64}, {"64-bit 300", 300, 64},
  };
  for (const Case& c : cases) {
    std::string payload;
    for (size_t i = 0; i < c.size; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    const Bytes frame = ClientFrame(true, kOpText, payload, c.form);
    for (size_t split = 0; split <= frame.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
      Feeder f;
      EXPECT_EQ(f.Feed(frame.data(), split), ParseStatus::kOk);
      if (split < frame.size()) {
        EXPECT_TRUE(f.messages().empty());
      }
      EXPECT_EQ(f.Feed(frame.data() + split, frame.size() - split), ParseStatus::kOk);
      ASSERT_EQ(f.messages().size(), 1u);
      EXPECT_EQ(f.messages()[0], (Message{kOpText, payload}));
      EXPECT_EQ(f.used(), 0u);
    }
  }
}

TEST(ClientFrames, SequencesAndReassembly) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Message> expected;
  };
  const Case cases[] = {
      {"two frames in one read",
       Concat({ClientFrame(true, kOpText, "first"), ClientFrame(true, kOpText, "second")}),
       {{kOpText, "first"}, {kOpText, "second"}}},
      {"first, continuation, final",
       Concat({ClientFrame(false, kOpText, "ab"), ClientFrame(false, kOpContinuation, "cd"),
               ClientFrame(true, kOpContinuation, "ef")}),
       {{kOpText, "abcdef"}}},
      {"ping between fragments is passed on alone",
       Concat({ClientFrame(false, kOpText, "ab"), ClientFrame(true, kOpPing, "p"),
               ClientFrame(true, kOpContinuation, "cd")}),
       {{kOpPing, "p"}, {kOpText, "abcd"}}},
      {"binary fragments keep their opcode",
       Concat({ClientFrame(false, kOpBinary, "x"), ClientFrame(true, kOpContinuation, "y")}),
       {{kOpBinary, "xy"}}},
      {"a new first fragment drops the unfinished message",
       Concat({ClientFrame(false, kOpText, "lost"), ClientFrame(false, kOpText, "new"),
               ClientFrame(true, kOpContinuation, "er")}),
       {{kOpText, "newer"}}},
      {"lone final continuation is ignored",
       Concat({ClientFrame(true, kOpContinuation, "orphan"), ClientFrame(true, kOpText, "next")}),
       {{kOpText, "next"}}},
      {"unmasked frame still skips a key-sized gap",
       Bytes{0x81, 0x02, 0, 0, 0, 0, 'h', 'i'},
       {{kOpText, "hi"}}},
      {"close and ping are passed on",
       Concat({ClientFrame(true, kOpPing, ""), ClientFrame(true, kOpClose, "")}),
       {{kOpPing, ""}, {kOpClose, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and byte by byte: the result must not depend on how reads split.
    Feeder whole;
    EXPECT_EQ(whole.Feed(c.input), ParseStatus::kOk);
    EXPECT_EQ(whole.messages(), c.expected);
    Feeder bytewise;
    for (uint8_t b : c.input) bytewise.Feed(&b, 1);
    EXPECT_EQ(bytewise.messages(), c.expected);
    EXPECT_EQ(bytewise.used(), 0u);
  }
}

TEST(ClientFrames, SinkCanStopParsingAfterClose) {
  Feeder f;
  f.set_stop_on_close(true);
  const Bytes after = ClientFrame(true, kOpText, "after");
  EXPECT_EQ(f.Feed(Concat({ClientFrame(true, kOpClose, ""), after})), ParseStatus::kStopped);
  EXPECT_EQ(f.messages(), (std::vector<Message>{{kOpClose, ""}}));
  EXPECT_EQ(f.used(), after.size());
}

TEST(ClientFrames, LengthsThatCanNeverFitEndTheConnection) {
  struct Case {
    const char* name;
    Bytes header;
  };
  const Case cases[] = {
      // Upper 32 bits set, low word 5: must not be read as a 5-byte frame.
      {"upper word set", Bytes{0x81, 0xFF, 0, 0, 0, 1, 0, 0, 0, 5, 1, 2, 3, 4}},
      {"top bit set", Bytes{0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"low word too big", Bytes{0x81, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3, 4}},
      {"just over the buffer", Bytes{0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0x61, 0xA2, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    Bytes input = c.header;
    input.insert(input.end(), {'h', 'e', 'l', 'l', 'o'});
    const Bytes next = ClientFrame(true, kOpText, "x");
    input.insert(input.end(), next.begin(), next.end());
    EXPECT_EQ(f.Feed(input), ParseStatus::kFrameTooLarge);
    EXPECT_TRUE(f.messages().empty());
  }
  // The largest frame that fits the buffer (header included) is accepted.
  const std::string fits(kMaxClientFrame - 8, 'z');
  Feeder ok;
  EXPECT_EQ(ok.Feed(ClientFrame(true, kOpText, fits)), ParseStatus::kOk);
  ASSERT_EQ(ok.messages().size(), 1u);
  EXPECT_EQ(ok.messages()[0].payload.size(), fits.size());
  Feeder over;
  EXPECT_EQ(over.Feed(ClientFrame(true, kOpText, fits + "z")), ParseStatus::kFrameTooLarge);
}

TEST(ClientFrames, EndlessFragmentsEndTheConnection) {
  Feeder f;
  const std::string chunk(20000, 'q');
  EXPECT_EQ(f.Feed(ClientFrame(false, kOpText, chunk)), ParseStatus::kOk);
  ParseStatus status = ParseStatus::kOk;
  size_t frames = 0;
  while (status == ParseStatus::kOk && frames < 2 * kMaxAssembledMessage / chunk.size()) {
    status = f.Feed(ClientFrame(false, kOpContinuation, chunk));
    ++frames;
  }
  EXPECT_EQ(status, ParseStatus::kMessageTooLarge);
  EXPECT_GE(frames * chunk.size(), kMaxAssembledMessage - 2 * chunk.size());
  EXPECT_TRUE(f.messages().empty());
}

TEST(ClientFrames, UnfinishedMessagesShareOneBudget) {
  // Each connection stays within its own message bound, yet together they
  // may not hold more than the budget; what one gives back another may use.
  const size_t before = AssembledBytesInUse();
  const std::string chunk(20000, 'q');
  const size_t per_connection = kMaxAssembledMessage - 2 * chunk.size();
  std::vector<std::unique_ptr<Feeder>> connections;
  ParseStatus status = ParseStatus::kOk;
  while (status == ParseStatus::kOk &&
         connections.size() < 2 * connection_limits::kMaxAssembledTotal / per_connection) {
    connections.push_back(std::make_unique<Feeder>());
    Feeder& f = *connections.back();
    status = f.Feed(ClientFrame(false, kOpText, chunk));
    for (size_t held = chunk.size(); status == ParseStatus::kOk && held < per_connection;
         held += chunk.size()) {
      status = f.Feed(ClientFrame(false, kOpContinuation, chunk));
    }
  }
  EXPECT_EQ(status, ParseStatus::kMessageTooLarge);
  EXPECT_LE(AssembledBytesInUse(), connection_limits::kMaxAssembledTotal);
  EXPECT_GE(AssembledBytesInUse() + per_connection + chunk.size(),
            connection_limits::kMaxAssembledTotal - before);
  // A finished message gives its bytes back.
  connections.front()->Feed(ClientFrame(true, kOpContinuation, "end"));
  ASSERT_EQ(connections.front()->messages().size(), 1u);
  Feeder fresh;
  EXPECT_EQ(fresh.Feed(ClientFrame(false, kOpText, chunk)), ParseStatus::kOk);
  // So does a connection that ends with its message unfinished.
  connections.clear();
  EXPECT_EQ(AssembledBytesInUse(), before + chunk.size());
}

}  // namespace
}  // namespace ombrel::server
