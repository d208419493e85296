#include "platform/terminal.h"

#include <fcntl.h>
#include <unistd.h>

namespace ombrel::platform {

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

FILE* TakeStandardOutput() {
  std::fflush(stdout);
  const int kept = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return nullptr;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 1) < 0) {
    if (null_fd >= 0) ::close(null_fd);
    ::close(kept);
    return nullptr;
  }
  ::close(null_fd);
  FILE* out = ::fdopen(kept, "w");
  if (out == nullptr) {
    ::dup2(kept, 1);
    ::close(kept);
  }
  return out;
}

}  // namespace ombrel::platform
