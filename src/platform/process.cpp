#include "platform/process.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

int LastOsError() {
  return errno;
}

void SetLastOsError(int error) {
  errno = error;
}

int64_t ProcessCpuTimeUs() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

bool SetEnv(const char* name, const char* value) {
  return ::setenv(name, value, 1) == 0;
}

std::string MakeTempDir(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void SetThreadName(const char* name) {
  std::array<char, 16> shortName{};
  std::strncpy(shortName.data(), name, shortName.size() - 1);
  pthread_setname_np(pthread_self(), shortName.data());
}

}  // namespace ombrel::platform
