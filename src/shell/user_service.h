#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace ombrel::shell {

// The name the user sees for the registration, and the unit's file name.
inline constexpr const char* kServiceName = "Hallvane Ombrel (Ombrel)";
inline constexpr const char* kUnitName = "ombrel.service";

// Quotes one argument for a unit's ExecStart line: double quotes, with the
// characters the service manager would otherwise interpret escaped. Empty
// when the argument holds a control character (a line break would end the
// line and let the rest become unit settings).
std::string QuoteUnitArgument(const std::string& arg);
// The same for the program itself, the line's first word: the service
// manager expands variables only in the arguments, so a "$" of the path
// stays as it is. Empty also for a path with a quote or a backslash, which
// the service manager refuses as a program's name.
std::string QuoteUnitProgram(const std::string& path);

// The unit text for the executable and the command line of the install
// request; the service keywords are left out and "nogui" is added, since the
// service has no window. Empty when an argument cannot be carried safely.
std::string MakeUnitText(const std::string& executable, const std::vector<std::string>& args);

// Registration as a service of the user's own service manager, so the agent
// runs in the session of the user whose browser uses it, and starts with it.
class UserService : public agent::ServiceControl {
 public:
  using Runner = std::function<int(const std::vector<std::string>& argv)>;

  // unit_dir: the user's unit folder; run: starts "systemctl" with its
  // arguments and returns its exit code.
  UserService(std::string unit_dir, std::string executable, Runner run);

  bool Exists() override;
  void Install(const std::vector<std::string>& args) override;
  void Uninstall() override;

  std::string UnitPath() const { return unit_dir_ + "/" + kUnitName; }
  // The link by which the unit starts with the user's session.
  std::string WantsLinkPath() const { return unit_dir_ + "/default.target.wants/" + kUnitName; }

 private:
  int Systemctl(std::vector<std::string> args);

  std::string unit_dir_;
  std::string executable_;
  Runner run_;
};

// The user's unit folder ($XDG_CONFIG_HOME/systemd/user).
std::string UserUnitDir();

}  // namespace ombrel::shell
