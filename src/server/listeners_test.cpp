/*
 * Exercises the loopback WebSocket listener end to end over real sockets. Most tests start a
 * listener on an ephemeral port, drive it with a test Client that sends raw HTTP upgrade requests
 * and frames, and then check three things: what the recording message handler received, what came
 * back on the socket, and what the agent log holds. The fixture points the agent log at a per-test
 * file and installs a RecordingHandler before each test, and it stops every listener it started
 * before clearing the handler. Tests that put listeners into the process-wide slots take them out
 * again, because slots outlive a test. Limits and retry pauses are driven by an injected FakeClock
 * or GatedClock rather than by wall time.
 */
#include "server/listeners.h"

#include <gtest/gtest.h>

#include "base/log_path_test_util.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_log.h"
#include "platform/clock.h"
#include "server/connection_limits.h"
#include "server/http_session.h"
#include "server/message_handler.h"
#include "server/server_test_util.h"
#include "server/websocket_frame.h"

namespace ombrel::server {
namespace {

using namespace testing_support;

// Returns the whole file as one string, so callers can search the log for a line or compare two
// snapshots of it; a file that cannot be read gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns every listener made through Start, so a failing assertion cannot leave one accepting into
// the next test.
class ListenerTest : public ::testing::Test {
 protected:
  // The log path is set before any listener exists, so each listener and session logs into this
  // test's file, which BindFailures and the log checks read back.
  void SetUp() override {
    log_path_ = base::TestLogPath();
    base::SetAgentLogPath(log_path_);
    handler_ = std::make_shared<RecordingHandler>();
    SetMessageHandler(handler_);
  }
  // Stop joins the session threads before the handler is cleared, so no dispatch from this test's
  // connections reaches whatever handler comes next.
  void TearDown() override {
    for (auto& s : servers_) s->Stop();
    SetMessageHandler(nullptr);
  }

  // A plain listener on an ephemeral port, accepting.
  WebSocketServer* Start(const std::string& address = "127.0.0.1") {
    // Port 0 lets the system pick a free port; BoundPort reports it once the listener is active.
    auto server = WebSocketServer::Create(0, false, address);
    EXPECT_NE(server, nullptr);
    // Create gives nullptr for a non-loopback address; returning nullptr lets the caller's
    // ASSERT_NE end the test instead of dereferencing it.
    if (!server) return nullptr;
    // BoundPort is 0 until bind, so callers may only connect after the listener reports Active.
    EXPECT_TRUE(WaitActive(*server));
    // The raw pointer returned stays valid until the fixture is destroyed, because servers_ keeps
    // ownership.
    servers_.push_back(std::move(server));
    return servers_.back().get();
  }

  // An upgraded client whose connection id is known (it says hello first).
  int OpenAndIdentify(Client& c, WebSocketServer* s, const std::string& ip = "127.0.0.1") {
    // Counting before connecting makes WaitForCount wait for this client's hello, not for a
    // message from an earlier connection.
    const size_t before = handler_->messages().size();
    EXPECT_TRUE(c.Connect(ip, s->BoundPort()));
    EXPECT_TRUE(c.Upgrade());
    EXPECT_TRUE(c.Send(TextFrame("hello")));
    EXPECT_TRUE(handler_->WaitForCount(before + 1));
    // Routed messages look like "Skt=7>hello": the substring from the first '>' must be ">hello",
    // and RoutedId takes the 7 from it.
    const std::string routed = handler_->messages().back();
    EXPECT_EQ(routed.substr(routed.find('>')), ">hello");
    return RoutedId(routed);
  }

  // How often the log says an IPv4 bind on `port` of 127.0.0.1 failed.
  size_t BindFailures(int port) const {
    // The trailing " [" keeps a failure on port 1234 from being counted when asking about port
    // 123.
    const std::string needle =
        "IPv4 Webserver: bind failed on 127.0.0.1:" + std::to_string(port) + " [";
    const std::string log = ReadFile(log_path_);
    size_t count = 0;
    // Each search restarts one byte past the last hit, so every occurrence in the log is counted
    // once.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++count;
    return count;
  }

  std::string log_path_;
  std::shared_ptr<RecordingHandler> handler_;
  std::vector<std::unique_ptr<WebSocketServer>> servers_;
};

// Both loopback families run the same handshake, inbound dispatch and outbound frame; each
// listener stays in servers_ until TearDown.
TEST_F(ListenerTest, HandshakeAndBothDirectionsOnEachLoopbackAddress) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    WebSocketServer* s = Start(ip);
    ASSERT_NE(s, nullptr);
    Client c;
    const int id = OpenAndIdentify(c, s, ip);
    EXPECT_GT(id, 0);
    // The single byte after "caf" is delivered alone and arrives as two bytes, so delivery
    // converts the text before framing it rather than copying it raw.
    const std::string routed = "Skt=" + std::to_string(id) + ">caf\xE9";
    EXPECT_TRUE(s->DeliverToSession(routed));
    auto frame = c.ReadFrame();
    ASSERT_TRUE(frame);
    // first is the opcode; 1 is a text frame.
    EXPECT_EQ(frame->first, 1);
    EXPECT_EQ(frame->second, "caf\xC3\xA9");
  }
}

