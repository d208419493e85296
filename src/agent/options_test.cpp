#include "agent/options.h"

#include <gtest/gtest.h>

#include "base/log_path_test_util.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/agent_log.h"

namespace ombrel::agent {

using base::AgentLogPrintf;
using base::SetAgentLogPath;
using base::TestLogPath;
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = TestLogPath();
    SetAgentLogPath(path_);
  }
  std::string Log() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path_;
};

TEST_F(OptionsTest, DashOptionsSetTheirSettingAndLogIt) {
  struct Case {
    const char* arg;
    int port;
    const char* proxy;
    int proxy_port;
    const char* user;
    const char* password;
    const char* log;
  } cases[] = {
      {"-p40000", 40000, "", 0, "", "", "WebServer port set to 40000\n"},
      {"-P9000", 9000, "", 0, "", "", "WebServer port set to 9000\n"},
      {"-xp9000", 9000, "", 0, "", "", "WebServer port set to 9000\n"},
      {"-p", 0, "", 0, "", "", "WebServer port set to 0\n"},
      {"-pabc", 0, "", 0, "", "", "WebServer port set to 0\n"},
      {"-p12ab", 12, "", 0, "", "", "WebServer port set to 12\n"},
      {"-PSproxy.example:3128", kDefaultWebServerPort, "proxy.example:3128", 0, "", "",
       "Proxy server URL set to 'proxy.example:3128'\n"},
      {"-po8080", kDefaultWebServerPort, "", 8080, "", "", "Proxy port set to 8080\n"},
      {"-pualice", kDefaultWebServerPort, "", 0, "alice", "", "Proxy username set to 'alice'\n"},
      {"-ppsecret", kDefaultWebServerPort, "", 0, "", "secret",
       "Proxy password set (value hidden)\n"},
      {"-xyz", kDefaultWebServerPort, "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    SetAgentLogPath(path_);
    AgentSettings s;
    ParseOption(c.arg, s);
    EXPECT_EQ(s.WebServerPort, c.port);
    EXPECT_EQ(s.ProxyServerUrl, c.proxy);
    EXPECT_EQ(s.ProxyRequested, std::string(c.proxy).size() > 0);
    EXPECT_EQ(s.ProxyPort, c.proxy_port);
    EXPECT_EQ(s.ProxyUserName, c.user);
    EXPECT_EQ(s.ProxyPassword, c.password);
    if (*c.log) {
      EXPECT_EQ(Log(), c.log);
    }
    EXPECT_EQ(Log().find("secret"), std::string::npos);
  }
}

TEST_F(OptionsTest, KeywordsIgnoreLetterCase) {
  AgentSettings s;
  EXPECT_EQ(ParseCommandLine({"ombrel", "QUIET", "Install", "nogui"}, s), ParseOutcome::kRun);
  EXPECT_TRUE(s.QuietMode);
  EXPECT_TRUE(s.InstallRequested);
  EXPECT_TRUE(s.NoGui);
  EXPECT_FALSE(s.UninstallRequested);
  EXPECT_FALSE(s.ManagedMode);

  AgentSettings r;
  ParseCommandLine({"ombrel", "reinstall", "NoGUI"}, r);
  EXPECT_TRUE(r.InstallRequested);
  EXPECT_TRUE(r.UninstallRequested);
  EXPECT_TRUE(r.NoGui);
}

TEST_F(OptionsTest, CertificateAndKeyFilesKeepTheirPathWhole) {
  AgentSettings s;
  // A path may hold the letter p and dashes, which the dash options key on.
  ParseCommandLine({"ombrel", "CERT=/opt/p-1/cert.pem", "key=/opt/p-1/key=x.pem", "-p9"}, s);
  EXPECT_EQ(s.TlsCertificateFile, "/opt/p-1/cert.pem");
  EXPECT_EQ(s.TlsKeyFile, "/opt/p-1/key=x.pem");
  EXPECT_EQ(s.WebServerPort, 9);
}

TEST_F(OptionsTest, ManagedIsRecognisedEvenAsTheProgramName) {
  AgentSettings s;
  ParseCommandLine({"managed"}, s);
  EXPECT_TRUE(s.ManagedMode);
}

TEST_F(OptionsTest, QuestionMarkAnywhereAfterTheProgramNameAsksForUsage) {
  AgentSettings s;
  EXPECT_EQ(ParseCommandLine({"what?", "-p1"}, s), ParseOutcome::kRun);
  AgentSettings t;
  EXPECT_EQ(ParseCommandLine({"ombrel", "-p1", "-h?x", "-p2"}, t), ParseOutcome::kShowUsageAndExit);
  // Arguments after the question mark are not looked at.
  EXPECT_EQ(t.WebServerPort, 1);
}

TEST_F(OptionsTest, UsageTextShowsVersionAndCurrentPort) {
  AgentSettings s;
  s.WebServerPort = 40000;
  EXPECT_EQ(UsageText(s),
            "Ombrel V5.67\nOptions:\n       -p = Sets Websocket server port (default=40000)\n");
}

TEST(DecimalPrefixTest, FollowsTheCRule) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"", 0}, {"42", 42}, {" 7x", 7}, {"-3", -3}, {"x1", 0}, {"99999999999", 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecimalPrefix(c.text), c.value);
  }
}

TEST_F(OptionsTest, FirstLineOfARunTruncatesTheLog) {
  {
    std::ofstream old(path_);
    old << "old run\n";
  }
  SetAgentLogPath(path_);
  AgentLogPrintf("first %d\n", 1);
  AgentLogPrintf("second\n");
  EXPECT_EQ(Log(), "first 1\nsecond\n");
}

}  // namespace
}  // namespace ombrel::agent
