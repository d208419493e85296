/*
 * Tests the server side of TLS, from building a context out of certificate and key files (with the
 * log lines and console output each failure gives) to secure WebSocket listeners carrying traffic,
 * timing out silent handshakes, ending failed ones alone and limiting protocol versions and TLS
 * 1.2 suites. Before each test the fixture points the agent log at a scratch file, installs a
 * RecordingHandler and selects the test PKI's leaf pair, so listeners started afterwards use it.
 * TearDown stops every started server before clearing the handler and resetting the files to their
 * defaults, so no later test sees this test's handler or paths.
 */
#include "server/tls_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_log.h"
#include "base/log_path_test_util.h"
#include "platform/clock.h"
#include "server/http_session.h"
#include "server/listeners.h"
#include "server/message_handler.h"
#include "server/server_test_util.h"
#include "server/tls_test_util.h"
#include "server/websocket_frame.h"

namespace ombrel::server {
namespace {

using namespace testing_support;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps each "\n" as written; the temporary stream is flushed and closed when the
// statement ends, so the file is complete on return.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = base::TestLogPath();
    base::SetAgentLogPath(log_path_);
    handler_ = std::make_shared<RecordingHandler>();
    SetMessageHandler(handler_);
    // Secure listeners created from here on take these paths through CurrentTlsFiles().
    SetTlsFiles({pki_.leaf_cert_path, pki_.leaf_key_path});
  }
  void TearDown() override {
    for (auto& s : servers_) s->Stop();
    SetMessageHandler(nullptr);
    SetTlsFiles({});
  }

  // Port 0 lets the system choose the port; it is known only once WaitActive sees "Active" and a
  // positive bound port. On failure it returns nullptr after a failed expectation.
  WebSocketServer* StartSecure(platform::Clock* clock = nullptr) {
    auto server = WebSocketServer::Create(0, true, "127.0.0.1", clock);
    EXPECT_NE(server, nullptr);
    if (!server) return nullptr;
    EXPECT_TRUE(server->HasAcceptThread());
    EXPECT_TRUE(WaitActive(*server));
    servers_.push_back(std::move(server));
    return servers_.back().get();
  }

  // Upgrades a connected TLS client and has it say hello; its connection id.
  int UpgradeAndIdentify(TlsClient& c) {
    // Counting from the current size makes WaitForCount wait for this client's hello, not for
    // messages other clients sent earlier.
    const size_t before = handler_->messages().size();
    std::string answer;
    EXPECT_TRUE(c.Send(UpgradeRequest()));
    EXPECT_TRUE(c.Read(kUpgradeAnswer.size(), &answer));
    EXPECT_EQ(answer, kUpgradeAnswer);
    EXPECT_TRUE(c.Send(TextFrame("hello")));
    EXPECT_TRUE(handler_->WaitForCount(before + 1));
    const std::string routed = handler_->messages().back();
    // A routed message reads "Skt=<id>>text", and the id holds only digits, so the first '>' ends
    // the prefix: "Skt=17>hello" gives ">hello" here and 17 from RoutedId.
    EXPECT_EQ(routed.substr(routed.find('>')), ">hello");
    return RoutedId(routed);
  }

  std::string Log() const { return ReadFile(log_path_); }

  TestPki pki_;
  std::string log_path_;
  std::shared_ptr<RecordingHandler> handler_;
  // Outlives the servers, whose session threads read it until they stop.
  GatedClock clock_;
  std::vector<std::unique_ptr<WebSocketServer>> servers_;
};