// Each bad request gets an HTTP error status and then a close, never a WebSocket; only the status
// line, up to the first CRLF, is compared.
TEST_F(ListenerTest, RequestsThatAreNotUpgradesAreAnsweredAndClosed) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  // The 26000-byte header has no end of headers, so the receive buffer fills before one is found
  // (431). Twenty bare newlines give a request line that is never valid (400).
  const Case cases[] = {
      // Methods are case-sensitive: "get" is some other method.
      {"lower-case method", "get /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"no upgrade", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
      {"other upgrade", UpgradeRequest("Upgrade: h2c"), "HTTP/1.1 426 Upgrade Required"},
      {"POST", "POST /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"no Host", "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"nothing but blank lines", std::string(20, '\n'), "HTTP/1.1 400 Bad Request"},
      {"header that fills the buffer", "GET / HTTP/1.1\r\nX: " + std::string(26000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // A fresh client per case, so one refusal cannot affect the next case's connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", s->BoundPort()));
    client.Send(c.request);
    std::string answer;
    // ClosedWithin collects everything read before the peer closes, which here is the whole error
    // answer.
    EXPECT_TRUE(client.ClosedWithin(3000, &answer));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
  }
  // At least one refusal reached the log; how many are logged per case is not checked.
  EXPECT_NE(ReadFile(log_path_).find("WebSocket upgrade refused on socket"), std::string::npos);
  // The listener still serves.
  Client ok;
  EXPECT_GT(OpenAndIdentify(ok, s), 0);
}

// Header names and values are matched without regard to case, and the request may be split across
// reads anywhere, even inside the final CRLF.
TEST_F(ListenerTest, AcceptedRequestVariants) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  // The two requests differ only in the casing of the Upgrade header line.
  const std::string full = UpgradeRequest("Upgrade: WebSocket");
  const std::string lower = UpgradeRequest("upgrade: websocket");
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    size_t early_frames;  // frames sent with the request itself
  };
  // Splitting at bytes 5 and 45 cuts both the request line and a header. The blank-line case sends
  // everything but the last two bytes first, so the end of headers can only be found across two
  // reads.
  const Case cases[] = {
      {"mixed-case value in one piece", {full}, 0},
      {"lower-case header name", {lower}, 0},
      {"split in three", {full.substr(0, 5), full.substr(5, 40), full.substr(45)}, 0},
      {"split inside the blank line",
       {full.substr(0, full.size() - 2), full.substr(full.size() - 2)},
       0},
      // A client that does not wait for the answer: the frame that follows
      // the request in the same segment is not lost.
      {"frame right behind the request", {full + TextFrame("early")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before anything is sent: an early frame may be dispatched at
    // any moment after the answer, and the frames of one connection arrive
    // in order.
    const size_t before = handler_->messages().size();
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", s->BoundPort()));
    // Each segment goes out as its own send, so the listener has to assemble the request over
    // several reads.
    ASSERT_TRUE(SendInPieces(client, *s, c.segments));
    std::string answer;
    // Reading exactly the answer's length leaves any following bytes unread, so nothing past the
    // handshake answer is consumed here.
    ASSERT_TRUE(client.Read(kUpgradeAnswer.size(), &answer));
    EXPECT_EQ(answer, kUpgradeAnswer);
    ASSERT_TRUE(client.Send(TextFrame("after")));
    // With the early frame two dispatches are awaited, "early" then "after", so back() is still
    // the "after" message.
    ASSERT_TRUE(handler_->WaitForCount(before + c.early_frames + 1));
    EXPECT_EQ(handler_->messages().back().substr(handler_->messages().back().find('>')), ">after");
  }
  // Searched over all messages, because the early frame's dispatch is not the last one.
  EXPECT_NE(handler_->messages().end(),
            std::find_if(handler_->messages().begin(), handler_->messages().end(),
                         [](const std::string& m) { return m.ends_with(">early"); }));
}

// Pings are answered with the same payload, binary frames are skipped without closing, and a close
// frame is answered with a close before the socket ends.
TEST_F(ListenerTest, PingIsAnsweredAndCloseIsEchoed) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  Client c;
  OpenAndIdentify(c, s);
  // 0x89 is a final ping frame in the WebSocket framing standard; MaskedFrame masks it as client
  // frames must be.
  ASSERT_TRUE(c.Send(MaskedFrame(0x89, "ping?")));
  ASSERT_TRUE(c.Send(MaskedFrame(0x82, "binary")));  // logged and ignored
  auto pong = c.ReadFrame();
  ASSERT_TRUE(pong);
  // The pong carries the ping's payload unchanged, and it is the first frame back because the
  // binary frame produced no reply.
  EXPECT_EQ(*pong, std::make_pair(int{kOpPong}, std::string("ping?")));
  ASSERT_TRUE(c.Send(TextFrame("still here")));
  // Two dispatches, hello and "still here": had the binary frame been dispatched, the count would
  // be reached with the wrong message last.
  ASSERT_TRUE(handler_->WaitForCount(2));
  EXPECT_TRUE(handler_->messages().back().ends_with(">still here"));

  // An empty close frame is echoed as the two bytes 0x88 0x00: final close opcode, length 0,
  // unmasked as server frames are.
  ASSERT_TRUE(c.Send(MaskedFrame(0x88, "")));
  std::string answer;
  ASSERT_TRUE(c.Read(2, &answer));
  EXPECT_EQ(answer, std::string("\x88\x00", 2));
  EXPECT_TRUE(c.ClosedWithin(2000));
  const std::string log = ReadFile(log_path_);
  EXPECT_NE(log.find("Connection closed by remote\n"), std::string::npos);
  EXPECT_NE(log.find("Unexpected opcode type 2"), std::string::npos);
}

// A frame that breaks the limits or the protocol closes only its own connection, and dispatches
// nothing from it, while the bystander stays usable.
TEST_F(ListenerTest, BadFramesEndOnlyTheirOwnConnection) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  Client bystander;
  const int bystander_id = OpenAndIdentify(bystander, s);

  struct Case {
    const char* name;
    std::string bytes;
    int close_code;  // of the agent's close frame; 0: the client vanishes
  };
  // 64-bit length with an upper word set; as a 32-bit number it would be 5.
  const std::string upper_word("\x81\xFF\x00\x00\x00\x01\x00\x00\x00\x05\x01\x02\x03\x04hello", 19);
  // A masked frame with a 64-bit length has a 14-byte header (2 + 8 + 4 mask), so its first 20
  // bytes are enough for the length check to refuse it before the payload. A frame cut after 500
  // of 1000 payload bytes is followed by the client leaving, with no close frame from the agent.
  const Case cases[] = {
      {"upper length word set", upper_word, close_code::kTooBig},
      {"header of a message over the limit",
       TextFrame(std::string(kMaxAssembledMessage + 1, 'x')).substr(0, 20), close_code::kTooBig},
      {"reserved opcode", MaskedFrame(0x83, "x"), close_code::kProtocolError},
      {"vanishes mid-frame", TextFrame(std::string(1000, 'y')).substr(0, 500), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client victim;
    OpenAndIdentify(victim, s);
    const size_t before = handler_->messages().size();
    // The result is not checked, because the listener may close before every byte is taken.
    victim.Send(c.bytes);
    if (c.close_code == 0) {
      // The client disconnects mid-frame; the session must end on its own, without answering.
      victim.Close();
    } else {
      auto close = victim.ReadFrame();
      ASSERT_TRUE(close);
      EXPECT_EQ(*close, std::make_pair(int{kOpClose}, ClosePayload(c.close_code)));
      EXPECT_TRUE(victim.ClosedWithin(2000));
    }
    // Once the victim's session is swept its thread has ended: whatever it
    // would have dispatched has been dispatched.
    ASSERT_TRUE(WaitUntil([&] { return s->SessionCount() == 1; }));
    EXPECT_EQ(handler_->messages().size(), before);  // nothing was dispatched
    // The bystander is still served in both directions.
    EXPECT_TRUE(s->DeliverToSession("Skt=" + std::to_string(bystander_id) + ">ping"));
    auto frame = bystander.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->second, "ping");
  }
  // Finished sessions are swept from the list.
  EXPECT_EQ(s->SessionCount(), 1u);
}

