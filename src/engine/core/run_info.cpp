#include "engine/core/run_info.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/agent_log.h"
#include "base/hex.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/sha1.h"
#include "engine/core/wifi_stats.h"
#include "engine/core/run_context.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/machine_info.h"
#include "platform/os_random.h"
#include "platform/process.h"
#include "platform/wireless.h"

namespace ombrel::engine {

namespace {

time_t RunStart() {
  static const time_t start = std::time(nullptr);
  return start;
}

bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The bytes of a machine identifier: 40 hexadecimal digits.
constexpr unsigned kMachineIdBytes = 20;
constexpr size_t kSecretBytes = 32;

struct SecretState {
  std::mutex mutex;
  std::string path;                   // "" until the agent names its file
  std::optional<std::string> secret;  // raw bytes, once read or made
};

SecretState& Secret() {
  static SecretState state;
  return state;
}

std::optional<std::string> DecodeSecret(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.size() != 2 * kSecretBytes) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = base::HexDigitValue(text[i]);
    const int low = base::HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// The secret kept at path, made when there is none. Its own lines go to the
// agent's log, never to a run's: a page's audit must not learn where the
// user keeps it.
std::string LoadOrMakeSecret(const std::string& path) {
  std::string fresh(kSecretBytes, '\0');
  if (!platform::ReadOsRandom(fresh.data(), fresh.size())) {
    base::AgentLogPrintf("No random bytes for the machine key\n");
    return "";
  }
  const std::string fresh_text = base::HexEncode(fresh.data(), fresh.size()) + "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string text(256, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
      if (std::optional<std::string> secret = DecodeSecret(text)) return *secret;
      base::AgentLogPrintf("%s holds no machine key; a new one replaces it\n", path.c_str());
      if (int e = platform::WriteFileAtomically(path, fresh_text, 0600)) {
        base::AgentLogPrintf("Cannot write %s: %s\n", path.c_str(), platform::ErrorText(e).c_str());
      }
      return fresh;
    }
    const int e = platform::CreateFileOnce(path, fresh_text, 0600);
    if (e == 0) return fresh;
    // Another agent made it a moment ago: read the one it made.
    if (e == EEXIST) continue;
    base::AgentLogPrintf("Cannot write %s: %s\n", path.c_str(), platform::ErrorText(e).c_str());
    return fresh;
  }
  return fresh;
}

std::string MachineSecret() {
  SecretState& s = Secret();
  std::lock_guard lock(s.mutex);
  if (s.secret) return *s.secret;
  std::string secret = s.path.empty() ? "" : LoadOrMakeSecret(s.path);
  if (secret.empty()) {
    // Stable for this process at least.
    secret.assign(kSecretBytes, '\0');
    if (!platform::ReadOsRandom(secret.data(), secret.size())) {
      RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size()));
    }
  }
  s.secret = secret;
  return secret;
}

// The value of `key` in an os-release text, its shell quoting undone; "" when
// the key is absent.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    const char quote = !raw.empty() && (raw.front() == '"' || raw.front() == '\'') ? raw.front() : 0;
    if (quote != 0) raw.remove_prefix(1);
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == quote) break;
      // Inside double quotes a backslash keeps the next character as it is.
      if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value += raw[++i];
        continue;
      }
      value += c;
    }
    return value;
  }
  return {};
}

