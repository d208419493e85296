#include "measurements/dhcp_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "measurements/page_capture_test_util.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

// What the scripted handle answers.
struct Script {
  int create_rc = 0;
  int state = engine::kStateComplete;
  int offer_rc = 0;
  int offer = 1;
  int received_rc = 0;
  std::string received = "53+1+3+6";
  int requested_rc = 0;
  std::string requested = "1+3+6";
  int report_id = 77;
  int group_id = 12;
  std::string failure;
  DhcpSettings settings;  // as the object created the handle
  bool started = false;
};

class ScriptedHandle final : public DhcpEngineHandle {
 public:
  explicit ScriptedHandle(Script* s) : s_(s) {}
  int Start() override {
    s_->started = true;
    return 0;
  }
  int State() override { return s_->state; }
  int Progress(int* percent) override {
    *percent = 50;
    return 0;
  }
  int Offer(int* flag) override {
    if (s_->offer_rc == 0) *flag = s_->offer;
    return s_->offer_rc;
  }
  int ReceivedOptions(std::string* text) override {
    if (s_->received_rc == 0) *text = s_->received;
    return s_->received_rc;
  }
  int RequestedOptions(std::string* text) override {
    if (s_->requested_rc == 0) *text = s_->requested;
    return s_->requested_rc;
  }
  int ReportId(int* id) override {
    *id = s_->report_id;
    return 0;
  }
  int GroupId(int* id) override {
    *id = s_->group_id;
    return 0;
  }
  std::string FailureText() override { return s_->failure; }

 private:
  Script* s_;
};

class ScriptedEngine final : public DhcpEngineAccess {
 public:
  explicit ScriptedEngine(Script* s) : s_(s) {}
  int Create(const DhcpSettings& settings, std::unique_ptr<DhcpEngineHandle>* out) override {
    s_->settings = settings;
    if (s_->create_rc != 0) return s_->create_rc;
    *out = std::make_unique<ScriptedHandle>(s_);
    return 0;
  }

 private:
  Script* s_;
};

struct DhcpObjectTest : testing::Test {
  // Runs a whole test for the query; the page's messages land in `sent`.
  void RunWith(const std::string& query) {
    session::TestRequest request =
        CollectingRequest("testtype=dhcp&testto=127.0.0.1:1&" + query, mutex, sent);
    CDhcpTest test(request, std::make_shared<ScriptedEngine>(&script));
    test.RunTest();
  }
  bool Sent(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(sent.begin(), sent.end(), text) != sent.end();
  }
  std::string AllSent() {
    std::string all;
    for (const std::string& s : sent) all += s + "\n";
    return all;
  }

  Script script;
  std::mutex mutex;
  std::vector<std::string> sent;
};

TEST_F(DhcpObjectTest, ParametersReachTheEngine) {
  RunWith("sid=abc&options=1+3+6&testid=9&groupid=4&retry=0&timeo=0&iface=veth1");
  const DhcpSettings& s = script.settings;
  EXPECT_EQ(s.options, "1+3+6");
  EXPECT_EQ(s.report_key, "abc");
  EXPECT_EQ(s.test_spec_id, 9);
  EXPECT_EQ(s.server, "127.0.0.1:1");
  EXPECT_EQ(s.retries, 0);
  EXPECT_EQ(s.wait_seconds, 0);
  EXPECT_EQ(s.group_id, 4);
  EXPECT_EQ(s.interface_name, "veth1");
  EXPECT_TRUE(script.started);
}

TEST_F(DhcpObjectTest, DefaultsWhenThePageNamesNothing) {
  RunWith("");
  const DhcpSettings& s = script.settings;
  EXPECT_EQ(s.options, "");
  EXPECT_EQ(s.test_spec_id, 0);
  EXPECT_EQ(s.group_id, -1);
  EXPECT_EQ(s.retries, 2);
  EXPECT_EQ(s.wait_seconds, 4);
  EXPECT_EQ(s.interface_name, "");
}