// Malformed or unknown routing prefixes give false without a log line. A known id with nothing
// after it gives true but writes no frame.
TEST_F(ListenerTest, RoutedMessagesThatNameNoConnectionAreDroppedQuietly) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  Client c;
  const int id = OpenAndIdentify(c, s);
  const std::string log_before = ReadFile(log_path_);
  struct Case {
    std::string routed;
    bool owned;
  };
  // A prefix that is lower case, preceded by a space, missing "=", zero, negative, too large to
  // parse, or unknown is not owned. A space after "=" still parses as the owned id.
  const Case cases[] = {
      {"Skt=" + std::to_string(id + 1000) + ">x", false},
      {"Skt=0>x", false},
      {"Skt=-" + std::to_string(id) + ">x", false},
      {"Skt", false},
      {"skt=" + std::to_string(id) + ">x", false},
      {" Skt=" + std::to_string(id) + ">x", false},
      {"Skt=99999999999999999999999>x", false},
      // Owned, but nothing to write: no '>' at all.
      {"Skt=" + std::to_string(id), true},
      {"Skt= " + std::to_string(id) + ">", true},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.routed);
    // The return value reports ownership only, not whether a frame was written.
    EXPECT_EQ(s->DeliverToSession(c2.routed), c2.owned);
  }
  // The whole log is compared with the snapshot, so none of these cases may log anything.
  EXPECT_EQ(ReadFile(log_path_), log_before);
  // Only the message with '>' wrote a frame, and it was empty.
  auto frame = c.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->second, "");
  EXPECT_EQ(c.Drain(100), "");
}

