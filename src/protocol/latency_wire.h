#pragma once

// The latency endpoint of a test server, as the agent's speed engine and the
// reference test server both speak it: small requests that the server answers
// at once, so that their round trip measures the path's delay while a speed
// test fills the line.
//
// - TCP, on the server's HTTP port: "GET /spindra/latency" turns the
//   connection into a line echo. The server answers a response head and then
//   every line the client sends ("p<digits>\n"), unchanged, as soon as it has
//   read it. One connection is set up once; its round trips time only the
//   request and its answer.
// - UDP, on the port the configuration names: a probe datagram is answered
//   with a datagram of exactly its size, its first bytes changed from the
//   request marker to the answer marker (or, past the address's share, to
//   the refusal marker). Only requests are answered, so two echoes cannot be
//   made to play ping-pong, and no answer is larger than what arrived.
//
// A server with the endpoint says so in its configuration reply
// (server_protocol.h, "latency." group).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::protocol::latency {

// The version a server announces ("latency.version=").
inline constexpr uint32_t kVersion = 1;

// ---------------------------------------------------------------------------
// TCP line echo.

inline constexpr std::string_view kPath = "/spindra/latency";
// What the server sends before the echo; the echo runs until either side
// closes.
inline constexpr std::string_view kEchoHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\n";
// A response head longer than this is not the endpoint's.
inline constexpr size_t kMaxEchoHead = 1024;

inline constexpr char kLinePrefix = 'p';
// The prefix and at most ten digits; a longer line is not a probe.
inline constexpr size_t kMaxLine = 11;

inline std::string FormatTcpProbe(uint32_t sequence) {
  return std::string(1, kLinePrefix) + std::to_string(sequence) + "\n";
}

