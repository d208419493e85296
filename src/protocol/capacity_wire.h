#pragma once

// The UDP capacity test's datagrams, as both the agent's capacity engine and
// the reference test server build and read them. Every datagram starts with a
// 16-bit type and 8 bytes of stream identity; integers are big-endian and a
// 64-bit field is written high word first.
//
// Parsers take whatever arrived: they fail when a fixed field runs past the
// datagram, and counts read from the wire only ever limit what is read, they
// never size an allocation.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ombrel::protocol::capacity {

enum PacketType : uint16_t {
  kBeginDownstream = 0x0201,
  kDownstreamData = 0x0202,
  kServerError = 0x0203,
  kServerInfoRequest = 0x0204,
  kServerInfo = 0x0205,
  kBeginUpstream = 0x0206,
  kBeginUpstreamAck = 0x0207,
  kUpstreamData = 0x0208,
  kRequestUpstreamResult = 0x0209,
  kUpstreamResultPage = 0x020A,
  // The server's return cookie, answering a server information request that
  // did not carry a valid one.
  kReturnCookie = 0x020B,
};

inline constexpr size_t kTokenSize = 20;
inline constexpr size_t kKeySize = 8;
// Type and stream identity.
inline constexpr size_t kHeaderSize = 10;

inline constexpr size_t kBeginDownstreamSize = 44;
inline constexpr size_t kServerInfoRequestSize = 10;
// The return cookie: a server answers a request with more than it carried
// only once the client has echoed the cookie the server sent it, proving
// that it receives at its address. An information request carries it after
// the header (zeros when the client has none yet); a server that predates it
// reads the header only.
inline constexpr size_t kCookieSize = 8;
inline constexpr size_t kServerInfoRequestCookieSize = 18;
inline constexpr size_t kReturnCookieSize = 18;
inline constexpr size_t kServerInfoSize = 50;
inline constexpr size_t kBeginUpstreamSize = 45;
inline constexpr size_t kBeginUpstreamAckSize = 18;
inline constexpr size_t kRequestUpstreamResultSize = 39;
inline constexpr size_t kServerErrorSize = 14;
inline constexpr size_t kDownstreamDataHeader = 14;
// Everything of an upstream datagram up to and with its sequence number.
inline constexpr size_t kUpstreamDataHeader = 46;
inline constexpr size_t kResultPageHeader = 38;
inline constexpr size_t kResultEntrySize = 8;

// "PKIX", in every upstream datagram after the key.
inline constexpr uint32_t kUpstreamMarker = 0x504B4958;

// Packet sizes a test may use: below 46 bytes the sequence number of an
// upstream datagram would be cut off; above 1472 a datagram no longer fits an
// Ethernet frame and the receive buffers are sized for that.
inline constexpr uint32_t kMinPacketSize = 46;
inline constexpr uint32_t kMaxPacketSize = 1472;
inline constexpr uint32_t kDefaultPacketSize = 300;
inline constexpr uint32_t ClampPacketSize(int64_t size) {
  return size <= 0
             ? kDefaultPacketSize
             : static_cast<uint32_t>(std::clamp<int64_t>(size, kMinPacketSize, kMaxPacketSize));
}

// Entries of one result page so that the page fits the smallest packet the
// test allows the server to send in one datagram (1472 bytes).
inline constexpr size_t kEntriesPerPage = (kMaxPacketSize - kResultPageHeader) / kResultEntrySize;
// The page count is one byte.
inline constexpr size_t kMaxResultPages = 255;

// Codes of a ServerError.
enum ServerErrorCode : uint32_t {
  kErrorBadToken = 1,       // unknown, expired or another address's token
  kErrorRateLimit = 2,      // rate or packet rate above the server's maximum
  kErrorPacketSize = 3,     // packet size outside 46..1472
  kErrorTransferLimit = 4,  // total bytes above the server's maximum
  kErrorBusy = 5,           // the server or this address runs too many streams
  kErrorBadRequest = 6,     // no packets, or an unknown stream
  kErrorAddressBudget = 7,  // this address has used its share of the server for now
};