// Printable ASCII with single spaces: the text goes into reports and into
// the audit a page receives.
std::string PrintableWords(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const char shown = u < 0x20 || u == 0x7f ? ' ' : (u > 0x7f ? '?' : c);
    if (shown == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += shown;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

uint32_t GetRunTimeSeconds() {
  time_t start = RunStart();
  time_t now = std::time(nullptr);
  return now > start ? static_cast<uint32_t>(now - start) : 0;
}

std::string FormatRunTime(uint32_t s) {
  char text[64];
  std::snprintf(text, sizeof(text), "%u days, %u hours, %u mins", s / 86400, s / 3600 % 24,
                s / 60 % 60);
  return text;
}

std::string GetRunTimeText() {
  return FormatRunTime(GetRunTimeSeconds());
}

uint32_t GetApiVersion() {
  return 0x03000028;
}

std::string GetApiVersionText() {
  uint32_t v = GetApiVersion();
  char text[32];
  std::snprintf(text, sizeof(text), "V%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                v & 0xFF);
  return text;
}

std::string GetVersionLine() {
  return GetApiVersionText() + "  Built: " + kEngineBuildDate + " " + kEngineBuildTime;
}

std::string OsNameFromRelease(std::string_view os_release, std::string_view kernel) {
  std::string system = PrintableWords(OsReleaseValue(os_release, "PRETTY_NAME"));
  if (system.empty()) {
    system = PrintableWords(OsReleaseValue(os_release, "NAME") + " " +
                            OsReleaseValue(os_release, "VERSION"));
  }
  const std::string kernel_text = PrintableWords(kernel);
  if (!system.empty() && !kernel_text.empty()) system += ", ";
  system += kernel_text;
  if (system.empty()) return "unknown";
  if (system.size() > kMaxOsNameLength) system.resize(kMaxOsNameLength);
  return system;
}

std::string GetOsName() {
  static const std::string name =
      OsNameFromRelease(platform::ReadOsRelease(), platform::ReadKernelName());
  return name;
}

std::string DigestText(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.size() == 40) return std::string(text);
  auto digest = Sha1(text);
  return HexEncode(digest.data(), digest.size());
}

std::string MakeMachineId(std::string_view machine_key, std::string_view host_name) {
  std::string text(machine_key.empty() ? "00000000" : machine_key);
  text += "-";
  text += host_name;
  return DigestText(text);
}

std::string MakeRunId(std::string_view machine_id, int64_t now_seconds) {
  if (machine_id.size() > 10) {
    size_t keep = machine_id.size() > 20 ? 20 : machine_id.size();
    return "QLN" + std::string(machine_id.substr(machine_id.size() - keep));
  }
  std::tm local{};
  platform::LocalTime(now_seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%y%m%d%H%M%S", &local);
  return std::string("QLN") + text;
}

std::string GetLocalMachineId() {
  static const std::string id = [] {
    std::string host;
    int error = 0;
    if (!platform::ReadHostName(&host, &error)) {
      LogPrintf("Failed to get computer name. Error %u [%s]\n", static_cast<unsigned>(error),
                platform::ErrorText(error).c_str());
      host.clear();
    }
    return MakeMachineId(platform::ReadMachineKey(), host);
  }();
  return id;
}

std::string MachineIdForOrigin(std::string_view secret, std::string_view origin) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(origin.data()), origin.size(), mac,
           &length) == nullptr ||
      length < kMachineIdBytes) {
    // Never the machine's own identifier in its place: that one is the same
    // for every site.
    return std::string(2 * kMachineIdBytes, '0');
  }
  return HexEncode(mac, kMachineIdBytes);
}

void SetMachineSecretFile(const std::string& path) {
  SecretState& s = Secret();
  std::lock_guard lock(s.mutex);
  if (s.path == path) return;
  s.path = path;
  s.secret.reset();
}

std::string GetMachineId() {
  const std::string& origin = ActiveRun().target_policy.origin;
  if (origin.empty()) return GetLocalMachineId();
  return MachineIdForOrigin(MachineSecret(), origin);
}

std::string GetRunId() {
  return MakeRunId(GetMachineId(), std::time(nullptr));
}

std::string GetLocalRunId() {
  static const std::string id = MakeRunId(GetLocalMachineId(), std::time(nullptr));
  return id;
}

std::string GetDefaultSessionId() {
  std::string name = GetAgentName();
  if (name.empty()) return "rta.";
  return name + "/" + GetAgentTitle();
}

void SetConnectionText(const char* text) {
  std::string_view view = text ? text : "";
  while (!view.empty() && IsBlank(view.front())) view.remove_prefix(1);
  if (view.empty() || view == "-") view = {};
  ActiveRun().SetConnectionText(std::string(view));
}

std::string GetConnectionText() {
  return ActiveRun().ConnectionText();
}

int GetWifiInfo(int* signal, int* quality) {
  std::string text;
  if (!platform::ReadWirelessStats(&text)) {
    LogText("Could not read the wireless statistics. Assuming no WiFi interface\n");
    return -7;
  }
  return WifiInfoFromStats(text, signal, quality);
}

}  // namespace ombrel::engine
