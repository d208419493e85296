#pragma once

// The DHCP client's side of the exchange: the DHCPDISCOVER the engine
// broadcasts and the reading of the answers that come back to the client
// port. Answers come from anyone on the local network, so every length and
// offset read from them is checked against the datagram before use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::protocol::dhcp {

inline constexpr uint16_t kServerPort = 67;
inline constexpr uint16_t kClientPort = 68;

// The fixed part of a message, up to the magic cookie.
inline constexpr size_t kFixedLength = 236;
inline constexpr size_t kCookieOffset = 236;
inline constexpr size_t kOptionsOffset = 240;
inline constexpr std::array<uint8_t, 4> kMagicCookie = {99, 130, 83, 99};
// The smallest answer that can carry a message type: the cookie and one
// three-byte option.
inline constexpr size_t kMinAnswerLength = 243;
// Answers are read into a buffer of this size; longer ones are cut.
inline constexpr size_t kAnswerBufferLength = 1236;
inline constexpr size_t kXidOffset = 4;
inline constexpr size_t kYiaddrOffset = 16;
inline constexpr size_t kChaddrOffset = 28;

inline constexpr uint8_t kOptionPad = 0;
inline constexpr uint8_t kOptionMessageType = 53;
inline constexpr uint8_t kOptionParameterList = 55;
inline constexpr uint8_t kOptionEnd = 255;
inline constexpr uint8_t kMessageDiscover = 1;
inline constexpr uint8_t kMessageOffer = 2;

// One length byte counts the codes of a parameter request list.
inline constexpr size_t kMaxRequestedCodes = 255;

// Added to the millisecond clock to make a transaction id.
inline constexpr uint32_t kXidBase = 0x73CA4125;

using HardwareAddress = std::array<uint8_t, 6>;

// Every run of decimal digits in `text` is one option code, in order. A run
// too long for 32 bits wraps, which keeps its low byte (all the packet takes)
// right. Stops after `limit` codes; *more (when given) tells whether the text
// held further codes.
std::vector<int32_t> ParseOptionCodes(std::string_view text, size_t limit = kMaxRequestedCodes,
                                      bool* more = nullptr);
// The text from its first digit on (empty when it has none).
std::string_view RequestedOptionText(std::string_view text);

// The DHCPDISCOVER: broadcast flag, the client's hardware address, message
// type 1 and, when there are codes, a parameter request list of their low
// bytes (at most kMaxRequestedCodes; callers refuse more), then the end
// option. The transaction id goes in least significant byte first.
std::vector<uint8_t> BuildDiscover(uint32_t xid, const HardwareAddress& chaddr,
                                   std::span<const int32_t> codes);

// True when the datagram is long enough for the fixed header and carries the
// transaction id as BuildDiscover wrote it.
bool AnswerMatches(std::span<const uint8_t> datagram, uint32_t xid);

struct OptionSeen {
  uint8_t code = 0;
  uint8_t length = 0;
};

struct OfferReading {
  enum class Verdict {
    kTooShort,    // no room for the cookie and a message type
    kBadCookie,   // the four bytes at 236 are not the magic cookie
    kMalformed,   // an option's length runs past the datagram
    kNotAnOffer,  // well formed, but no message type 2
    kOffer,       // a DHCPOFFER
  };
  Verdict verdict = Verdict::kTooShort;
  uint32_t offered_address = 0;  // yiaddr, host order; 0 when none was offered
  // Codes of the options as they came (pads and the end option are not
  // options of their own), and the same codes as decimal text joined by "+".
  std::vector<OptionSeen> options;
  std::string received_text;
};

// Reads an answer whose transaction id already matched. The option walk skips
// pads, stops at the end option or at the end of the datagram, and refuses an
// answer whose last option claims more bytes than remain.
OfferReading ReadOffer(std::span<const uint8_t> datagram);

}  // namespace ombrel::protocol::dhcp
