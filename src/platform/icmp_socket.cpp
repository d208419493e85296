#include "platform/icmp_socket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/socket_native.h"

namespace ombrel::platform {

namespace {

void EnableStamps(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// The age of a message from its arrival stamp (wall clock, like the stamp).
int64_t AgeOf(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age = (int64_t{now.tv_sec} - stamp.tv_sec) * 1'000'000 +
                        (int64_t{now.tv_nsec} - stamp.tv_nsec) / 1000;
    // A clock step must not invent a round trip.
    return age > 0 && age < 60'000'000 ? age : 0;
  }
  return 0;
}

}  // namespace

IcmpSocket IcmpSocket::Open(IcmpPreference preference, SocketError* error) {
  IcmpSocket out;
  if (preference == IcmpPreference::kRawFirst) {
    out.socket_ = Socket::Open(Family::kIPv4, SocketType::kRaw, IPPROTO_ICMP);
    if (out.socket_.valid()) {
      out.mode_ = IcmpMode::kRaw;
      out.identifier_ = static_cast<uint16_t>(::getpid() & 0xFFFF);
      out.socket_.SetNonBlocking(true);
      EnableStamps(static_cast<int>(out.socket_.fd()));
      return out;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    if (error) *error = LastSocketError();
    return out;
  }
  out.socket_ = Socket(fd);
  out.mode_ = IcmpMode::kDatagram;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t len = sizeof local;
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    if (error) *error = LastSocketError();
    out.socket_.Close();
    return out;
  }
  // The kernel writes its identifier in network order; read as our
  // little-endian field it is the bytes swapped.
  EnableStamps(fd);
  const uint16_t port = ntohs(local.sin_port);
  out.identifier_ = static_cast<uint16_t>((port >> 8) | ((port & 0xFF) << 8));
  return out;
}

int IcmpSocket::SetTtl(int ttl) {
  return ::setsockopt(static_cast<int>(socket_.fd()), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

int IcmpSocket::SetTos(int tos) {
  return ::setsockopt(static_cast<int>(socket_.fd()), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

long IcmpSocket::SendTo(const uint8_t* data, size_t length, uint32_t destination) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(destination);
  return ::sendto(static_cast<int>(socket_.fd()), data, length, MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int IcmpSocket::Receive(int timeout_ms, IcmpMessage* out) {
  const int fd = static_cast<int>(socket_.fd());
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  out->from_error_queue = false;
  out->error_type = out->error_code = 0;
  out->has_ip_header = mode_ == IcmpMode::kRaw;
  if (mode_ == IcmpMode::kDatagram && (p.revents & POLLERR)) {
    sockaddr_in target{};
    alignas(cmsghdr) char control[512];
    iovec io{out->bytes.data(), out->bytes.size()};
    msghdr msg{};
    msg.msg_name = &target;
    msg.msg_namelen = sizeof target;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    out->length = static_cast<size_t>(n);
    out->from_error_queue = true;
    out->from = 0;
    out->age_us = AgeOf(msg);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP) return 0;
      out->error_type = ee.ee_type;
      out->error_code = ee.ee_code;
      // The offender follows the record inside the same control message.
      const size_t room = c->cmsg_len - CMSG_LEN(0);
      if (room >= sizeof ee + sizeof(sockaddr_in)) {
        sockaddr_in offender;
        std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
        if (offender.sin_family == AF_INET) out->from = ntohl(offender.sin_addr.s_addr);
      }
      return 1;
    }
    return 0;  // an error without its record: nothing to place
  }
  sockaddr_in from{};
  alignas(cmsghdr) char control[128];
  iovec io{out->bytes.data(), out->bytes.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  out->length = static_cast<size_t>(n);
  out->from = ntohl(from.sin_addr.s_addr);
  out->age_us = AgeOf(msg);
  return 1;
}

}  // namespace ombrel::platform
