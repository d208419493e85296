// The server in this process, with its time limits shortened, driven by plain
// sockets: what must hold at the limits.

#include "testserver/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/socket.h"
#include "protocol/speed_wire.h"

namespace ombrel::testserver {
namespace {

namespace speed = protocol::speed;
using platform::SockAddr;
using platform::Socket;

using Client = platform::testing_support::LoopbackClient;

class ServerTest : public ::testing::Test {
 protected:
  void Start(Options o) {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("ombrel-server-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    o.addr = "127.0.0.1";
    o.http_port = o.download_port = o.upload_port = 0;
    o.data_dir = dir_.string();
    o.web_dir = dir_.string();
    server_ = std::make_unique<Server>(std::move(o));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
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
    c.Send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string r = c.ReadAll(3000);
    const size_t body = r.find("\r\n\r\n");
    return body == std::string::npos ? r : r.substr(0, r.find("\r\n")) + "|" + r.substr(body + 4);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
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
      {"half a request head", server_->http_port(), "GET / HTTP/1.1\r\nHo", "HTTP/1.1 408"},
      {"half a report body", server_->http_port(),
       "POST /spindra/SpindraServer/report HTTP/1.1\r\nContent-Length: 100\r\n\r\nplugin=",
       "HTTP/1.1 408"},
      {"upload port without command", server_->upload_port(), "", ""},
      {"upload port half a command", server_->upload_port(), "**TESTLEN", ""},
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

TEST_F(ServerTest, DownloadHoldsItsTransferLimitAndStillAnswersStop) {
  Options o = Short();
  o.xfer = 100000;
  o.limits.download_time_limit_ms = 5000;
  o.limits.stop_wait_ms = 2000;
  Start(std::move(o));
  Client c(server_->download_port());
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

TEST_F(ServerTest, DownloadEndsAtItsTimeLimitWithoutStop) {
  Start(Short());
  Client c(server_->download_port());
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
  Client c(server_->upload_port());
  ASSERT_TRUE(c.Send(speed::FormatTestLength(2000) + std::string(1000, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c.Send(std::string(500, 'b') + "**ST"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  for (std::string garbage : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(70000, '\xff'),
                              std::string("**TESTLENGTH=abc**")}) {
    SCOPED_TRACE(garbage.substr(0, 20));
    Client c(server_->upload_port());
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
    Client data(server_->download_port());
    data.ReadAll(100);
    EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|MAX\n");
  }
  // Its data connection is over, so is the test.
  std::string answer;
  for (int i = 0; i < 20; ++i) {
    answer = Get("/spindra/SpindraServer/ticket/ra");
    if (answer.find("MAX") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answer, "HTTP/1.1 200 OK|2,1200\n");
}

TEST_F(ServerTest, AnUnusedTicketExpires) {
  Options o;
  o.max_tests = 1;
  o.limits.ticket_lease_ms = 200;
  Start(std::move(o));
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|1,0\n");
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|MAX\n");
  // A client that took a ticket and never tested does not block others for ever.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(Get("/spindra/SpindraServer/ticket/ra"), "HTTP/1.1 200 OK|2,0\n");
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
  post.Send("POST " + speed::FormatUploadPath(id, 1000) +
            " HTTP/1.1\r\nContent-type: text/plain\r\nContent-Length: 104000000\r\n\r\n");
  post.Send(std::string(300000, 'u'));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Asked while the upload is still open, as the agent does.
  const std::string report = Get(speed::FormatGetUploadPath(id));
  ASSERT_EQ(report.substr(0, 16), "HTTP/1.1 200 OK|");
  speed::AcmMetrics m;
  speed::HttpUploadReportParser p(&m);
  uint64_t total = 0;
  const std::string body = report.substr(16);
  p.Feed(body.data(), body.size(), [&](speed::UploadSample s) { total += s.bytes; });
  EXPECT_TRUE(p.complete());
  EXPECT_TRUE(p.metrics_done());
  EXPECT_EQ(total, 300000u);
  EXPECT_GT(m.mtu, 40u);
  // A second POST to the same id is refused.
  Client again(server_->http_port());
  again.Send("POST " + speed::FormatUploadPath(id, 1000) +
             " HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(again.ReadAll(2000).substr(0, 12), "HTTP/1.1 409");
}

TEST_F(ServerTest, ReportBodiesWaitedForAndStored) {
  Start(Options{});
  // A client that asks before sending its body is told to go on.
  Client c(server_->http_port());
  c.Send(
      "POST /spindra/SpindraServer/report HTTP/1.1\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadAll(1000, nullptr, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("plugin=act");
  const std::string reply = c.ReadAll(1000);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.substr(reply.size() - 16), "kvrid=1&testid=1");
  // Two requests on one connection, the second sent before the first answer.
  Client k(server_->http_port());
  k.Send(
      "POST /spindra/SpindraServer/report HTTP/1.1\r\nContent-Length: 12\r\n\r\nplugin=speed"
      "GET /spindra/SpindraServer/acmcaps HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string both = k.ReadAll(2000);
  EXPECT_NE(both.find("kvrid=2&testid=2"), std::string::npos) << both;
  EXPECT_NE(both.find("acmver=1"), std::string::npos) << both;
}

TEST_F(ServerTest, EmptyHttpUploadIsAnsweredAtOnce) {
  Start(Options{});
  const std::string created = Get("/spindra/plugin/speed/createupload");
  const std::string id = created.substr(26, created.find('\n') - 26);
  Client post(server_->http_port());
  post.Send("POST " + speed::FormatUploadPath(id, 1000) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.ReadAll(1000).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(Get(speed::FormatGetUploadPath(id)).substr(0, 24), "HTTP/1.1 200 OK|len=0\ntc");
}

}  // namespace
}  // namespace ombrel::testserver
