/*
 * Tests the framing code. Server frames are compared byte for byte. Client input is built from
 * masked frames and fed to a FrameReceiver in pieces of several sizes, so each case must give the
 * same events whole and split. Events are copied into comparable Event values. The last test runs
 * many receivers at once to show that the shared budget for unfinished messages is enforced and
 * then given back.
 */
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
using testing_support::MaskedFrame;
using Kind = FrameEvent::Kind;

// What the receiver reported, in a form a test can compare.
struct Event {
  Kind kind;
  int opcode = 0;  // kMessage
  std::string payload;
  int code = 0;  // kClose, kFail
  bool operator==(const Event&) const = default;
};

// kKinds must stay in the order of FrameEvent::Kind, because it is indexed by the enum's value.
void PrintTo(const Event& e, std::ostream* os) {
  static const char* kKinds[] = {"message", "ping", "pong", "close", "fail"};
  *os << "{" << kKinds[static_cast<int>(e.kind)] << " " << e.opcode << " \"" << e.payload << "\" "
      << e.code << "}";
}

Event Message(int opcode, std::string payload) {
  return {Kind::kMessage, opcode, std::move(payload), 0};
}
Event Ping(std::string payload) { return {Kind::kPing, 0, std::move(payload), 0}; }
Event Pong(std::string payload) { return {Kind::kPong, 0, std::move(payload), 0}; }
Event Close(int code, std::string reason = "") { return {Kind::kClose, 0, std::move(reason), code}; }
// A failure carries no payload here because Receive always stores a failure's payload as empty.
Event Fail(int code) { return {Kind::kFail, 0, "", code}; }

// Feeds bytes to a receiver `step` bytes at a time, as reads bring them.
std::vector<Event> Receive(const std::string& bytes, size_t step,
                           size_t max_message = kMaxAssembledMessage) {
  FrameReceiver receiver(max_message);
  std::vector<Event> events;
  for (size_t at = 0; at < bytes.size(); at += step) {
    // The last piece may be shorter than step, since substr stops at the end of the input.
    receiver.Feed(std::string_view(bytes).substr(at, step), [&](const FrameEvent& e) {
      // A failure's payload is stored empty, so a reported failure compares equal to Fail(code).
      events.push_back({e.kind, e.opcode,
                        e.kind == Kind::kFail ? std::string() : std::string(e.payload), e.code});
    });
  }
  return events;
}

// length_form picks the length field, as the cases below use it: 7, 16 or 64 for the 7-bit, 16-bit
// or 64-bit form.
std::string Frame(int first_byte, const std::string& payload, int length_form = 0) {
  return MaskedFrame(first_byte, payload, length_form);
}
// A close frame's payload: the code and a reason.
std::string CloseBody(int code, const std::string& reason = "") {
  return ClosePayload(code) + reason;
}

