#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/socket_native.h"

namespace ombrel::platform {

namespace {

sa_family_t FamilyOf(const SockAddr& a) {
  return NativeAddr(a)->sa_family;
}

}  // namespace

SockAddr::SockAddr() : storage_{}, size_(sizeof(sockaddr_in)) {
  NativeAddr(*this)->sa_family = AF_INET;
}

std::optional<SockAddr> SockAddr::Parse(std::string_view ip, uint16_t port) {
  std::string text(ip);
  // Accept "[::1]" as well as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  SockAddr a;
  if (text.find(':') != std::string::npos) {
    auto* s6 = static_cast<sockaddr_in6*>(a.data());
    s6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    s6->sin6_port = htons(port);
    a.size_ = sizeof(sockaddr_in6);
  } else {
    auto* s4 = static_cast<sockaddr_in*>(a.data());
    s4->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &s4->sin_addr) != 1) return std::nullopt;
    s4->sin_port = htons(port);
    a.size_ = sizeof(sockaddr_in);
  }
  return a;
}

SockAddr SockAddr::Loopback(Family family, uint16_t port) {
  return *Parse(family == Family::kIPv6 ? "::1" : "127.0.0.1", port);
}

SockAddr SockAddr::Any(Family family, uint16_t port) {
  return *Parse(family == Family::kIPv6 ? "::" : "0.0.0.0", port);
}

Family SockAddr::family() const {
  return FamilyOf(*this) == AF_INET6 ? Family::kIPv6 : Family::kIPv4;
}

uint16_t SockAddr::port() const {
  if (FamilyOf(*this) == AF_INET6) return ntohs(NativeIPv6(*this)->sin6_port);
  return ntohs(NativeIPv4(*this)->sin_port);
}

void SockAddr::set_port(uint16_t port) {
  if (FamilyOf(*this) == AF_INET6)
    static_cast<sockaddr_in6*>(data())->sin6_port = htons(port);
  else
    static_cast<sockaddr_in*>(data())->sin_port = htons(port);
}

std::string SockAddr::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (FamilyOf(*this) == AF_INET6)
    inet_ntop(AF_INET6, &NativeIPv6(*this)->sin6_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET, &NativeIPv4(*this)->sin_addr, buf, sizeof buf);
  return buf;
}

std::string SockAddr::ToString() const {
  if (family() == Family::kIPv6) return "[" + ip() + "]:" + std::to_string(port());
  return ip() + ":" + std::to_string(port());
}

bool SockAddr::IsLoopback() const {
  if (FamilyOf(*this) == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&NativeIPv6(*this)->sin6_addr);
  return (ntohl(NativeIPv4(*this)->sin_addr.s_addr) >> 24) == 127;
}

bool SockAddr::operator==(const SockAddr& other) const {
  return family() == other.family() && port() == other.port() && ip() == other.ip();
}

int Resolve(std::string_view host, uint16_t port, std::vector<SockAddr>* out,
            std::optional<Family> only) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = !only ? AF_UNSPEC : (*only == Family::kIPv6 ? AF_INET6 : AF_INET);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr a;
    if (ai->ai_addrlen > SockAddr::kCapacity) continue;
    std::memcpy(a.data(), ai->ai_addr, ai->ai_addrlen);
    a.set_size(static_cast<uint32_t>(ai->ai_addrlen));
    a.set_port(port);
    out->push_back(a);
  }
  freeaddrinfo(res);
  return out->empty() ? EAI_NONAME : 0;
}

std::string ResolveErrorText(int error) {
  return gai_strerror(error);
}

SocketError LastSocketError() {
  const int code = errno;
  SocketError error{SocketErrc::kOther, code};
  if (code == 0) error.kind = SocketErrc::kNone;
  if (code == EAGAIN || code == EWOULDBLOCK) error.kind = SocketErrc::kWouldBlock;
  if (code == EINPROGRESS || code == EALREADY) error.kind = SocketErrc::kInProgress;
  if (code == EINTR) error.kind = SocketErrc::kInterrupted;
  return error;
}

