#include "platform/route_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/socket_native.h"

namespace ombrel::platform {

namespace {

constexpr unsigned kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned kRouteReject = 0x0200;  // RTF_REJECT
constexpr int kArpEthernet = 1;            // ARPHRD_ETHER

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ParseHex32(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int PrefixLength(uint32_t mask_host_order) {
  int n = 0;
  while (n < 32 && (mask_host_order & (0x80000000u >> n))) ++n;
  return n;
}

bool ParseHex128(const std::string& text, unsigned char (&out)[16]) {
  if (text.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[i * 2 + k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

bool PrefixMatches(const unsigned char (&a)[16], const unsigned char (&b)[16], int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> BestIPv4RouteInterface(std::string_view table,
                                                  uint32_t address_host_order) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  std::optional<std::string> best;
  int best_prefix = -1;
  long best_metric = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string iface, dest_hex, gw_hex, flags_hex, refcnt, use, metric_text, mask_hex;
    if (!(f >> iface >> dest_hex >> gw_hex >> flags_hex >> refcnt >> use >> metric_text >>
          mask_hex)) {
      continue;
    }
    uint32_t dest = 0, mask = 0, flags = 0;
    if (!ParseHex32(dest_hex, &dest) || !ParseHex32(mask_hex, &mask) ||
        !ParseHex32(flags_hex, &flags)) {
      continue;
    }
    if (!(flags & kRouteUp) || (flags & kRouteReject)) continue;
    // The kernel prints the words in network order as read on this machine.
    uint32_t dest_h = ntohl(dest), mask_h = ntohl(mask);
    if ((address_host_order & mask_h) != (dest_h & mask_h)) continue;
    int prefix = PrefixLength(mask_h);
    long metric = std::strtol(metric_text.c_str(), nullptr, 10);
    if (prefix > best_prefix || (prefix == best_prefix && metric < best_metric)) {
      best = iface;
      best_prefix = prefix;
      best_metric = metric;
    }
  }
  return best;
}

std::optional<std::string> DefaultIPv4RouteInterface(std::string_view table) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  std::optional<std::string> best;
  long best_metric = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string iface, dest_hex, gw_hex, flags_hex, refcnt, use, metric_text, mask_hex;
    if (!(f >> iface >> dest_hex >> gw_hex >> flags_hex >> refcnt >> use >> metric_text >>
          mask_hex)) {
      continue;
    }
    uint32_t dest = 0, mask = 0, flags = 0;
    if (!ParseHex32(dest_hex, &dest) || !ParseHex32(mask_hex, &mask) ||
        !ParseHex32(flags_hex, &flags)) {
      continue;
    }
    if (!(flags & kRouteUp) || (flags & kRouteReject) || dest != 0 || mask != 0) continue;
    const long metric = std::strtol(metric_text.c_str(), nullptr, 10);
    if (!best || metric < best_metric) {
      best = iface;
      best_metric = metric;
    }
  }
  return best;
}

std::optional<std::string> DefaultRouteInterface() {
  const std::string table = ReadFile("/proc/net/route");
  if (table.empty()) return std::nullopt;
  return DefaultIPv4RouteInterface(table);
}

std::optional<std::string> BestIPv6RouteInterface(std::string_view table,
                                                  const unsigned char (&address)[16]) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::optional<std::string> best;
  int best_prefix = -1;
  uint32_t best_metric = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string dest_hex, prefix_hex, src_hex, src_prefix, next_hop, metric_hex, refcnt, use,
        flags_hex, iface;
    if (!(f >> dest_hex >> prefix_hex >> src_hex >> src_prefix >> next_hop >> metric_hex >>
          refcnt >> use >> flags_hex >> iface)) {
      continue;
    }
    unsigned char dest[16];
    uint32_t prefix = 0, metric = 0, flags = 0;
    if (!ParseHex128(dest_hex, dest) || !ParseHex32(prefix_hex, &prefix) || prefix > 128 ||
        !ParseHex32(metric_hex, &metric) || !ParseHex32(flags_hex, &flags)) {
      continue;
    }
    if (!(flags & kRouteUp) || (flags & kRouteReject)) continue;
    if (!PrefixMatches(address, dest, static_cast<int>(prefix))) continue;
    int p = static_cast<int>(prefix);
    if (p > best_prefix || (p == best_prefix && metric < best_metric)) {
      best = iface;
      best_prefix = p;
      best_metric = metric;
    }
  }
  return best;
}

std::optional<std::string> BestRouteInterface(const SockAddr& destination) {
  // Loopback goes through the local table, which the main tables do not show.
  if (destination.family() == Family::kIPv4) {
    const sockaddr_in* sin = NativeIPv4(destination);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) return "lo";
    return BestIPv4RouteInterface(ReadFile("/proc/net/route"), ntohl(sin->sin_addr.s_addr));
  }
  const sockaddr_in6* sin6 = NativeIPv6(destination);
  if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) return "lo";
  unsigned char address[16];
  for (int i = 0; i < 16; ++i) address[i] = sin6->sin6_addr.s6_addr[i];
  return BestIPv6RouteInterface(ReadFile("/proc/net/ipv6_route"), address);
}

std::string RouteConnectionType(const SockAddr& destination) {
  std::optional<std::string> iface = BestRouteInterface(destination);
  // Interface names never hold '/', but the name goes into a path: be sure.
  if (!iface || iface->empty() || iface->find('/') != std::string::npos || *iface == "." ||
      *iface == "..") {
    return "Unknown";
  }
  const std::string dir = "/sys/class/net/" + *iface;
  if (access((dir + "/wireless").c_str(), F_OK) == 0 ||
      access((dir + "/phy80211").c_str(), F_OK) == 0) {
    return "WiFi";
  }
  std::string type = ReadFile(dir + "/type");
  if (!type.empty() && std::strtol(type.c_str(), nullptr, 10) == kArpEthernet) return "Ethernet";
  return "Unknown";
}

}  // namespace ombrel::platform