TEST_F(TlsTest, ContextSetUpFromFiles) {
  const std::string garbage = pki_.dir + "/garbage.pem";
  WriteFile(garbage, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const std::string huge = pki_.dir + "/huge.pem";
  // The leaf certificate followed by kMaxTlsFileBytes newlines: the file opens, so it passes the
  // existence check, but ReadSmallFile refuses it by size although its PEM would parse.
  WriteFile(huge, ReadFile(pki_.leaf_cert_path) + std::string(kMaxTlsFileBytes, '\n'));
  const std::string missing = pki_.dir + "/missing.pem";
  struct Case {
    const char* what;
    std::string cert, key;
    bool ok;
    std::vector<std::string> log;
    // Nothing of OpenSSL's on the console: it was never asked.
    bool quiet = false;
  };
  // Missing files are caught by the open check before OpenSSL reads anything, and that check
  // clears the error queue, so those cases and the success case expect an empty console; the other
  // failures print OpenSSL's error queue to stderr, which is left unchecked.
  const std::vector<Case> cases = {
      {"matching pair", pki_.leaf_cert_path, pki_.leaf_key_path, true, {"SSL Success\n"}, true},
      {"missing certificate",
       missing,
       pki_.leaf_key_path,
       false,
       {"No certificate for wss: " + missing + " cannot be read\nSSL Failed to init\n"},
       true},
      {"missing key",
       pki_.leaf_cert_path,
       missing,
       false,
       {"No certificate for wss: " + missing + " cannot be read\nSSL Failed to init\n"},
       true},
      {"both missing",
       missing,
       missing,
       false,
       {"No certificate for wss: " + missing + " cannot be read\nSSL Failed to init\n"},
       true},
      {"key of another certificate",
       pki_.leaf_cert_path,
       pki_.other_key_path,
       false,
       {"SSL_CTX_check_private_key failed\n", "SSL Failed to init\n"}},
      {"certificate that does not decode",
       garbage,
       pki_.leaf_key_path,
       false,
       {"SSL_CTX_use_certificate failed\n", "SSL Failed to init\n"}},
      {"certificate file beyond the size limit",
       huge,
       pki_.leaf_key_path,
       false,
       {"SSL_CTX_use_certificate failed\n", "SSL Failed to init\n"}},
      {"key file given as the certificate",
       pki_.leaf_key_path,
       pki_.leaf_key_path,
       false,
       {"SSL_CTX_use_certificate failed\n", "SSL Failed to init\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case logs to its own file, suffixed with its index, so a line expected for one case
    // cannot be found in another case's output.
    const std::string log_path = log_path_ + "." + std::to_string(&c - cases.data());
    base::SetAgentLogPath(log_path);
    // PrintErrorQueue writes to stderr, which is captured here so the quiet cases can require that
    // it stays empty.
    testing::internal::CaptureStderr();
    auto ctx = CreateTlsServerContext({c.cert, c.key});
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.ok);
    if (c.quiet) {
      EXPECT_EQ(console, "");
    }
    const std::string log = ReadFile(log_path);
    for (const auto& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << log;
    // In the "key of another certificate" case both files load and only SSL_CTX_check_private_key
    // fails; none of the failures may log success.
    if (!c.ok) {
      EXPECT_EQ(log.find("SSL Success"), std::string::npos);
    }
  }
}

TEST_F(TlsTest, UnsetPathsFallBackToTheFilesBesideTheExecutable) {
  // The empty certificate path is replaced by the default beside the executable, while the given
  // key path is kept as it is.
  SetTlsFiles({"", pki_.leaf_key_path});
  TlsFiles f = CurrentTlsFiles();
  EXPECT_EQ(f.certificate, DefaultTlsFiles().certificate);
  EXPECT_EQ(f.key, pki_.leaf_key_path);
  EXPECT_NE(f.certificate.find(kDefaultCertificateFile), std::string::npos);
}

TEST_F(TlsTest, SessionOverTlsCarriesMessagesBothWays) {
  WebSocketServer* s = StartSecure();
  ASSERT_NE(s, nullptr);
  TlsClient c(pki_.ca.get());
  ASSERT_TRUE(c.Connect("127.0.0.1", s->BoundPort()));
  const int id = UpgradeAndIdentify(c);
  ASSERT_GT(id, 0);
  // Large enough for several TLS records in one WebSocket frame, each way.
  const std::string big(20000, 'x');
  ASSERT_TRUE(c.Send(TextFrame(big)));
  ASSERT_TRUE(handler_->WaitForCount(2));
  const std::string routed = handler_->messages().back();
  EXPECT_EQ(routed.substr(routed.find('>') + 1), big);
  // DeliverToSession takes the same "Skt=<id>>" form the handler receives, and the session sends
  // the text to that connection as one frame.
  EXPECT_TRUE(s->DeliverToSession("Skt=" + std::to_string(id) + ">" + std::string(300, 'y')));
  auto frame = c.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->second, std::string(300, 'y'));
}

TEST_F(TlsTest, BytesHeldByTheTlsLayerAreReadWithoutWaitingForTheSocket) {
  // A record larger than the room left in the session's buffer: the read
  // takes what fits and the TLS layer keeps the rest, with nothing left on
  // the socket to signal it. The tail of the record holds a whole message.
  WebSocketServer* s = StartSecure();
  ASSERT_NE(s, nullptr);
  TlsClient c(pki_.ca.get());
  ASSERT_TRUE(c.Connect("127.0.0.1", s->BoundPort()));
  UpgradeAndIdentify(c);
  // kSessionBufferSize - 15 bytes of payload, so the frame comes close to filling the session's
  // buffer.
  const std::string big = TextFrame(std::string(kSessionBufferSize - 15, 'b'));
  const size_t first = 16000;  // one record, read whole
  const uint64_t before = s->ReceivedBytes();
  ASSERT_TRUE(c.Send(big.substr(0, first)));
  ASSERT_TRUE(WaitUntil([&] { return s->ReceivedBytes() >= before + first; }));
  const std::string rest = big.substr(first) + TextFrame("two");
  // What follows the first 16000 bytes must exceed the room they leave in the buffer, so the
  // session cannot take the second record in one read and the TLS layer keeps its tail.
  ASSERT_GT(rest.size(), kSessionBufferSize - 1 - first);
  ASSERT_TRUE(c.Send(rest));
  // Three messages are hello, the big frame and "two"; nothing more is sent, so "two" arrives only
  // if the session reads the held bytes without waiting for the socket.
  ASSERT_TRUE(handler_->WaitForCount(3, 2000));
  const std::string last = handler_->messages()[2];
  EXPECT_EQ(last.substr(last.find('>')), ">two");
}

// Drives a TlsConnection directly, with no session, to see how Read and HasPending behave on small
// reads.
TEST_F(TlsTest, ConnectionKeepsRecordBytesBeyondASmallRead) {
  auto ctx = CreateTlsServerContext({pki_.leaf_cert_path, pki_.leaf_key_path});
  ASSERT_NE(ctx, nullptr);
  platform::Socket listener =
      platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
  ASSERT_EQ(listener.Bind(*platform::SockAddr::Parse("127.0.0.1", 0)), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  const int port = listener.LocalAddress()->port();
  TlsClient c(pki_.ca.get());
  ASSERT_TRUE(c.ConnectTcp("127.0.0.1", port));
  platform::Socket conn = listener.Accept();
  ASSERT_TRUE(conn.valid());
  // Handshake and Read never block, and they rely on the socket returning at once when no data is
  // there.
  conn.SetNonBlocking(true);
  auto tls = ctx->NewConnection(conn.fd());
  ASSERT_NE(tls, nullptr);
  // The client handshakes on its own thread while the server steps here.
  std::thread client([&] {
    EXPECT_TRUE(c.ConnectTlsOnly());
    EXPECT_TRUE(c.Send(std::string(100, 'r')));
  });
  const int64_t deadline = platform::NowMs() + 3000;
  TlsConnection::Step step;
  // Each kWantRead or kWantWrite step waits up to 50 ms for the socket and tries again; the
  // deadline ends the test rather than letting it hang.
  while ((step = tls->Handshake()) != TlsConnection::Step::kDone) {
    ASSERT_NE(step, TlsConnection::Step::kFailed);
    ASSERT_LT(platform::NowMs(), deadline);
    platform::WaitReadable(conn, 50);
  }
  client.join();
  std::string got;
  // Ten-byte reads of a 100-byte record: each read leaves the rest inside the TLS layer, where the
  // socket gives no sign of it.
  char buf[10];
  while (got.size() < 100 && platform::NowMs() < deadline) {
    // The socket is waited on only when the TLS layer holds nothing, since held bytes may never
    // make the socket readable again.
    if (!tls->HasPending()) platform::WaitReadable(conn, 50);
    const long n = tls->Read(buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.size() < 100) {
        EXPECT_TRUE(tls->HasPending()) << got.size();
      }
    }
  }
  EXPECT_EQ(got, std::string(100, 'r'));
  EXPECT_FALSE(tls->HasPending());
  // The handshake finished, so Shutdown sends the closing alert.
  tls->Shutdown();
}

TEST_F(TlsTest, SilentClientTimesOutWithoutHoldingUpAnother) {
  GatedClock& clock = clock_;
  // The handshake limit is measured on the gated clock, so the silent connection cannot time out
  // until the test advances it.
  WebSocketServer* s = StartSecure(&clock);
  ASSERT_NE(s, nullptr);
  TlsClient silent(pki_.ca.get());
  ASSERT_TRUE(silent.ConnectTcp("127.0.0.1", s->BoundPort()));
  ASSERT_TRUE(WaitUntil([&] { return s->SessionCount() == 1; }));

  TlsClient other(pki_.ca.get());
  ASSERT_TRUE(other.Connect("127.0.0.1", s->BoundPort()));
  // The second client completes its handshake and upgrade while the silent one is still waiting in
  // its handshake.
  EXPECT_GT(UpgradeAndIdentify(other), 0);

  std::string got;
  // 300 ms of real time pass without the gated clock moving, so the silent connection must still
  // be open.
  EXPECT_FALSE(silent.WaitPeerClosed(&got, 300));
  // One millisecond past the limit is enough to end the silent handshake.
  clock.Advance(HttpServerSession::kTlsHandshakeLimitMs + 1);
  EXPECT_TRUE(silent.WaitPeerClosed(&got, 3000));
  EXPECT_EQ(got, "");
  EXPECT_NE(Log().find("TLS handshake timed out"), std::string::npos);
  // The finished handshake is unaffected.
  EXPECT_TRUE(other.Send(TextFrame("still here")));
  EXPECT_TRUE(handler_->WaitForCount(2));
}

TEST_F(TlsTest, HandshakesThatFailEndOnlyTheirConnection) {
  WebSocketServer* s = StartSecure();
  ASSERT_NE(s, nullptr);
  {
    SCOPED_TRACE("plain HTTP to the secure port");
    TlsClient plain(pki_.ca.get());
    ASSERT_TRUE(plain.ConnectTcp("127.0.0.1", s->BoundPort()));
    ASSERT_TRUE(plain.SendPlain(UpgradeRequest()));
    std::string got;
    EXPECT_TRUE(plain.WaitPeerClosed(&got, 3000));
    // The secure port must close the plain connection without any HTTP answer.
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos);
  }
  {
    SCOPED_TRACE("client that trusts another CA");
    TlsClient stranger(pki_.other_ca.get());
    EXPECT_FALSE(stranger.Connect("127.0.0.1", s->BoundPort()));
  }
  {
    SCOPED_TRACE("client that expects another name");
    TlsClient wrong_name(pki_.ca.get());
    EXPECT_FALSE(wrong_name.Connect("127.0.0.1", s->BoundPort(), "elsewhere.localhost"));
  }
  // All three failed handshakes must have ended their sessions before a good client shows that the
  // listener still serves.
  EXPECT_TRUE(WaitUntil([&] { return s->SessionCount() == 0; }));
  EXPECT_NE(Log().find("TLS handshake failed"), std::string::npos);
  TlsClient good(pki_.ca.get());
  ASSERT_TRUE(good.Connect("127.0.0.1", s->BoundPort()));
  EXPECT_GT(UpgradeAndIdentify(good), 0);
}

TEST_F(TlsTest, OnlyTls12AndLaterAreAccepted) {
  WebSocketServer* s = StartSecure();
  ASSERT_NE(s, nullptr);
  const struct {
    int max_version;
    bool ok;
  } cases[] = {{TLS1_VERSION, false},
               {TLS1_1_VERSION, false},
               {TLS1_2_VERSION, true},
               {TLS1_3_VERSION, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_version);
    // The client's highest version is capped, so TLS 1.0 and 1.1 clients meet the server's TLS 1.2
    // minimum and fail.
    TlsClient client(pki_.ca.get(), c.max_version);
    EXPECT_EQ(client.Connect("127.0.0.1", s->BoundPort()), c.ok);
  }
}

// TLS 1.2 gives only forward secret AEAD suites, in the server's order
// whatever the client prefers, for ECDSA and RSA certificates alike.
TEST_F(TlsTest, Tls12OffersOnlyEcdheAeadSuitesInTheServersOrder) {
  const Pkey rsa_key = NewRsaKey();
  // An RSA leaf signed by the same CA, for the cases run against the RSA listener; the fixture's
  // leaf serves the ECDSA cases.
  const Cert rsa_leaf = NewCert(TestPki::kName, rsa_key.get(), pki_.ca.get(), pki_.ca_key.get(), false);
  const std::string rsa_cert_path = pki_.dir + "/rsa-leaf.pem";
  const std::string rsa_key_path = pki_.dir + "/rsa-leaf-key.pem";
  ASSERT_TRUE(WriteCertPem(rsa_cert_path, rsa_leaf.get()));
  ASSERT_TRUE(WriteKeyPem(rsa_key_path, rsa_key.get()));
  const int ecdsa_port = StartSecure()->BoundPort();
  // Only listeners started after this call use the RSA pair; the first listener keeps the
  // fixture's files.
  SetTlsFiles({rsa_cert_path, rsa_key_path});
  const int rsa_port = StartSecure()->BoundPort();

  struct Case {
    const char* offered;  // the client's TLS 1.2 suites, its favourite first
    bool rsa;             // against the listener with the RSA certificate
    const char* agreed;   // "" when the handshake must fail
  };
  // The last three cases show server preference: the client's CHACHA20-first list still gets
  // AES128-GCM, which kTls12Ciphers lists first; AES256-GCM comes before CHACHA20 in the server's
  // list; and the CBC suite is skipped for the only permitted suite offered.
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", false, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-RSA-AES128-GCM-SHA256", true, "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-RSA-CHACHA20-POLY1305", true, "ECDHE-RSA-CHACHA20-POLY1305"},
      // CBC with either MAC, static RSA key exchange, finite-field DHE.
      {"ECDHE-ECDSA-AES128-SHA", false, ""},
      {"ECDHE-ECDSA-AES256-SHA384", false, ""},
      {"ECDHE-RSA-AES128-SHA", true, ""},
      {"ECDHE-RSA-AES128-SHA256", true, ""},
      {"AES128-GCM-SHA256", true, ""},
      {"AES256-SHA", true, ""},
      {"DHE-RSA-AES128-GCM-SHA256", true, ""},
      {"DHE-RSA-CHACHA20-POLY1305", true, ""},
      // The server's order, not the client's.
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384", true,
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305", false,
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rsa ? "RSA: " : "ECDSA: ") + c.offered);
    TlsClient client(pki_.ca.get(), TLS1_2_VERSION, c.offered);
    const bool connected = client.Connect("127.0.0.1", c.rsa ? rsa_port : ecdsa_port);
    // An empty agreed suite marks a case whose handshake must fail.
    EXPECT_EQ(connected, *c.agreed != 0);
    if (connected) {
      EXPECT_EQ(client.Cipher(), c.agreed);
      EXPECT_EQ(client.Version(), "TLSv1.2");
    }
  }
  // TLS 1.3 as the library offers it.
  TlsClient modern(pki_.ca.get());
  ASSERT_TRUE(modern.Connect("127.0.0.1", ecdsa_port));
  EXPECT_EQ(modern.Version(), "TLSv1.3");
  EXPECT_GT(UpgradeAndIdentify(modern), 0);
}

}  // namespace
}  // namespace ombrel::server
