#pragma once

// The browser-side VoIP test: reads the page's voice-line, SIP and STUN
// parameters, runs one VoIP engine test and at the end sends the figures of
// both directions, the SIP and STUN outcomes, the per-packet lists, the
// warnings for what could not be measured, the audit and the report ids.

#include <memory>
#include <string>

#include "measurements/voip_engine_access.h"
#include "session/measurement.h"

namespace ombrel::measurements {

class CVoIPTest : public session::CQLNTest {
 public:
  explicit CVoIPTest(const session::TestRequest& request,
                     std::shared_ptr<VoipEngineAccess> engine = RealVoipEngine());
  ~CVoIPTest() override;

  int CreateTest(const std::string& test_id) override;
  int StartTest() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestEnd() override;

  // Parameters as read by CreateTest.
  VoipCreateArgs args;
  VoipOptions options;
  bool alg_flag = false;
  int packet_count = 0;

  // The result message's fields (after its header), as sent.
  const std::string& result_text() const { return result_text_; }

 private:
  std::string BuildResult();

  std::shared_ptr<VoipEngineAccess> access_;
  std::unique_ptr<VoipEngine> engine_;
  std::string result_text_;
};

void RegisterVoipTest();

}  // namespace ombrel::measurements
