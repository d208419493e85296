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

namespace ombrel::platform {

SockAddr::SockAddr() : storage_{}, len_(sizeof(sockaddr_in)) {
  storage_.ss_family = AF_INET;
}

std::optional<SockAddr> SockAddr::Parse(std::string_view ip, uint16_t port) {
  std::string text(ip);
  // Accept "[::1]" as well as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  SockAddr a;
  if (text.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
    s6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    s6->sin6_port = htons(port);
    a.len_ = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
    s4->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &s4->sin_addr) != 1) return std::nullopt;
    s4->sin_port = htons(port);
    a.len_ = sizeof(sockaddr_in);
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
  return storage_.ss_family == AF_INET6 ? Family::kIPv6 : Family::kIPv4;
}

uint16_t SockAddr::port() const {
  if (storage_.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

void SockAddr::set_port(uint16_t port) {
  if (storage_.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
}

std::string SockAddr::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf,
              sizeof buf);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  return buf;
}

std::string SockAddr::ToString() const {
  if (family() == Family::kIPv6) return "[" + ip() + "]:" + std::to_string(port());
  return ip() + ":" + std::to_string(port());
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
    std::memcpy(a.raw(), ai->ai_addr, ai->ai_addrlen);
    *a.len_ptr() = ai->ai_addrlen;
    a.set_port(port);
    out->push_back(a);
  }
  freeaddrinfo(res);
  return out->empty() ? EAI_NONAME : 0;
}

std::string ResolveErrorText(int error) {
  return gai_strerror(error);
}

int LastSocketError() {
  return errno;
}
bool IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}
bool IsInProgress(int error) {
  return error == EINPROGRESS || error == EALREADY;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

Socket Socket::Open(Family family, int type, int protocol) {
  int fd = ::socket(family == Family::kIPv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, protocol);
  return Socket(fd);
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int Socket::Bind(const SockAddr& addr) {
  return ::bind(fd_, addr.raw(), addr.len());
}
int Socket::Listen(int backlog) {
  return ::listen(fd_, backlog);
}

Socket Socket::Accept(SockAddr* peer) {
  SockAddr tmp;
  *tmp.len_ptr() = SockAddr::capacity();
  int fd = ::accept4(fd_, tmp.raw(), tmp.len_ptr(), SOCK_CLOEXEC);
  if (fd >= 0 && peer) *peer = tmp;
  return Socket(fd);
}

int Socket::Connect(const SockAddr& addr) {
  int rc;
  do {
    rc = ::connect(fd_, addr.raw(), addr.len());
  } while (rc != 0 && errno == EINTR);
  return rc;
}

long Socket::Send(const void* data, size_t len) {
  ssize_t n;
  do {
    n = ::send(fd_, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::Recv(void* data, size_t len) {
  ssize_t n;
  do {
    n = ::recv(fd_, data, len, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::SendTo(const void* data, size_t len, const SockAddr& to) {
  ssize_t n;
  do {
    n = ::sendto(fd_, data, len, MSG_NOSIGNAL, to.raw(), to.len());
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::RecvFrom(void* data, size_t len, SockAddr* from) {
  SockAddr tmp;
  *tmp.len_ptr() = SockAddr::capacity();
  ssize_t n;
  do {
    n = ::recvfrom(fd_, data, len, 0, tmp.raw(), tmp.len_ptr());
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && from) *from = tmp;
  return n;
}

int Socket::SetNonBlocking(bool on) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd_, F_SETFL, flags);
}

int Socket::SetOption(int level, int name, int value) {
  return ::setsockopt(fd_, level, name, &value, sizeof value);
}

int Socket::GetOption(int level, int name, int* value) const {
  socklen_t len = sizeof *value;
  return ::getsockopt(fd_, level, name, value, &len);
}

int Socket::SetOptionBytes(int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(fd_, level, name, value, len);
}

int Socket::GetOptionBytes(int level, int name, void* value, socklen_t* len) const {
  return ::getsockopt(fd_, level, name, value, len);
}

int Socket::SetReuseAddress(bool on) {
  return SetOption(SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}
int Socket::SetNoDelay(bool on) {
  return SetOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}
int Socket::SetBroadcast(bool on) {
  return SetOption(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}
int Socket::SetSendBufferSize(int bytes) {
  return SetOption(SOL_SOCKET, SO_SNDBUF, bytes);
}
int Socket::SetReceiveBufferSize(int bytes) {
  return SetOption(SOL_SOCKET, SO_RCVBUF, bytes);
}

int Socket::SendBufferSize() const {
  int v = 0;
  return GetOption(SOL_SOCKET, SO_SNDBUF, &v) == 0 ? v : -1;
}

int Socket::ReceiveBufferSize() const {
  int v = 0;
  return GetOption(SOL_SOCKET, SO_RCVBUF, &v) == 0 ? v : -1;
}

int Socket::PendingError() const {
  int v = 0;
  return GetOption(SOL_SOCKET, SO_ERROR, &v) == 0 ? v : errno;
}

std::optional<SockAddr> Socket::LocalAddress() const {
  SockAddr a;
  *a.len_ptr() = SockAddr::capacity();
  if (::getsockname(fd_, a.raw(), a.len_ptr()) != 0) return std::nullopt;
  return a;
}

std::optional<SockAddr> Socket::PeerAddress() const {
  SockAddr a;
  *a.len_ptr() = SockAddr::capacity();
  if (::getpeername(fd_, a.raw(), a.len_ptr()) != 0) return std::nullopt;
  return a;
}

void Socket::ShutdownBoth() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

namespace {

int WaitFor(int fd, short events, int timeout_ms) {
  if (fd < 0) return -1;
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc;
  // A closed or failed socket counts as ready: the next call reports why.
  return 1;
}

}  // namespace

int WaitReadable(int fd, int timeout_ms) {
  return WaitFor(fd, POLLIN, timeout_ms);
}
int WaitWritable(int fd, int timeout_ms) {
  return WaitFor(fd, POLLOUT, timeout_ms);
}

int WaitAnyReadable(const std::vector<int>& fds, int timeout_ms) {
  std::vector<pollfd> ps;
  ps.reserve(fds.size());
  for (int fd : fds) ps.push_back(pollfd{fd, POLLIN, 0});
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

}  // namespace ombrel::platform
