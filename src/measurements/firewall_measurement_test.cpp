#include "measurements/firewall_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/firewall/firewall_engine.h"
#include "measurements/page_capture_test_util.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

namespace fw = protocol::firewall;

// What the scripted engine was told and what it answers.
struct Script {
  std::vector<fw::PortGroupSpec> groups;
  std::string report_key;
  int test_spec_id = 0;
  int proxy = -1;
  int group_id = -1;
  bool group_id_set = false;
  int create_rc = 0;
  int state = engine::kStateTesting;
  int open_rc = 0;
  int open = 0;
  int blocked = 0;
  // (port, protocol) -> result; everything else -1.
  std::map<std::pair<int, int>, int> results;
  int result_rc = 0;
  std::vector<int> report_ids;
  int server_group_id = 0;
};

class ScriptedFirewall final : public FirewallEngine {
 public:
  explicit ScriptedFirewall(Script* s) : s_(s) {}
  int AddGroup(const fw::PortGroupSpec& spec) override {
    s_->groups.push_back(spec);
    return 0;
  }
  int SetReportKey(const std::string& key) override {
    s_->report_key = key;
    return 0;
  }
  int SetTestSpecId(int id) override {
    s_->test_spec_id = id;
    return 0;
  }
  int SetProxyFlag(int flag) override {
    s_->proxy = flag;
    return 0;
  }
  int SetGroupId(int id) override {
    s_->group_id = id;
    s_->group_id_set = true;
    return 0;
  }
  int Start() override { return 0; }
  int State() override { return s_->state; }
  int OpenCount(int* count) override {
    *count = s_->open;
    return s_->open_rc;
  }
  int BlockedCount(int* count) override {
    *count = s_->blocked;
    return s_->open_rc;
  }
  int PortResult(int port, int protocol, int* result) override {
    if (s_->result_rc != 0) return s_->result_rc;
    const auto it = s_->results.find({port, protocol});
    *result = it == s_->results.end() ? -1 : it->second;
    return 0;
  }
  int GroupReportId(int index, int* id) override {
    if (index < 0 || static_cast<size_t>(index) >= s_->report_ids.size()) return -15;
    *id = s_->report_ids[static_cast<size_t>(index)];
    return 0;
  }
  int GroupId(int* id) override {
    *id = s_->server_group_id;
    return 0;
  }

 private:
  Script* s_;
};

class ScriptedAccess final : public FirewallEngineAccess {
 public:
  explicit ScriptedAccess(Script* s) : s_(s) {}
  int Create(const std::string&, const std::string&,
             std::unique_ptr<FirewallEngine>* out) override {
    if (s_->create_rc != 0) return s_->create_rc;
    *out = std::make_unique<ScriptedFirewall>(s_);
    return 0;
  }

 private:
  Script* s_;
};

