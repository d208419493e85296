#include "shell/hosts_file.h"

#include "base/agent_log.h"
#include "base/text_case.h"
#include "platform/system_file.h"

namespace ombrel::shell {
namespace {

using base::AgentLogPrintf;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Calls each(field) for the fields of one line, comment removed.
template <typename Each>
void ForEachField(std::string_view line, Each each) {
  const size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) each(line.substr(start, i - start));
  }
}

}  // namespace

LoopbackEntries FindLoopbackEntries(std::string_view text, std::string_view name) {
  LoopbackEntries found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view address;
    bool first = true, named = false;
    ForEachField(text.substr(start, end - start), [&](std::string_view field) {
      if (first)
        address = field;
      else if (base::EqualsNoCase(field, name))
        named = true;
      first = false;
    });
    if (named && address == "127.0.0.1") found.ipv4 = true;
    if (named && address == "::1") found.ipv6 = true;
    start = end + 1;
  }
  return found;
}

std::optional<std::string> AddLoopbackEntries(std::string_view text, std::string_view name) {
  const LoopbackEntries found = FindLoopbackEntries(text, name);
  if (found.ipv4 && found.ipv6) return std::nullopt;
  // Follow the file: a table written with CRLF line ends keeps them.
  const size_t first_lf = text.find('\n');
  const bool crlf =
      first_lf != std::string_view::npos && first_lf > 0 && text[first_lf - 1] == '\r';
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += eol;
  out += eol;
  out += "# Hallvane Ombrel loopback mapping" + eol;
  if (!found.ipv4) out += "127.0.0.1   " + std::string(name) + eol;
  if (!found.ipv6) out += "::1         " + std::string(name) + eol;
  return out;
}

void UpdateHostsFile(const std::string& path, bool admin) {
  if (!admin) {
    AgentLogPrintf("UpdateHostsFile: Not running as admin, skipping hosts file update\n");
    return;
  }
  AgentLogPrintf("UpdateHostsFile: Checking hosts file...\n");
  AgentLogPrintf("UpdateHostsFile: Hosts file path: %s\n", path.c_str());
  const auto text = platform::ReadWholeFile(path, kMaxHostsFileBytes);
  if (!text) {
    AgentLogPrintf("UpdateHostsFile: Failed to open hosts file for reading\n");
    return;
  }
  const LoopbackEntries found = FindLoopbackEntries(*text, kLoopbackHostName);
  if (found.ipv4) AgentLogPrintf("UpdateHostsFile: Found existing IPv4 entry\n");
  if (found.ipv6) AgentLogPrintf("UpdateHostsFile: Found existing IPv6 entry\n");
  const auto updated = AddLoopbackEntries(*text, kLoopbackHostName);
  if (!updated) {
    AgentLogPrintf("UpdateHostsFile: Both entries already exist, no changes needed\n");
    return;
  }
  if (!found.ipv4) AgentLogPrintf("UpdateHostsFile: Adding IPv4 entry\n");
  if (!found.ipv6) AgentLogPrintf("UpdateHostsFile: Adding IPv6 entry\n");
  switch (platform::ReplaceFileContent(path, *updated, path + ".ombrel-backup")) {
    case platform::ReplaceResult::kReplaced:
      AgentLogPrintf("UpdateHostsFile: Successfully updated hosts file\n");
      break;
    case platform::ReplaceResult::kBackupFailed:
      AgentLogPrintf("UpdateHostsFile: Failed to write backup %s.ombrel-backup\n", path.c_str());
      break;
    default:
      AgentLogPrintf("UpdateHostsFile: Failed to open hosts file for writing\n");
      break;
  }
}

void UpdateHostsFile() {
  UpdateHostsFile(platform::HostsFilePath(), platform::IsRunningAsAdmin());
}

}  // namespace ombrel::shell