std::string SocketErrorText(SocketError error) {
  return ErrorText(error.code);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

Socket Socket::Open(Family family, SocketType type, int protocol) {
  const int native_type = type == SocketType::kStream     ? SOCK_STREAM
                          : type == SocketType::kDatagram ? SOCK_DGRAM
                                                          : SOCK_RAW;
  int fd =
      ::socket(family == Family::kIPv6 ? AF_INET6 : AF_INET, native_type | SOCK_CLOEXEC, protocol);
  return Socket(fd < 0 ? kInvalidSocket : fd);
}

void Socket::Close() {
  if (fd_ != kInvalidSocket) {
    ::close(static_cast<int>(fd_));
    fd_ = kInvalidSocket;
  }
}

int Socket::Bind(const SockAddr& addr) {
  return ::bind(Fd(), NativeAddr(addr), addr.size());
}
int Socket::Listen(int backlog) {
  return ::listen(Fd(), backlog);
}

Socket Socket::Accept(SockAddr* peer) {
  SockAddr tmp;
  int fd;
  {
    NativeAddrOut out(&tmp);
    fd = ::accept4(Fd(), out.ptr(), &out.len, SOCK_CLOEXEC);
  }
  if (fd >= 0 && peer) *peer = tmp;
  return Socket(fd < 0 ? kInvalidSocket : fd);
}

int Socket::Connect(const SockAddr& addr) {
  int rc;
  do {
    rc = ::connect(Fd(), NativeAddr(addr), addr.size());
  } while (rc != 0 && errno == EINTR);
  return rc;
}

long Socket::Send(const void* data, size_t len) {
  ssize_t n;
  do {
    n = ::send(Fd(), data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::Recv(void* data, size_t len) {
  ssize_t n;
  do {
    n = ::recv(Fd(), data, len, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::PeekNoWait(void* data, size_t len) {
  ssize_t n;
  do {
    n = ::recv(Fd(), data, len, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::SendTo(const void* data, size_t len, const SockAddr& to) {
  ssize_t n;
  do {
    n = ::sendto(Fd(), data, len, MSG_NOSIGNAL, NativeAddr(to), to.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::RecvFrom(void* data, size_t len, SockAddr* from) {
  SockAddr tmp;
  ssize_t n;
  {
    NativeAddrOut out(&tmp);
    do {
      out.len = SockAddr::kCapacity;
      n = ::recvfrom(Fd(), data, len, 0, out.ptr(), &out.len);
    } while (n < 0 && errno == EINTR);
  }
  if (n >= 0 && from) *from = tmp;
  return n;
}

int Socket::SetNonBlocking(bool on) {
  int flags = ::fcntl(Fd(), F_GETFL, 0);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(Fd(), F_SETFL, flags);
}

namespace {

struct NativeOption {
  int level;
  int name;
};

NativeOption ToNative(SocketOption option) {
  switch (option) {
    case SocketOption::kReuseAddress:
      return {SOL_SOCKET, SO_REUSEADDR};
    case SocketOption::kNoDelay:
      return {IPPROTO_TCP, TCP_NODELAY};
    case SocketOption::kBroadcast:
      return {SOL_SOCKET, SO_BROADCAST};
    case SocketOption::kSendBuffer:
      return {SOL_SOCKET, SO_SNDBUF};
    case SocketOption::kReceiveBuffer:
      return {SOL_SOCKET, SO_RCVBUF};
    case SocketOption::kError:
      return {SOL_SOCKET, SO_ERROR};
  }
  return {SOL_SOCKET, SO_ERROR};
}

}  // namespace

int Socket::SetOption(SocketOption option, int value) {
  const NativeOption o = ToNative(option);
  return ::setsockopt(Fd(), o.level, o.name, &value, sizeof value);
}

int Socket::GetOption(SocketOption option, int* value) const {
  const NativeOption o = ToNative(option);
  socklen_t len = sizeof *value;
  return ::getsockopt(Fd(), o.level, o.name, value, &len);
}

int Socket::SetReuseAddress(bool on) {
  return SetOption(SocketOption::kReuseAddress, on ? 1 : 0);
}
int Socket::SetNoDelay(bool on) {
  return SetOption(SocketOption::kNoDelay, on ? 1 : 0);
}
int Socket::SetBroadcast(bool on) {
  return SetOption(SocketOption::kBroadcast, on ? 1 : 0);
}
bool IsPermissionDenied(SocketError error) {
  return error.code == EACCES || error.code == EPERM;
}

int Socket::BindToDevice(std::string_view interface_name) {
  const std::string name(interface_name);
  return ::setsockopt(Fd(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                      static_cast<socklen_t>(name.size()));
}
int Socket::SetSendBufferSize(int bytes) {
  return SetOption(SocketOption::kSendBuffer, bytes);
}
int Socket::SetReceiveBufferSize(int bytes) {
  return SetOption(SocketOption::kReceiveBuffer, bytes);
}

int Socket::SendBufferSize() const {
  int v = 0;
  return GetOption(SocketOption::kSendBuffer, &v) == 0 ? v : -1;
}

int Socket::ReceiveBufferSize() const {
  int v = 0;
  return GetOption(SocketOption::kReceiveBuffer, &v) == 0 ? v : -1;
}

int Socket::PendingError() const {
  int v = 0;
  return GetOption(SocketOption::kError, &v) == 0 ? v : errno;
}

std::optional<SockAddr> Socket::LocalAddress() const {
  SockAddr a;
  int rc;
  {
    NativeAddrOut out(&a);
    rc = ::getsockname(Fd(), out.ptr(), &out.len);
  }
  if (rc != 0) return std::nullopt;
  return a;
}

std::optional<SockAddr> Socket::PeerAddress() const {
  SockAddr a;
  int rc;
  {
    NativeAddrOut out(&a);
    rc = ::getpeername(Fd(), out.ptr(), &out.len);
  }
  if (rc != 0) return std::nullopt;
  return a;
}

void Socket::ShutdownBoth() {
  if (valid()) ::shutdown(Fd(), SHUT_RDWR);
}

void Socket::ShutdownWrite() {
  if (valid()) ::shutdown(Fd(), SHUT_WR);
}

namespace {

int WaitFor(NativeSocket fd, short events, int timeout_ms) {
  if (fd == kInvalidSocket) return -1;
  pollfd p{static_cast<int>(fd), events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc;
  // A closed or failed socket counts as ready: the next call reports why.
  return 1;
}

}  // namespace

int WaitReadable(NativeSocket fd, int timeout_ms) {
  return WaitFor(fd, POLLIN, timeout_ms);
}
int WaitWritable(NativeSocket fd, int timeout_ms) {
  return WaitFor(fd, POLLOUT, timeout_ms);
}

int WaitAnyReadable(const std::vector<NativeSocket>& fds, int timeout_ms) {
  std::vector<pollfd> ps;
  ps.reserve(fds.size());
  for (NativeSocket fd : fds) ps.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
  int rc;
  do {
    rc = ::poll(ps.data(), ps.size(), timeout_ms < 0 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -2;
  if (rc == 0) return -1;
  for (size_t i = 0; i < ps.size(); ++i)
    if (ps[i].revents) return static_cast<int>(i);
  return -1;
}

int WaitWritableSet(const std::vector<NativeSocket>& fds, int timeout_ms,
                    std::vector<uint8_t>* ready) {
  std::vector<pollfd> ps;
  ps.reserve(fds.size());
  for (NativeSocket fd : fds) ps.push_back(pollfd{static_cast<int>(fd), POLLOUT, 0});
  ready->assign(fds.size(), 0);
  int rc;
  do {
    rc = ::poll(ps.data(), ps.size(), timeout_ms < 0 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  int count = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
      (*ready)[i] = 1;
      ++count;
    }
  }
  return count;
}

}  // namespace ombrel::platform