// Each delivery lands on the listener that holds the connection, wherever that listener sits in
// the slot order; removing or stopping a listener makes its connections unreachable.
TEST_F(ListenerTest, SlotsRouteToTheListenerThatOwnsTheConnection) {
  auto v4 = WebSocketServer::Create(0, false, "127.0.0.1");
  auto v6 = WebSocketServer::Create(0, false, "::1");
  ASSERT_TRUE(v4 && v6);
  ASSERT_TRUE(WaitActive(*v4) && WaitActive(*v6));
  const int port4 = v4->BoundPort(), port6 = v6->BoundPort();
  WebSocketServer* raw4 = v4.get();
  WebSocketServer* raw6 = v6.get();
  // The slots now own both listeners; raw4 and raw6 stay valid only until they are removed and
  // reset below.
  InstallListener(ListenerSlot::kIPv4Ws, std::move(v4));
  InstallListener(ListenerSlot::kIPv6Ws, std::move(v6));

  Client a, b;
  const int ida = OpenAndIdentify(a, raw4);
  const int idb = OpenAndIdentify(b, raw6, "::1");
  EXPECT_NE(ida, idb);  // connection numbers are process-wide
  EXPECT_TRUE(DeliverToListeners("Skt=" + std::to_string(idb) + ">to six"));
  EXPECT_TRUE(DeliverToListeners("Skt=" + std::to_string(ida) + ">to four"));
  // An id no listener holds is dropped with false.
  EXPECT_FALSE(DeliverToListeners("Skt=" + std::to_string(idb + 500) + ">nobody"));
  auto fb = b.ReadFrame();
  auto fa = a.ReadFrame();
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->second, "to four");
  EXPECT_EQ(fb->second, "to six");

  // Removing hands ownership back and empties the slot, which the second removal below confirms.
  auto removed = RemoveListener(ListenerSlot::kIPv6Ws);
  ASSERT_NE(removed, nullptr);
  removed->Stop();
  // False because the slot is empty; the stopped listener has also closed b.
  EXPECT_FALSE(DeliverToListeners("Skt=" + std::to_string(idb) + ">gone"));
  EXPECT_TRUE(b.ClosedWithin(1000));
  EXPECT_EQ(RemoveListener(ListenerSlot::kIPv6Ws), nullptr);
  removed.reset();
  auto four = RemoveListener(ListenerSlot::kIPv4Ws);
  four.reset();  // destroying stops it
  EXPECT_TRUE(a.ClosedWithin(1000));
  (void)port4;
  (void)port6;
}

TEST_F(ListenerTest, OnlyNumericLoopbackAddressesAreAccepted) {
  struct Case {
    const char* address;
    int port;
    bool created;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, true},   {"::1", 0, true},       {"127.0.0.2", 0, true},
      {"0.0.0.0", 0, false},    {"::", 0, false},       {"", 0, false},
      {"localhost", 0, false},  {"10.0.0.1", 0, false}, {"127.0.0.1", 70000, false},
      {"127.0.0.1", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Each created listener is destroyed at the end of its iteration, which stops it.
    auto s = WebSocketServer::Create(c.port, false, c.address);
    EXPECT_EQ(s != nullptr, c.created);
  }
}

// With TLS set-up failing, a secure listener is still returned, but it never binds, keeps an empty
// status and BoundPort 0, and owns no connection.
TEST_F(ListenerTest, SecureListenerWithoutTlsNeverListens) {
  auto s = WebSocketServer::Create(0, true, "127.0.0.1");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->secure());
  // Without an accept thread nothing can ever change the status.
  EXPECT_FALSE(s->HasAcceptThread());
  EXPECT_EQ(s->ServerStatusText(), "");
  EXPECT_EQ(s->BoundPort(), 0);
  EXPECT_FALSE(s->DeliverToSession("Skt=1>x"));
  // Stop must work on a listener that never started an accept thread.
  s->Stop();
  EXPECT_NE(ReadFile(log_path_).find("SSL Failed to init\n"), std::string::npos);
}

// A second listener on a taken port keeps retrying; its status stays empty while retrying and only
// reports the failure after Stop.
TEST_F(ListenerTest, PortInUseIsRetriedUntilStop) {
  WebSocketServer* first = Start();
  ASSERT_NE(first, nullptr);
  // Same address and port as the first listener, so every bind attempt fails.
  auto second = WebSocketServer::Create(first->BoundPort(), false, "127.0.0.1");
  ASSERT_NE(second, nullptr);
  auto failures = [&] { return BindFailures(first->BoundPort()); };
  // At once, then about a second later (a loaded machine may be late, never early).
  const int64_t started = platform::NowMs();
  while (failures() < 1 && platform::NowMs() - started < 5000) platform::SleepMs(10);
  // Taken when the first failure is seen; the next attempt must come at least 900 ms later, a
  // one-second pause less polling slack.
  const int64_t first_failure = platform::NowMs();
  while (failures() < 2 && platform::NowMs() - started < 8000) platform::SleepMs(10);
  // Exactly two: the loop leaves as soon as the second failure appears, well before a third would
  // be due.
  EXPECT_EQ(failures(), 2u);
  EXPECT_GE(platform::NowMs() - first_failure, 900);
  EXPECT_EQ(second->ServerStatusText(), "");
  const int64_t t0 = platform::NowMs();
  // Stop has to interrupt the one-second retry pause rather than wait it out, hence the 300 ms
  // bound.
  second->Stop();
  EXPECT_LT(platform::NowMs() - t0, 300);
  // Only after Stop does the status report the bind failure with code -3; the first listener keeps
  // code 0.
  EXPECT_EQ(second->ServerStatusText(), "IPv4 Bind failed");
  EXPECT_EQ(second->ServerStatusCode(), -3);
  EXPECT_EQ(first->ServerStatusCode(), 0);
}

