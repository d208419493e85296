// The server in this process, with its time limits shortened, driven by plain
// sockets: what must hold at the limits.

#include "testserver/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/socket.h"
#include "platform/wait_until_test_util.h"
#include "protocol/server_protocol.h"
#include "protocol/speed_wire.h"
#include "testserver/in_process_server_test_util.h"
#include "testserver/report_answer.h"
#include "testserver/report_body.h"
#include "testserver/report_store.h"
#include "testserver/web_text.h"

namespace ombrel::testserver {
namespace {

namespace speed = protocol::speed;
using platform::SockAddr;
using platform::Socket;

using Client = platform::testing_support::LoopbackClient;
using platform::testing_support::WaitUntil;

// True once the server has read every byte `c` sent it: nothing waits in the
// client's send queue nor, unread, in the server's receive queue of that
// connection (the kernel's table of this network namespace's TCP sockets).
bool ServerReadAll(Client& c, uint16_t server_port) {
  const auto local = c.socket().LocalAddress();
  if (!local) return false;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int seen = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    const auto port_of = [](const std::string& a) {
      return std::stoul(a.substr(a.find(':') + 1), nullptr, 16);
    };
    const bool client_side = port_of(from) == local->port() && port_of(to) == server_port;
    const bool server_side = port_of(from) == server_port && port_of(to) == local->port();
    if (!client_side && !server_side) continue;
    ++seen;
    const std::string queued =
        client_side ? queues.substr(0, queues.find(':')) : queues.substr(queues.find(':') + 1);
    if (std::stoul(queued, nullptr, 16) != 0) return false;
  }
  return seen == 2;
}

// A client whose connection comes from `source` (any 127/8 address reaches
// the loopback server), to play several client addresses on one machine.
// A `receive_buffer` set before the connection opens keeps the kernel from
// taking much of an answer the client does not read.
std::unique_ptr<Client> ClientFrom(const std::string& source, uint16_t port,
                                   int receive_buffer = 0) {
  auto c = std::make_unique<Client>();
  const auto local = SockAddr::Parse(source, 0);
  const auto remote = SockAddr::Parse("127.0.0.1", port);
  if (!local || !remote) return c;
  c->socket() = Socket::Open(local->family(), platform::SocketType::kStream);
  if (receive_buffer > 0) c->socket().SetReceiveBufferSize(receive_buffer);
  if (c->socket().Bind(*local) != 0 || c->socket().Connect(*remote) != 0) c->socket() = Socket();
  return c;
}

std::string ReportHead(size_t length, bool expect) {
  return "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(length) + (expect ? "\r\nExpect: 100-continue" : "") +
         "\r\nConnection: close\r\n\r\n";
}

// A report body of `length` bytes (at least 11) that the server accepts.
std::string ReportBody(size_t length) {
  return "plugin=act&" + std::string(length - 11, 'x');
}

// The body of a complete response: as sent, or joined from its chunks (with
// their sizes in `chunks`). nullopt when a chunked body is malformed or has
// not ended.
std::optional<std::string> ResponseBody(const std::string& response,
                                        std::vector<size_t>* chunks = nullptr) {
  const size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  const std::string head = response.substr(0, head_end);
  size_t at = head_end + 4;
  if (head.find("\r\nTransfer-Encoding: chunked") == std::string::npos) return response.substr(at);
  std::string body;
  for (;;) {
    const size_t line_end = response.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    size_t size = 0;
    try {
      size = std::stoul(response.substr(at, line_end - at), nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    at = line_end + 2;
    if (size == 0)
      return response.compare(at, std::string::npos, "\r\n") == 0 ? std::optional<std::string>(body)
                                                                  : std::nullopt;
    if (response.size() < at + size + 2 || response.compare(at + size, 2, "\r\n") != 0)
      return std::nullopt;
    body.append(response, at, size);
    if (chunks) chunks->push_back(size);
    at += size + 2;
  }
}

uint64_t HttpUploadTotal(const std::string& report_body) {
  speed::AcmMetrics m;
  speed::HttpUploadReportParser p(&m);
  uint64_t total = 0;
  p.Feed(report_body.data(), report_body.size(), [&](speed::UploadSample s) { total += s.bytes; });
  return p.complete() ? total : 0;
}

class ServerTest : public ::testing::Test {
 protected:
  // The tests of what reports answer read them as the operator, from this
  // machine; those of who may read them set the operator themselves.
  void Start(Options o, platform::Clock& clock = platform::SystemClock()) {
    for (int i = 1; loopback_operator_ && i <= 9; ++i)
      o.admin_from.push_back("127.0.0." + std::to_string(i));
    ASSERT_TRUE(server_.Start(std::move(o), clock));
  }
  bool loopback_operator_ = true;
  static Options Short() {
    Options o;
    o.limits.header_timeout_ms = 300;
    o.limits.body_idle_timeout_ms = 300;
    o.limits.download_time_limit_ms = 300;
    o.limits.stop_wait_ms = 300;
    o.limits.command_timeout_ms = 300;
    o.limits.upload_grace_ms = 200;
    return o;
  }
  std::string Get(const std::string& target) {
    Client c(server_->http_port());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string r = c.ReadAll(3000);
    const auto body = ResponseBody(r);
    return body ? r.substr(0, r.find("\r\n")) + "|" + *body : r;
  }

  std::string CreateUpload() {
    const std::string created = Get("/spindra/plugin/speed/createupload");
    if (created.substr(0, 26) != "HTTP/1.1 200 OK|resultset=") return "";
    return created.substr(26, created.find('\n') - 26);
  }

  platform::FakeClock fake_clock_;  // outlives the server that reads it
  testutil::InProcessServer server_;
};

TEST_F(ServerTest, ConnectionsEndAtTheirTimeLimits) {
  Start(Short());
  struct Case {
    const char* name;
    uint16_t port;
    std::string send;
    std::string reply_starts;  // "" when the server just closes
  };
  const std::vector<Case> cases = {
      {"silent http client", server_->http_port(), "", ""},
      {"half a request head", server_->http_port(), "GET / HTTP/1.1\r\nHost: t\r\nHo",
       "HTTP/1.1 408"},
      {"half a report body", server_->http_port(),
       "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: "
       "100\r\n\r\nplugin=",
       "HTTP/1.1 408"},
      {"upload port without command", server_->port("upload"), "", ""},
      {"upload port half a command", server_->port("upload"), "**TESTLEN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.port);
    ASSERT_TRUE(client.connected());
    if (!c.send.empty()) client.Send(c.send);
    bool closed = false;
    const int64_t t0 = platform::NowMs();
    const std::string reply = client.ReadAll(3000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(platform::NowMs() - t0, 2500);
    EXPECT_EQ(reply.substr(0, c.reply_starts.size()), c.reply_starts);
  }
}

// The shipped time limits, on a clock the test steps: each connection ends
// once its limit has passed, not before. Data connections whose data keeps
// moving (the client reads each step, or sends `each_step`) run to their
// time limits; those whose data stops are cut at the idle limit.
TEST_F(ServerTest, TimeLimitsFollowTheServersClock) {
  Start(Options{}, fake_clock_);
  const std::string upload_id = CreateUpload();
  ASSERT_FALSE(upload_id.empty());
  struct Case {
    const char* name;
    uint16_t port;
    std::string send;
    int64_t limit_ms;
    int64_t step_ms;           // divides every phase of the limit
    std::string reply_starts;  // "" when the server just closes
    std::string each_step = "";
  };
  const std::vector<Case> cases = {
      {"silent http client", server_->http_port(), "", 5000, 500, ""},
      {"half a request head", server_->http_port(), "GET / HTTP/1.1\r\nHost: t\r\nHo", 5000, 500,
       "HTTP/1.1 408"},
      {"half a report body", server_->http_port(),
       "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: "
       "100\r\n\r\nplugin=",
       5000, 500, "HTTP/1.1 408"},
      {"upload port without command", server_->port("upload"), "", 5000, 500, ""},
      // Twice the test length and the grace.
      {"upload without stop", server_->port("upload"), speed::FormatTestLength(1000) + "data",
       12000, 1000, "", "d"},
      {"upload past the longest test", server_->port("upload"),
       speed::FormatTestLength(3600000) + "data", 130000, 1000, "", "d"},
      {"upload that stops sending", server_->port("upload"),
       speed::FormatTestLength(3600000) + "data", 5000, 500, ""},
      // Answered as at its time limit, long before it.
      {"HTTP upload that stops sending", server_->http_port(),
       "POST " + speed::FormatUploadPath(upload_id, 60000) +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\ndata",
       5000, 500, "HTTP/1.1 200 OK"},
      // The data phase, then the wait for "**STOP**".
      {"download without stop", server_->port("download"), "", 85000, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.port);
    ASSERT_TRUE(client.connected());
    if (!c.send.empty()) client.Send(c.send);
    // A download moves as long as its client reads: each step of its data
    // phase waits until some of it has come (a loaded machine may take a
    // while to send it), and takes no more than a step's worth.
    constexpr size_t kStepRead = 1024 * 1024;
    const bool download = c.port == server_->port("download");
    bool closed = false;
    std::string reply;
    int64_t elapsed = 0;
    auto read_step = [&] {
      const bool data_phase = download && elapsed < Options{}.limits.download_time_limit_ms;
      WaitUntil([&] {
        const size_t before = reply.size();
        reply += client.ReadAll(20, &closed, kStepRead);
        return closed || !data_phase || reply.size() > before;
      });
    };
    read_step();
    while (!closed && elapsed < c.limit_ms) {
      if (!c.each_step.empty()) client.Send(c.each_step);
      fake_clock_.Advance(c.step_ms);
      elapsed += c.step_ms;
      server_->ClockMoved();
      read_step();
    }
    EXPECT_GE(elapsed, c.limit_ms) << "closed early";
    // The server may have taken the connection a step late; no later than
    // that it ends without any more time passing.
    for (int late = 0; !closed && late < 2; ++late) {
      if (late > 0) {
        fake_clock_.Advance(c.step_ms);
        server_->ClockMoved();
      }
      reply += client.ReadAll(3000, &closed);
    }
    EXPECT_TRUE(closed);
    if (c.port != server_->port("download")) {
      EXPECT_EQ(reply.substr(0, c.reply_starts.size()), c.reply_starts);
    }
  }
}

// One address may hold only its share of a data port's connections; another
// address still gets through.
TEST_F(ServerTest, EachAddressHoldsAtMostItsShareOfConnections) {
  Options o;
  o.limits.max_data_connections = 16;  // room for the connections of every case
  o.limits.max_data_connections_per_address = 2;
  o.limits.max_http_connections_per_address = 2;
  Start(std::move(o), fake_clock_);
  struct Case {
    const char* name;
    uint16_t port;
    std::string send;  // what makes a served connection answer
    const char* one;   // the address that reaches its share
    const char* other;
    std::string over_reply;  // to one connection too many; "" when closed unread
  };
  const std::vector<Case> cases = {
      {"download", server_->port("download"), "", "127.0.0.2", "127.0.0.3", ""},
      {"upload", server_->port("upload"),
       speed::FormatTestLength(1000) + "data" + std::string(speed::kStopCommand), "127.0.0.4",
       "127.0.0.5", ""},
      {"download over HTTP", server_->http_port(),
       "GET /spindra/data.bin HTTP/1.1\r\nHost: t\r\n\r\n", "127.0.0.6", "127.0.0.7",
       "HTTP/1.1 503"},
      // Kept alive after its answer, so it stays held.
      {"http", server_->http_port(),
       "GET /spindra/SpindraServer/acmcaps HTTP/1.1\r\nHost: t\r\n\r\n", "127.0.0.8", "127.0.0.9",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto served = [&](Client& client) {
      client.Send(c.send);
      return client.ReadAll(2000, nullptr, 4).size() == 4;
    };
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(ClientFrom(c.one, c.port));
      EXPECT_TRUE(served(*held.back())) << i;
    }
    auto over = ClientFrom(c.one, c.port);
    over->Send(c.send);
    bool closed = false;
    const std::string reply = over->ReadAll(2000, &closed);
    EXPECT_EQ(c.over_reply.empty() ? reply : reply.substr(0, c.over_reply.size()), c.over_reply);
    EXPECT_TRUE(closed) << "a third connection from one address";
    auto other = ClientFrom(c.other, c.port);
    EXPECT_TRUE(served(*other)) << "another address";
  }
}

// Download connections that nobody reads fill every slot, from two
// addresses; they are cut once their data has not moved for 5 s, long before
// a download's time limit, and a third address's download then runs.
TEST_F(ServerTest, IdleDataConnectionsAreCutAndFreeTheirSlots) {
  Options o;
  o.limits.max_data_connections = 4;
  o.limits.max_data_connections_per_address = 2;
  Start(std::move(o), fake_clock_);
  const uint16_t port = server_->port("download");
  std::vector<std::unique_ptr<Client>> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.4", "127.0.0.4"})
    idle.push_back(ClientFrom(source, port));
  const auto download_runs = [&] {
    auto c = ClientFrom("127.0.0.3", port);
    return c->ReadAll(2000, nullptr, 1000).size() == 1000;
  };
  // Whenever their data last moved, it was no earlier than now.
  for (int i = 0; i < 4; ++i) {
    fake_clock_.Advance(1000);
    server_->ClockMoved();
  }
  EXPECT_FALSE(download_runs()) << "every slot is held";
  int64_t elapsed = 4000;
  while (!download_runs() && elapsed < 15000) {
    fake_clock_.Advance(1000);
    elapsed += 1000;
    server_->ClockMoved();
  }
  EXPECT_LT(elapsed, 15000) << "the idle connections still hold their slots";
  EXPECT_GE(elapsed, 5000);
}

TEST_F(ServerTest, DownloadHoldsItsTransferLimitAndStillAnswersStop) {
  Options o = Short();
  o.xfer = 100000;
  o.limits.download_time_limit_ms = 5000;
  o.limits.stop_wait_ms = 2000;
  Start(std::move(o));
  Client c(server_->port("download"));
  const std::string data = c.ReadAll(500);
  EXPECT_EQ(data.size(), 100000u);
  EXPECT_EQ(data.find('\x01'), std::string::npos);  // the payload never fakes the marker
  c.Send(speed::kStopCommand);
  bool closed = false;
  const std::string tail = c.ReadAll(3000, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(tail.substr(0, 8), speed::kMetricsMarker);
  speed::AcmMetrics m;
  speed::KeyValueParser p;
  p.FeedMetrics(tail.data() + 8, tail.size() - 8, &m);
  EXPECT_TRUE(p.done());
  EXPECT_GT(m.mtu, 40u);
}

// Switched off, the server neither announces its TCP statistics nor sends
// any: an agent that asks anyway finds no MTU.
TEST_F(ServerTest, TcpStatisticsCanBeSwitchedOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    server_.Stop();  // the previous case's server
    Options o = Short();
    o.xfer = 1000;
    o.limits.download_time_limit_ms = 5000;
    o.limits.stop_wait_ms = 2000;
    o.tcp_metrics = on;
    Start(std::move(o));
    const std::string announced = on ? "acmver=1\n" : "acmver=0\n";
    EXPECT_EQ(Get("/spindra/SpindraServer/acmcaps"), "HTTP/1.1 200 OK|" + announced);
    const std::string config = Get("/spindra/SpindraServer/kvr");
    EXPECT_NE(config.find(announced), std::string::npos) << config;
    Client c(server_->port("download"));
    EXPECT_EQ(c.ReadAll(500).size(), 1000u);
    c.Send(speed::kStopCommand);
    bool closed = false;
    const std::string tail = c.ReadAll(3000, &closed);
    ASSERT_EQ(tail.substr(0, 8), speed::kMetricsMarker);
    speed::AcmMetrics m;
    speed::KeyValueParser p;
    p.FeedMetrics(tail.data() + 8, tail.size() - 8, &m);
    EXPECT_TRUE(p.done());
    if (on) {
      EXPECT_GT(m.mtu, 40u);
    } else {
      EXPECT_EQ(m, speed::AcmMetrics{});
    }
  }
}

TEST_F(ServerTest, DownloadEndsAtItsTimeLimitWithoutStop) {
  Start(Short());
  Client c(server_->port("download"));
  bool closed = false;
  const int64_t t0 = platform::NowMs();
  // Read everything, as a fast client would, until the server closes: data
  // for 300 ms, then 300 ms of waiting for a "**STOP**" that never comes.
  while (!closed && platform::NowMs() - t0 < 5000) c.ReadAll(100, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(platform::NowMs() - t0, 3000);
}

TEST_F(ServerTest, UploadReportCountsEveryByteBeforeAStopSplitAcrossSends) {
  Start(Options{});
  Client c(server_->port("upload"));
  // Each piece is read before the next is sent, as a STOP split across
  // segments would be: the first half of the command is counted as data,
  // then taken back.
  const uint16_t port = server_->port("upload");
  ASSERT_TRUE(c.Send(speed::FormatTestLength(2000) + std::string(1000, 'a')));
  ASSERT_TRUE(WaitUntil([&] { return ServerReadAll(c, port); }));
  ASSERT_TRUE(c.Send(std::string(500, 'b') + "**ST"));
  ASSERT_TRUE(WaitUntil([&] { return ServerReadAll(c, port); }));
  ASSERT_TRUE(c.Send("OP**ignored after the command"));
  bool closed = false;
  const std::string reply = c.ReadAll(3000, &closed);
  speed::UploadReportDecoder d;
  const size_t used = d.Feed(reply.data(), reply.size());
  ASSERT_EQ(d.status(), speed::UploadReportDecoder::Status::kComplete);
  uint64_t total = 0;
  for (const auto& s : d.samples()) total += s.bytes;
  EXPECT_EQ(total, 1500u);
  EXPECT_EQ(d.samples().front().ms, 0u);
  speed::AcmMetrics m;
  speed::KeyValueParser p;
  p.FeedMetrics(reply.data() + used, reply.size() - used, &m);
  EXPECT_TRUE(p.done());
}

TEST_F(ServerTest, GarbageOnTheUploadPortIsDroppedAtOnce) {
  Start(Options{});
  for (std::string garbage : {std::string("GET / HTTP/1.1\r\nHost: t\r\n\r\n"),
                              std::string(70000, '\xff'), std::string("**TESTLENGTH=abc**")}) {
    SCOPED_TRACE(garbage.substr(0, 20));
    Client c(server_->port("upload"));
    c.Send(garbage);
    bool closed = false;
    const std::string reply = c.ReadAll(1000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.empty());
  }
}

TEST_F(ServerTest, TicketsAreRefusedWhileTheTestLimitIsReached) {
  Options o;
  o.max_tests = 1;
  o.ticket_delay_ms = 1200;
  Start(std::move(o));
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|1,1200\n");
  // The first ticket's test has not started its data yet: it still counts.
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|MAX\n");
  {
    Client data(server_->port("download"));
    data.ReadAll(100);
    EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|MAX\n");
  }
  // Its data connection is over, so is the test.
  std::string answer;
  WaitUntil([&] {
    answer = Get("/spindra/SpindraServer/ticket/ra");
    return answer.find("MAX") == std::string::npos;
  });
  EXPECT_EQ(answer, "HTTP/1.1 200 OK|2,1200\n");
}

TEST_F(ServerTest, AnUnusedTicketExpires) {
  Options o;
  o.max_tests = 1;
  o.limits.ticket_lease_ms = 200;
  platform::FakeClock& clock = fake_clock_;
  Start(std::move(o), clock);
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|1,0\n");
  clock.Advance(199);
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|MAX\n");
  // A client that took a ticket and never tested does not block others for ever.
  clock.Advance(1);
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|2,0\n");
}

TEST_F(ServerTest, SeveralDataConnectionsOfOnePeerAreOneTest) {
  Options o;
  o.max_tests = 2;
  Start(std::move(o));
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|1,0\n");
  Client first(server_->port("download"));
  Client second(server_->port("download"));
  // Data flowing on both: the server has taken both connections.
  ASSERT_FALSE(first.ReadAll(1000, nullptr, 1).empty());
  ASSERT_FALSE(second.ReadAll(1000, nullptr, 1).empty());
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|2,0\n");
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|MAX\n");
}

TEST_F(ServerTest, HttpUploadReportsWhatArrived) {
  Start(Options{});
  const std::string created = Get("/spindra/plugin/speed/createupload");
  ASSERT_EQ(created.substr(0, 25), "HTTP/1.1 200 OK|resultset");
  const std::string id = created.substr(26, created.find('\n') - 26);
  struct Case {
    const char* name;
    std::string target;
    std::string status;
  };
  const std::vector<Case> unknown = {
      {"report of unknown id", "/spindra/plugin/speed/getupload?uploadid=nope", "HTTP/1.1 404"},
      {"report without id", "/spindra/plugin/speed/getupload", "HTTP/1.1 404"},
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get(c.target).substr(0, 12), c.status);
  }
  Client post(server_->http_port());
  post.Send(
      "POST " + speed::FormatUploadPath(id, 1000) +
      " HTTP/1.1\r\nHost: t\r\nContent-type: text/plain\r\nContent-Length: 104000000\r\n\r\n");
  post.Send(std::string(300000, 'u'));
  // Asked while the upload is still open, as the agent does; until the server
  // has taken the upload's head the record is still empty.
  std::string report;
  ASSERT_TRUE(WaitUntil([&] {
    report = Get(speed::FormatGetUploadPath(id));
    return report.substr(0, 16) == "HTTP/1.1 200 OK|" &&
           HttpUploadTotal(report.substr(16)) == 300000;
  })) << report.substr(0, 200);
  speed::AcmMetrics m;
  speed::HttpUploadReportParser p(&m);
  const std::string body = report.substr(16);
  p.Feed(body.data(), body.size(), [](speed::UploadSample) {});
  EXPECT_TRUE(p.complete());
  EXPECT_TRUE(p.metrics_done());
  EXPECT_GT(m.mtu, 40u);
  // A second POST to the same id is refused.
  Client again(server_->http_port());
  again.Send("POST " + speed::FormatUploadPath(id, 1000) +
             " HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(again.ReadAll(2000).substr(0, 12), "HTTP/1.1 409");
}

TEST_F(ServerTest, ReportBodiesWaitedForAndStored) {
  Start(Options{});
  // A client that asks before sending its body is told to go on.
  Client c(server_->http_port());
  c.Send(
      "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadAll(1000, nullptr, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("plugin=act");
  const std::string reply = c.ReadAll(1000);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  // The ids, then the key that reads the report: 32 hexadecimal digits.
  const std::string ids = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_TRUE(ids.starts_with("kvrid=1&testid=1&kvrkey=")) << ids;
  EXPECT_EQ(ids.size(), 24u + 32u) << ids;
  EXPECT_EQ(ids.find_first_not_of("0123456789abcdef", 24), std::string::npos) << ids;
  // Two requests on one connection, the second sent before the first answer.
  Client k(server_->http_port());
  k.Send(
      "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: "
      "12\r\n\r\nplugin=speed"
      "GET /spindra/SpindraServer/acmcaps HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string both = k.ReadAll(2000);
  EXPECT_NE(both.find("kvrid=2&testid=2"), std::string::npos) << both;
  EXPECT_NE(both.find("acmver=1"), std::string::npos) << both;
}

// Who reads reports: the operator (the token, in either form, or a listed
// address) reads the listing and every report whole; anyone else reads one
// report with the key its agent was given, without the addresses and the
// machine's identity in it, and a wrong key finds nothing.
TEST_F(ServerTest, ReportsAreReadByTheOperatorOrWithTheirKey) {
  loopback_operator_ = false;
  const std::string token = "operator-token-0123456789";
  std::ofstream(server_.dir() / "token") << token << "\n";
  Options o;
  o.admin_token_file = (server_.dir() / "token").string();
  o.admin_from = {"127.0.0.5"};
  Start(std::move(o));
  const std::string body =
      "plugin=act&ip=198.51.100.7&sid=s1&act.dspeed=5000&detail.console=Serial%20QLN123";
  Client post(server_->http_port());
  post.Send(
      "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string reply = post.ReadAll(3000);
  const size_t at = reply.find("&kvrkey=");
  ASSERT_NE(at, std::string::npos) << reply;
  const std::string key = reply.substr(at + 8);
  std::string wrong = key;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

  struct Case {
    const char* source;
    std::string target;
    std::string header;
    const char* status;
    bool whole;  // the sender's address and the raw body are shown
  };
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const Case cases[] = {
      {"127.0.0.1", "/api/reports", "", "401", false},
      {"127.0.0.1", "/reports", "", "401", false},
      {"127.0.0.1", "/api/reports", "Authorization: Bearer " + wrong + "\r\n", "401", false},
      {"127.0.0.1", "/api/reports?admin=" + token.substr(1), "", "401", false},
      {"127.0.0.1", "/api/reports", bearer, "200", true},
      {"127.0.0.1", "/reports?admin=" + token, "", "200", true},
      {"127.0.0.5", "/api/reports", "", "200", true},
      {"127.0.0.1", "/api/reports/1", "", "404", false},
      {"127.0.0.1", "/reports/1", "", "404", false},
      {"127.0.0.1", "/api/reports/1?key=" + wrong, "", "404", false},
      {"127.0.0.1", "/api/reports/1?key=", "", "404", false},
      {"127.0.0.1", "/api/reports/1?key=" + key, "", "200", false},
      {"127.0.0.1", "/reports/1?key=" + key, "", "200", false},
      {"127.0.0.1", "/api/reports/1", bearer, "200", true},
      {"127.0.0.5", "/reports/1", "", "200", true},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.target + " " + c.header);
    auto client = ClientFrom(c.source, server_->http_port());
    client->Send("GET " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + c.header +
                 "\r\n");
    const std::string answer = client->ReadAll(3000);
    EXPECT_EQ(answer.substr(9, 3), c.status) << answer;
    if (std::string(c.status) == "401") {
      EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
    if (std::string(c.status) != "200") continue;
    // The listing page shows the sender; a report shows its fields too.
    const bool one = c.target.find("/1") != std::string::npos;
    EXPECT_NE(answer.find("5000"), std::string::npos);
    for (const char* secret : {"127.0.0.1", "198.51.100.7", "QLN123"}) {
      if (!one && secret != std::string("127.0.0.1")) continue;
      EXPECT_EQ(answer.find(secret) != std::string::npos, c.whole) << secret << "\n" << answer;
    }
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  // A tester's page links its JSON with the key, and not the listing.
  const std::string page = server_.GetBody("/reports/1?key=" + key);
  EXPECT_NE(page.find("href=\"/api/reports/1?key=" + key + "\""), std::string::npos) << page;
  EXPECT_EQ(page.find("href=\"/reports\""), std::string::npos) << page;
}

TEST_F(ServerTest, AShortOperatorTokenStopsTheStart) {
  std::ofstream(server_.dir() / "token") << "short\n";
  Options o;
  o.admin_token_file = (server_.dir() / "token").string();
  EXPECT_FALSE(server_.Start(std::move(o)));
  o = Options{};
  o.admin_token_file = (server_.dir() / "missing").string();
  EXPECT_FALSE(server_.Start(std::move(o)));
}

// Each answer's Date field: an IMF-fixdate, or "" when there is none.
std::string DateOf(const std::string& response) {
  const size_t head_end = response.find("\r\n\r\n");
  const size_t at = response.find("\r\nDate: ");
  if (at == std::string::npos || at >= head_end) return "";
  return response.substr(at + 8, response.find("\r\n", at + 2) - at - 8);
}

TEST_F(ServerTest, RequestFramingAndTheDateOfEveryAnswer) {
  Options o;
  o.limits.max_report_body = 80;
  Start(std::move(o));
  const std::string report = "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = report + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string created = Get("/spindra/plugin/speed/createupload");
  const std::string upload_id = created.substr(26, created.find('\n') - 26);
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body_has;  // a part of the answer's body
    bool closes;           // the connection ends after the answer
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET /spindra/SpindraServer/acmcaps HTTP/1.1\r\n\r\n", "400", "",
       true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400", "", true},
      {"HTTP/1.0 without Host", "GET /spindra/SpindraServer/acmcaps HTTP/1.0\r\n\r\n", "200",
       "acmver=1", true},
      {"chunked report", chunked + "a\r\nplugin=act\r\n4;x=y\r\n&a=b\r\n0\r\n\r\n", "200",
       "kvrid=1", false},
      {"chunked report with a trailer", chunked + "a\r\nplugin=act\r\n0\r\nX-Sum: 1\r\n\r\n", "200",
       "kvrid=2", false},
      {"bad chunk size", chunked + "zz\r\nplugin=act\r\n0\r\n\r\n", "400", "", true},
      {"chunk data longer than its size", chunked + "2\r\nplugin=act\r\n0\r\n\r\n", "400", "",
       true},
      // Cut off as soon as the size is read, the data never waited for.
      {"chunk past the body limit", chunked + "51\r\n", "413", "", true},
      {"chunks adding up past the body limit", chunked + "28\r\n" + ReportBody(40) + "\r\n29\r\n",
       "413", "", true},
      {"a length beside chunks", report + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "400", "", true},
      {"a coding not taken", report + "Transfer-Encoding: gzip, chunked\r\n\r\n", "501", "", true},
      {"chunks for a route that takes none",
       "POST " + speed::FormatUploadPath(upload_id, 1000) +
           " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       "411", "", true},
      {"nothing there", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", "404", "", false},
      {"head too large", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(20000, 'a'), "431", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->http_port());
    client.Send(c.request);
    bool closed = false;
    const std::string answer = client.ReadAll(c.closes ? 3000 : 500, &closed);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer;
    EXPECT_EQ(DateOf(answer).size(), 29u) << answer;
    EXPECT_TRUE(DateOf(answer).ends_with(" GMT")) << answer;
    if (!c.body_has.empty()) {
      EXPECT_NE(answer.find(c.body_has), std::string::npos) << answer;
    }
    EXPECT_EQ(closed, c.closes);
  }
}

TEST_F(ServerTest, OnlyAnHttp11ClientIsToldToContinue) {
  Start(Options{});
  struct Case {
    const char* name;
    std::string version;
    std::string expect;
    bool chunked;
    bool told;
  };
  const std::vector<Case> cases = {
      {"as curl writes it", "1.1", "100-continue", false, true},
      {"in other letters", "1.1", "100-Continue", false, true},
      {"with blanks around it", "1.1", "  100-CONTINUE ", false, true},
      {"before chunks", "1.1", "100-continue", true, true},
      {"HTTP/1.0 has no interim answers", "1.0", "100-continue", false, false},
      {"an expectation not known", "1.1", "something-else", false, false},
  };
  const std::string body = ReportBody(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->http_port());
    client.Send("POST /spindra/SpindraServer/report HTTP/" + c.version + "\r\nHost: t\r\n" +
                (c.chunked ? "Transfer-Encoding: chunked" : "Content-Length: 20") +
                "\r\nExpect:" + c.expect + "\r\n\r\n");
    const std::string interim = client.ReadAll(c.told ? 2000 : 300, nullptr, 25);
    EXPECT_EQ(interim, c.told ? "HTTP/1.1 100 Continue\r\n\r\n" : "");
    client.Send(c.chunked ? "14\r\n" + body + "\r\n0\r\n\r\n" : body);
    const std::string answer = client.ReadAll(2000, nullptr, 15);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK");
  }
}

// Whatever a client posts comes back inert from the report pages and the API.
TEST_F(ServerTest, HostileReportsAreServedEscaped) {
  Start(Options{});
  const std::string body =
      "plugin=%3Cscript%3E&act.dspeed=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"
      "&note=%22%27%26%00%01%1F%7F&bytes=%FF%C0%AF%ED%A0%80";
  Client post(server_->http_port());
  post.Send("POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(post.ReadAll(2000).substr(0, 12), "HTTP/1.1 200");
  for (const char* target : {"/api/reports", "/api/reports/1", "/reports", "/reports/1"}) {
    SCOPED_TRACE(target);
    const std::string page = Get(target);
    ASSERT_EQ(page.substr(0, 16), "HTTP/1.1 200 OK|");
    const std::string text = page.substr(16);
    // In JSON markup is just text inside a string; in a page it must not be
    // markup.
    if (text.front() == '<') {
      EXPECT_EQ(text.find("<script"), std::string::npos);
      EXPECT_EQ(text.find("<img"), std::string::npos);
    } else {
      EXPECT_NE(text.find("\"act.dspeed\":\"<img src=x onerror=alert(1)>\""), std::string::npos);
    }
    EXPECT_EQ(text.find('\xFF'), std::string::npos);
    EXPECT_EQ(text.find('\xC0'), std::string::npos);
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_FALSE(u < 0x20 && c != '\n' && c != '\t' && c != '\r') << int{u};
    }
  }
}

TEST_F(ServerTest, EmptyHttpUploadIsAnsweredAtOnce) {
  Start(Options{});
  const std::string created = Get("/spindra/plugin/speed/createupload");
  const std::string id = created.substr(26, created.find('\n') - 26);
  Client post(server_->http_port());
  post.Send("POST " + speed::FormatUploadPath(id, 1000) +
            " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.ReadAll(1000).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(Get(speed::FormatGetUploadPath(id)).substr(0, 24), "HTTP/1.1 200 OK|len=0\ntc");
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedUnread) {
  // The shipped caps themselves: 512 HTTP connections, 256 on each data port
  // (twice as many descriptors in this process, client and server side), 64
  // of each for one client address.
  const Limits defaults;
  ASSERT_EQ(defaults.max_http_connections, 512);
  ASSERT_EQ(defaults.max_data_connections, 256);
  ASSERT_EQ(defaults.max_http_connections_per_address, 64);
  ASSERT_EQ(defaults.max_data_connections_per_address, 64);
  Options o;
  // Held connections stay idle for the whole test; downloads send a little
  // and then wait for their "**STOP**".
  o.limits.header_timeout_ms = o.limits.command_timeout_ms = o.limits.stop_wait_ms = 60000;
  o.xfer = 1000;
  Start(std::move(o));
  struct Case {
    const char* name;
    uint16_t port;
    int cap;
    // What a served connection sends, and how its answer starts.
    std::string ask;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"http", server_->http_port(), 512,
       "GET /spindra/SpindraServer/acmcaps HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"download", server_->port("download"), 256, std::string(speed::kStopCommand), ""},
      {"upload", server_->port("upload"), 256,
       speed::FormatTestLength(100) + std::string(speed::kStopCommand), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener takes connections in the order they came, so the cap is
    // full when the last one is taken. They come from many addresses, each
    // within its share, and the surplus from one that has none yet.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < c.cap; ++i) {
      held.push_back(ClientFrom("127.0.1." + std::to_string(1 + i / 32), c.port));
      ASSERT_TRUE(held.back()->socket().valid()) << i;
    }
    auto surplus = ClientFrom("127.0.2.1", c.port);
    bool closed = false;
    EXPECT_EQ(surplus->ReadAll(10000, &closed), "");
    EXPECT_TRUE(closed);
    // The data transports over HTTP count against the same cap.
    if (c.port == server_->port("download")) {
      EXPECT_TRUE(WaitUntil(
          [&] { return Get("/spindra/data.bin").substr(0, 12) == "HTTP/1.1 503"; }, 10000));
    }
    // One held connection goes: a new one is served again.
    held.front().reset();
    EXPECT_TRUE(WaitUntil(
        [&] {
          Client again(c.port);
          if (!again.Send(c.ask)) return false;
          const std::string reply = again.ReadAll(1000);
          return !reply.empty() && reply.substr(0, c.answer.size()) == c.answer;
        },
        10000));
    held.clear();
  }
}

TEST_F(ServerTest, ReportBodiesShareOneBudget) {
  Options o;
  o.limits.max_report_body = 80;
  o.limits.report_body_budget = 100;
  o.limits.report_body_per_address = 100;  // every client here is 127.0.0.1
  Start(std::move(o));
  const auto post = [&](size_t length) {
    Client c(server_->http_port());
    c.Send(ReportHead(length, false) + ReportBody(length));
    return c.ReadAll(2000).substr(0, 12);
  };
  // 79 bytes of 80 have arrived: 21 left for every other report.
  Client slow(server_->http_port());
  slow.Send(ReportHead(80, true));
  ASSERT_EQ(slow.ReadAll(2000, nullptr, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  slow.Send(ReportBody(80).substr(0, 79));
  // Until the server has read them, a report may still fit.
  ASSERT_TRUE(WaitUntil([&] { return post(22) == "HTTP/1.1 503"; }));
  struct Case {
    const char* name;
    size_t length;
    std::string status;
  };
  const std::vector<Case> while_slow = {
      {"over the body limit", 81, "HTTP/1.1 413"},
      {"over what is left", 22, "HTTP/1.1 503"},
      {"what is left", 21, "HTTP/1.1 200"},
  };
  for (const Case& c : while_slow) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.length), c.status);
  }
  // A client that goes away mid-body gives its share back...
  {
    Client gone(server_->http_port());
    gone.Send(ReportHead(20, true));
    ASSERT_EQ(gone.ReadAll(2000, nullptr, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    gone.Send(ReportBody(20).substr(0, 19));
    EXPECT_TRUE(WaitUntil([&] { return post(20) == "HTTP/1.1 503"; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return post(21) == "HTTP/1.1 200"; }));
  // ...as does one that finishes.
  slow.Send("x");
  EXPECT_EQ(slow.ReadAll(2000).substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(post(80), "HTTP/1.1 200");
}

// Many slow bodies from one address: they hold what has arrived, which stays
// within that address's share, and reports from elsewhere are stored.
TEST_F(ServerTest, SlowReportsFromOneAddressDoNotRefuseAnothers) {
  Start(Options{}, fake_clock_);  // the clock stands still: no body times out
  constexpr size_t kMiB = 1024 * 1024;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(ClientFrom("127.0.0.2", server_->http_port()));
    slow.back()->Send(ReportHead(4 * kMiB, true));
    ASSERT_EQ(slow.back()->ReadAll(2000, nullptr, 25), "HTTP/1.1 100 Continue\r\n\r\n") << i;
    slow.back()->Send("p");
  }
  for (const char* source : {"127.0.0.3", "127.0.0.2"}) {
    SCOPED_TRACE(source);
    auto c = ClientFrom(source, server_->http_port());
    c->Send(ReportHead(12, false) + "plugin=speed");
    EXPECT_EQ(c->ReadAll(2000).substr(0, 15), "HTTP/1.1 200 OK");
  }
}

// One address holds at most its share of the bodies on the way; another
// address is not charged for it, and a body that stops coming is cut and
// gives its share back.
TEST_F(ServerTest, EachAddressHoldsAtMostItsShareOfReportBodies) {
  Options o;
  o.limits.max_report_body = 80;
  o.limits.report_body_budget = 400;
  o.limits.report_body_per_address = 100;
  Start(std::move(o), fake_clock_);
  const auto post = [&](const char* source, size_t length) {
    auto c = ClientFrom(source, server_->http_port());
    c->Send(ReportHead(length, false) + ReportBody(length));
    return c->ReadAll(2000).substr(0, 12);
  };
  auto held = ClientFrom("127.0.0.2", server_->http_port());
  held->Send(ReportHead(80, true));
  ASSERT_EQ(held->ReadAll(2000, nullptr, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  held->Send(ReportBody(80).substr(0, 60));
  ASSERT_TRUE(WaitUntil([&] { return post("127.0.0.2", 41) == "HTTP/1.1 503"; }));
  struct Case {
    const char* name;
    const char* source;
    size_t length;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"over the address's share", "127.0.0.2", 41, "HTTP/1.1 503"},
      {"the rest of the share", "127.0.0.2", 40, "HTTP/1.1 200"},
      {"another address", "127.0.0.3", 80, "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.source, c.length), c.status);
  }
  // No byte for just under the idle limit: still held.
  fake_clock_.Advance(4999);
  server_->ClockMoved();
  bool closed = false;
  EXPECT_EQ(held->ReadAll(50, &closed), "");
  EXPECT_FALSE(closed);
  EXPECT_EQ(post("127.0.0.2", 41), "HTTP/1.1 503");
  // At the limit it is cut, and the whole share is free again.
  fake_clock_.Advance(1);
  server_->ClockMoved();
  EXPECT_EQ(held->ReadAll(2000, &closed).substr(0, 12), "HTTP/1.1 408");
  EXPECT_TRUE(closed);
  EXPECT_EQ(post("127.0.0.2", 80), "HTTP/1.1 200");
}

// The shipped numbers: 8 MiB a report, 64 MiB of reports on the way at once,
// upload records kept 10 minutes.
TEST_F(ServerTest, ShippedReportAndUploadRecordLimits) {
  Start(Options{}, fake_clock_);
  constexpr size_t kMiB = 1024 * 1024;
  const auto announce = [&](Client& c, size_t length) {
    c.Send("POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n");
    return c.ReadAll(2000, nullptr, 25).substr(0, 12);
  };
  {
    Client c(server_->http_port());
    EXPECT_EQ(announce(c, 8 * kMiB + 1), "HTTP/1.1 413");
  }
  // Sixteen bodies of 4 MiB announced and not sent hold nothing.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(std::make_unique<Client>(server_->http_port()));
    ASSERT_EQ(announce(*waiting.back(), 4 * kMiB), "HTTP/1.1 100") << i;
  }
  {
    Client c(server_->http_port());
    EXPECT_EQ(announce(c, 1), "HTTP/1.1 100");
  }
  // Four of them all but complete fill this address's 16 MiB.
  for (int i = 0; i < 4; ++i) waiting[static_cast<size_t>(i)]->Send(std::string(4 * kMiB - 1, 'x'));
  EXPECT_TRUE(WaitUntil([&] {
    Client c(server_->http_port());
    if (announce(c, 5) != "HTTP/1.1 100") return true;  // no room left at all
    c.Send("xxxxx");                                    // 4 bytes were left
    return c.ReadAll(2000).substr(0, 12) == "HTTP/1.1 503";
  }));
  waiting.clear();
  EXPECT_TRUE(WaitUntil([&] {
    Client c(server_->http_port());
    return announce(c, 4 * kMiB) == "HTTP/1.1 100";
  }));

  const std::string id = CreateUpload();
  ASSERT_FALSE(id.empty());
  fake_clock_.Advance(10 * 60 * 1000);
  CreateUpload();
  EXPECT_EQ(Get(speed::FormatGetUploadPath(id)).substr(0, 12), "HTTP/1.1 200");
  fake_clock_.Advance(1);
  CreateUpload();  // records are forgotten when a new one is made
  EXPECT_EQ(Get(speed::FormatGetUploadPath(id)).substr(0, 12), "HTTP/1.1 404");
}

// The largest report the server takes (every field it allows, the rest one
// long value) is stored and can be read back whole, with its raw body, by one
// client address: that address's share of the answer budget holds it.
TEST_F(ServerTest, TheLargestReportIsStoredAndReadBackWhole) {
  Start(Options{});
  std::string body = "plugin=voip";
  for (size_t i = 1; i + 1 < kMaxReportFields; ++i) body += "&k" + std::to_string(i) + "=1";
  body += "&detail.jtr=";
  body.resize(protocol::server::kMaxReportBody, '7');
  {
    Client post(server_->http_port());
    post.Send(ReportHead(body.size(), false) + body);
    ASSERT_EQ(post.ReadAll(10000).substr(0, 12), "HTTP/1.1 200");
  }
  Client get(server_->http_port());
  get.Send("GET /api/reports/1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // A bound, not a speed check: under ThreadSanitizer on a loaded machine
  // the answer of 20,000 fields takes most of half a minute.
  const std::string answer = get.ReadAll(120000);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
  const auto json = ResponseBody(answer);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"k19998\":\"1\""), std::string::npos);
  EXPECT_NE(json->find(std::string(1 << 20, '7')), std::string::npos);
}

TEST_F(ServerTest, AReportBodyHasATotalTimeLimit) {
  struct Case {
    const char* name;
    int64_t elapsed_ms;  // between the head and the next body byte
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"well inside", 30000, false},
      {"near it", 55000, false},
      {"at the limit", 60000, true},
      {"past it", 90000, true},
  };
  platform::FakeClock& clock = fake_clock_;
  Start(Options{}, clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->http_port());
    client.Send(
        "POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n"
        "Expect: 100-continue\r\n\r\n");
    // The continue means the server has set the body's deadline.
    ASSERT_EQ(client.ReadAll(2000, nullptr, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    clock.Advance(c.elapsed_ms);
    // Each byte buys idle time, never time past the whole body's limit.
    client.Send("p");
    bool closed = false;
    const std::string reply = client.ReadAll(c.timed_out ? 3000 : 1000, &closed);
    EXPECT_EQ(reply.substr(0, 12), c.timed_out ? "HTTP/1.1 408" : "");
    EXPECT_EQ(closed, c.timed_out);
  }
}

TEST_F(ServerTest, UploadsStopAtTheMaximumTestLength) {
  Options o;
  o.limits.max_test_length_ms = 200;
  o.limits.upload_grace_ms = 100;
  Start(std::move(o));
  // Asked for a minute each; both end after twice the maximum and the grace.
  Client sock(server_->port("upload"));
  sock.Send(speed::FormatTestLength(60000) + std::string(1000, 'd'));
  const std::string id = CreateUpload();
  ASSERT_FALSE(id.empty());
  Client post(server_->http_port());
  post.Send("POST " + speed::FormatUploadPath(id, 60000) +
            " HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'd'));
  const int64_t t0 = platform::NowMs();
  bool closed = false;
  sock.ReadAll(5000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(post.ReadAll(5000).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(platform::NowMs() - t0, 4000);
}

TEST_F(ServerTest, AnUploadStillReceivingIsNeverEvicted) {
  Options o;
  o.limits.max_pending_uploads = 1;
  Start(std::move(o));
  const std::string id = CreateUpload();
  ASSERT_FALSE(id.empty());
  Client post(server_->http_port());
  post.Send("POST " + speed::FormatUploadPath(id, 1000) +
            " HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" + std::string(5000, 'u'));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string r = Get(speed::FormatGetUploadPath(id));
    return r.substr(0, 16) == "HTTP/1.1 200 OK|" && HttpUploadTotal(r.substr(16)) == 5000;
  }));
  // The one record is receiving: no room for another, and it stays readable.
  EXPECT_EQ(Get("/spindra/plugin/speed/createupload").substr(0, 12), "HTTP/1.1 503");
  const std::string report = Get(speed::FormatGetUploadPath(id));
  ASSERT_EQ(report.substr(0, 16), "HTTP/1.1 200 OK|");
  EXPECT_EQ(HttpUploadTotal(report.substr(16)), 5000u);
  // Once it is over, it makes room.
  post.socket() = Socket();
  EXPECT_TRUE(WaitUntil([&] { return !CreateUpload().empty(); }));
  EXPECT_EQ(Get(speed::FormatGetUploadPath(id)).substr(0, 12), "HTTP/1.1 404");
}

}  // namespace
}  // namespace ombrel::testserver

namespace ombrel::testserver {
namespace {

// Reports from 127.0.0.1 with a body of `length` bytes each, stored through
// the server.
void PostReports(uint16_t port, int count, size_t length) {
  for (int i = 0; i < count; ++i) {
    Client c(port);
    c.Send(ReportHead(length, false) + ReportBody(length));
    ASSERT_EQ(c.ReadAll(5000).substr(0, 12), "HTTP/1.1 200") << i;
  }
}

// A listing far larger than any one of its pieces is sent in chunks as the
// client reads; a client that reads nothing holds one report's worth of the
// budget, not the listing, and the server answers others meanwhile.
TEST_F(ServerTest, ALargeListingIsSentInPiecesAsTheClientReads) {
  constexpr size_t kReport = 256 * 1024;
  constexpr int kReports = 24;
  Options o;
  // Room for one report's answer from each address, never for a listing.
  o.limits.report_answer_per_address = 2 * kReport;
  o.limits.report_answer_budget = 8 * kReport;
  Start(std::move(o));
  PostReports(server_->http_port(), kReports, kReport);

  auto stalled = ClientFrom("127.0.0.2", server_->http_port(), 4096);
  stalled->Send("GET /api/reports?limit=1000 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(stalled->ReadAll(2000, nullptr, 15), "HTTP/1.1 200 OK");
  // Its address has no room for a second answer; another address has.
  for (const auto& [source, status] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.2", "HTTP/1.1 503"}, {"127.0.0.3", "HTTP/1.1 200"}}) {
    SCOPED_TRACE(source);
    auto c = ClientFrom(source, server_->http_port());
    c->Send("GET /reports/1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c->ReadAll(3000).substr(0, 12), status);
  }
  const std::string config = Get("/spindra/SpindraServer/kvr");
  EXPECT_EQ(config.substr(0, 16), "HTTP/1.1 200 OK|");

  // Read to the end: every report, newest first, in bounded chunks.
  const std::string rest = stalled->ReadAll(30000);
  std::vector<size_t> chunks;
  const auto body = ResponseBody("HTTP/1.1 200 OK" + rest, &chunks);
  ASSERT_TRUE(body) << rest.substr(0, 300);
  EXPECT_GT(chunks.size(), static_cast<size_t>(kReports));
  for (const size_t size : chunks) EXPECT_LE(size, 2 * kAnswerPieceSource);
  const std::string newest = "[{\"id\":" + std::to_string(kReports) + ",";
  EXPECT_EQ(body->substr(0, newest.size()), newest);
  EXPECT_EQ(body->substr(body->size() - 3), "}]\n");
  size_t ids = 0;
  for (size_t at = body->find("{\"id\":"); at != std::string::npos;
       at = body->find("{\"id\":", at + 1))
    ++ids;
  EXPECT_EQ(ids, static_cast<size_t>(kReports));
}

// Each form of a report answer against the same text built whole, over
// HTTP/1.1 (chunks), HTTP/1.0 (to the close) and HEAD (the head only).
TEST_F(ServerTest, ReportAnswersAreWholeInEveryForm) {
  Start(Options{});
  // A value of multi-byte characters long enough to be cut into pieces.
  std::string value;
  while (value.size() < 3 * kAnswerPieceSource) value += "%C3%A9%E2%82%AC%F0%9F%98%80%22";
  const std::string body = "plugin=speed&act.dspeed=1&v=" + value;
  Client post(server_->http_port());
  post.Send(ReportHead(body.size(), false) + body);
  ASSERT_EQ(post.ReadAll(3000).substr(0, 12), "HTTP/1.1 200");
  std::string error;
  auto store = ReportStore::Open(server_.dir().string(), &error);
  ASSERT_TRUE(store) << error;
  const auto report = store->Get(1);
  ASSERT_TRUE(report);
  const auto listed = store->List(10);
  struct Case {
    std::string target;
    std::string whole;
  };
  const std::vector<Case> cases = {
      {"/api/reports/1", ReportJson(*report, true) + "\n"},
      {"/reports/1", ReportHtml(*report)},
      {"/api/reports", "[" + ReportJson(listed.at(0), false) + "]\n"},
      {"/reports", ReportListHtml(listed, 1)},
      {"/api/reports?limit=0", "[]\n"},
  };
  for (const Case& c : cases) {
    for (const std::string version : {"1.1", "1.0"}) {
      SCOPED_TRACE(c.target + " HTTP/" + version);
      Client get(server_->http_port());
      get.Send("GET " + c.target + " HTTP/" + version + "\r\nHost: t\r\nConnection: close\r\n\r\n");
      bool closed = false;
      const std::string r = get.ReadAll(5000, &closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(r.find("Content-Length:"), std::string::npos);
      EXPECT_EQ(r.find("Transfer-Encoding: chunked") != std::string::npos, version == "1.1");
      const auto got = ResponseBody(r);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == c.whole)
          << "differs from the text built whole at byte "
          << std::mismatch(got->begin(), got->end(), c.whole.begin(), c.whole.end()).first -
                 got->begin();
    }
    SCOPED_TRACE(c.target + " HEAD");
    Client head(server_->http_port());
    head.Send(
        "HEAD " + c.target +
        " HTTP/1.1\r\nHost: t\r\n\r\nGET /spindra/SpindraServer/acmcaps HTTP/1.1\r\nHost: t\r\n"
        "Connection: close\r\n\r\n");
    const std::string both = head.ReadAll(3000);
    // The next answer follows the head at once: no body came between.
    EXPECT_NE(both.find("\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << both.substr(0, 300);
    EXPECT_EQ(both.substr(both.size() - 9), "acmver=1\n");
  }
  EXPECT_EQ(Get("/api/reports/2").substr(0, 12), "HTTP/1.1 404");
}

// A reader that stops taking its answer is cut at the idle limit and gives
// back what it held.
TEST_F(ServerTest, AReaderThatStopsReadingIsCut) {
  constexpr size_t kReport = 512 * 1024;
  Options o;
  o.limits.data_idle_timeout_ms = 1000;
  o.limits.report_answer_per_address = 2 * kReport;
  Start(std::move(o));
  // Far more than the kernel's buffers take: a loopback connection whose
  // reader has stopped still absorbed over 6 MB here, with the largest send
  // buffer at its usual 4 MiB.
  PostReports(server_->http_port(), 24, kReport);
  auto stalled = ClientFrom("127.0.0.2", server_->http_port(), 4096);
  stalled->Send("GET /api/reports?limit=100 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(stalled->ReadAll(2000, nullptr, 15), "HTTP/1.1 200 OK");
  // Refused while the stalled answer holds its address's room, served again
  // once it is cut.
  const auto second = [&] {
    auto c = ClientFrom("127.0.0.2", server_->http_port());
    c->Send("GET /reports/1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return c->ReadAll(3000).substr(0, 12);
  };
  EXPECT_EQ(second(), "HTTP/1.1 503");
  // The answer keeps moving until the kernel's buffers are full, which on a
  // slow (sanitized, loaded) build takes many seconds; then the idle limit.
  EXPECT_TRUE(WaitUntil([&] { return second() == "HTTP/1.1 200"; }, 60000));
  bool closed = false;
  const std::string got = stalled->ReadAll(3000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(ResponseBody("HTTP/1.1 200 OK" + got)) << "a cut answer must not look complete";
}

}  // namespace
}  // namespace ombrel::testserver
