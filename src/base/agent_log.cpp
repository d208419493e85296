#include "base/agent_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/process.h"

namespace ombrel::base {
namespace {

// Every front-end thread logs; the mutex keeps lines whole and the
// first-line truncation exactly once.
std::mutex g_mutex;
std::string g_path;
bool g_truncated = false;

constexpr size_t kMaxPath = 260;

void EnsurePathLocked() {
  if (!g_path.empty()) return;
  g_path = platform::ExecutableDir() + "/log.txt";
  if (g_path.size() > kMaxPath) g_path.resize(kMaxPath);
}

}  // namespace

void SetAgentLogPath(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_path = path;
  g_truncated = false;
}

std::string AgentLogPath() {
  std::lock_guard lock(g_mutex);
  EnsurePathLocked();
  return g_path;
}

void AgentLogPrintf(const char* format, ...) {
  std::lock_guard lock(g_mutex);
  EnsurePathLocked();
  FILE* f = std::fopen(g_path.c_str(), g_truncated ? "a" : "w");
  if (!f) return;
  g_truncated = true;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fflush(f);
  std::fclose(f);
}

void ConsolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace ombrel::base
