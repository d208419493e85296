#pragma once

// Sockets, socket addresses and socket errors in types of our own: nothing of
// the system's socket headers shows through, so the code above this layer
// builds for any socket API.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::platform {

enum class Family { kIPv4, kIPv6 };
enum class SocketType { kStream, kDatagram, kRaw };

// The system's handle of a socket: a descriptor here, wide enough for a handle
// of any system. kInvalidSocket is what no open socket ever is.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

// A socket address of either family, held by value. The bytes are the
// system's own address record; only this layer reads them as such.
class SockAddr {
 public:
  // Room for an address of any family (the size of the system's largest).
  static constexpr uint32_t kCapacity = 128;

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
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  bool operator==(const SockAddr& other) const;

  // The system's address record, for the layer's own calls.
  const void* data() const { return storage_; }
  void* data() { return storage_; }
  uint32_t size() const { return size_; }
  void set_size(uint32_t size) { size_ = size <= kCapacity ? size : kCapacity; }

 private:
  alignas(8) unsigned char storage_[kCapacity];
  uint32_t size_;
};

// Resolves a host name or numeric address. Returns 0 and at least one address,
// or a non-zero resolver error (see ResolveErrorText).
int Resolve(std::string_view host, uint16_t port, std::vector<SockAddr>* out,
            std::optional<Family> only = std::nullopt);
std::string ResolveErrorText(int error);

// Why a socket call failed, in the kinds the callers tell apart, together with
// the system's own number (what logs show as "Error %d").
enum class SocketErrc { kNone, kWouldBlock, kInProgress, kInterrupted, kOther };
struct SocketError {
  SocketErrc kind = SocketErrc::kNone;
  int code = 0;
  bool operator==(const SocketError&) const = default;
};

// Last error of a socket call on this thread.
SocketError LastSocketError();
inline bool IsWouldBlock(SocketError error) {
  return error.kind == SocketErrc::kWouldBlock;
}
inline bool IsInProgress(SocketError error) {
  return error.kind == SocketErrc::kInProgress;
}
inline bool IsInterrupted(SocketError error) {
  return error.kind == SocketErrc::kInterrupted;
}
// The system refused for want of rights (a low port, a device binding).
bool IsPermissionDenied(SocketError error);
// The system's text for a socket error.
std::string SocketErrorText(SocketError error);

// Options of a socket that take a whole number.
enum class SocketOption {
  kReuseAddress,
  kNoDelay,
  kBroadcast,
  kSendBuffer,
  kReceiveBuffer,
  kError,  // read only: the pending error, as the system's number
};

// An owned socket; closed when the object goes away.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Invalid socket on failure (LastSocketError tells why).
  static Socket Open(Family family, SocketType type, int protocol = 0);

  bool valid() const { return fd_ != kInvalidSocket; }
  NativeSocket fd() const { return fd_; }
  NativeSocket release() {
    NativeSocket fd = fd_;
    fd_ = kInvalidSocket;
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
  // What Recv would return without taking it, and without waiting: -1 with a
  // would-block error when nothing is there yet.
  long PeekNoWait(void* data, size_t len);
  long SendTo(const void* data, size_t len, const SockAddr& to);
  long RecvFrom(void* data, size_t len, SockAddr* from);

  int SetNonBlocking(bool on);
  int SetOption(SocketOption option, int value);
  int GetOption(SocketOption option, int* value) const;
  int SetReuseAddress(bool on);
  int SetNoDelay(bool on);
  int SetBroadcast(bool on);
  // Sends and receives through the named interface only, whatever the
  // routes say (needs CAP_NET_RAW on Linux).
  int BindToDevice(std::string_view interface_name);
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
  // The descriptor as the system calls take it.
  int Fd() const { return static_cast<int>(fd_); }

  NativeSocket fd_ = kInvalidSocket;
};

// Waits until the descriptor is readable / writable. Returns 1 when ready,
// 0 on timeout, -1 on error. A negative timeout waits without limit.
int WaitReadable(NativeSocket fd, int timeout_ms);
int WaitWritable(NativeSocket fd, int timeout_ms);
inline int WaitReadable(const Socket& s, int timeout_ms) {
  return WaitReadable(s.fd(), timeout_ms);
}
inline int WaitWritable(const Socket& s, int timeout_ms) {
  return WaitWritable(s.fd(), timeout_ms);
}

// Waits for the first of several descriptors to become readable; returns the
// index of a ready one, -1 on timeout, -2 on error.
int WaitAnyReadable(const std::vector<NativeSocket>& fds, int timeout_ms);

// Waits until at least one of the descriptors is writable or has failed (any
// number of them). (*ready)[i] becomes 1 for each such descriptor. Returns the
// number ready, 0 on timeout, -1 on error.
int WaitWritableSet(const std::vector<NativeSocket>& fds, int timeout_ms,
                    std::vector<uint8_t>* ready);

}  // namespace ombrel::platform