using Token = std::array<uint8_t, kTokenSize>;
using Cookie = std::array<uint8_t, kCookieSize>;
using UpstreamKey = std::array<uint8_t, kKeySize>;

struct StreamId {
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const StreamId&) const = default;
  auto operator<=>(const StreamId&) const = default;
};

// ---------------------------------------------------------------------------
// Byte helpers.

namespace detail {

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t Get64(const uint8_t* p) {
  return (uint64_t{Get32(p)} << 32) | Get32(p + 4);
}
inline void PutHeader(uint8_t* p, uint16_t type, StreamId id) {
  Put16(p, type);
  Put32(p + 2, id.first);
  Put32(p + 6, id.second);
}
// The 16-bit packet-rate field saturates; the 32-bit field carries the truth.
inline uint16_t Rate16(uint32_t rate) {
  return rate > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(rate);
}

}  // namespace detail

// The type and stream identity every datagram starts with; nullopt below 10
// bytes.
struct Header {
  uint16_t type = 0;
  StreamId id;
};
inline std::optional<Header> ParseHeader(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  return Header{detail::Get16(d.data()),
                {detail::Get32(d.data() + 2), detail::Get32(d.data() + 6)}};
}

// ---------------------------------------------------------------------------
// Agent to server.

inline std::array<uint8_t, kServerInfoRequestSize> EncodeServerInfoRequest(StreamId id) {
  std::array<uint8_t, kServerInfoRequestSize> out{};
  detail::PutHeader(out.data(), kServerInfoRequest, id);
  return out;
}

namespace detail {
inline std::array<uint8_t, kHeaderSize + kCookieSize> HeaderAndCookie(uint16_t type, StreamId id,
                                                                      const Cookie& cookie) {
  std::array<uint8_t, kHeaderSize + kCookieSize> out{};
  PutHeader(out.data(), type, id);
  std::copy(cookie.begin(), cookie.end(), out.begin() + kHeaderSize);
  return out;
}
}  // namespace detail

inline std::array<uint8_t, kServerInfoRequestCookieSize> EncodeServerInfoRequest(
    StreamId id, const Cookie& cookie) {
  return detail::HeaderAndCookie(kServerInfoRequest, id, cookie);
}
namespace detail {
// The cookie right after the header of a datagram of this type.
inline std::optional<Cookie> CookieAfterHeader(std::span<const uint8_t> d, uint16_t type) {
  if (d.size() < kHeaderSize + kCookieSize || Get16(d.data()) != type) return std::nullopt;
  Cookie c{};
  std::copy_n(d.data() + kHeaderSize, kCookieSize, c.begin());
  return c;
}
}  // namespace detail

// The cookie an information request echoes; nullopt for the short form.
inline std::optional<Cookie> ParseServerInfoRequestCookie(std::span<const uint8_t> d) {
  return detail::CookieAfterHeader(d, kServerInfoRequest);
}

struct BeginDownstream {
  StreamId id;
  Token token{};
  uint32_t packet_size = 0;
  uint32_t total_packets = 0;
  uint32_t packets_per_second = 0;
  bool operator==(const BeginDownstream&) const = default;
};
inline std::array<uint8_t, kBeginDownstreamSize> Encode(const BeginDownstream& m) {
  std::array<uint8_t, kBeginDownstreamSize> out{};
  detail::PutHeader(out.data(), kBeginDownstream, m.id);
  std::copy(m.token.begin(), m.token.end(), out.begin() + 10);
  detail::Put32(&out[30], m.packet_size);
  detail::Put16(&out[34], detail::Rate16(m.packets_per_second));
  detail::Put32(&out[36], m.total_packets);
  detail::Put32(&out[40], m.packets_per_second);
  return out;
}
inline std::optional<BeginDownstream> ParseBeginDownstream(std::span<const uint8_t> d) {
  if (d.size() < kBeginDownstreamSize || detail::Get16(d.data()) != kBeginDownstream) {
    return std::nullopt;
  }
  BeginDownstream m;
  m.id = ParseHeader(d)->id;
  std::copy_n(d.data() + 10, kTokenSize, m.token.begin());
  m.packet_size = detail::Get32(&d[30]);
  m.total_packets = detail::Get32(&d[36]);
  m.packets_per_second = detail::Get32(&d[40]);
  return m;
}