TEST(ServerFrame, LengthForms) {
  struct Case {
    size_t payload;
    size_t header;
    Bytes length_bytes;  // byte 1 onwards, before the payload
  };
  // 65535 and 65536 sit on either side of the 16-bit limit. 70000 is 0x11170, so its 64-bit length
  // ends in 0x01, 0x11, 0x70.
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

TEST(ServerFrame, CloseFrames) {
  EXPECT_EQ(EncodeServerFrame(kOpClose, ClosePayload(0)), std::string("\x88\x00", 2));
  // 1002 is 0x03EA and 4999 is 0x1387, each sent high byte first after a length byte of 2.
  EXPECT_EQ(EncodeServerFrame(kOpClose, ClosePayload(1002)), std::string("\x88\x02\x03\xEA", 4));
  EXPECT_EQ(EncodeServerFrame(kOpClose, ClosePayload(4999)), std::string("\x88\x02\x13\x87", 4));
}

TEST(ClientFrames, EveryLengthFormWhateverTheSplit) {
  struct Case {
    const char* name;
    size_t size;
    int form;
  };
  const Case cases[] = {
      {"empty", 0, 7},         {"short", 5, 7},         {"125", 125, 7},         {"126", 126, 16},
      {"16-bit small", 3, 16}, {"64-bit small", 4, 64}, {"64-bit 300", 300, 64},
      {"larger than a read buffer", 70000, 64},
  };
  for (const Case& c : cases) {
    std::string payload;
    for (size_t i = 0; i < c.size; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    const std::string frame = Frame(0x81, payload, c.form);
    // The steps are whole, one byte at a time, an odd size that splits headers and mask keys, and
    // the session buffer size, which cuts the 70000-byte frame into several reads.
    for (size_t step : {frame.size(), size_t{1}, size_t{7}, size_t{25000}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
      EXPECT_EQ(Receive(frame, step), std::vector<Event>{Message(kOpText, payload)});
    }
  }
}

// One table for the rules a server enforces: each input with the events it
// must give, whole and a byte at a time.
TEST(ClientFrames, WhatEachInputGives) {
  const std::string frag_a = Frame(0x01, "ab");  // text, FIN clear
  // Holds a byte sequence the UTF-8 check refuses, so any text containing it fails with 1007.
  const std::string invalid_utf8 = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80";
  struct Case {
    const char* name;
    std::string input;
    std::vector<Event> expected;
  };
  // In the hand-written inputs, 0xFF after 0x81 is the mask bit plus length code 127. A following
  // 0x80 sets the top bit of the 64-bit length, which is refused with 1002 before the rest is
  // read.
  const std::vector<Case> cases = {
      // Framing and fragmentation.
      {"two frames in one read", Frame(0x81, "first") + Frame(0x81, "second"),
       {Message(kOpText, "first"), Message(kOpText, "second")}},
      {"first, continuation, final", frag_a + Frame(0x00, "cd") + Frame(0x80, "ef"),
       {Message(kOpText, "abcdef")}},
      {"binary fragments keep their opcode", Frame(0x02, "x") + Frame(0x80, "y"),
       {Message(kOpBinary, "xy")}},
      {"empty fragments", Frame(0x01, "") + Frame(0x00, "") + Frame(0x80, ""),
       {Message(kOpText, "")}},
      // Pings and pongs.
      {"a ping", Frame(0x89, "are you there"), {Ping("are you there")}},
      {"a ping of 125 bytes", Frame(0x89, std::string(125, 'p')), {Ping(std::string(125, 'p'))}},
      {"a ping between fragments", frag_a + Frame(0x89, "p") + Frame(0x80, "cd"),
       {Ping("p"), Message(kOpText, "abcd")}},
      {"an unasked pong", Frame(0x8A, "x") + Frame(0x81, "next"),
       {Pong("x"), Message(kOpText, "next")}},
      // Close codes.
      {"an empty close", Frame(0x88, "") + Frame(0x81, "after"), {Close(0)}},
      {"a close with a code and a reason", Frame(0x88, CloseBody(1000, "bye")),
       {Close(1000, "bye")}},
      {"a close from the private range", Frame(0x88, CloseBody(4999)), {Close(4999)}},
      {"a close between fragments", frag_a + Frame(0x88, CloseBody(1001)), {Close(1001)}},
      {"a close of one byte", Frame(0x88, "\x03"), {Fail(1002)}},
      {"close code 999", Frame(0x88, CloseBody(999)), {Fail(1002)}},
      {"close code 1005, which never travels", Frame(0x88, CloseBody(1005)), {Fail(1002)}},
      {"close code 1016", Frame(0x88, CloseBody(1016)), {Fail(1002)}},
      {"close code 2999", Frame(0x88, CloseBody(2999)), {Fail(1002)}},
      {"close code 5000", Frame(0x88, CloseBody(5000)), {Fail(1002)}},
      {"a close reason that is not UTF-8", Frame(0x88, CloseBody(1000, "\xFF")), {Fail(1007)}},
      // Reserved bits and opcodes.
      {"RSV1", Frame(0xC1, "x"), {Fail(1002)}},
      {"RSV3 on a ping", Frame(0x99, "x"), {Fail(1002)}},
      {"opcode 3", Frame(0x83, "x"), {Fail(1002)}},
      {"opcode 11", Frame(0x8B, "x"), {Fail(1002)}},
      {"a reserved opcode after a good frame", Frame(0x81, "ok") + Frame(0x87, ""),
       {Message(kOpText, "ok"), Fail(1002)}},
      // Control frames and continuation order.
      {"a fragmented ping", Frame(0x09, "x"), {Fail(1002)}},
      {"a ping of 126 bytes", Frame(0x89, std::string(126, 'p')), {Fail(1002)}},
      {"a continuation with no message", Frame(0x80, "orphan"), {Fail(1002)}},
      {"a text inside a fragmented one", frag_a + Frame(0x81, "x"), {Fail(1002)}},
      {"an unmasked frame", std::string("\x81\x02hi", 4), {Fail(1002)}},
      {"a 64-bit length with its top bit set",
       std::string("\x81\xFF\x80\0\0\0\0\0\0\x05\1\2\3\4", 14), {Fail(1002)}},
      // UTF-8, within a frame and across fragments.
      {"text split inside a character", Frame(0x01, "\xE2\x82") + Frame(0x80, "\xAC"),
       {Message(kOpText, "\xE2\x82\xAC")}},
      {"invalid text", Frame(0x81, invalid_utf8 + "edited"), {Fail(1007)}},
      // Known at the bad fragment, before the message ends.
      {"invalid text in a first fragment", Frame(0x01, invalid_utf8) + Frame(0x80, "edited"),
       {Fail(1007)}},
      {"text that ends inside a character", Frame(0x01, "ok\xE2") + Frame(0x80, "\x82"),
       {Fail(1007)}},
      {"binary is not text", Frame(0x82, "\xFF"), {Message(kOpBinary, "\xFF")}},
      // Nothing after the end.
      {"frames after a failure", Frame(0x83, "") + Frame(0x81, "x") + Frame(0x88, ""),
       {Fail(1002)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Feeding one byte at a time also proves that headers and mask keys spread over many calls are
    // assembled correctly.
    EXPECT_EQ(Receive(c.input, c.input.size()), c.expected);
    EXPECT_EQ(Receive(c.input, 1), c.expected);
  }
}

TEST(ClientFrames, AMessageOverTheLimitFailsOnItsAnnouncedLength) {
  const size_t limit = 1000;
  struct Case {
    const char* name;
    std::string input;
    std::vector<Event> expected;
  };
  // The one-frame case keeps only the first 8 bytes: in the 16-bit form those are 2 header bytes,
  // 2 length bytes and the 4-byte mask key, so the 1009 comes from the header alone. 600 plus 401
  // is 1001, so the second fragment's header is refused. The all-0xFF length has its top bit
  // clear, so it passes the 1002 check and fails on size instead.
  const std::vector<Case> cases = {
      {"exactly the limit", Frame(0x82, std::string(limit, 'b')),
       {Message(kOpBinary, std::string(limit, 'b'))}},
      // Only the header has arrived: refused before any payload is held.
      {"one frame over it", Frame(0x81, std::string(limit + 1, 'a')).substr(0, 8), {Fail(1009)}},
      {"fragments adding up past it",
       Frame(0x01, std::string(600, 'a')) + Frame(0x80, std::string(401, 'a')), {Fail(1009)}},
      {"a length no memory holds", std::string("\x81\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\1\2\3\4", 14),
       {Fail(1009)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Receive(c.input, c.input.size(), limit), c.expected);
    // Pieces of 3 split every header across calls.
    EXPECT_EQ(Receive(c.input, 3, limit), c.expected);
  }
}

TEST(ClientFrames, UnfinishedMessagesShareOneBudget) {
  // Each connection stays within its own message limit, yet together they
  // may not hold more than the budget; what one gives back another may use.
  const size_t before = AssembledBytesInUse();
  const std::string chunk(20000, 'q');
  // Each connection stops two chunks short of its own message limit, so only the shared budget can
  // refuse it.
  const size_t per_connection = kMaxAssembledMessage - 2 * chunk.size();
  std::vector<std::unique_ptr<FrameReceiver>> connections;
  std::vector<Event> events;
  auto sink = [&](const FrameEvent& e) { events.push_back({e.kind, e.opcode, "", e.code}); };
  // The bound allows twice the budget's worth of filled connections, more than the budget can
  // hold, so a failure is expected well before it is reached.
  while (events.empty() &&
         connections.size() < 2 * connection_limits::kMaxAssembledTotal / per_connection) {
    connections.push_back(std::make_unique<FrameReceiver>());
    FrameReceiver& r = *connections.back();
    r.Feed(Frame(0x01, chunk), sink);
    for (size_t held = chunk.size(); events.empty() && held < per_connection; held += chunk.size())
      r.Feed(Frame(0x00, chunk), sink);
  }
  // Exactly one failure is expected, because the first refusal ends both loops.
  EXPECT_EQ(events, std::vector<Event>{Fail(1009)});
  EXPECT_LE(AssembledBytesInUse(), connection_limits::kMaxAssembledTotal);
  // The budget ends up nearly full: current use plus one connection's fill and one chunk reaches
  // the budget, less what was in use before.
  EXPECT_GE(AssembledBytesInUse() + per_connection + chunk.size(),
            connection_limits::kMaxAssembledTotal - before);
  // A finished message gives its bytes back.
  events.clear();
  // Finishing the first connection's message returns its bytes, so a fresh receiver can then
  // charge a whole chunk without failing.
  connections.front()->Feed(Frame(0x80, "end"), sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::kMessage);
  events.clear();
  FrameReceiver fresh;
  fresh.Feed(Frame(0x01, chunk), sink);
  EXPECT_TRUE(events.empty());
  // So does a connection that ends with its message unfinished.
  connections.clear();
  EXPECT_EQ(AssembledBytesInUse(), before + chunk.size());
}

}  // namespace
}  // namespace ombrel::server
