#include "platform/machine_info.h"

#include <sys/utsname.h>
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

std::string ReadOsRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text(kMaxOsReleaseBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (!text.empty()) return text;
  }
  return {};
}

std::string ReadKernelName() {
  utsname names{};
  if (uname(&names) != 0) return {};
  return std::string(names.sysname) + " " + names.release;
}

}  // namespace ombrel::platform
