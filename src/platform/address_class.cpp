#include "platform/address_class.h"

#include <cstring>

#include "platform/socket_native.h"

namespace ombrel::platform {

namespace {

struct IPv4Range {
  uint32_t first;
  int bits;
  AddressClass address_class;
};

constexpr uint32_t V4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The first range that holds an address gives its class, so the narrower
// ranges come before the wider ones they lie in.
constexpr IPv4Range kIPv4Ranges[] = {
    {V4(0, 0, 0, 0), 32, AddressClass::kUnspecified},
    {V4(0, 0, 0, 0), 8, AddressClass::kThisNetwork},
    {V4(10, 0, 0, 0), 8, AddressClass::kPrivate},
    {V4(100, 64, 0, 0), 10, AddressClass::kSharedAddressSpace},
    {V4(127, 0, 0, 0), 8, AddressClass::kLoopback},
    {V4(169, 254, 0, 0), 16, AddressClass::kLinkLocal},
    {V4(172, 16, 0, 0), 12, AddressClass::kPrivate},
    {V4(192, 0, 0, 0), 24, AddressClass::kProtocolAssignment},
    {V4(192, 0, 2, 0), 24, AddressClass::kDocumentation},
    // The former 6to4 relay anycast: whoever answers there is nobody's
    // test server.
    {V4(192, 88, 99, 0), 24, AddressClass::kReserved},
    {V4(192, 168, 0, 0), 16, AddressClass::kPrivate},
    {V4(198, 18, 0, 0), 15, AddressClass::kBenchmarking},
    {V4(198, 51, 100, 0), 24, AddressClass::kDocumentation},
    {V4(203, 0, 113, 0), 24, AddressClass::kDocumentation},
    {V4(224, 0, 0, 0), 4, AddressClass::kMulticast},
    {V4(255, 255, 255, 255), 32, AddressClass::kBroadcast},
    {V4(240, 0, 0, 0), 4, AddressClass::kReserved},
};

bool InIPv4Range(uint32_t address, const IPv4Range& range) {
  const uint32_t mask = range.bits == 0 ? 0 : ~uint32_t{0} << (32 - range.bits);
  return (address & mask) == range.first;
}

using Bytes = std::array<uint8_t, 16>;

// Whether the first `bits` bits of the address are those of `prefix`.
bool HasPrefix(const Bytes& address, std::initializer_list<uint8_t> prefix, int bits) {
  int index = 0;
  for (uint8_t byte : prefix) {
    if (bits <= 0) break;
    const int take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((address[static_cast<size_t>(index)] & mask) != (byte & mask)) return false;
    bits -= take;
    ++index;
  }
  for (; bits > 0; bits -= 8, ++index) {
    const int take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((address[static_cast<size_t>(index)] & mask) != 0) return false;
  }
  return true;
}

uint32_t IPv4At(const Bytes& a, size_t i0, size_t i1, size_t i2, size_t i3) {
  return V4(a[i0], a[i1], a[i2], a[i3]);
}

// The local-use NAT64 prefix may be any length from /48 to /96, and where
// the IPv4 address sits depends on that length (RFC 6052: the octet at
// position 8 is always skipped). Which length a network uses is not
// visible from here, so the address is public only when every reading of it
// is.
AddressClass ClassifyLocalNat64(const Bytes& a) {
  const uint32_t readings[] = {
      IPv4At(a, 6, 7, 9, 10),     // /48
      IPv4At(a, 7, 9, 10, 11),    // /56
      IPv4At(a, 9, 10, 11, 12),   // /64
      IPv4At(a, 12, 13, 14, 15),  // /96
  };
  for (uint32_t v4 : readings) {
    const AddressClass c = ClassifyIPv4(v4);
    if (c != AddressClass::kPublic) return c;
  }
  return AddressClass::kPublic;
}

}  // namespace

AddressClass ClassifyIPv4(uint32_t host_order) {
  for (const IPv4Range& range : kIPv4Ranges) {
    if (InIPv4Range(host_order, range)) return range.address_class;
  }
  return AddressClass::kPublic;
}

AddressClass ClassifyIPv6(const Bytes& a) {
  static constexpr Bytes kZero{};
  Bytes loopback{};
  loopback[15] = 1;
  if (a == kZero) return AddressClass::kUnspecified;
  if (a == loopback) return AddressClass::kLoopback;
  if (HasPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96) ||
      HasPrefix(a, {0x00, 0x64, 0xFF, 0x9B}, 96)) {
    return ClassifyIPv4(IPv4At(a, 12, 13, 14, 15));
  }
  if (HasPrefix(a, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return ClassifyLocalNat64(a);
  if (HasPrefix(a, {0x20, 0x02}, 16)) return ClassifyIPv4(IPv4At(a, 2, 3, 4, 5));
  if (HasPrefix(a, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48)) return AddressClass::kBenchmarking;
  // Teredo, ORCHID, AMT, AS112 and the rest of the protocol block: none of
  // them is a test server, and Teredo carries IPv4 addresses of its own.
  if (HasPrefix(a, {0x20, 0x01, 0x00}, 23)) return AddressClass::kProtocolAssignment;
  if (HasPrefix(a, {0x20, 0x01, 0x0D, 0xB8}, 32) || HasPrefix(a, {0x3F, 0xFF}, 20)) {
    return AddressClass::kDocumentation;
  }
  if (HasPrefix(a, {0xFC}, 7)) return AddressClass::kUniqueLocal;
  if (HasPrefix(a, {0xFE, 0x80}, 10)) return AddressClass::kLinkLocal;
  if (HasPrefix(a, {0xFE, 0xC0}, 10)) return AddressClass::kSiteLocal;
  if (HasPrefix(a, {0xFF}, 8)) return AddressClass::kMulticast;
  // Only 2000::/3 is handed out for global unicast; the rest is unassigned
  // or for purposes (discard-only 100::/64, IPv4-compatible ::/96, SRv6
  // 5f00::/16) that no test reaches.
  if (HasPrefix(a, {0x20}, 3)) return AddressClass::kPublic;
  return AddressClass::kReserved;
}

AddressClass ClassifyAddress(const SockAddr& address) {
  if (address.family() == Family::kIPv6) {
    Bytes bytes;
    static_assert(sizeof(NativeIPv6(address)->sin6_addr) == sizeof(bytes));
    std::memcpy(bytes.data(), &NativeIPv6(address)->sin6_addr, bytes.size());
    return ClassifyIPv6(bytes);
  }
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&NativeIPv4(address)->sin_addr);
  return ClassifyIPv4(V4(b[0], b[1], b[2], b[3]));
}

const char* AddressClassName(AddressClass address_class) {
  switch (address_class) {
    case AddressClass::kPublic:
      return "public";
    case AddressClass::kUnspecified:
      return "unspecified";
    case AddressClass::kThisNetwork:
      return "this-network";
    case AddressClass::kLoopback:
      return "loopback";
    case AddressClass::kPrivate:
      return "private";
    case AddressClass::kSharedAddressSpace:
      return "shared address space";
    case AddressClass::kLinkLocal:
      return "link-local";
    case AddressClass::kUniqueLocal:
      return "unique local";
    case AddressClass::kSiteLocal:
      return "site-local";
    case AddressClass::kMulticast:
      return "multicast";
    case AddressClass::kBroadcast:
      return "broadcast";
    case AddressClass::kDocumentation:
      return "documentation";
    case AddressClass::kBenchmarking:
      return "benchmarking";
    case AddressClass::kProtocolAssignment:
      return "protocol assignment";
    case AddressClass::kReserved:
      return "reserved";
  }
  return "reserved";
}

}  // namespace ombrel::platform
