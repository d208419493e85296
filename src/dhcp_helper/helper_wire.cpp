/*
 * Turns a Request into the helper's command line and back, and builds and reads the one-message
 * frames the helper sends the agent. ParseArguments accepts only the fixed six-argument shape that
 * BuildArguments writes. It checks each value in turn and puts the first failure's reason in *why.
 * Each frame is a type byte and a payload put together by Message. The builders cut texts to
 * kMaxText and datagrams to kMaxDatagram. ReadFrame refuses any payload whose size does not fit
 * its type and returns texts with non-printable bytes replaced.
 */
#include "dhcp_helper/helper_wire.h"

#include <algorithm>
#include <cstdio>

#include "protocol/dhcp_wire.h"

namespace ombrel::dhcp_helper {

namespace {

// Both letter cases count, so "DEADBEEF" and "deadbeef" give the same id; -1 marks any other
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ParseXid(std::string_view text) {
  // Exactly eight digits fill the 32 bits with no overflow; "1234", a "0x" prefix or nine digits
  // are refused, matching the %08x that BuildArguments writes.
  if (text.size() != 8) return std::nullopt;
  uint32_t xid = 0;
  for (char c : text) {
    const int v = HexValue(c);
    if (v < 0) return std::nullopt;
    // One nibble per digit, most significant first: "0000001f" ends as 0x1f, which is 31.
    xid = xid << 4 | static_cast<uint32_t>(v);
  }
  return xid;
}

// "1+3+6": codes of one to three digits, each at most 255.
std::optional<std::vector<uint8_t>> ParseCodes(std::string_view text, std::string* why) {
  std::vector<uint8_t> codes;
  // An empty list is valid and gives no codes, which is what BuildArguments writes for a request
  // without codes.
  if (text.empty()) return codes;
  for (;;) {
    const size_t plus = text.find('+');
    // When no '+' is left, find gives npos and substr(0, npos) takes the rest, so the last code
    // needs no special case.
    const std::string_view code = text.substr(0, plus);
    int value = 0;
    // An empty code comes from "1++3" or a leading or trailing '+'. The three-digit cap keeps
    // value at most 999, so it cannot overflow.
    if (code.empty() || code.size() > 3) value = -1;
    // Once value is -1 it stays -1 because of the value >= 0 test. "1+3+6" gives {1, 3, 6}; "1a"
    // gives -1.
    for (char c : code) value = c >= '0' && c <= '9' && value >= 0 ? value * 10 + (c - '0') : -1;
    if (value < 0 || value > 255) {
      *why = "the option list is not codes from 0 to 255 joined by '+'";
      return std::nullopt;
    }
    // The count is checked before the push, so a list one code longer than kMaxRequestedCodes
    // fails here.
    if (codes.size() == protocol::dhcp::kMaxRequestedCodes) {
      *why = "more than 255 option codes";
      return std::nullopt;
    }
    codes.push_back(static_cast<uint8_t>(value));
    if (plus == std::string_view::npos) return codes;
    text.remove_prefix(plus + 1);
  }
}

// Each byte maps to exactly one character, so the length is kept; '\n' gets through only when
// keep_line_breaks is set.
std::string Printable(std::span<const uint8_t> bytes, bool keep_line_breaks = false) {
  std::string out;
  for (uint8_t b : bytes) {
    const bool plain = (b >= 0x20 && b < 0x7F) || (keep_line_breaks && b == '\n');
    out += plain ? static_cast<char>(b) : '?';
  }
  return out;
}

}  // namespace

std::vector<std::string> BuildArguments(const Request& request) {
  char xid[9];
  // The xid is padded to eight lowercase digits, so 31 becomes "0000001f", the only form ParseXid
  // takes; nine bytes leave room for the terminator.
  std::snprintf(xid, sizeof xid, "%08x", static_cast<unsigned>(request.xid));
  std::string codes;
  for (uint8_t c : request.codes) {
    if (!codes.empty()) codes += '+';
    codes += std::to_string(c);
  }
  return {"--iface", request.interface_name, "--xid", xid, "--options", codes};
}

std::optional<Request> ParseArguments(std::span<const std::string> args, std::string* why) {
  // Each flag must sit at its fixed position, so reordered flags or an extra argument fail here.
  if (args.size() != 6 || args[0] != "--iface" || args[2] != "--xid" || args[4] != "--options") {
    *why = "expected --iface NAME --xid XXXXXXXX --options CODES";
    return std::nullopt;
  }
  Request r;
  // A name that reads as an option is no name the agent would send.
  if (!platform::ValidInterfaceName(args[1]) || args[1].front() == '-') {
    *why = "not an interface name";
    return std::nullopt;
  }
  r.interface_name = args[1];
  const std::optional<uint32_t> xid = ParseXid(args[3]);
  if (!xid) {
    *why = "the transaction id is not 8 hexadecimal digits";
    return std::nullopt;
  }
  r.xid = *xid;
  // ParseCodes writes its own reason into *why, so nothing more is set here.
  std::optional<std::vector<uint8_t>> codes = ParseCodes(args[5], why);
  if (!codes) return std::nullopt;
  r.codes = std::move(*codes);
  return r;
}

namespace {

// A type byte and the payload's parts in order.
std::vector<uint8_t> Message(FrameType type, std::span<const uint8_t> first,
                             std::span<const uint8_t> second = {}) {
  std::vector<uint8_t> out(1 + first.size() + second.size());
  out[0] = static_cast<uint8_t>(type);
  std::copy(first.begin(), first.end(), out.begin() + 1);
  // The second part goes right after the first, so the payload is first followed by second.
  std::copy(second.begin(), second.end(), out.begin() + 1 + static_cast<long>(first.size()));
  return out;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<uint8_t> TextFrame(FrameType type, std::string_view text) {
  // substr counts bytes, so a longer text is cut to kMaxText and the frame stays within what
  // ReadFrame accepts for kLog and kFailed.
  return Message(type, Bytes(text.substr(0, kMaxText)));
}

std::vector<uint8_t> ReadyFrame(const platform::MacAddress& mac, std::string_view interface_name) {
  return Message(FrameType::kReady, mac, Bytes(interface_name));
}

std::vector<uint8_t> SentFrame(int32_t result) {
  // Going through uint32_t sends a negative -errno as two's complement, high byte first: -1
  // becomes ff ff ff ff, and 1236 becomes 00 00 04 d4.
  const auto u = static_cast<uint32_t>(result);
  const uint8_t bytes[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                            static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return Message(FrameType::kSent, bytes);
}

std::vector<uint8_t> DatagramFrame(std::span<const uint8_t> datagram) {
  // The datagram is cut to kMaxDatagram, so the frame never exceeds kMaxFrame.
  return Message(FrameType::kDatagram, datagram.first(std::min(datagram.size(), kMaxDatagram)));
}

std::optional<Frame> ReadFrame(std::span<const uint8_t> message) {
  // An empty message has no type byte, and anything over kMaxFrame is larger than either side
  // sends.
  if (message.empty() || message.size() > kMaxFrame) return std::nullopt;
  Frame f;
  // Any byte can be cast here; values that are no known type match no case and reach the nullopt
  // at the end.
  f.type = static_cast<FrameType>(message[0]);
  const std::span<const uint8_t> payload = message.subspan(1);
  switch (f.type) {
    case FrameType::kLog:
    case FrameType::kFailed:
      if (payload.size() > kMaxText) return std::nullopt;
      f.text = Printable(payload, f.type == FrameType::kLog);
      return f;
    case FrameType::kReady:
      // The payload holds six address bytes plus an interface name of 1 to 15 bytes.
      if (payload.size() < 7 || payload.size() > 6 + 15) return std::nullopt;
      std::copy(payload.begin(), payload.begin() + 6, f.mac.begin());
      f.text = Printable(payload.subspan(6));
      return f;
    case FrameType::kSent:
      if (payload.size() != 4) return std::nullopt;
      // This reverses SentFrame: ff ff ff ff comes back as -1.
      f.sent = static_cast<int32_t>(uint32_t{payload[0]} << 24 | uint32_t{payload[1]} << 16 |
                                    uint32_t{payload[2]} << 8 | payload[3]);
      return f;
    case FrameType::kDatagram:
      // The Frame must not outlive the caller's buffer.
      f.datagram = payload;
      return f;
  }
  return std::nullopt;
}

}  // namespace ombrel::dhcp_helper