// The sequence number of a probe line (without its '\n'); none for anything
// else.
inline std::optional<uint32_t> ParseTcpProbe(std::string_view line) {
  if (line.size() < 2 || line.size() > kMaxLine || line[0] != kLinePrefix) return std::nullopt;
  uint64_t value = 0;
  for (char c : line.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Cuts a byte stream into lines. A line longer than kMaxLine, or one that is
// not a probe, makes the reader fail for good: the peer does not speak the
// protocol, and nothing it sends after that is looked at.
class LineReader {
 public:
  // Calls on_line(sequence) for every complete probe line of the piece;
  // false once the stream has failed.
  template <typename OnLine>
  bool Feed(std::string_view piece, OnLine&& on_line) {
    for (char c : piece) {
      if (failed_) return false;
      if (c == '\n') {
        const std::optional<uint32_t> sequence = ParseTcpProbe(line_);
        line_.clear();
        if (!sequence) {
          failed_ = true;
          return false;
        }
        on_line(*sequence);
      } else if (line_.size() >= kMaxLine) {
        failed_ = true;
      } else {
        line_.push_back(c);
      }
    }
    return !failed_;
  }
  bool failed() const { return failed_; }
  // Bytes of a line not complete yet.
  size_t pending() const { return line_.size(); }

 private:
  std::string line_;
  bool failed_ = false;
};

// Whether a response head (up to its blank line) accepts the echo: status
// 200 of HTTP/1.0 or 1.1.
inline bool EchoHeadAccepted(std::string_view head) {
  const std::string_view version = head.substr(0, 9);
  return head.size() >= 13 && (version == "HTTP/1.1 " || version == "HTTP/1.0 ") &&
         head.substr(9, 3) == "200" && (head[12] == ' ' || head[12] == '\r');
}

// ---------------------------------------------------------------------------
// UDP echo: marker (4 bytes), sequence number (32-bit big-endian), the
// sender's time stamp (64-bit big-endian, opaque to the server), then any
// padding up to kMaxProbeSize.

inline constexpr std::array<uint8_t, 4> kRequestMarker = {'O', 'L', 'Q', 1};
inline constexpr std::array<uint8_t, 4> kAnswerMarker = {'O', 'L', 'A', 1};
// The server answers no more probes of this address for now.
inline constexpr std::array<uint8_t, 4> kRefusalMarker = {'O', 'L', 'R', 1};
inline constexpr size_t kProbeSize = 16;
inline constexpr size_t kMaxProbeSize = 64;

struct Probe {
  uint32_t sequence = 0;
  uint64_t stamp = 0;
  bool operator==(const Probe&) const = default;
};

namespace detail {

inline std::array<uint8_t, kProbeSize> Encode(const std::array<uint8_t, 4>& marker,
                                              const Probe& p) {
  std::array<uint8_t, kProbeSize> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = marker[i];
  for (size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(p.sequence >> (24 - 8 * i));
  for (size_t i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(p.stamp >> (56 - 8 * i));
  return out;
}

inline std::optional<Probe> Parse(const std::array<uint8_t, 4>& marker,
                                  std::span<const uint8_t> d) {
  if (d.size() < kProbeSize || d.size() > kMaxProbeSize) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    if (d[i] != marker[i]) return std::nullopt;
  }
  Probe p;
  for (size_t i = 0; i < 4; ++i) p.sequence = (p.sequence << 8) | d[4 + i];
  for (size_t i = 0; i < 8; ++i) p.stamp = (p.stamp << 8) | d[8 + i];
  return p;
}

}  // namespace detail

inline std::array<uint8_t, kProbeSize> EncodeRequest(const Probe& p) {
  return detail::Encode(kRequestMarker, p);
}
inline std::optional<Probe> ParseRequest(std::span<const uint8_t> d) {
  return detail::Parse(kRequestMarker, d);
}
inline std::optional<Probe> ParseAnswer(std::span<const uint8_t> d) {
  return detail::Parse(kAnswerMarker, d);
}
inline std::optional<Probe> ParseRefusal(std::span<const uint8_t> d) {
  return detail::Parse(kRefusalMarker, d);
}

namespace detail {

inline std::vector<uint8_t> Reply(const std::array<uint8_t, 4>& marker,
                                  std::span<const uint8_t> request) {
  if (!ParseRequest(request)) return {};
  std::vector<uint8_t> out(request.begin(), request.end());
  for (size_t i = 0; i < marker.size(); ++i) out[i] = marker[i];
  return out;
}

}  // namespace detail

// The server's answer to a datagram: the same bytes with the answer marker,
// never longer than the request; empty for anything that is not a request.
inline std::vector<uint8_t> AnswerTo(std::span<const uint8_t> request) {
  return detail::Reply(kAnswerMarker, request);
}
// The same with the refusal marker.
inline std::vector<uint8_t> RefusalOf(std::span<const uint8_t> request) {
  return detail::Reply(kRefusalMarker, request);
}

// ---------------------------------------------------------------------------
// Where the agent tells the figures.

// The speed test's page option: "no" measures no round trips under load.
inline constexpr std::string_view kPageOption = "latency";

// Keys of a direction's result message to the page, after every other key
// of it. Round trips in milliseconds with one decimal; "irtt" and "linc" only
// with an idle figure; the lists give each loaded probe's offset from the
// transfer's start and its round trip (-1: lost).
namespace result_key {
inline constexpr std::string_view kLoadedMedian = "lrtt";
inline constexpr std::string_view kLoaded90 = "lrtt90";
inline constexpr std::string_view kIdleMedian = "irtt";
inline constexpr std::string_view kIncrease = "linc";
inline constexpr std::string_view kRpm = "rpm";
inline constexpr std::string_view kMethod = "lmeth";  // "udp" or "tcp"
inline constexpr std::string_view kAnswered = "lnum";
inline constexpr std::string_view kLost = "llost";
inline constexpr std::string_view kOffsets = "lst";
inline constexpr std::string_view kRoundTrips = "lsr";
}  // namespace result_key

// Keys of the speed test's report ("act." in front): the download's as
// here, the upload's with "u" before the name ("act.uldrtt"). Milliseconds
// with one decimal; "idrtt" only with an idle figure.
namespace report_key {
inline constexpr std::string_view kLoadedMedian = "ldrtt";
inline constexpr std::string_view kLoaded90 = "ldrtt90";
inline constexpr std::string_view kIdleMedian = "idrtt";
inline constexpr std::string_view kRpm = "rpm";
}  // namespace report_key

}  // namespace ombrel::protocol::latency