// The retry pause is measured on the injected clock, not on wall time.
TEST_F(ListenerTest, PortInUseIsRetriedEverySecondOfTheInjectedClock) {
  WebSocketServer* first = Start();
  ASSERT_NE(first, nullptr);
  GatedClock clock;
  auto second = WebSocketServer::Create(first->BoundPort(), false, "127.0.0.1", &clock);
  ASSERT_NE(second, nullptr);
  auto failures = [&] { return BindFailures(first->BoundPort()); };
  // The first attempt comes at once; the retry pause is then held slice by
  // slice, and only a whole second of clock time brings the next attempt.
  ASSERT_TRUE(clock.WaitForSleeps(1));
  // Retry time is measured from the first sleep, taken right after the first failed bind.
  const int64_t start = clock.NowMs();
  EXPECT_EQ(failures(), 1u);
  // 49 advances of 20 ms reach 980 ms, and each one ends one sleep slice and starts the next,
  // which WaitForSleeps counts. The 50th advance reaches 1000 ms, bringing the retry and then the
  // 51st sleep.
  for (int slice = 1; slice < 50; ++slice) {
    clock.Advance(20);
    ASSERT_TRUE(clock.WaitForSleeps(slice + 1));
    ASSERT_EQ(failures(), 1u) << "after " << clock.NowMs() - start << " ms";
  }
  clock.Advance(20);
  ASSERT_TRUE(clock.WaitForSleeps(51));
  EXPECT_EQ(failures(), 2u);
  // The second attempt comes at exactly one second of clock time, not earlier.
  EXPECT_EQ(clock.NowMs() - start, 1000);
  EXPECT_EQ(second->ServerStatusText(), "");
  clock.Open();
  // Stop leaves the retry loop; the status then reports the bind failure.
  second->Stop();
  EXPECT_EQ(second->ServerStatusText(), "IPv4 Bind failed");
}

// Several threads delivering large frames to one connection must each have their frame written
// whole, never mixed with another's bytes.
TEST_F(ListenerTest, FramesFromConcurrentSendersNeverInterleave) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  Client c;
  const int id = OpenAndIdentify(c, s);
  constexpr int kSenders = 4;
  constexpr int kEach = 6;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      // Large enough that one frame takes several sends.
      const std::string body(70000 + t * 1000, static_cast<char>('A' + t));
      for (int i = 0; i < kEach; ++i) s->DeliverToSession("Skt=" + std::to_string(id) + ">" + body);
    });
  }
  std::vector<int> seen(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    // Up to 10 s per frame, because 24 large frames share one socket.
    auto frame = c.ReadFrame(10000);
    ASSERT_TRUE(frame) << "frame " << n;
    ASSERT_FALSE(frame->second.empty());
    // The first byte names the sender, and comparing the whole body against that sender's body
    // catches any interleaving.
    const int t = frame->second[0] - 'A';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kSenders);
    EXPECT_EQ(frame->second, std::string(70000 + t * 1000, static_cast<char>('A' + t)));
    ++seen[t];
  }
  for (auto& th : senders) th.join();
  // Every sender's six frames arrived, none lost or duplicated.
  EXPECT_EQ(seen, std::vector<int>(kSenders, kEach));
}

