#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace ombrel::platform {

std::string ExecutablePath() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ExecutableName() {
  std::string path = ExecutablePath();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ErrorText(int error) {
  std::array<char, 256> buf{};
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(error, buf.data(), buf.size());
  return text ? std::string(text) : std::string();
}

void SetThreadName(const char* name) {
  std::array<char, 16> shortName{};
  std::strncpy(shortName.data(), name, shortName.size() - 1);
  pthread_setname_np(pthread_self(), shortName.data());
}

}  // namespace ombrel::platform