struct FirewallObjectTest : testing::Test {
  std::unique_ptr<CFirewallTest> Make(const std::string& query) {
    engine::SetEngineLogSize(32000);
    session::TestRequest request = CollectingRequest("testtype=firewall&" + query, mutex, sent);
    auto test = std::make_unique<CFirewallTest>(request, std::make_shared<ScriptedAccess>(&script));
    test->RequestText = request.request_text;
    test->TestTo = "127.0.0.1:1";
    test->TestId = "sid7";
    return test;
  }
  bool Sent(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(sent.begin(), sent.end(), text) != sent.end();
  }
  bool SentStarting(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return std::any_of(sent.begin(), sent.end(),
                       [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  Script script;
  std::mutex mutex;
  std::vector<std::string> sent;
};

TEST_F(FirewallObjectTest, GroupsBecomePortEntriesAndEngineGroups) {
  auto t = Make("testports=+80/81/tcp/2+443/0/TCP/1//5000//tgt+&testid=-3&groupid=77");
  ASSERT_EQ(t->CreateTest("sid7"), 0);
  ASSERT_EQ(script.groups.size(), 2u);
  EXPECT_EQ(script.groups[1].target, "tgt");
  // "TCP" is TCP: the group goes to the engine with its target and timeout.
  EXPECT_EQ(script.groups[1].call, fw::PortGroupSpec::Call::kTimeout);
  EXPECT_EQ(script.groups[1].timeout_ms, 5000);
  ASSERT_EQ(t->entries().size(), 3u);
  EXPECT_EQ(t->entries()[0].label, "80 TCP");
  EXPECT_EQ(t->entries()[1].probes, "2");
  EXPECT_EQ(t->entries()[2].label, "443 TCP");
  EXPECT_EQ(t->entries()[2].target, "tgt");
  EXPECT_EQ(t->GetStartText(), "ptbt=3");
  EXPECT_EQ(script.report_key, "sid7");
  EXPECT_EQ(script.test_spec_id, -3);
  EXPECT_EQ(script.group_id, 77);
  EXPECT_TRUE(SentStarting("Test Params: !!"));

  // A reversed range is tested in port order, so its entries follow it.
  auto reversed = Make("testports=90/88/udp/1");
  ASSERT_EQ(reversed->CreateTest("x"), 0);
  ASSERT_EQ(reversed->entries().size(), 3u);
  EXPECT_EQ(reversed->entries()[0].label, "88 UDP");
}

TEST_F(FirewallObjectTest, AMalformedOrOversizedGroupTextIsRefusedWhole) {
  const std::string invalid =
      "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
      "provider and report the issue.";
  const struct {
    const char* query;
    const char* reason;
  } cases[] = {
      {"testports=", "no port groups"},
      {"testports=80/0/tcp/1+ 443/0/tcp/1", "white space"},
      {"testports=80/0/tcp/21", "probes per port '21'"},
      {"testports=1/1025/tcp/1", "more than 1024 ports"},
      {"testports=80/0/tcp/1//60001", "timeout '60001'"},
      {"testports=0/0/tcp/1", "first port '0'"},
      {"testports=53/0/udp/1////tgt", "target 'tgt' of a UDP group needs a payload"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    script.groups.clear();
    auto t = Make(c.query);
    EXPECT_EQ(t->CreateTest("x"), engine::kErrInvalidParameter) << c.query;
    EXPECT_TRUE(Sent(invalid)) << c.query;
    EXPECT_TRUE(SentStarting(std::string("Firewall port groups refused: "))) << c.query;
    std::lock_guard lock(mutex);
    EXPECT_NE(sent.back().find(c.reason), std::string::npos) << c.query << ": " << sent.back();
    EXPECT_TRUE(script.groups.empty());
  }
}

TEST_F(FirewallObjectTest, AnEngineThatCannotBeMadeIsReported) {
  script.create_rc = engine::kErrNoResource;
  auto t = Make("testports=80/0/tcp/1");
  EXPECT_EQ(t->CreateTest("x"), engine::kErrNoResource);
  EXPECT_TRUE(Sent("%%010100040001020000The Firewall test failed to initialize"));
}

TEST_F(FirewallObjectTest, StatusTextShowsCountsTheNextPortAndAtTheEndTheReportIds) {
  auto t = Make("testports=80/81/tcp/2+53/0/udp/1////tgt/ping/pong");
  ASSERT_EQ(t->CreateTest("x"), 0);
  script.open = 1;
  script.blocked = 1;
  t->GetState();
  EXPECT_EQ(t->GetStatusText(), "po=1&pb=1&info=53 UDP&tgt=tgt&tpp=1");
  EXPECT_EQ(t->GetProgress(), 67);
  script.open_rc = engine::kErrServerUnreachable;
  EXPECT_EQ(t->GetStatusText(), "po=error&pb=error&info=80 TCP&tgt=&tpp=2");
  EXPECT_EQ(t->GetProgress(), 0);
  script.open_rc = 0;
  script.open = 2;
  script.state = engine::kStateComplete;
  script.report_ids = {11, 0};
  t->GetState();
  EXPECT_EQ(t->GetStatusText(), "po=2&pb=1&blk=comp&kvrids=11");
  script.report_ids = {11, 13};
  EXPECT_EQ(t->GetStatusText(), "po=2&pb=1&blk=comp&kvrids=11|13");
}

TEST(FirewallProgress, NeverShowsDoneWhilePortsRemain) {
  const struct {
    int finished, total, percent;
  } cases[] = {{0, 3, 0},   {-1, 3, 0},     {1, 3, 33},      {2, 3, 67},
               {3, 3, 100}, {199, 200, 99}, {999, 1000, 99}, {5, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(FirewallProgress(c.finished, c.total), c.percent) << c.finished << "/" << c.total;
  }
}

TEST(FirewallResultText, ListsTcpThenUdpInPortOrderUpToTheTopPort) {
  std::map<std::pair<int, int>, int> results = {{{65535, 1}, 1}, {{80, 0}, 1}, {{22, 0}, 0},
                                                {{443, 0}, 1},   {{53, 1}, 0}, {{65535, 0}, 0}};
  auto getter = [&](int port, int protocol, int* result) {
    const auto it = results.find({port, protocol});
    *result = it == results.end() ? -1 : it->second;
    return 0;
  };
  EXPECT_EQ(BuildFirewallResultText(getter),
            "op=80:TCP;443:TCP;65535:UDP&bp=22:TCP;65535:TCP;53:UDP&popen=3&pblock=3");
  // A failed test answers with an error at once: empty lists.
  EXPECT_EQ(BuildFirewallResultText([](int, int, int*) { return engine::kErrServerUnreachable; }),
            "op=&bp=&popen=0&pblock=0");
}

TEST_F(FirewallObjectTest, TheEndSendsStatusResultsAndTheLastGroupsReportId) {
  auto t = Make("testports=80/0/tcp/1+53/0/udp/1");
  ASSERT_EQ(t->CreateTest("x"), 0);
  script.state = engine::kStateComplete;
  script.open = 1;
  script.blocked = 1;
  script.results = {{{80, 0}, 1}, {{53, 1}, 0}};
  script.report_ids = {21, 22};
  t->GetState();
  t->OnTestEnd();
  EXPECT_TRUE(Sent("%%010100010401020023100po=1&pb=1&blk=comp&kvrids=21|22"));
  EXPECT_TRUE(Sent("%%010100010701020000op=80:TCP&bp=53:UDP&popen=1&pblock=1"));
  EXPECT_TRUE(Sent("%%030100012001020000&repid=22"));

  auto grouped = Make("testports=80/0/tcp/1&groupid=5");
  ASSERT_EQ(grouped->CreateTest("x"), 0);
  script.server_group_id = 99;
  script.report_ids = {31};
  grouped->OnTestEnd();
  EXPECT_TRUE(SentStarting("%%030100012001020000repid=31&gid=99&ct="));
}

}  // namespace
}  // namespace ombrel::measurements
