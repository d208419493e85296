#include "platform/network_interface.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/route_info.h"

namespace ombrel::platform {

namespace {

constexpr unsigned kFlagUp = 0x1;         // IFF_UP
constexpr unsigned kFlagBroadcast = 0x2;  // IFF_BROADCAST
constexpr unsigned kFlagLoopback = 0x8;   // IFF_LOOPBACK
constexpr int kArpEthernet = 1;           // ARPHRD_ETHER
constexpr int kCapNetBindService = 10;
constexpr int kCapNetRaw = 13;

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string InterfaceFile(std::string_view name, const char* leaf) {
  return "/sys/class/net/" + std::string(name) + "/" + leaf;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == ':' || c <= ' ' || c == 0x7F; });
}

std::optional<MacAddress> ParseMacAddress(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  MacAddress mac{};
  bool zero = true;
  for (size_t i = 0; i < 6; ++i) {
    const int high = HexDigit(text[i * 3]);
    const int low = HexDigit(text[i * 3 + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
    mac[i] = static_cast<uint8_t>(high * 16 + low);
    zero = zero && mac[i] == 0;
  }
  if (zero) return std::nullopt;
  return mac;
}

std::string FormatMacAddress(const MacAddress& mac) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

std::optional<MacAddress> InterfaceMacAddress(std::string_view name) {
  if (!ValidInterfaceName(name)) return std::nullopt;
  if (std::atoi(ReadSmallFile(InterfaceFile(name, "type")).c_str()) != kArpEthernet) {
    return std::nullopt;
  }
  return ParseMacAddress(ReadSmallFile(InterfaceFile(name, "address")));
}

bool InterfaceExists(std::string_view name) {
  return ValidInterfaceName(name) && !ReadSmallFile(InterfaceFile(name, "type")).empty();
}

std::optional<std::string> LinkInterface() {
  if (std::optional<std::string> route = DefaultRouteInterface()) return route;
  std::vector<std::string> names;
  if (DIR* dir = opendir("/sys/class/net")) {
    while (const dirent* entry = readdir(dir)) {
      if (ValidInterfaceName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const unsigned flags = static_cast<unsigned>(
        std::strtoul(ReadSmallFile(InterfaceFile(name, "flags")).c_str(), nullptr, 16));
    if ((flags & kFlagUp) == 0 || (flags & kFlagBroadcast) == 0 || (flags & kFlagLoopback) != 0) {
      continue;
    }
    if (InterfaceMacAddress(name)) return name;
  }
  return std::nullopt;
}

LinkPrivileges ParseLinkPrivileges(std::string_view status_text) {
  LinkPrivileges p;
  const std::string_view key = "CapEff:";
  const size_t at = status_text.find(key);
  if (at == std::string_view::npos) return p;
  size_t i = at + key.size();
  while (i < status_text.size() && (status_text[i] == ' ' || status_text[i] == '\t')) ++i;
  uint64_t caps = 0;
  size_t digits = 0;
  for (; i < status_text.size() && digits < 16; ++i, ++digits) {
    const int d = HexDigit(status_text[i]);
    if (d < 0) break;
    caps = caps << 4 | static_cast<uint64_t>(d);
  }
  p.bind_service = (caps >> kCapNetBindService & 1u) != 0;
  p.net_raw = (caps >> kCapNetRaw & 1u) != 0;
  return p;
}

LinkPrivileges CurrentLinkPrivileges() {
  std::ifstream in("/proc/self/status");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseLinkPrivileges(text.str());
}

int UnprivilegedPortStart() {
  const std::string text = ReadSmallFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (text.empty()) return 1024;
  return std::atoi(text.c_str());
}

}  // namespace ombrel::platform
