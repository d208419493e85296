#pragma once

#include <functional>
#include <string>

namespace ombrel::shell {

// Where the agent keeps its log ("log.txt") and its configuration file.
struct FilePlaces {
  std::string log_dir;
  std::string config_dir;
};

// Beside the executable when that folder is writable (a copy unpacked in the
// user's own folder keeps everything together); otherwise, as for a program
// installed system-wide, the user's XDG state folder for the log and config
// folder for the configuration, each in an "ombrel" sub-folder.
FilePlaces ChooseFilePlaces(const std::string& exe_dir, bool exe_dir_writable,
                            const std::string& state_home, const std::string& config_home);

// The same choice for this process; creates the chosen folders when missing.
FilePlaces ResolveFilePlaces();

// The DHCP helper of this program: beside it (a build, a copy unpacked in the
// user's folder) or, installed in a bin folder, in ../lib/ombrel as the
// package puts it. "" when neither is an executable file.
std::string FindDhcpHelper(const std::string& exe_dir,
                           const std::function<bool(const std::string&)>& is_executable);

}  // namespace ombrel::shell
