#include "shell/user_service.h"

#include <cerrno>
#include <utility>

#include "base/agent_log.h"
#include "base/text_case.h"
#include "platform/file_ops.h"
#include "platform/user_dirs.h"

namespace ombrel::shell {

using base::ConsolePrintf;

namespace {

std::string QuoteUnitWord(const std::string& arg, bool expands_variables) {
  std::string out = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return {};
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':  // a specifier of the service manager otherwise
        out += "%%";
        break;
      case '$':  // an environment variable otherwise
        out += expands_variables ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string QuoteUnitArgument(const std::string& arg) {
  return QuoteUnitWord(arg, true);
}

std::string QuoteUnitProgram(const std::string& path) {
  // The service manager runs no program whose path holds these, however
  // they are escaped.
  if (path.find_first_of("\"'\\") != std::string::npos) return {};
  return QuoteUnitWord(path, false);
}

std::string MakeUnitText(const std::string& executable, const std::vector<std::string>& args) {
  std::string exec = QuoteUnitProgram(executable);
  if (exec.empty()) return {};
  exec += " \"nogui\"";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (base::EqualsNoCase(a, "install") || base::EqualsNoCase(a, "uninstall") ||
        base::EqualsNoCase(a, "reinstall") || base::EqualsNoCase(a, "nogui"))
      continue;
    std::string quoted = QuoteUnitArgument(a);
    if (quoted.empty()) return {};
    exec += ' ';
    exec += quoted;
  }
  return std::string("[Unit]\n") + "Description=" + kServiceName +
         "\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

UserService::UserService(std::string unit_dir, std::string executable, Runner run)
    : unit_dir_(std::move(unit_dir)), executable_(std::move(executable)), run_(std::move(run)) {}

int UserService::Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return run_ ? run_(args) : -1;
}

bool UserService::Exists() {
  return platform::FileExists(UnitPath());
}

void UserService::Install(const std::vector<std::string>& args) {
  const std::string text = MakeUnitText(executable_, args);
  if (text.empty()) {
    ConsolePrintf("%s service failed to install. Error %d\n", kServiceName, EINVAL);
    return;
  }
  if (!platform::MakeDirectories(unit_dir_)) {
    ConsolePrintf("%s service failed to install. Error %d\n", kServiceName, errno);
    return;
  }
  if (int error = platform::WriteFileAtomically(UnitPath(), text, 0644)) {
    ConsolePrintf("%s service failed to install. Error %d\n", kServiceName, error);
    return;
  }
  Systemctl({"daemon-reload"});
  const int rc = Systemctl({"enable", "--now", kUnitName});
  if (rc != 0) {
    // A registration the service manager did not take would only mislead the
    // next install into saying it is there already; the link that enable
    // made before the start failed would point at nothing.
    platform::RemoveFile(WantsLinkPath());
    platform::RemoveFile(UnitPath());
    Systemctl({"daemon-reload"});
    ConsolePrintf("%s service failed to install. Error %d\n", kServiceName, rc);
    return;
  }
  ConsolePrintf("%s service installed OK\n", kServiceName);
}

void UserService::Uninstall() {
  if (!Exists()) {
    ConsolePrintf("Uninstall service: %s %s\n", kServiceName, "service not found");
    return;
  }
  // Disabling with --now also stops a running agent and waits for it.
  Systemctl({"disable", "--now", kUnitName});
  // Without a running service manager disable cannot remove its link; the
  // registration must go all the same.
  platform::RemoveFile(WantsLinkPath());
  if (!platform::RemoveFile(UnitPath())) {
    ConsolePrintf("Failed to delete service: %s\n", kServiceName);
    return;
  }
  Systemctl({"daemon-reload"});
  ConsolePrintf("Uninstall service: service deleted\n");
}

std::string UserUnitDir() {
  const std::string config = platform::XdgConfigHome();
  return config.empty() ? std::string() : config + "/systemd/user";
}

}  // namespace ombrel::shell