TEST_F(DhcpObjectTest, ParametersBeyondTheirLimitsAreRefused) {
  const std::string invalid =
      "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
      "provider and report the issue.";
  std::string many_codes = "options=";
  for (int i = 0; i < 256; ++i) many_codes += "1+";
  struct Case {
    std::string query;
    bool refused;
  };
  const Case cases[] = {
      {"retry=9&timeo=60&options=" + many_codes.substr(10), false},
      {"retry=10", true},
      {"timeo=61", true},
      {"timeo=2000000000", true},
      {many_codes, true},
      {"iface=../../x", true},
      {"iface=abcdefghijklmnop", true},
      // The option text reaches the audit and the page's result as it is.
      {"options=3\nDHCP server not detected\n6", true},
      {"options=3+\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    sent.clear();
    script.started = false;
    RunWith(c.query);
    EXPECT_EQ(Sent(invalid), c.refused) << c.query;
    EXPECT_EQ(script.started, !c.refused) << c.query;
  }
}

TEST_F(DhcpObjectTest, ResultMessages) {
  struct Case {
    const char* name;
    const char* query;
    std::function<void(Script&)> set;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"offer, group id",
       "groupid=4",
       [](Script&) {},
       {"%%010100010401020023100", "%%010100010701020000100&ip=1&optreq=1+3+6&optrec=53+1+3+6",
        "%%030100012001020000repid=77&gid=12&ct=--&pxy=0"}},
      {"no offer",
       "",
       [](Script& s) {
         s.offer = 0;
         s.received_rc = engine::kErrNoData;
         s.requested_rc = engine::kErrNoData;
       },
       {"%%010100010701020000100&ip=0&optreq=&optrec=", "%%020100012001020000&repid=77"}},
      {"getters failing",
       "groupid=-2",
       [](Script& s) {
         s.group_id = -2;  // no report answer replaced it
         s.offer_rc = engine::kErrSocketOpen;
         s.received_rc = engine::kErrSocketOpen;
         s.requested_rc = engine::kErrTestBusy;
       },
       {"%%010100010701020000100&ip=-1&optreq=-1&optrec=-1", "%%020100012001020000&repid=77"}},
  };
  for (const Case& c : cases) {
    sent.clear();
    script = Script{};
    c.set(script);
    RunWith(c.query);
    for (const std::string& w : c.want)
      EXPECT_TRUE(Sent(w)) << c.name << ": " << w << "\n" << AllSent();
  }
}

TEST_F(DhcpObjectTest, AuditCarriesTheTitleAndTheRequestedOptions) {
  RunWith("options=3+6");
  std::lock_guard lock(mutex);
  auto audit = std::find_if(sent.begin(), sent.end(), [](const std::string& s) {
    return s.starts_with("%%010100015001020000&ad=");
  });
  ASSERT_NE(audit, sent.end());
  EXPECT_NE(audit->find("\nDHCP Test Audit\n----------------\nOmbrel Version: "),
            std::string::npos);
  EXPECT_NE(audit->find("Options Requested: 3+6\n----------------\n\n"), std::string::npos);
}

TEST_F(DhcpObjectTest, ClientPortWithoutRightsIsSaidPlainly) {
  script.state = engine::kStateFailed;
  script.failure = "DHCP: the DHCP client port 68 needs root or the capabilities";
  script.offer_rc = engine::kErrSocketOpen;
  script.received_rc = engine::kErrSocketOpen;
  engine::SetLastTestError(engine::kErrSocketOpen);
  RunWith("");
  EXPECT_TRUE(Sent("%%010100040001020000" + script.failure)) << AllSent();
  EXPECT_TRUE(Sent("%%010100010701020000100&ip=-1&optreq=1+3+6&optrec=-1")) << AllSent();
}

TEST_F(DhcpObjectTest, CreationFailureEndsTheRun) {
  script.create_rc = engine::kErrNoResource;
  RunWith("");
  EXPECT_FALSE(script.started);
}

}  // namespace
}  // namespace ombrel::measurements
