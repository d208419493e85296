#include "protocol/page_protocol.h"

namespace ombrel::protocol::page {
namespace {

void AppendPadded(std::string* out, long long value, size_t width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out->push_back('-');
  const size_t used = digits.size() + (value < 0 ? 1 : 0);
  if (used < width) out->append(width - used, '0');
  out->append(digits);
}

}  // namespace

std::string BuildAgentHeader(int message_class, int code, int qualifier, int start, int end) {
  std::string h(kAgentPrefix);
  AppendPadded(&h, message_class, 2);
  h += "0100";
  AppendPadded(&h, code, 4);
  AppendPadded(&h, qualifier, 2);
  AppendPadded(&h, start, 3);
  AppendPadded(&h, end, 3);
  return h;
}

std::string BuildAgentHeader(const AgentHeader& header) {
  return BuildAgentHeader(header.message_class, header.code, header.qualifier, header.start,
                          header.end);
}

std::string AgentMessage(const AgentHeader& header, std::string_view payload) {
  std::string m = BuildAgentHeader(header);
  m.append(payload);
  return m;
}

std::string AgentMessageWithLink(const AgentHeader& header, std::string_view text,
                                 std::string_view link) {
  std::string m = BuildAgentHeader(header.WithEnd(static_cast<int>(kHeaderLength + text.size())));
  m.append(text);
  m.append(link);
  return m;
}

}  // namespace ombrel::protocol::page
