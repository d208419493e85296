/*
 * Runs one test in this process: it registers the test objects and points the DHCP engine at the
 * helper program found beside the executable. It then builds a session whose deliver callback
 * drops everything up to the first '>' and hands the rest to on_message, and submits the request.
 */
#include "cli/cli_run.h"

#include <memory>

#include "engine/dhcp/dhcp_engine.h"
#include "measurements/register.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "session/default_bindings.h"
#include "session/measurement_registry.h"
#include "session/page_commands.h"
#include "shell/file_places.h"

namespace ombrel::cli {

void RunPageRequest(const std::string& query,
                    const std::function<void(std::string_view message)>& on_message) {
  measurements::RegisterTestObjects();
  engine::SetDhcpHelperProgram(
      shell::FindDhcpHelper(platform::ExecutableDir(), platform::IsExecutableFile));
  session::SessionSettings settings;
  // on_message is captured by reference, so it must outlive every delivery. A message with no '>'
  // is passed on whole.
  settings.deliver = [&on_message](std::string_view routed) {
    const size_t mark = routed.find('>');
    on_message(mark == std::string_view::npos ? routed : routed.substr(mark + 1));
    return true;
  };
  session::TestRequest request;
  request.owner = std::make_shared<session::QLNTestInstance>(std::move(settings));
  request.socket_id = 1;
  // The caller's query, from "testtype" on, follows a fixed request prefix.
  request.request_text = "!!01010000000012020020" + query;
  session::RunTestRequest(std::move(request));
}

}  // namespace ombrel::cli
