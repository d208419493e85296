// The speed engine against the reference test server on loopback, and against
// small stand-ins where a test needs the server to misbehave: a configuration
// that names a data port nobody listens on, or an upload report that lies.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/handle.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/reference_server_test_util.h"
#include "engine/core/server_config.h"
#include "engine/core/target_policy_test_util.h"
#include "engine/speed/latency_figures.h"
#include "engine/speed/log_capture_test_util.h"
#include "engine/speed/speed_engine.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/loopback_listener_test_util.h"
#include "platform/socket.h"
#include "platform/wait_until_test_util.h"
#include "protocol/speed_wire.h"

namespace ombrel::engine {
namespace {

using platform::testing_support::WaitUntil;

using platform::Family;
using platform::SockAddr;
using platform::Socket;

using TestServer = testutil::ReferenceServer;

struct RunResult {
  int state = 0;
  int error = 0;
  int kbps = 0;
  int http = -1;
  int sessions = 0;
  int64_t bytes = 0;
  std::string log;
  SpeedResult result;
};

struct RunOptions {
  int direction = kSpeedDownload;
  int transport = kTransportSocket;
  int use_sessions = 1;
  int sessions = 1;
  int length_ms = 1000;
  int latency = 0;
};

RunResult RunSpeed(const std::string& server, const RunOptions& o) {
  ClearServerConfigCache();
  ScopedLogCapture log;
  RunResult r;
  SpeedTestHandle* h = nullptr;
  EXPECT_EQ(CreateSpeedTest(o.direction, &h, server.c_str(), o.length_ms, 0), 0);
  SetSpeedTestTransport(h, o.transport);
  SetSpeedTestRttCounts(h, 1, 1);
  SetSpeedTestSessions(h, o.use_sessions, o.sessions);
  SetSpeedTestLatency(h, o.latency);
  EXPECT_EQ(StartSpeedTest(h, 1), 0);
  GetSpeedTestState(h, &r.state);
  if (r.state == kStateFailed) r.error = GetLastTestError();
  int qos = 0;
  GetSpeedTestBandwidth(h, &r.kbps, &qos);
  GetSpeedTestHttpUsed(h, &r.http);
  GetSpeedTestSessions(h, &r.sessions);
  GetSpeedTestTotalBytes(h, &r.bytes);
  GetSpeedTestResult(h, &r.result);
  DestroySpeedTest(h);
  r.log = log.Text();
  return r;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SpeedLoopbackTest : public testing::Test {
 protected:
  // Starts a server with the given options or fails the test.
  std::unique_ptr<TestServer> Server(const std::vector<std::string>& extra = {}) {
    auto s = std::make_unique<TestServer>();
    EXPECT_TRUE(s->Start(extra)) << "test server did not come up";
    return s;
  }
};

TEST_F(SpeedLoopbackTest, DirectionsTransportsAndSessions) {
  auto server = Server({"--xfer", "2000000000"});
  struct Case {
    const char* name;
    int direction, transport, sessions;
    int want_http;
  } cases[] = {
      {"download socket", kSpeedDownload, kTransportSocket, 1, 0},
      {"download http", kSpeedDownload, kTransportHttp, 1, 1},
      {"upload socket", kSpeedUpload, kTransportSocket, 1, 0},
      {"upload http", kSpeedUpload, kTransportHttp, 1, 1},
      {"download socket, three sessions", kSpeedDownload, kTransportSocket, 3, 0},
      {"upload socket, three sessions", kSpeedUpload, kTransportSocketThenHttp, 3, 0},
      {"download http, two sessions", kSpeedDownload, kTransportHttp, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.direction = c.direction;
    o.transport = c.transport;
    o.sessions = c.sessions;
    const RunResult r = RunSpeed(server->Text(), o);
    EXPECT_EQ(r.state, kStateComplete) << r.log;
    EXPECT_GT(r.kbps, 0) << r.log;
    EXPECT_EQ(r.http, c.want_http);
    EXPECT_EQ(r.sessions, c.sessions);
    if (c.sessions > 1) {
      EXPECT_TRUE(Has(r.log, "Session  2: ")) << r.log;
    }
    EXPECT_TRUE(Has(r.log, c.direction == kSpeedUpload ? "Speed analysis - (Upload)"
                                                       : "Speed analysis - (Download)"));
    if (c.direction == kSpeedUpload) {
      EXPECT_TRUE(Has(r.log, "Upload report complete [")) << r.log;
    }
  }
}

// Round trips beside the transfer: idle ones before it, loaded ones while it
// runs, taken by the UDP echo where the server has one; none when not asked
// for or when the server has no latency endpoint.
TEST_F(SpeedLoopbackTest, RoundTripsUnderLoad) {
  auto server = Server({"--xfer", "2000000000"});
  auto without = Server({"--xfer", "2000000000", "--no-latency"});
  const struct {
    const char* name;
    TestServer* server;
    int direction;
    int use_sessions, sessions;
    int latency;
    bool figures;
  } cases[] = {
      {"download", server.get(), kSpeedDownload, 1, 1, 1, true},
      {"upload, two sessions", server.get(), kSpeedUpload, 1, 2, 1, true},
      // The pre-test runs between the idle and the loaded round trips.
      {"download after a pre-test", server.get(), kSpeedDownload, 1, 0, 1, true},
      {"not asked for", server.get(), kSpeedDownload, 1, 1, 0, false},
      {"a server without the endpoint", without.get(), kSpeedDownload, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.direction = c.direction;
    o.use_sessions = c.use_sessions;
    o.sessions = c.sessions;
    o.latency = c.latency;
    const RunResult r = RunSpeed(c.server->Text(), o);
    ASSERT_EQ(r.state, kStateComplete) << r.log;
    EXPECT_GT(r.kbps, 0);
    EXPECT_EQ(r.result.latency.has_value(), c.figures) << r.log;
    EXPECT_EQ(Has(r.log, "Server has no latency endpoint"), c.server == without.get()) << r.log;
    if (!r.result.latency) continue;
    const LatencyFigures& f = *r.result.latency;
    EXPECT_EQ(f.method, "udp");
    EXPECT_EQ(f.idle_answered, kLatencyIdleProbes);
    // A one-second transfer at one probe every 100 ms.
    EXPECT_GE(f.loaded_answered + f.loaded_lost, 5);
    EXPECT_LE(f.loaded_answered + f.loaded_lost, 25);
    EXPECT_GT(f.loaded_answered, 0);
    EXPECT_GT(f.loaded_median_us, 0);
    EXPECT_LE(f.loaded_median_us, f.loaded_p90_us);
    EXPECT_LT(f.loaded_p90_us, 2'000'000) << "loopback";
    EXPECT_EQ(f.rpm, ResponsivenessRpm(f.loaded_median_us));
    ASSERT_FALSE(f.points.empty());
    for (size_t i = 1; i < f.points.size(); ++i) {
      EXPECT_GT(f.points[i].offset_ms, f.points[i - 1].offset_ms);
    }
    EXPECT_LE(f.points.back().offset_ms, 2 * o.length_ms);
    // Both echoes were measured; the log tells the other one too.
    EXPECT_TRUE(Has(r.log, "Round trips under load (tcp): median")) << r.log;
  }
}

TEST_F(SpeedLoopbackTest, PreTestEstimatesSessions) {
  auto server = Server({"--xfer", "2000000000"});
  RunOptions o;
  o.sessions = 0;
  const RunResult r = RunSpeed(server->Text(), o);
  EXPECT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_TRUE(Has(r.log, "\nPerforming pre-test to estimate sockets required\n"));
  EXPECT_TRUE(Has(r.log, "\nPre-test estimates ")) << r.log;
  EXPECT_GE(r.sessions, 1);
  EXPECT_LE(r.sessions, 32);
}

TEST_F(SpeedLoopbackTest, TransferLimitStopsTheSession) {
  // Loopback moves a few megabytes within one millisecond, and a transfer
  // that spans no millisecond has no rate; the limit is large enough that its
  // data always spans several.
  constexpr int64_t kLimit = 30'000'000;
  auto server = Server({"--xfer", std::to_string(kLimit)});
  RunOptions o;
  o.length_ms = 4000;
  const RunResult r = RunSpeed(server->Text(), o);
  EXPECT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_TRUE(Has(r.log, "Server data limit reached - terminating test\n")) << r.log;
  EXPECT_GE(r.bytes, kLimit - 65535);
  EXPECT_LT(r.bytes, kLimit + 10 * 65535);
}

TEST_F(SpeedLoopbackTest, BusyServerRefusesTheTicket) {
  auto server = Server({"--xfer", "2000000000", "--max-tests", "1"});
  ClearServerConfigCache();
  // One test holds the only slot while a second asks for a ticket.
  SpeedTestHandle* first = nullptr;
  ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &first, server->Text().c_str(), 3000, 0), 0);
  SetSpeedTestRttCounts(first, 0, 0);
  ASSERT_EQ(StartSpeedTest(first, 0), 0);
  int state = 0;
  ASSERT_TRUE(WaitUntil(
      [&] { return GetSpeedTestState(first, &state) != 0 || state >= kStateTesting; }, 5000));
  ASSERT_EQ(state, kStateTesting);
  RunOptions o;
  const RunResult r = RunSpeed(server->Text(), o);
  EXPECT_EQ(r.state, kStateFailed);
  EXPECT_EQ(r.error, kErrServerBusy);
  EXPECT_TRUE(Has(r.log, "busy\n")) << r.log;
  DestroySpeedTest(first);
}

TEST_F(SpeedLoopbackTest, TicketDelayShowsProgressOverTheWait) {
  auto server = Server({"--xfer", "2000000000", "--ticket-delay", "1500"});
  ClearServerConfigCache();
  SpeedTestHandle* h = nullptr;
  ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &h, server->Text().c_str(), 1000, 0), 0);
  SetSpeedTestRttCounts(h, 0, 0);
  ASSERT_EQ(StartSpeedTest(h, 0), 0);
  std::vector<int> waiting;
  int state = 0;
  const int64_t start = platform::NowMs();
  while (GetSpeedTestState(h, &state) == 0 && state <= kStateTesting &&
         platform::NowMs() - start < 20000) {
    int percent = 0;
    if (state == kStateWaitingForServer && GetSpeedTestProgress(h, &percent) == 0) {
      waiting.push_back(percent);
    }
    platform::SleepMs(50);
  }
  EXPECT_EQ(state, kStateComplete);
  ASSERT_FALSE(waiting.empty());
  EXPECT_TRUE(std::is_sorted(waiting.begin(), waiting.end()));
  EXPECT_GE(waiting.back(), 70);
  EXPECT_LE(waiting.back(), 100);
  EXPECT_GE(platform::NowMs() - start, 1500);
  DestroySpeedTest(h);
}

TEST_F(SpeedLoopbackTest, DestroyMidTransferEndsEverySession) {
  auto server = Server({"--xfer", "20000000000"});
  struct Case {
    const char* name;
    int direction, sessions;
  } cases[] = {{"download", kSpeedDownload, 3}, {"upload", kSpeedUpload, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearServerConfigCache();
    SpeedTestHandle* h = nullptr;
    ASSERT_EQ(CreateSpeedTest(c.direction, &h, server->Text().c_str(), 8000, 0), 0);
    SetSpeedTestRttCounts(h, 0, 0);
    SetSpeedTestSessions(h, 1, c.sessions);
    ASSERT_EQ(StartSpeedTest(h, 0), 0);
    int percent = 0;
    WaitUntil([&] { return GetSpeedTestProgress(h, &percent) != 0 || percent >= 10; }, 5000);
    ASSERT_GE(percent, 10);
    const int64_t before = platform::NowMs();
    EXPECT_EQ(DestroySpeedTest(h), 0);
    // Every session sees Terminate within one receive or send wait.
    EXPECT_LT(platform::NowMs() - before, 1000);
  }
}

// ---------------------------------------------------------------------------
// Stand-ins

// Reads one request head ("...\r\n\r\n") from a socket, leaving what follows
// it unread; "" on failure.
std::string ReadHead(Socket& s, const std::atomic<bool>& stop) {
  testutil::RecordedRequest request;
  return testutil::ReadHttpRequest(s, &request, stop, true, 5000) ? request.head : "";
}

void Respond(Socket& s, const std::string& body) {
  const std::string reply =
      testutil::LoopbackHttpServer::Response("200 OK", "Connection: close\r\n", body);
  s.Send(reply.data(), reply.size());
}

// A loopback listener whose connections are served on threads of their own;
// everything stops and is joined with the object.
using Listener = platform::testing_support::LoopbackListener;

// Relays a connection to 127.0.0.1:port after `head`, until either side closes.
void Relay(Socket& client, const std::string& head, int port, std::atomic<bool>& stop) {
  Socket up = Socket::Open(Family::kIPv4, platform::SocketType::kStream);
  if (!up.valid() ||
      up.Connect(SockAddr::Loopback(Family::kIPv4, static_cast<uint16_t>(port))) != 0)
    return;
  up.Send(head.data(), head.size());
  std::vector<char> buffer(65536);
  while (!stop) {
    const int ready = platform::WaitAnyReadable({client.fd(), up.fd()}, 100);
    if (ready < 0) {
      if (ready == -2) return;
      continue;
    }
    Socket& from = ready == 0 ? client : up;
    Socket& to = ready == 0 ? up : client;
    const long n = from.Recv(buffer.data(), buffer.size());
    if (n <= 0) return;
    for (long sent = 0; sent < n;) {
      const long m = to.Send(buffer.data() + sent, static_cast<size_t>(n - sent));
      if (m <= 0) return;
      sent += m;
    }
  }
}

// Serves the configuration itself, naming the given data ports, and relays
// every other request to the real server's web port.
std::unique_ptr<Listener> ConfigShim(int download_port, int upload_port, int real_http_port) {
  return std::make_unique<Listener>([=](Socket& c, std::atomic<bool>& stop) {
    const std::string head = ReadHead(c, stop);
    if (head.empty()) return;
    if (Has(head, "SpindraServer/kvr")) {
      Respond(c, "kvr.version=5.67\nkvr.download.port=" + std::to_string(download_port) +
                     "\nkvr.upload.port=" + std::to_string(upload_port) +
                     "\nkvr.xfer=2000000000\nkvr.clientip=127.0.0.1\n");
    } else if (Has(head, "SpindraServer/rtapass")) {
      Respond(c, "digest");
    } else if (Has(head, "SpindraServer/acmcaps") || Has(head, "SpindraServer/ticket")) {
      Respond(c, "ok");
    } else {
      Relay(c, head, real_http_port, stop);
    }
  });
}

TEST_F(SpeedLoopbackTest, BlockedDataPort) {
  auto server = Server({"--xfer", "2000000000"});
  const int dead = platform::FreeLoopbackPort();
  auto shim = ConfigShim(dead, dead, server->http_port);
  const std::string text = "127.0.0.1:" + std::to_string(shim->port());
  struct Case {
    const char* name;
    int direction, transport;
    int want_state, want_error, want_http;
    int sessions = 1;
  } cases[] = {
      {"download falls back to HTTP", kSpeedDownload, kTransportSocketThenHttp, kStateComplete, 0,
       1},
      {"upload falls back to HTTP", kSpeedUpload, kTransportSocketThenHttp, kStateComplete, 0, 1},
      {"socket only fails", kSpeedDownload, kTransportSocket, kStateFailed, kErrServerUnreachable,
       0},
      {"every session failing fails the test", kSpeedUpload, kTransportSocket, kStateFailed,
       kErrServerUnreachable, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.direction = c.direction;
    o.transport = c.transport;
    o.sessions = c.sessions;
    const RunResult r = RunSpeed(text, o);
    EXPECT_EQ(r.state, c.want_state) << r.log;
    EXPECT_EQ(r.error, c.want_error);
    if (c.want_state == kStateComplete) {
      EXPECT_EQ(r.http, c.want_http);
      EXPECT_TRUE(Has(r.log, "Socket test failed to 127.0.0.1. Switching to HTTP\n")) << r.log;
    }
  }
}

TEST_F(SpeedLoopbackTest, NoDedicatedPortsMeansHttp) {
  auto server = Server({"--xfer", "2000000000"});
  auto shim = ConfigShim(0, 0, server->http_port);
  RunOptions o;  // socket only, yet the server offers no socket port
  const RunResult r = RunSpeed("127.0.0.1:" + std::to_string(shim->port()), o);
  EXPECT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_EQ(r.http, 1);
}

// An HTTP upload the server would not set up is not sent: random bytes on
// a connection without a request would be timed as an upload that nothing
// counts. The session fails, and the test with it.
TEST_F(SpeedLoopbackTest, AnUploadTheServerDidNotSetUpIsNotSent) {
  const struct {
    const char* what;
    std::string create_answer;
    const char* log_line;
  } cases[] = {
      {"refused",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "Failed to get upload result set. Result Code: 503.\n"},
      {"no upload id",
       testutil::LoopbackHttpServer::Response("200 OK", "Connection: close\r\n", "other=1\n"),
       "Failed to get upload result set. Result Code: 200.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Serves the configuration (HTTP only) and its requests, and counts the
    // bytes of connections that never make one.
    std::atomic<size_t> stray{0};
    Listener server([&](Socket& conn, std::atomic<bool>& stop) {
      std::string data;
      const int64_t end = platform::NowMs() + 3000;
      while (!stop && platform::NowMs() < end && data.find("\r\n\r\n") == std::string::npos) {
        if (platform::WaitReadable(conn, 50) != 1) continue;
        char buffer[4096];
        const long n = conn.Recv(buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
      }
      if (!data.starts_with("GET ")) {
        stray += data.size();
      } else if (Has(data, "SpindraServer/kvr")) {
        Respond(conn,
                "kvr.version=5.67\nkvr.download.port=0\nkvr.upload.port=0\n"
                "kvr.xfer=2000000000\nkvr.clientip=127.0.0.1\n");
      } else if (Has(data, "createupload")) {
        conn.Send(c.create_answer.data(), c.create_answer.size());
      } else {
        Respond(conn, Has(data, "rtapass") ? "digest" : "ok");
      }
    });
    RunOptions o;
    o.direction = kSpeedUpload;
    const RunResult r = RunSpeed("127.0.0.1:" + std::to_string(server.port()), o);
    EXPECT_EQ(r.state, kStateFailed) << r.log;
    EXPECT_EQ(r.error, kErrNoData);
    EXPECT_TRUE(Has(r.log, c.log_line)) << r.log;
    EXPECT_EQ(stray.load(), 0u);
  }
}

// A web page's run reaches public addresses only: a test server on this
// machine gets not one connection, and the test fails as forbidden.
TEST_F(SpeedLoopbackTest, APageRunSendsNothingToATestServerItMayNotReach) {
  std::atomic<int> connections{0};
  Listener server([&](Socket&, std::atomic<bool>&) { ++connections; });
  testutil::ScopedPolicyRun page(true, false);
  ClearServerConfigCache();
  SpeedTestHandle* h = nullptr;
  const std::string text = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &h, text.c_str(), 1000, 0), 0);
  ASSERT_EQ(StartSpeedTest(h, 1), 0);
  int state = 0;
  GetSpeedTestState(h, &state);
  EXPECT_EQ(state, kStateFailed);
  EXPECT_EQ(GetLastTestError(), kErrForbidden);
  EXPECT_EQ(connections.load(), 0);
  EXPECT_TRUE(Has(page.Log(), testutil::ScopedPolicyRun::RefusalLine("127.0.0.1", "loopback")))
      << page.Log();
  DestroySpeedTest(h);
}

// A download server that streams on its first connection only and keeps every
// later one open without a byte.
std::unique_ptr<Listener> OneStreamDownloadServer() {
  auto served = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<Listener>([served](Socket& c, std::atomic<bool>& stop) {
    const bool streams = served->fetch_add(1) == 0;
    std::vector<char> chunk(65536, 'x');
    while (!stop) {
      if (!streams) {
        char b[256];
        if (platform::WaitReadable(c, 100) == 1 && c.Recv(b, sizeof b) <= 0) return;
        continue;
      }
      if (platform::WaitWritable(c, 100) != 1) continue;
      if (c.Send(chunk.data(), chunk.size()) <= 0) return;
    }
  });
}

TEST_F(SpeedLoopbackTest, SessionsWithoutDataDoNotSinkTheTest) {
  auto server = Server({"--xfer", "2000000000"});
  auto download = OneStreamDownloadServer();
  auto shim = ConfigShim(download->port(), 0, server->http_port);
  RunOptions o;
  o.sessions = 3;
  const RunResult r = RunSpeed("127.0.0.1:" + std::to_string(shim->port()), o);
  EXPECT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_GT(r.kbps, 0);
  // Two of the three sessions got nothing; the log names them.
  size_t failed = 0;
  for (size_t at = 0; (at = r.log.find("failed: No data\n", at)) != std::string::npos; ++at)
    ++failed;
  EXPECT_EQ(failed, 2u) << r.log;
}

// An upload server that swallows data until "**STOP**" and then answers with
// the given report bytes.
std::unique_ptr<Listener> LyingUploadServer(std::string report) {
  return std::make_unique<Listener>([report](Socket& c, std::atomic<bool>& stop) {
    protocol::speed::StreamMatcher matcher(protocol::speed::kStopCommand);
    std::vector<char> buffer(65536);
    while (!stop) {
      if (platform::WaitReadable(c, 100) != 1) continue;
      const long n = c.Recv(buffer.data(), buffer.size());
      if (n <= 0) return;
      if (matcher.Feed(buffer.data(), static_cast<size_t>(n)) != std::string_view::npos) break;
    }
    // Closing after the report ends a short one at once instead of after the
    // agent's wait.
    c.Send(report.data(), report.size());
  });
}

TEST_F(SpeedLoopbackTest, LyingUploadReports) {
  auto server = Server({"--xfer", "2000000000"});
  std::string out_of_range;
  protocol::speed::AppendBigEndian32(&out_of_range, 3);
  for (uint32_t v : {5u, 1000u, 0xFFFFFFFFu, 7u, 900u, 0xFFFFFFFFu}) {
    protocol::speed::AppendBigEndian32(&out_of_range, v);
  }
  std::string huge;
  protocol::speed::AppendBigEndian32(&huge, 2'000'000);
  std::string short_report;
  protocol::speed::AppendBigEndian32(&short_report, 1000);
  protocol::speed::AppendBigEndian32(&short_report, 1);
  struct Case {
    const char* name;
    std::string report;
    const char* log_line;
  } cases[] = {
      {"samples outside the test", out_of_range,
       "Upload report: 1 samples outside the 1000 ms test ignored\n"},
      {"a count of two million", huge, "Upload report rejected - bad size\n"},
      {"fewer samples than announced", short_report,
       "Failed to receive upload speed times [0 of 1000 received]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = LyingUploadServer(c.report);
    auto shim = ConfigShim(0, upload->port(), server->http_port);
    RunOptions o;
    o.direction = kSpeedUpload;
    const RunResult r = RunSpeed("127.0.0.1:" + std::to_string(shim->port()), o);
    EXPECT_EQ(r.state, kStateComplete) << r.log;
    EXPECT_TRUE(Has(r.log, c.log_line)) << r.log;
  }
}

}  // namespace
}  // namespace ombrel::engine
