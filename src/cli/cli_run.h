#pragma once

// Runs one test the way the agent runs a page's: the same test objects,
// engines and report posting, with this program as a local client that has
// no Origin (so no site is asked about and targets are checked as for any
// local program).

#include <functional>
#include <string>
#include <string_view>

namespace ombrel::cli {

// Runs the page request (from its "testtype" on) to its end; every message
// the page would have got goes to on_message, from the test's thread.
void RunPageRequest(const std::string& query,
                    const std::function<void(std::string_view message)>& on_message);

}  // namespace ombrel::cli
