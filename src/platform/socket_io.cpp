#include "platform/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace ombrel::platform {

long SendNoWait(NativeSocket fd, const void* data, size_t length) {
  long n;
  do {
    n = ::send(static_cast<int>(fd), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long RecvNoWait(NativeSocket fd, void* data, size_t length) {
  long n;
  do {
    n = ::recv(static_cast<int>(fd), data, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace ombrel::platform
