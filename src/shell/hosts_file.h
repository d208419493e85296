#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::shell {

// The name the agent's certificate carries. Under "localhost", so browsers
// and most resolvers map it to loopback without any change to the system.
inline constexpr const char* kLoopbackHostName = "agent.ombrel.localhost";
// The hosts file is a short table; anything larger is not touched.
inline constexpr size_t kMaxHostsFileBytes = 4 << 20;

struct LoopbackEntries {
  bool ipv4 = false;  // a line maps the name to 127.0.0.1
  bool ipv6 = false;  // a line maps the name to ::1
};

// Which loopback mappings of `name` the hosts text already holds. A mapping is
// a line whose first field is the address and one of whose later fields is
// the name (letter case aside, as resolvers compare it); fields are split at
// blanks and tabs, and everything from '#' on is a comment. Line ends may be
// LF or CRLF.
LoopbackEntries FindLoopbackEntries(std::string_view text, std::string_view name);

// The text with the missing mappings appended after a blank line and a
// comment line, in the file's own line-end style; nullopt when nothing is
// missing. The original text is kept as it is, byte for byte.
std::optional<std::string> AddLoopbackEntries(std::string_view text, std::string_view name);

// Adds the loopback mappings of kLoopbackHostName to the hosts file at path
// when they are missing, keeping a backup of the old file beside it
// (path + ".ombrel-backup"). Only with admin rights; every outcome is a log
// line.
void UpdateHostsFile(const std::string& path, bool admin);
// The same on the system's hosts file with the process's own rights. Called by
// the install command only.
void UpdateHostsFile();

}  // namespace ombrel::shell
