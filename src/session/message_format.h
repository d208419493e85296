#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::session {

// Every message inside the agent carries the connection it belongs to:
// "Skt=" + decimal socket id + ">" + the message as the page sent or will see it.
std::string MakeRoutedMessage(int socket_id, std::string_view message);

// Width of the fixed header in front of every page and agent message.
inline constexpr size_t kHeaderLength = 20;

// True when `message` starts with "!!" followed by 18 decimal digits.
bool IsPageHeader(std::string_view message);

// A message from the page, taken apart by its header. The offsets are the
// numbers as written; the segments are already cut and clipped to the message.
struct PageMessage {
  int code = 0;          // low three digits of the message code (positions 9-11)
  std::string group;     // command group, positions 12-13
  int start = 0;         // positions 14-16
  int end = 0;           // positions 17-19
  std::string segment1;  // [start, end) clipped to the message
  std::string segment2;  // [end, end of message)
};

// nullopt when the header check fails; `message` must start at its "!!".
std::optional<PageMessage> ParsePageMessage(std::string_view message);

// Value of `name` in a query-like text: the first occurrence of name + "=" anywhere
// (also inside a longer name), up to the next '&' or ',' or the end. Missing or
// empty gives `fallback`.
std::string GetParam(std::string_view text, std::string_view name, std::string_view fallback);

// The C decimal rule: optional blanks and sign, then leading digits; 0 when none.
// Saturates instead of overflowing.
long long ParseDecimal(std::string_view text);

// GetParam read as a number with ParseDecimal.
long long GetParamNumber(std::string_view text, std::string_view name, long long fallback);

// Decimal, '-' for negatives, left-padded with '0' to `width` characters; never cut.
std::string FormatNumber(long long value, int width);

// A two-character status text that several threads set and read. Held as one
// atomic word so a reader never sees one character of an old value beside one
// of a new value.
class StatusCode {
 public:
  StatusCode() { Set("00"); }
  void Set(std::string_view code);
  std::string Get() const;

 private:
  std::atomic<uint16_t> word_{0};
};

}  // namespace ombrel::session