// Many short connections while other threads keep sending to them, then a
// stop in the middle of it all. Run under the thread and address sanitizers.
TEST_F(ListenerTest, ChurnWithSendersThenStopWhileSending) {
  // Installed in a slot, so the senders reach it through DeliverToListeners as production callers
  // do.
  auto owned = WebSocketServer::Create(0, false, "127.0.0.1");
  ASSERT_NE(owned, nullptr);
  ASSERT_TRUE(WaitActive(*owned));
  const int port = owned->BoundPort();
  WebSocketServer* s = owned.get();
  InstallListener(ListenerSlot::kIPv4Ws, std::move(owned));
  handler_->set_echo(true);  // answers from session threads, too

  std::atomic<bool> stop_senders{false};
  // low_id starts above high_id, so senders wait until the watcher has seen a first message.
  std::atomic<int> low_id{1 << 30}, high_id{0};
  std::atomic<long> delivered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop_senders.load()) {
        const int lo = low_id.load(), hi = high_id.load();
        if (hi < lo) {
          std::this_thread::yield();
          continue;
        }
        // Ids run from lo to hi + 2, for example 5 to 11 when lo is 5 and hi is 9, so some targets
        // are gone, swept or not yet open.
        const int id = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 3));
        // Only deliveries that a listener owned are counted.
        if (DeliverToListeners("Skt=" + std::to_string(id) + ">msg " + std::to_string(t)))
          delivered.fetch_add(1);
      }
    });
  }

  constexpr int kClientThreads = 4;
  constexpr int kConnectionsEach = 75;
  std::atomic<int> upgraded{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kConnectionsEach; ++i) {
        Client c;
        if (!c.Connect("127.0.0.1", port)) continue;
        // (t + i) % 4 spreads the four behaviours evenly over the threads and iterations.
        switch ((t + i) % 4) {
          case 0:  // drop before the request is complete
            c.Send("GET / HTTP/1.1\r\n");
            break;
          case 1:  // upgrade, talk, leave without a close
          case 2:  // upgrade, talk, close properly
          case 3: {
            if (!c.Upgrade()) break;
            upgraded.fetch_add(1);
            c.Send(TextFrame("hi " + std::to_string(i)));
            // Reads for 5 ms, taking whatever echo has arrived, so the socket is not full when the
            // client leaves.
            c.Drain(5);
            if ((t + i) % 4 == 2) c.Send(MaskedFrame(0x88, ""));
            // Sends the first 1000 bytes of a 3000-byte frame and leaves mid-frame.
            if ((t + i) % 4 == 3) c.Send(TextFrame(std::string(3000, 'z')).substr(0, 1000));
            break;
          }
        }
      }
    });
  }
  // Learn the connection numbers from what the handler sees.
  std::thread watcher([&] {
    // Only this thread writes low_id and high_id, so a plain load and store keep them consistent.
    while (!stop_senders.load()) {
      for (const std::string& m : handler_->messages()) {
        const int id = RoutedId(m);
        if (id < low_id.load()) low_id.store(id);
        if (id > high_id.load()) high_id.store(id);
      }
      platform::SleepMs(20);
    }
  });
  for (auto& th : clients) th.join();

  // Leave some connections open and busy, then stop underneath the senders.
  std::vector<Client> open(20);
  // Twenty upgraded connections stay open, so Stop has live sessions to end under the senders.
  for (auto& c : open) {
    if (c.Connect("127.0.0.1", port) && c.Upgrade()) c.Send(TextFrame("stay"));
  }
  platform::SleepMs(100);
  // Removed from the slot first, so new deliveries miss it, while senders already inside a
  // delivery may still be using it.
  auto removed = RemoveListener(ListenerSlot::kIPv4Ws);
  ASSERT_EQ(removed.get(), s);
  const int64_t t0 = platform::NowMs();
  removed->Stop();
  const int64_t stop_ms = platform::NowMs() - t0;
  RecordProperty("stop_ms", static_cast<int>(stop_ms));
  platform::SleepMs(50);  // senders keep running against the stopped listener
  // Already stopped, so destroying it only frees it; in-flight deliveries must not touch freed
  // memory.
  removed.reset();
  platform::SleepMs(50);
  stop_senders.store(true);
  for (auto& th : senders) th.join();
  watcher.join();

  // More than half of the 300 connections must have upgraded despite the churn.
  EXPECT_GT(upgraded.load(), kClientThreads * kConnectionsEach / 2);
  EXPECT_GT(delivered.load(), 0);
  EXPECT_LT(stop_ms, 1000) << "Stop took " << stop_ms << " ms";
  for (auto& c : open) EXPECT_TRUE(c.ClosedWithin(1000));
}

// Each connection's open event carries its origin, or "--" when the request has none, and a closed
// event follows when the client leaves.
TEST_F(ListenerTest, TheHandlerLearnsEachConnectionsOriginAndEnd) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* header;  // lines added to the upgrade request
    const char* want;    // the origin the handler is given
  };
  // The header name is matched without regard to case, surrounding spaces are trimmed from the
  // value, and an empty value stays empty.
  const Case cases[] = {
      {"", "--"},
      {"Origin: http://a.example\r\n", "http://a.example"},
      {"origin:   https://b.example:8443  \r\n", "https://b.example:8443"},
      {"Origin: null\r\n", "null"},
      {"Origin:\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", s->BoundPort()));
    std::string request = UpgradeRequest();
    // Inserted before the request's final CRLF, so the line joins the headers instead of following
    // the blank line.
    request.insert(request.size() - 2, c.header);
    ASSERT_TRUE(client.Send(request));
    std::string answer;
    ASSERT_TRUE(client.Read(kUpgradeAnswer.size(), &answer));
    const size_t before = handler_->messages().size();
    ASSERT_TRUE(client.Send(TextFrame("hi")));
    ASSERT_TRUE(handler_->WaitForCount(before + 1));
    const int id = RoutedId(handler_->messages().back());
    client.Close();
    // With one connection at a time, the event just before this "closed" is that connection's
    // "open".
    ASSERT_TRUE(
        WaitUntil([&] { return handler_->events().back() == "closed " + std::to_string(id); }));
    const auto events = handler_->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "open " + std::to_string(id) + " " + c.want);
  }
}

