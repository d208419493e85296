#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::platform {

enum class Family { kIPv4, kIPv6 };

// A socket address of either family, held by value.
class SockAddr {
 public:
  SockAddr();
  // Numeric addresses only ("127.0.0.1", "::1"); nullopt for anything else.
  static std::optional<SockAddr> Parse(std::string_view ip, uint16_t port);
  static SockAddr Loopback(Family family, uint16_t port);
  static SockAddr Any(Family family, uint16_t port);

  Family family() const;
  uint16_t port() const;
  void set_port(uint16_t port);
  std::string ip() const;
  // "1.2.3.4:80" or "[::1]:80".
  std::string ToString() const;
  bool operator==(const SockAddr& other) const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t len() const { return len_; }
  // For calls that fill the address in (accept, recvfrom, getsockname).
  socklen_t* len_ptr() { return &len_; }
  static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }

 private:
  sockaddr_storage storage_;
  socklen_t len_;
};

// Resolves a host name or numeric address. Returns 0 and at least one address,
// or a non-zero resolver error (see ResolveErrorText).
int Resolve(std::string_view host, uint16_t port, std::vector<SockAddr>* out,
            std::optional<Family> only = std::nullopt);
std::string ResolveErrorText(int error);

// Last error of a socket call on this thread (errno on this platform).
int LastSocketError();
bool IsWouldBlock(int error);
bool IsInProgress(int error);

// An owned socket; closed when the object goes away.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // type: SOCK_STREAM, SOCK_DGRAM or SOCK_RAW. Invalid socket on failure
  // (LastSocketError tells why).
  static Socket Open(Family family, int type, int protocol = 0);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

  // The calls below return 0 (or a byte count) on success and -1 on failure,
  // with the reason in LastSocketError().
  int Bind(const SockAddr& addr);
  int Listen(int backlog);
  // Invalid socket when nothing is pending on a non-blocking listener.
  Socket Accept(SockAddr* peer = nullptr);
  int Connect(const SockAddr& addr);
  // Never raises SIGPIPE.
  long Send(const void* data, size_t len);
  long Recv(void* data, size_t len);
  long SendTo(const void* data, size_t len, const SockAddr& to);
  long RecvFrom(void* data, size_t len, SockAddr* from);

  int SetNonBlocking(bool on);
  int SetOption(int level, int name, int value);
  int GetOption(int level, int name, int* value) const;
  int SetOptionBytes(int level, int name, const void* value, socklen_t len);
  int GetOptionBytes(int level, int name, void* value, socklen_t* len) const;
  int SetReuseAddress(bool on);
  int SetNoDelay(bool on);
  int SetBroadcast(bool on);
  int SetSendBufferSize(int bytes);
  int SetReceiveBufferSize(int bytes);
  int SendBufferSize() const;
  int ReceiveBufferSize() const;
  // Pending error of a non-blocking connect (SO_ERROR), 0 when none.
  int PendingError() const;

  std::optional<SockAddr> LocalAddress() const;
  std::optional<SockAddr> PeerAddress() const;
  // Shuts down both directions; the descriptor stays open until Close.
  void ShutdownBoth();
  void ShutdownWrite();

 private:
  int fd_ = -1;
};

// Waits until the descriptor is readable / writable. Returns 1 when ready,
// 0 on timeout, -1 on error. A negative timeout waits without limit.
int WaitReadable(int fd, int timeout_ms);
int WaitWritable(int fd, int timeout_ms);
inline int WaitReadable(const Socket& s, int timeout_ms) {
  return WaitReadable(s.fd(), timeout_ms);
}
inline int WaitWritable(const Socket& s, int timeout_ms) {
  return WaitWritable(s.fd(), timeout_ms);
}

// Waits for the first of several descriptors to become readable; returns the
// index of a ready one, -1 on timeout, -2 on error.
int WaitAnyReadable(const std::vector<int>& fds, int timeout_ms);

}  // namespace ombrel::platform
