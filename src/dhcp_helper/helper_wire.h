#pragma once

// What the agent and ombrel-dhcp-helper say to each other. The helper holds
// the rights to the DHCP client port so that the agent, which reads pages,
// holds none; it takes nothing from the agent but an interface name, a
// transaction id and a list of option codes, each checked, builds the
// DISCOVER itself and hands back what arrives on the port.
//
// The agent starts the helper with the arguments below; they talk over one
// packet socket, one message per send. Agent to helper: one byte, kBroadcast,
// for each DISCOVER to send. Helper to agent: a type byte and its payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_interface.h"

namespace ombrel::dhcp_helper {

inline constexpr const char* kProgramName = "ombrel-dhcp-helper";

// One helper sends at most this many DISCOVERs and lives at most this long:
// the engine's longest test (10 attempts, 60 s each) and a little more.
inline constexpr int kMaxBroadcasts = 10;
inline constexpr int kMaxLifetimeSeconds = 610;

struct Request {
  std::string interface_name;
  uint32_t xid = 0;
  std::vector<uint8_t> codes;  // of the parameter request list, in order

  bool operator==(const Request&) const = default;
};

// "--iface NAME --xid XXXXXXXX --options CODES", in that order; CODES are
// decimal and joined by '+' (empty: no parameter request list).
std::vector<std::string> BuildArguments(const Request& request);
// The arguments after the program name. nullopt, with the reason in *why,
// for anything but exactly what BuildArguments writes for a valid request.
std::optional<Request> ParseArguments(std::span<const std::string> args, std::string* why);

inline constexpr uint8_t kBroadcast = 'B';

enum class FrameType : uint8_t {
  kLog = 'L',       // a line for the agent's log
  kReady = 'R',     // the port is open: 6 bytes of hardware address, the interface name
  kFailed = 'F',    // the port cannot be opened: why, for the log and the page
  kSent = 'S',      // a DISCOVER went out: 4 bytes, big-endian, bytes sent or -errno
  kDatagram = 'D',  // what arrived on the client port, at most kMaxDatagram bytes
};

inline constexpr size_t kMaxDatagram = 1236;
inline constexpr size_t kMaxText = 512;
// The largest message either side sends.
inline constexpr size_t kMaxFrame = 1 + kMaxDatagram;

std::vector<uint8_t> TextFrame(FrameType type, std::string_view text);  // kLog, kFailed
std::vector<uint8_t> ReadyFrame(const platform::MacAddress& mac, std::string_view interface_name);
std::vector<uint8_t> SentFrame(int32_t result);
std::vector<uint8_t> DatagramFrame(std::span<const uint8_t> datagram);

struct Frame {
  FrameType type = FrameType::kLog;
  std::string text;  // kLog, kFailed; kReady: the interface name
  platform::MacAddress mac{};
  int32_t sent = 0;
  std::span<const uint8_t> datagram;  // a view into the message read
};

// One message of the helper; nullopt for an unknown type or a payload that
// does not fit its type. Texts come back with control bytes replaced (a log
// line keeps its line breaks).
std::optional<Frame> ReadFrame(std::span<const uint8_t> message);

}  // namespace ombrel::dhcp_helper