// At the connection cap a new client gets a 503 answer and a close; one freed place lets a new
// connection in again.
TEST_F(ListenerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  // Fills the process-wide cap with upgraded connections.
  std::vector<Client> held(connection_limits::kMaxConnections);
  for (Client& c : held) {
    ASSERT_TRUE(c.Connect("127.0.0.1", s->BoundPort()));
    ASSERT_TRUE(c.Upgrade());
  }
  // It is told so, as a client that sends its upgrade at once can read:
  // an answer and an end rather than a reset.
  Client extra;
  ASSERT_TRUE(extra.Connect("127.0.0.1", s->BoundPort()));
  extra.Send(UpgradeRequest());
  std::string answer;
  EXPECT_TRUE(extra.ClosedWithin(2000, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  // One place given back is one connection served again.
  held.back().Close();
  // OpenCount counts live sessions across the process, so this waits until the closed one has
  // given its place back.
  ASSERT_TRUE(WaitUntil(
      [&] { return HttpServerSession::OpenCount() < connection_limits::kMaxConnections; }));
  Client next;
  int id = OpenAndIdentify(next, s);
  EXPECT_GT(id, 0);
}

// An unfinished request is cut at the header limit, and a silent WebSocket is cut at the idle
// limit, both measured on the fake clock.
TEST_F(ListenerTest, SilentConnectionsTimeOut) {
  platform::FakeClock clock;
  auto server = WebSocketServer::Create(0, false, "127.0.0.1", &clock);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(WaitActive(*server));
  // Stopped before the clock it measures on goes away (declared after it).
  WebSocketServer* s = server.get();
  Client header_only, open, talking;
  ASSERT_TRUE(header_only.Connect("127.0.0.1", s->BoundPort()));
  ASSERT_TRUE(header_only.Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(open.Connect("127.0.0.1", s->BoundPort()));
  ASSERT_TRUE(open.Upgrade());
  ASSERT_TRUE(talking.Connect("127.0.0.1", s->BoundPort()));
  ASSERT_TRUE(talking.Upgrade());
  // Waits until the listener has read both upgrade requests plus the 16 bytes of "GET /
  // HTTP/1.1\r\n", so all three sessions exist before the clock moves.
  ASSERT_TRUE(WaitUntil([&] { return s->ReceivedBytes() >= 2 * UpgradeRequest().size() + 16; }));

  // An unfinished request is cut at its limit; an open WebSocket is not.
  clock.Advance(connection_limits::kRequestHeaderLimitMs);
  EXPECT_TRUE(header_only.ClosedWithin(2000));
  EXPECT_FALSE(open.ClosedWithin(300));
  // A connection that keeps talking is never idle.
  clock.Advance(connection_limits::kIdleLimitMs - connection_limits::kRequestHeaderLimitMs - 1);
  ASSERT_TRUE(SendInPieces(talking, *s, {TextFrame("still here")}));
  // open is now past the idle limit; talking has been silent only kRequestHeaderLimitMs + 1 since
  // its frame.
  clock.Advance(1 + connection_limits::kRequestHeaderLimitMs);
  EXPECT_TRUE(open.ClosedWithin(2000));
  EXPECT_FALSE(talking.ClosedWithin(300));
}

// Stop must end sessions still reading a request and sessions idle in WebSocket mode within half a
// second, and empty the list.
TEST_F(ListenerTest, StopWithIdleConnectionsIsPrompt) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  std::vector<Client> clients(12);
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].Connect("127.0.0.1", s->BoundPort()));
    // Clients 0, 3, 6 and 9 stay mid-request; the other eight upgrade.
    if (i % 3 == 0) {
      clients[i].Send("GET / HTTP/1.1\r\n");  // still reading the request
    } else {
      ASSERT_TRUE(clients[i].Upgrade());
    }
  }
  const int64_t deadline = platform::NowMs() + 2000;
  while (s->SessionCount() < clients.size() && platform::NowMs() < deadline) platform::SleepMs(5);
  ASSERT_EQ(s->SessionCount(), clients.size());
  const int64_t t0 = platform::NowMs();
  s->Stop();
  const int64_t took = platform::NowMs() - t0;
  RecordProperty("stop_ms", static_cast<int>(took));
  EXPECT_LT(took, 500) << "Stop took " << took << " ms";
  // Stop removes every session from the list.
  EXPECT_EQ(s->SessionCount(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c.ClosedWithin(500));
  s->Stop();  // a second stop does nothing
}

// A dispatch that is already running keeps its handler alive after the handler is cleared and the
// test drops its own reference, and releases it when the dispatch ends.
TEST_F(ListenerTest, ClearingTheHandlerKeepsARunningDispatchAlive) {
  class SlowHandler : public MessageHandler {
   public:
    void HandleRoutedMessage(const std::string&) override {
      entered.store(true);
      while (!release.load()) platform::SleepMs(1);
      finished.store(true);
    }
    std::atomic<bool> entered{false}, release{false}, finished{false};
  };
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  auto slow = std::make_shared<SlowHandler>();
  std::weak_ptr<SlowHandler> weak = slow;
  SetMessageHandler(slow);
  Client c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s->BoundPort()));
  ASSERT_TRUE(c.Upgrade());
  ASSERT_TRUE(c.Send(TextFrame("x")));
  const int64_t deadline = platform::NowMs() + 3000;
  while (!slow->entered.load() && platform::NowMs() < deadline) platform::SleepMs(1);
  ASSERT_TRUE(slow->entered.load());
  // Cleared while the dispatch is blocked inside the handler.
  SetMessageHandler(nullptr);
  auto* raw = slow.get();
  slow.reset();
  EXPECT_FALSE(weak.expired());  // the session thread still holds it
  raw->release.store(true);
  while (!weak.expired() && platform::NowMs() < deadline) platform::SleepMs(1);
  // Once the dispatch returns, its reference is dropped and the handler is destroyed.
  EXPECT_TRUE(weak.expired());
}

