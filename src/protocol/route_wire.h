#pragma once

// The route test's wire formats, shared by the agent's route engine and the
// reference test server: the ICMP echo request and the reading of the answers
// to it, the look-up request and its answer lines, and the trace stream a
// server sends when it traces itself (its scrambled form and its route line).
//
// Everything here reads bytes that came from the network. Every offset is
// checked against the length actually received, every count read from the
// wire only limits what is accepted, and every line has a maximum length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::protocol::route {

// ---------------------------------------------------------------------------
// Limits.

// The highest TTL a trace ever probes, and the default cap.
inline constexpr int kMaxTtl = 255;
inline constexpr int kDefaultMaxTtl = 64;
// Pings per hop are bounded so that every sequence number (TTL x pings per
// hop + index) fits the 16-bit field without wrapping onto another probe.
inline constexpr int kMaxPingsPerHop = 100;
static_assert((kMaxTtl + 1) * kMaxPingsPerHop <= 65536);
// Hop entries taken from one route line of a server's stream.
inline constexpr size_t kMaxStreamHops = 256;
// The longest stream line and look-up answer line kept; longer ones are
// dropped whole.
inline constexpr size_t kMaxStreamLine = 64 * 1024;
inline constexpr size_t kMaxLookupLine = 4096;
// Longest name, owner or location text kept from a peer.
inline constexpr size_t kMaxHopText = 256;

// ---------------------------------------------------------------------------
// ICMP.

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpUnreachable = 3;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmpTimeExceeded = 11;

inline constexpr std::string_view kEchoPayloadText = "Quillon Ping Test";
inline constexpr size_t kEchoHeaderSize = 12;  // ICMP header 8 + clock 4
inline constexpr size_t kEchoSize = kEchoHeaderSize + kEchoPayloadText.size();

// RFC 1071 over the bytes as they are; the result goes into bytes 2-3 in the
// order returned (byte 0 first).
void InternetChecksum(const uint8_t* data, size_t length, uint8_t out[2]);

// Writes a whole echo request into out (kEchoSize bytes). Identifier, sequence
// and clock are stored little-endian; the checksum covers the message.
void BuildEchoRequest(uint8_t* out, uint16_t identifier, uint16_t sequence, uint32_t clock);

// Sequence of ping `index` of the hop at `ttl`.
inline uint16_t PingSequence(int ttl, int pings_per_hop, int index) {
  return static_cast<uint16_t>(ttl * pings_per_hop + index);
}

struct IcmpAnswer {
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t sequence = 0;
  // The DiffServ byte of the quoted probe header; -1 for an echo reply or
  // when no header was quoted.
  int dsf = -1;
};

// Reads one received datagram as an answer to our probes. With ip_header the
// datagram starts with the IPv4 header (raw socket); without, it starts at the
// ICMP header (datagram socket). An echo reply counts only with our
// identifier, another answer only when it quotes one of our echo requests with
// our identifier. Echo requests and everything malformed or foreign give
// nullopt. Every read is bounded by length.
std::optional<IcmpAnswer> ParseIcmpAnswer(const uint8_t* data, size_t length, bool ip_header,
                                          uint16_t identifier);

// The quoted probe of an error-queue message on a datagram socket: the bytes
// are our own ICMP echo request as we sent it. nullopt unless it is one.
std::optional<uint16_t> QuotedEchoSequence(const uint8_t* data, size_t length);

// ---------------------------------------------------------------------------
// Look-ups.

inline constexpr std::string_view kLookupPath = "/spindra/plugin/route/applet/relookup";
inline constexpr std::string_view kLookupRequestHead =
    "GET /spindra/plugin/route/applet/relookup?&detail.ips=";
// The request after the address list, up to the host name.
inline constexpr std::string_view kLookupRequestMiddle =
    " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Quillon)\r\n"
    "Connection: Keep-Alive\r\nHost: ";
// The collected address list stops growing past this many characters.
inline constexpr size_t kLookupListSoftLimit = 960;
inline constexpr size_t kLookupListCapacity = 1000;

struct LookupLine {
  enum class Kind { kOther, kAddress, kEof };
  enum class Field { kNone, kOwner, kGeo, kName };
  Kind kind = Kind::kOther;
  std::string address;  // the dotted text before the first ','
  Field field = Field::kNone;
  std::string value;  // bounded to kMaxHopText
};

// One answer line (without its LF or CR).
LookupLine ParseLookupLine(std::string_view line);

