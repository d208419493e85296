#include "engine/core/wifi_stats.h"

#include <cctype>
#include <cstdlib>

#include "base/decimal.h"
#include "engine/core/engine_log.h"

namespace ombrel::engine {

namespace {

bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the next number of a row; the kernel marks updated values with a
// trailing '.', which is skipped.
bool NextNumber(std::string_view* rest, int base, long* value) {
  std::string_view s = Trim(*rest);
  if (s.empty()) return false;
  std::string token;
  while (!s.empty() && !IsBlank(s.front())) {
    token.push_back(s.front());
    s.remove_prefix(1);
  }
  if (!token.empty() && token.back() == '.') token.pop_back();
  if (token.empty()) return false;
  // Readings are small; anything else is a damaged row.
  constexpr long kLimit = 1000000;
  long v = 0;
  if (base == 10) {
    const ombrel::base::DecimalScan n = ombrel::base::ScanDecimal(token, -kLimit, kLimit);
    if (!n.digits || n.clamped || n.end != token.size()) return false;
    v = static_cast<long>(n.value);
  } else {
    char* end = nullptr;
    v = std::strtol(token.c_str(), &end, base);
    if (end == nullptr || *end != '\0') return false;
    if (v < -kLimit || v > kLimit) return false;
  }
  *value = v;
  *rest = s;
  return true;
}

}  // namespace

std::vector<WirelessInterface> ParseWirelessStats(std::string_view text) {
  std::vector<WirelessInterface> rows;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) continue;
    WirelessInterface row;
    row.name = std::string(Trim(line.substr(0, colon)));
    if (row.name.empty()) continue;
    std::string_view rest = line.substr(colon + 1);
    long status = 0, link = 0, level = 0, noise = 0;
    if (!NextNumber(&rest, 16, &status) || !NextNumber(&rest, 10, &link) ||
        !NextNumber(&rest, 10, &level) || !NextNumber(&rest, 10, &noise)) {
      continue;
    }
    row.status = static_cast<int>(status);
    row.link = static_cast<int>(link);
    row.level = static_cast<int>(level);
    row.noise = static_cast<int>(noise);
    rows.push_back(std::move(row));
  }
  return rows;
}

int LinkQualityPercent(int link) {
  if (link <= 0) return 0;
  if (link >= 70) return 100;
  return (link * 100 + 35) / 70;
}

int WifiInfoFromStats(std::string_view text, int* signal, int* quality) {
  std::vector<WirelessInterface> rows = ParseWirelessStats(text);
  for (size_t i = 0; i < rows.size(); ++i) {
    const WirelessInterface& row = rows[i];
    // A disconnected interface reports no link.
    if (row.link <= 0) continue;
    LogPrintf("Wireless interface %d of %d: %.100s\n", static_cast<int>(i + 1),
              static_cast<int>(rows.size()), row.name.c_str());
    int percent = LinkQualityPercent(row.link);
    LogPrintf("Interface: %s. RSSI = %d, Quality = %d\n", row.name.c_str(), row.level, percent);
    if (signal != nullptr) *signal = row.level;
    if (quality != nullptr) *quality = percent;
    return 0;
  }
  LogText("Wlan no connected interfaces found\n");
  return -7;
}

}  // namespace ombrel::engine
