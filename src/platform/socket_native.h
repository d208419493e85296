#pragma once

// For the platform layer's own sources only: the system's view of a SockAddr.
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket.h"

namespace ombrel::platform {

static_assert(sizeof(sockaddr_storage) <= SockAddr::kCapacity);
static_assert(alignof(sockaddr_storage) <= 8);

inline const sockaddr* NativeAddr(const SockAddr& a) {
  return static_cast<const sockaddr*>(a.data());
}
inline sockaddr* NativeAddr(SockAddr& a) {
  return static_cast<sockaddr*>(a.data());
}
inline const sockaddr_in* NativeIPv4(const SockAddr& a) {
  return static_cast<const sockaddr_in*>(a.data());
}
inline const sockaddr_in6* NativeIPv6(const SockAddr& a) {
  return static_cast<const sockaddr_in6*>(a.data());
}

// The address length for a call that fills a SockAddr in; Adopt takes the
// length the call reports.
struct NativeAddrOut {
  explicit NativeAddrOut(SockAddr* a) : addr(a), len(SockAddr::kCapacity) {}
  ~NativeAddrOut() { addr->set_size(static_cast<uint32_t>(len)); }
  NativeAddrOut(const NativeAddrOut&) = delete;
  NativeAddrOut& operator=(const NativeAddrOut&) = delete;
  sockaddr* ptr() { return NativeAddr(*addr); }
  SockAddr* addr;
  socklen_t len;
};

}  // namespace ombrel::platform
