#include "platform/machine_info.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace ombrel::platform {

std::string ReadMachineKey() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string key;
    char c;
    while (in.get(c)) {
      if (!std::isspace(static_cast<unsigned char>(c))) key.push_back(c);
    }
    if (!key.empty()) return key;
  }
  return {};
}

bool ReadHostName(std::string* name, int* error) {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) {
    if (error) *error = errno;
    return false;
  }
  if (name) *name = buf.data();
  if (error) *error = 0;
  return true;
}

}  // namespace ombrel::platform