struct BeginUpstream {
  StreamId id;
  Token token{};
  uint32_t packet_size = 0;
  uint32_t total_packets = 0;
  bool final_stream = false;
  uint32_t packets_per_second = 0;
  bool operator==(const BeginUpstream&) const = default;
};
inline std::array<uint8_t, kBeginUpstreamSize> Encode(const BeginUpstream& m) {
  std::array<uint8_t, kBeginUpstreamSize> out{};
  detail::PutHeader(out.data(), kBeginUpstream, m.id);
  std::copy(m.token.begin(), m.token.end(), out.begin() + 10);
  detail::Put32(&out[30], m.packet_size);
  detail::Put16(&out[34], detail::Rate16(m.packets_per_second));
  detail::Put32(&out[36], m.total_packets);
  out[40] = m.final_stream ? 1 : 0;
  detail::Put32(&out[41], m.packets_per_second);
  return out;
}
inline std::optional<BeginUpstream> ParseBeginUpstream(std::span<const uint8_t> d) {
  if (d.size() < kBeginUpstreamSize || detail::Get16(d.data()) != kBeginUpstream) {
    return std::nullopt;
  }
  BeginUpstream m;
  m.id = ParseHeader(d)->id;
  std::copy_n(d.data() + 10, kTokenSize, m.token.begin());
  m.packet_size = detail::Get32(&d[30]);
  m.total_packets = detail::Get32(&d[36]);
  m.final_stream = d[40] != 0;
  m.packets_per_second = detail::Get32(&d[41]);
  return m;
}

// An upstream datagram: the fixed part is written once into a buffer of the
// packet size (cut at its end), and only the sequence number changes.
struct UpstreamDataHead {
  StreamId id;
  Token token{};
  UpstreamKey key{};
  uint32_t sequence = 0;
  bool operator==(const UpstreamDataHead&) const = default;
};
inline void EncodeUpstreamData(const UpstreamDataHead& m, std::span<uint8_t> out) {
  std::array<uint8_t, kUpstreamDataHeader> head{};
  detail::PutHeader(head.data(), kUpstreamData, m.id);
  std::copy(m.token.begin(), m.token.end(), head.begin() + 10);
  std::copy(m.key.begin(), m.key.end(), head.begin() + 30);
  detail::Put32(&head[38], kUpstreamMarker);
  detail::Put32(&head[42], m.sequence);
  const size_t n = std::min(out.size(), head.size());
  std::copy_n(head.begin(), n, out.begin());
  std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), uint8_t{0});
}
inline void SetUpstreamSequence(std::span<uint8_t> datagram, uint32_t sequence) {
  if (datagram.size() >= kUpstreamDataHeader) detail::Put32(&datagram[42], sequence);
}
// nullopt when short, of another type or without the marker.
inline std::optional<UpstreamDataHead> ParseUpstreamData(std::span<const uint8_t> d) {
  if (d.size() < kUpstreamDataHeader || detail::Get16(d.data()) != kUpstreamData ||
      detail::Get32(&d[38]) != kUpstreamMarker) {
    return std::nullopt;
  }
  UpstreamDataHead m;
  m.id = ParseHeader(d)->id;
  std::copy_n(d.data() + 10, kTokenSize, m.token.begin());
  std::copy_n(d.data() + 30, kKeySize, m.key.begin());
  m.sequence = detail::Get32(&d[42]);
  return m;
}

