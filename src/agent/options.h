#pragma once

#include <string>
#include <vector>

#include "protocol/version.h"

namespace ombrel::agent {

inline constexpr int kDefaultWebServerPort = 32658;

// Process-wide settings. They are written only while the command line is
// parsed, before any listener exists, and only read afterwards.
struct AgentSettings {
  int WebServerPort = kDefaultWebServerPort;
  std::string ProxyServerUrl;
  int ProxyPort = 0;
  std::string ProxyUserName;
  std::string ProxyPassword;
  bool ProxyRequested = false;
  bool QuietMode = false;
  bool ManagedMode = false;
  bool InstallRequested = false;
  bool UninstallRequested = false;
  bool NoConsole = false;
  // "nogui": no window even where a display is available.
  bool NoGui = false;
  // Certificate and key of the wss listeners ("cert=<file>", "key=<file>");
  // empty means the default file beside the executable.
  std::string TlsCertificateFile;
  std::string TlsKeyFile;
};

AgentSettings& Settings();

enum class ParseOutcome { kRun, kShowUsageAndExit };

// Walks the arguments (index 0 is the program name). Returns
// kShowUsageAndExit for an argument containing '?': the caller prints the
// usage text and ends the process with code 0.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, AgentSettings& settings);

// One dash option, the keywords "quiet" and "managed", or a file option
// "cert=<file>" / "key=<file>".
void ParseOption(const std::string& text, AgentSettings& settings);

std::string UsageText(const AgentSettings& settings);
void PrintUsage(const AgentSettings& settings);

// The C rule for decimal texts: leading blanks, an optional sign, leading
// digits; no digits give 0. Out-of-range values saturate instead of
// overflowing.
int DecimalPrefix(const std::string& text);

}  // namespace ombrel::agent
