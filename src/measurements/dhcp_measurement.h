#pragma once

// The browser-side DHCP test: reads the page's parameters, runs one DHCP
// engine handle and sends the offer flag, the requested and received option
// lists, the audit text and the report ids to the page.

#include <memory>
#include <string>

#include "measurements/dhcp_engine_access.h"
#include "session/measurement.h"

namespace ombrel::measurements {

class CDhcpTest : public session::CQLNTest {
 public:
  explicit CDhcpTest(const session::TestRequest& request,
                     std::shared_ptr<DhcpEngineAccess> engine = RealDhcpEngine());
  ~CDhcpTest() override;

  int CreateTest(const std::string& test_id) override;
  int StartTest() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestEnd() override;
  std::string FilterText(const std::string& text) override { return text; }

  // Parameters as read by CreateTest.
  std::string options;
  int test_spec_id = 0;
  int group_id = -1;
  int retries = 2;
  int wait_seconds = 4;
  std::string interface_name;

 private:
  std::shared_ptr<DhcpEngineAccess> engine_;
  std::unique_ptr<DhcpEngineHandle> handle_;
};

void RegisterDhcpTest();

}  // namespace ombrel::measurements