struct RequestUpstreamResult {
  StreamId id;
  Token token{};
  UpstreamKey key{};
  uint8_t page = 0;
  bool operator==(const RequestUpstreamResult&) const = default;
};
inline std::array<uint8_t, kRequestUpstreamResultSize> Encode(const RequestUpstreamResult& m) {
  std::array<uint8_t, kRequestUpstreamResultSize> out{};
  detail::PutHeader(out.data(), kRequestUpstreamResult, m.id);
  std::copy(m.token.begin(), m.token.end(), out.begin() + 10);
  std::copy(m.key.begin(), m.key.end(), out.begin() + 30);
  out[38] = m.page;
  return out;
}
inline std::optional<RequestUpstreamResult> ParseRequestUpstreamResult(std::span<const uint8_t> d) {
  if (d.size() < kRequestUpstreamResultSize || detail::Get16(d.data()) != kRequestUpstreamResult) {
    return std::nullopt;
  }
  RequestUpstreamResult m;
  m.id = ParseHeader(d)->id;
  std::copy_n(d.data() + 10, kTokenSize, m.token.begin());
  std::copy_n(d.data() + 30, kKeySize, m.key.begin());
  m.page = d[38];
  return m;
}

// ---------------------------------------------------------------------------
// Server to agent. The 8 bytes after the type echo the stream identity of the
// request they answer.

struct ServerInfo {
  StreamId id;
  Token token{};
  uint64_t max_transfer = 0;
  uint64_t max_bandwidth = 0;  // bytes per second
  uint32_t max_packet_rate = 0;
  bool operator==(const ServerInfo&) const = default;
};
inline std::array<uint8_t, kServerInfoSize> Encode(const ServerInfo& m) {
  std::array<uint8_t, kServerInfoSize> out{};
  detail::PutHeader(out.data(), kServerInfo, m.id);
  std::copy(m.token.begin(), m.token.end(), out.begin() + 10);
  detail::Put64(&out[30], m.max_transfer);
  detail::Put64(&out[38], m.max_bandwidth);
  detail::Put32(&out[46], m.max_packet_rate);
  return out;
}
inline std::optional<ServerInfo> ParseServerInfo(std::span<const uint8_t> d) {
  if (d.size() < kServerInfoSize || detail::Get16(d.data()) != kServerInfo) return std::nullopt;
  ServerInfo m;
  m.id = ParseHeader(d)->id;
  std::copy_n(d.data() + 10, kTokenSize, m.token.begin());
  m.max_transfer = detail::Get64(&d[30]);
  m.max_bandwidth = detail::Get64(&d[38]);
  m.max_packet_rate = detail::Get32(&d[46]);
  return m;
}

inline std::array<uint8_t, kServerErrorSize> EncodeServerError(StreamId id, uint32_t code) {
  std::array<uint8_t, kServerErrorSize> out{};
  detail::PutHeader(out.data(), kServerError, id);
  detail::Put32(&out[10], code);
  return out;
}
inline std::optional<uint32_t> ParseServerError(std::span<const uint8_t> d) {
  if (d.size() < kServerErrorSize || detail::Get16(d.data()) != kServerError) return std::nullopt;
  return detail::Get32(&d[10]);
}

inline std::array<uint8_t, kReturnCookieSize> EncodeReturnCookie(StreamId id,
                                                                 const Cookie& cookie) {
  return detail::HeaderAndCookie(kReturnCookie, id, cookie);
}
inline std::optional<Cookie> ParseReturnCookie(std::span<const uint8_t> d) {
  return detail::CookieAfterHeader(d, kReturnCookie);
}

inline std::array<uint8_t, kBeginUpstreamAckSize> EncodeBeginUpstreamAck(StreamId id,
                                                                         const UpstreamKey& key) {
  std::array<uint8_t, kBeginUpstreamAckSize> out{};
  detail::PutHeader(out.data(), kBeginUpstreamAck, id);
  std::copy(key.begin(), key.end(), out.begin() + 10);
  return out;
}
inline std::optional<UpstreamKey> ParseBeginUpstreamAck(std::span<const uint8_t> d) {
  if (d.size() < kBeginUpstreamAckSize || detail::Get16(d.data()) != kBeginUpstreamAck) {
    return std::nullopt;
  }
  UpstreamKey key{};
  std::copy_n(d.data() + 10, kKeySize, key.begin());
  return key;
}

