#include "agent/options.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "base/agent_log.h"
#include "base/decimal.h"
#include "base/text_case.h"

namespace ombrel::agent {

using base::AgentLogPrintf;
using base::ConsolePrintf;
using protocol::kVersionMajor;
using protocol::kVersionMinor;

using base::EqualsNoCase;

AgentSettings& Settings() {
  static AgentSettings settings;
  return settings;
}

int DecimalPrefix(const std::string& text) {
  return static_cast<int>(base::LeadingDecimal(text, INT_MIN, INT_MAX));
}

void ParseOption(const std::string& text, AgentSettings& settings) {
  if (!text.empty() && text[0] == '-') {
    size_t p = 1;
    while (p < text.size() && text[p] != 'p' && text[p] != 'P') ++p;
    if (p >= text.size()) return;
    char next = p + 1 < text.size()
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[p + 1])))
                    : '\0';
    std::string rest = p + 2 <= text.size() ? text.substr(p + 2) : std::string();
    switch (next) {
      case 's':
        settings.ProxyServerUrl = rest;
        settings.ProxyRequested = true;
        AgentLogPrintf("Proxy server URL set to '%s'\n", rest.c_str());
        break;
      case 'o':
        settings.ProxyPort = DecimalPrefix(rest);
        AgentLogPrintf("Proxy port set to %d\n", settings.ProxyPort);
        break;
      case 'u':
        settings.ProxyUserName = rest;
        AgentLogPrintf("Proxy username set to '%s'\n", rest.c_str());
        break;
      case 'p':
        settings.ProxyPassword = rest;
        AgentLogPrintf("Proxy password set (value hidden)\n");
        break;
      default:
        settings.WebServerPort = DecimalPrefix(text.substr(p + 1));
        AgentLogPrintf("WebServer port set to %d\n", settings.WebServerPort);
        break;
    }
    return;
  }
  if (base::StartsWithNoCase(text, "cert=")) {
    settings.TlsCertificateFile = text.substr(5);
    AgentLogPrintf("TLS certificate file set to '%s'\n", settings.TlsCertificateFile.c_str());
    return;
  }
  if (base::StartsWithNoCase(text, "key=")) {
    settings.TlsKeyFile = text.substr(4);
    AgentLogPrintf("TLS key file set to '%s'\n", settings.TlsKeyFile.c_str());
    return;
  }
  if (base::EqualsNoCase(text, "quiet")) settings.QuietMode = true;
  if (base::EqualsNoCase(text, "managed")) settings.ManagedMode = true;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, AgentSettings& settings) {
  for (const auto& arg : args)
    if (base::EqualsNoCase(arg, "managed")) settings.ManagedMode = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.find('?') != std::string::npos) return ParseOutcome::kShowUsageAndExit;
    if (base::EqualsNoCase(arg, "install")) {
      settings.InstallRequested = true;
    } else if (base::EqualsNoCase(arg, "uninstall")) {
      settings.UninstallRequested = true;
    } else if (base::EqualsNoCase(arg, "reinstall")) {
      settings.InstallRequested = true;
      settings.UninstallRequested = true;
    } else if (base::EqualsNoCase(arg, "nogui")) {
      settings.NoGui = true;
    } else {
      ParseOption(arg, settings);
    }
  }
  return ParseOutcome::kRun;
}

std::string UsageText(const AgentSettings& settings) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "Ombrel V%d.%d\nOptions:\n       -p = Sets Websocket server port (default=%d)\n",
                kVersionMajor, kVersionMinor, settings.WebServerPort);
  return buf;
}

void PrintUsage(const AgentSettings& settings) {
  ConsolePrintf("%s", UsageText(settings).c_str());
}

}  // namespace ombrel::agent