// Splits a connection's bytes into answer lines: LF ends a line, CR is
// dropped, lines longer than kMaxLookupLine are dropped whole.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}
  template <typename OnLine>
  void Feed(std::string_view piece, OnLine&& on_line) {
    for (char c : piece) {
      if (c == '\n') {
        if (!overflow_) on_line(std::string_view(line_));
        line_.clear();
        overflow_ = false;
      } else if (c != '\r' && !overflow_) {
        if (line_.size() >= max_line_) {
          overflow_ = true;
          line_.clear();
        } else {
          line_.push_back(c);
        }
      }
    }
  }
  void Reset() {
    line_.clear();
    overflow_ = false;
  }

 private:
  size_t max_line_;
  std::string line_;
  bool overflow_ = false;
};

// The answer block for one address as a server writes it: one line per known
// field, nothing for fields it does not know.
std::string FormatLookupAnswer(std::string_view address, std::string_view name,
                               std::string_view owner, std::string_view geo);
inline constexpr std::string_view kLookupEnd = "EOF\n";

// ---------------------------------------------------------------------------
// The server-run trace.

inline constexpr std::string_view kTracePath = "/spindra/plugin/route/applet/trace";
inline constexpr size_t kTracePathCapacity = 1000;

struct TraceRequest {
  std::string url;        // destination (dotted)
  std::string dh;         // the trace server's host name
  int pings_per_hop = 0;  // pph
  int ping_timeout_ms = 0;
  int null_hops = 0;
  int node_timeout_ms = 0;
  int test_id = 0;
};

// The request path, or nullopt when it would not fit its buffer.
std::optional<std::string> FormatTracePath(const TraceRequest& request);

// The unscrambler's start values and its one step, shared by both sides.
struct StreamKey {
  uint64_t state = 0x4C1A9E37;
  uint64_t multiplier = 0x6D2F83B5;
  uint64_t increment = 0x1B5C7A93;
  // Consumes one scrambled pair; returns the clear byte.
  uint8_t Unscramble(uint8_t b0, uint8_t b1);
  // Produces the pair for one clear byte (high carries any byte; the reader
  // drops it).
  void Scramble(uint8_t clear, uint8_t high, uint8_t out[2]);
};

// Scrambles a piece of a stream, going on from key's state.
std::string ScrambleWith(StreamKey& key, std::string_view clear);
// A whole stream from the start values.
std::string ScrambleStream(std::string_view clear);

// Receives a trace stream piece by piece: unscrambles when binary, assembles
// lines (kMaxStreamLine at most, longer lines dropped) and hands each one on.
class TraceStreamReader {
 public:
  void Reset();
  template <typename OnLine>
  void Feed(std::string_view piece, bool binary, OnLine&& on_line) {
    if (binary) {
      clear_.clear();
      for (char ch : piece) {
        const auto byte = static_cast<uint8_t>(ch);
        if (!has_carry_) {
          carry_ = byte;
          has_carry_ = true;
          continue;
        }
        has_carry_ = false;
        clear_.push_back(static_cast<char>(key_.Unscramble(carry_, byte)));
      }
      splitter_.Feed(clear_, on_line);
    } else {
      splitter_.Feed(piece, on_line);
    }
  }

 private:
  StreamKey key_;
  uint8_t carry_ = 0;
  bool has_carry_ = false;
  std::string clear_;
  LineSplitter splitter_{kMaxStreamLine};
};

struct StreamLine {
  enum class Kind { kOther, kEof, kDnsTime, kPercent, kLocations, kRoute };
  Kind kind = Kind::kOther;
  int number = 0;         // kDnsTime, kPercent
  std::string_view rest;  // kRoute: the text after "route="
};
StreamLine ClassifyStreamLine(std::string_view line);

struct StreamHop {
  int number = 0;
  uint32_t address = 0;  // host order, 0 when none
  int avg_ms = -1;
  int min_ms = -1;
  int max_ms = -1;
  int loss_percent = 0;
  std::string name, owner, location;  // "" when absent ("-")
  int dsf = -1;
};

struct RouteLine {
  uint32_t destination = 0;
  std::string entered_name;
  uint32_t source = 0;  // 0 when none
  int hop_count = 0;
  std::vector<StreamHop> hops;  // at most kMaxStreamHops
};

// The text after "route=".
RouteLine ParseRouteLine(std::string_view text);
// The whole "route=..." line without its LF, as a trace server writes it.
std::string FormatRouteLine(const RouteLine& line);

// Dotted text of a host-order address, and back (nullopt when not a dotted
// quad).
std::string DottedAddress(uint32_t address);
std::optional<uint32_t> ParseDotted(std::string_view text);

}  // namespace ombrel::protocol::route