// A downstream datagram's head; the rest of the packet size is padding.
inline void EncodeDownstreamData(StreamId id, uint32_t sequence, std::span<uint8_t> out) {
  if (out.size() < kDownstreamDataHeader) return;
  detail::PutHeader(out.data(), kDownstreamData, id);
  detail::Put32(&out[10], sequence);
}
struct DownstreamData {
  StreamId id;
  uint32_t sequence = 0;
};
inline std::optional<DownstreamData> ParseDownstreamData(std::span<const uint8_t> d) {
  if (d.size() < kDownstreamDataHeader || detail::Get16(d.data()) != kDownstreamData) {
    return std::nullopt;
  }
  return DownstreamData{ParseHeader(d)->id, detail::Get32(&d[10])};
}

struct ResultEntry {
  uint32_t ms = 0;  // arrival, from the stream's first arrival
  uint32_t bytes = 0;
  bool operator==(const ResultEntry&) const = default;
};

struct UpstreamResultPage {
  StreamId id;
  uint64_t elapsed_ms = 0;  // first to last arrival
  uint64_t bytes = 0;
  int16_t loss = 0;  // 1/100 %
  uint8_t page_count = 0;
  uint32_t entry_count = 0;  // as announced
  uint32_t first_index = 0;
  bool operator==(const UpstreamResultPage&) const = default;
};

// Builds a page: the announced count is the entries given.
inline std::vector<uint8_t> Encode(const UpstreamResultPage& m,
                                   std::span<const ResultEntry> entries) {
  std::vector<uint8_t> out(kResultPageHeader + entries.size() * kResultEntrySize);
  detail::PutHeader(out.data(), kUpstreamResultPage, m.id);
  detail::Put64(&out[10], m.elapsed_ms);
  detail::Put64(&out[18], m.bytes);
  detail::Put16(&out[26], static_cast<uint16_t>(m.loss));
  out[29] = m.page_count;
  detail::Put32(&out[30], static_cast<uint32_t>(entries.size()));
  detail::Put32(&out[34], m.first_index);
  size_t at = kResultPageHeader;
  for (const ResultEntry& e : entries) {
    detail::Put32(&out[at], e.ms);
    detail::Put32(&out[at + 4], e.bytes);
    at += kResultEntrySize;
  }
  return out;
}

// The fixed part of a page, nullopt when it is short or of another type.
inline std::optional<UpstreamResultPage> ParseUpstreamResultPage(std::span<const uint8_t> d) {
  if (d.size() < kResultPageHeader || detail::Get16(d.data()) != kUpstreamResultPage) {
    return std::nullopt;
  }
  UpstreamResultPage m;
  m.id = ParseHeader(d)->id;
  m.elapsed_ms = detail::Get64(&d[10]);
  m.bytes = detail::Get64(&d[18]);
  m.loss = static_cast<int16_t>(detail::Get16(&d[26]));
  m.page_count = d[29];
  m.entry_count = detail::Get32(&d[30]);
  m.first_index = detail::Get32(&d[34]);
  return m;
}

// The page's entries that lie wholly inside the datagram, at most the
// announced count, each with its slot index (first index + i, computed in 64
// bits). fn(slot, entry) is called for each; returns the number of entries
// read.
template <typename Fn>
size_t ForEachResultEntry(std::span<const uint8_t> d, const UpstreamResultPage& page, Fn fn) {
  if (d.size() < kResultPageHeader) return 0;
  const size_t fit = (d.size() - kResultPageHeader) / kResultEntrySize;
  const size_t n = std::min<size_t>(fit, page.entry_count);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = d.data() + kResultPageHeader + i * kResultEntrySize;
    fn(uint64_t{page.first_index} + i, ResultEntry{detail::Get32(p), detail::Get32(p + 4)});
  }
  return n;
}

}  // namespace ombrel::protocol::capacity
