#pragma once

// WiFi readings from the kernel's wireless statistics table.

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::engine {

struct WirelessInterface {
  std::string name;
  int status = 0;
  int link = 0;   // link quality as the driver reports it (0..70 on most)
  int level = 0;  // signal level, dBm
  int noise = 0;
};

// The interface rows of the table; header and malformed lines are skipped.
std::vector<WirelessInterface> ParseWirelessStats(std::string_view text);

// Link quality in percent: the common driver scale tops out at 70.
int LinkQualityPercent(int link);

// Signal and quality of the first connected interface of the table (logged to
// the engine log). 0, or -7 when there is none.
int WifiInfoFromStats(std::string_view text, int* signal, int* quality);

}  // namespace ombrel::engine