// Upgrades as a browser's page of `origin` does.
bool UpgradeAsPage(Client& client, const std::string& origin) {
  // The Origin line is inserted before the final CRLF, as a browser page would send it.
  std::string request = UpgradeRequest();
  request.insert(request.size() - 2, "Origin: " + origin + "\r\n");
  std::string answer;
  // False when no answer, or a different one, arrives within 2000 ms, which is how a refusal
  // without an answer shows.
  return client.Send(request) && client.Read(kUpgradeAnswer.size(), &answer, 2000) &&
         answer == kUpgradeAnswer;
}

// One origin may hold at most its share of connections; other origins and clients without an
// Origin are unaffected, and a freed place is usable again.
TEST_F(ListenerTest, OneOriginHoldsNoMoreThanItsShareOfConnections) {
  WebSocketServer* s = Start();
  ASSERT_NE(s, nullptr);
  std::vector<Client> pages(connection_limits::kMaxConnectionsPerOrigin);
  for (Client& c : pages) {
    ASSERT_TRUE(c.Connect("127.0.0.1", s->BoundPort()));
    ASSERT_TRUE(UpgradeAsPage(c, "http://a.example"));
  }
  // Counted per origin across the process.
  EXPECT_EQ(HttpServerSession::OpenCountOfOrigin("http://a.example"),
            connection_limits::kMaxConnectionsPerOrigin);
  // The origin in other letters is the same origin: refused without an answer.
  Client extra;
  ASSERT_TRUE(extra.Connect("127.0.0.1", s->BoundPort()));
  EXPECT_FALSE(UpgradeAsPage(extra, "HTTP://A.EXAMPLE"));
  EXPECT_TRUE(extra.ClosedWithin(2000));
  // Another origin, and a program without an Origin header, are still served.
  Client other, program;
  ASSERT_TRUE(other.Connect("127.0.0.1", s->BoundPort()));
  EXPECT_TRUE(UpgradeAsPage(other, "http://b.example"));
  EXPECT_GT(OpenAndIdentify(program, s), 0);
  // A place given back is a place for the origin again.
  pages.back().Close();
  // Waits for the closed page's place to be given back before opening another.
  ASSERT_TRUE(WaitUntil([] {
    return HttpServerSession::OpenCountOfOrigin("http://a.example") <
           connection_limits::kMaxConnectionsPerOrigin;
  }));
  Client next;
  ASSERT_TRUE(next.Connect("127.0.0.1", s->BoundPort()));
  EXPECT_TRUE(UpgradeAsPage(next, "http://a.example"));
}

// A page connection that does not ask for the permission in time is closed, even while talking; an
// asking page and a client without an Origin are left open.
TEST_F(ListenerTest, APageThatNeverAsksForThePermissionIsClosed) {
  platform::FakeClock clock;
  auto created = WebSocketServer::Create(0, false, "127.0.0.1", &clock);
  ASSERT_NE(created, nullptr);
  ASSERT_TRUE(WaitActive(*created));
  const int port = created->BoundPort();
  // Installed, so the page's permission request can be noted by connection;
  // stopped before the clock it measures on goes away.
  InstallListener(ListenerSlot::kIPv4Ws, std::move(created));
  // Removes and stops the listener at scope exit, even when an ASSERT ends the test early.
  struct Uninstall {
    ~Uninstall() {
      if (auto l = RemoveListener(ListenerSlot::kIPv4Ws)) l->Stop();
    }
  } uninstall;
  Client silent, talking, asking, program;
  // Opens a page connection and returns its id, learned from its hello.
  auto open_page = [&](Client& c) {
    const size_t before = handler_->messages().size();
    EXPECT_TRUE(c.Connect("127.0.0.1", port));
    EXPECT_TRUE(UpgradeAsPage(c, "https://a.example"));
    EXPECT_TRUE(c.Send(TextFrame("hello")));
    EXPECT_TRUE(handler_->WaitForCount(before + 1));
    return RoutedId(handler_->messages().back());
  };
  open_page(silent);
  open_page(talking);
  // Only this page is noted as having asked.
  NotePermissionAsked(open_page(asking));
  // program's upgrade carries no Origin header, so the permission limit does not apply to it.
  ASSERT_TRUE(program.Connect("127.0.0.1", port));
  ASSERT_TRUE(program.Upgrade());

  // One millisecond short of the limit: no page may be closed yet.
  clock.Advance(connection_limits::kPermissionAskLimitMs - 1);
  const size_t before = handler_->messages().size();
  ASSERT_TRUE(talking.Send(TextFrame("still here")));
  ASSERT_TRUE(handler_->WaitForCount(before + 1));
  EXPECT_FALSE(silent.ClosedWithin(300));
  // Talking is no permission request.
  clock.Advance(1);
  // The limit has now passed: silent and talking are closed, because talking does not count as
  // asking.
  EXPECT_TRUE(silent.ClosedWithin(2000));
  EXPECT_TRUE(talking.ClosedWithin(2000));
  EXPECT_FALSE(asking.ClosedWithin(300));
  EXPECT_FALSE(program.ClosedWithin(300));
  EXPECT_NE(ReadFile(log_path_).find("No site permission asked within 30000 ms on socket"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrel::server
