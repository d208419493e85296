#include "platform/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace ombrel::platform {

long SendNoWait(int fd, const void* data, size_t length) {
  long n;
  do {
    n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long RecvNoWait(int fd, void* data, size_t length) {
  long n;
  do {
    n = ::recv(fd, data, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace ombrel::platform
