#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace ombrel::platform {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    state_ = other.state_;
    other.fd_ = -1;
    other.state_ = State::kFailed;
  }
  return *this;
}

InstanceLock InstanceLock::Acquire(const std::string& path, int* error) {
  InstanceLock lock;
  if (error) *error = 0;
  // Close-on-exec: a program the agent starts (systemctl) must not inherit the
  // lock and keep it alive after the agent ends.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = errno;
    return lock;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) {
      lock.state_ = State::kHeldElsewhere;
    } else if (error) {
      *error = e;
    }
    return lock;
  }
  lock.fd_ = fd;
  lock.state_ = State::kAcquired;
  return lock;
}

}  // namespace ombrel::platform
