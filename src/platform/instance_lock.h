#pragma once

#include <string>

namespace ombrel::platform {

// An exclusive advisory lock on a file, held from Acquire until the object is
// destroyed (or the process ends, whichever comes first; the system drops the
// lock of a process that dies). It marks a running instance: a second process
// asking for the same file is told it is held, and nothing of the first
// process is touched.
class InstanceLock {
 public:
  enum class State { kAcquired, kHeldElsewhere, kFailed };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_), state_(other.state_) {
    other.fd_ = -1;
  }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates the file when missing (owner-only) and tries the lock without
  // waiting. kFailed carries the system's error in *error.
  static InstanceLock Acquire(const std::string& path, int* error = nullptr);

  State state() const { return state_; }
  bool held() const { return state_ == State::kAcquired; }

 private:
  int fd_ = -1;
  State state_ = State::kFailed;
};

}  // namespace ombrel::platform
