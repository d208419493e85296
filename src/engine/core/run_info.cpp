#include "engine/core/run_info.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "engine/core/encoding.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/sha1.h"
#include "engine/core/wifi_stats.h"
#include "platform/clock.h"
#include "platform/machine_info.h"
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

const char* GetOsName() {
  return "Windows8";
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

std::string GetMachineId() {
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

std::string GetRunId() {
  static const std::string id = MakeRunId(GetMachineId(), std::time(nullptr));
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
