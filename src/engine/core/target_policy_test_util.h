#pragma once

// For tests only: the calling thread works for a fresh run held to a target
// policy, as a page's test thread does. Handles it creates work for that run
// too, and its log (the refusal lines among it) is read back from the run.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/agent_log.h"
#include "base/log_path_test_util.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/run_context.h"

namespace ombrel::engine::testutil {

class ScopedPolicyRun {
 public:
  ScopedPolicyRun(bool public_only, bool local_network)
      : run_(MakeRun(public_only, local_network)), attached_(run_) {}

  RunContext& run() { return *run_; }
  std::string Log() const { return CurrentCaptureText(); }
  // The log line of a refusal of ip, as the gate writes it.
  static std::string RefusalLine(const std::string& ip, const std::string& address_class) {
    return "Target " + ip + " refused: " + address_class + " address; the page of " + kOrigin +
           " may reach public addresses only\n";
  }

  static constexpr const char* kOrigin = "https://site.example";

 private:
  static RunContextRef MakeRun(bool public_only, bool local_network) {
    // The refusals go to the agent's log as well: this test's own file.
    base::SetAgentLogPath(base::TestLogPath());
    SetEngineLogSize(1 << 20);
    RunContextRef run = NewRunContext();
    run->target_policy = {public_only, local_network, kOrigin};
    return run;
  }

  RunContextRef run_;
  ScopedRun attached_;
};

}  // namespace ombrel::engine::testutil
