#include "platform/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace ombrel::platform {

bool ReadOsRandom(void* out, size_t size) {
  auto* at = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ombrel::platform
