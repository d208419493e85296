#include "protocol/dhcp_wire.h"

namespace ombrel::protocol::dhcp {

std::vector<int32_t> ParseOptionCodes(std::string_view text, size_t limit, bool* more) {
  std::vector<int32_t> codes;
  if (more != nullptr) *more = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint32_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10u + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    if (codes.size() >= limit) {
      if (more != nullptr) *more = true;
      break;
    }
    codes.push_back(static_cast<int32_t>(value));
  }
  return codes;
}

std::string_view RequestedOptionText(std::string_view text) {
  const size_t first = text.find_first_of("0123456789");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::vector<uint8_t> BuildDiscover(uint32_t xid, const HardwareAddress& chaddr,
                                   std::span<const int32_t> codes) {
  const size_t n = codes.size() < kMaxRequestedCodes ? codes.size() : kMaxRequestedCodes;
  std::vector<uint8_t> p(kOptionsOffset + 3 + (n > 0 ? 2 + n : 0) + 1, 0);
  p[0] = 1;  // request
  p[1] = 1;  // Ethernet
  p[2] = 6;
  for (size_t i = 0; i < 4; ++i) p[kXidOffset + i] = static_cast<uint8_t>(xid >> (8 * i));
  p[10] = 0x80;  // broadcast: the client has no address to be answered at yet
  for (size_t i = 0; i < chaddr.size(); ++i) p[kChaddrOffset + i] = chaddr[i];
  for (size_t i = 0; i < kMagicCookie.size(); ++i) p[kCookieOffset + i] = kMagicCookie[i];
  size_t at = kOptionsOffset;
  p[at++] = kOptionMessageType;
  p[at++] = 1;
  p[at++] = kMessageDiscover;
  if (n > 0) {
    p[at++] = kOptionParameterList;
    p[at++] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) p[at++] = static_cast<uint8_t>(codes[i] & 0xFF);
  }
  p[at] = kOptionEnd;
  return p;
}

bool AnswerMatches(std::span<const uint8_t> d, uint32_t xid) {
  if (d.size() < kFixedLength) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (d[kXidOffset + i] != static_cast<uint8_t>(xid >> (8 * i))) return false;
  }
  return true;
}

OfferReading ReadOffer(std::span<const uint8_t> d) {
  OfferReading r;
  if (d.size() < kMinAnswerLength) return r;
  for (size_t i = 0; i < kMagicCookie.size(); ++i) {
    if (d[kCookieOffset + i] != kMagicCookie[i]) {
      r.verdict = OfferReading::Verdict::kBadCookie;
      return r;
    }
  }
  bool type_seen = false;
  bool offer = false;
  size_t at = kOptionsOffset;
  while (at < d.size()) {
    const uint8_t code = d[at];
    if (code == kOptionPad) {
      ++at;
      continue;
    }
    if (code == kOptionEnd) break;
    // The length byte and the value it announces must both lie inside.
    if (at + 1 >= d.size() || at + 2 + d[at + 1] > d.size()) {
      r.verdict = OfferReading::Verdict::kMalformed;
      r.options.clear();
      r.received_text.clear();
      return r;
    }
    const uint8_t length = d[at + 1];
    if (code == kOptionMessageType && !type_seen && length >= 1) {
      type_seen = true;
      offer = d[at + 2] == kMessageOffer;
    }
    if (!r.options.empty()) r.received_text += '+';
    r.received_text += std::to_string(code);
    r.options.push_back({code, length});
    at += 2 + length;
  }
  if (!offer) {
    r.verdict = OfferReading::Verdict::kNotAnOffer;
    return r;
  }
  r.verdict = OfferReading::Verdict::kOffer;
  r.offered_address = static_cast<uint32_t>(d[kYiaddrOffset]) << 24 |
                      static_cast<uint32_t>(d[kYiaddrOffset + 1]) << 16 |
                      static_cast<uint32_t>(d[kYiaddrOffset + 2]) << 8 |
                      static_cast<uint32_t>(d[kYiaddrOffset + 3]);
  return r;
}

}  // namespace ombrel::protocol::dhcp
