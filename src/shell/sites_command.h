#pragma once

#include <string>
#include <vector>

#include "session/site_consent.h"

namespace ombrel::shell {

struct CommandOutcome {
  int status = 0;    // the program's exit status
  std::string text;  // for the terminal: standard output when 0, else errors
};

inline constexpr const char* kSitesUsage =
    "Usage: ombrel sites [allow ORIGIN [local-network] | deny ORIGIN | forget ORIGIN]\n";

// "ombrel sites ...": lists or changes the user's decisions about web sites
// and says what it did; it never starts an agent. args are the words after
// "sites". Status 0 when done, 1 when the decisions could not be changed, 2
// for a command or origin that is not understood.
CommandOutcome RunSitesCommand(const std::vector<std::string>& args,
                               const session::SiteDecisionFile& file);

}  // namespace ombrel::shell
