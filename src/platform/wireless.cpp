#include "platform/wireless.h"

#include <fstream>
#include <iterator>

namespace ombrel::platform {

bool ReadWirelessStats(std::string* text) {
  std::ifstream in("/proc/net/wireless");
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace ombrel::platform
