#include "protocol/voip_wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace ombrel::protocol::voip {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutHeader(uint8_t* p, uint16_t type, SessionId id) {
  Put16(p, type);
  Put32(p + 2, id.a);
  Put32(p + 6, id.b);
}
bool IsType(std::span<const uint8_t> d, size_t size, uint16_t type) {
  return d.size() >= size && Get16(d.data()) == type;
}
SessionId IdOf(std::span<const uint8_t> d) {
  return {Get32(d.data() + 2), Get32(d.data() + 6)};
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Header> ParseHeader(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  return Header{Get16(d.data()), IdOf(d)};
}

std::array<uint8_t, kStartSendSize> Encode(const StartSend& m) {
  std::array<uint8_t, kStartSendSize> out{};
  PutHeader(out.data(), kStartSend, m.id);
  Put32(&out[10], 0);
  Put32(&out[14], m.packets);
  Put32(&out[18], m.seconds);
  Put32(&out[22], m.packet_size);
  return out;
}
std::optional<StartSend> ParseStartSend(std::span<const uint8_t> d) {
  if (!IsType(d, kStartSendSize, kStartSend)) return std::nullopt;
  return StartSend{IdOf(d), Get32(&d[14]), Get32(&d[18]), Get32(&d[22])};
}

std::array<uint8_t, kStartReceiveSize> Encode(const StartReceive& m) {
  std::array<uint8_t, kStartReceiveSize> out{};
  PutHeader(out.data(), kStartReceive, m.id);
  Put32(&out[10], m.packet_size);
  Put32(&out[14], m.seconds);
  Put32(&out[18], m.packets_per_second);
  Put16(&out[22], m.priority);
  return out;
}
std::optional<StartReceive> ParseStartReceive(std::span<const uint8_t> d) {
  if (!IsType(d, kStartReceiveSize, kStartReceive)) return std::nullopt;
  return StartReceive{IdOf(d), Get32(&d[10]), Get32(&d[14]), Get32(&d[18]), Get16(&d[22])};
}

std::array<uint8_t, kHeaderSize> EncodeConfirm(uint16_t type, SessionId id) {
  std::array<uint8_t, kHeaderSize> out{};
  PutHeader(out.data(), type, id);
  return out;
}

void WriteUpData(std::span<uint8_t> out, SessionId id, uint32_t number) {
  if (out.size() < kUpDataHeader) return;
  PutHeader(out.data(), kData, id);
  Put32(&out[10], 0);
  Put32(&out[14], number);
}
std::optional<UpData> ParseUpData(std::span<const uint8_t> d) {
  if (!IsType(d, kUpDataHeader, kData)) return std::nullopt;
  return UpData{IdOf(d), Get32(&d[14])};
}

void WriteDownData(std::span<uint8_t> out, SessionId id, uint32_t send_ms, uint32_t number) {
  if (out.size() < kDownDataHeader) return;
  PutHeader(out.data(), kData, id);
  Put32(&out[10], 0);
  Put32(&out[14], send_ms);
  Put32(&out[18], number);
}
std::optional<DownData> ParseDownData(std::span<const uint8_t> d) {
  if (!IsType(d, kDownDataHeader, kData)) return std::nullopt;
  return DownData{IdOf(d), static_cast<int32_t>(Get32(&d[14])), Get32(&d[18])};
}

std::vector<uint8_t> WithCookie(std::span<const uint8_t> request, const Cookie& cookie) {
  std::vector<uint8_t> out(request.begin(), request.end());
  out.insert(out.end(), cookie.begin(), cookie.end());
  return out;
}
std::optional<Cookie> CookieOf(std::span<const uint8_t> d, size_t fixed_size) {
  if (d.size() < fixed_size || d.size() - fixed_size < kCookieSize) return std::nullopt;
  Cookie c{};
  std::copy_n(d.data() + fixed_size, kCookieSize, c.begin());
  return c;
}
std::array<uint8_t, kCookieMessageSize> EncodeCookie(SessionId id, const Cookie& cookie) {
  std::array<uint8_t, kCookieMessageSize> out{};
  PutHeader(out.data(), kCookie, id);
  std::copy(cookie.begin(), cookie.end(), out.begin() + kHeaderSize);
  return out;
}
std::optional<Cookie> ParseCookie(std::span<const uint8_t> d) {
  if (!IsType(d, kCookieMessageSize, kCookie)) return std::nullopt;
  return CookieOf(d, kHeaderSize);
}
std::array<uint8_t, kRefusedSize> EncodeRefused(SessionId id, uint32_t reason) {
  std::array<uint8_t, kRefusedSize> out{};
  PutHeader(out.data(), kRefused, id);
  Put32(&out[10], reason);
  return out;
}
std::optional<uint32_t> ParseRefused(std::span<const uint8_t> d) {
  if (!IsType(d, kRefusedSize, kRefused)) return std::nullopt;
  return Get32(&d[10]);
}

std::array<uint8_t, kPageRequestSize> EncodePageRequest(SessionId id, uint32_t page) {
  std::array<uint8_t, kPageRequestSize> out{};
  PutHeader(out.data(), kPageRequest, id);
  Put32(&out[10], page);
  return out;
}
std::optional<PageRequest> ParsePageRequest(std::span<const uint8_t> d) {
  if (!IsType(d, kPageRequestSize, kPageRequest)) return std::nullopt;
  return PageRequest{IdOf(d), Get32(&d[10])};
}

std::vector<uint8_t> EncodePage(SessionId id, uint32_t number, std::span<const int32_t> values) {
  const size_t count = std::min(values.size(), kValuesPerPage);
  std::vector<uint8_t> out(kPageHeader + count * 4);
  PutHeader(out.data(), kPage, id);
  Put32(&out[10], number);
  for (size_t i = 0; i < count; ++i) {
    Put32(&out[kPageHeader + i * 4], static_cast<uint32_t>(values[i]));
  }
  return out;
}
std::optional<Page> ParsePage(std::span<const uint8_t> d) {
  if (!IsType(d, kPageHeader, kPage)) return std::nullopt;
  Page page;
  page.id = IdOf(d);
  page.number = Get32(&d[10]);
  for (size_t at = kPageHeader; at + 4 <= d.size(); at += 4) {
    const auto v = static_cast<int32_t>(Get32(&d[at]));
    ++page.words;
    if (v == kPageEnd) break;
    page.values.push_back(v);
  }
  return page;
}

// ---------------------------------------------------------------------------
// STUN

std::array<uint8_t, kStunHeaderSize> EncodeBindingRequest(const StunTransactionId& id) {
  std::array<uint8_t, kStunHeaderSize> out{};
  Put16(&out[0], kStunBindingRequest);
  Put16(&out[2], 0);
  Put32(&out[4], kStunMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::optional<StunTransactionId> ParseBindingRequest(std::span<const uint8_t> d) {
  if (d.size() < kStunHeaderSize || Get16(&d[0]) != kStunBindingRequest ||
      Get32(&d[4]) != kStunMagicCookie || Get16(&d[2]) % 4 != 0 ||
      Get16(&d[2]) > d.size() - kStunHeaderSize) {
    return std::nullopt;
  }
  StunTransactionId id{};
  std::copy_n(d.begin() + 8, id.size(), id.begin());
  return id;
}

std::optional<MappedAddress> ParseBindingSuccess(std::span<const uint8_t> d,
                                                 const StunTransactionId& id) {
  if (d.size() < kStunHeaderSize || d.size() > kStunMaxMessage) return std::nullopt;
  const size_t length = Get16(&d[2]);
  if (Get16(&d[0]) != kStunBindingSuccess || Get32(&d[4]) != kStunMagicCookie || length % 4 != 0 ||
      length > d.size() - kStunHeaderSize || !std::equal(id.begin(), id.end(), d.begin() + 8)) {
    return std::nullopt;
  }
  std::optional<MappedAddress> plain;
  std::optional<MappedAddress> xored;
  size_t at = kStunHeaderSize;
  const size_t end = kStunHeaderSize + length;
  for (size_t n = 0; n < kStunMaxAttributes && at + 4 <= end; ++n) {
    const uint16_t type = Get16(&d[at]);
    const size_t attr_length = Get16(&d[at + 2]);
    const size_t value = at + 4;
    if (attr_length > end - value) return std::nullopt;
    // Family 1 (IPv4): reserved byte, family byte, port, address.
    if ((type == kStunMappedAddress || type == kStunXorMappedAddress) && attr_length >= 8 &&
        d[value + 1] == 1) {
      MappedAddress m;
      m.port = Get16(&d[value + 2]);
      m.address = Get32(&d[value + 4]);
      if (type == kStunXorMappedAddress) {
        m.port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
        m.address ^= kStunMagicCookie;
        m.xor_mapped = true;
        if (!xored) xored = m;
      } else if (!plain) {
        plain = m;
      }
    }
    // Values are padded to a multiple of 4 bytes.
    at = value + ((attr_length + 3) & ~size_t{3});
  }
  return xored ? xored : plain;
}

std::vector<uint8_t> EncodeBindingSuccess(const StunTransactionId& id, uint32_t address,
                                          uint16_t port, bool with_mapped) {
  std::vector<uint8_t> out(kStunHeaderSize);
  auto attribute = [&](uint16_t type, uint16_t p, uint32_t a) {
    const size_t at = out.size();
    out.resize(at + 12);
    Put16(&out[at], type);
    Put16(&out[at + 2], 8);
    out[at + 4] = 0;
    out[at + 5] = 1;
    Put16(&out[at + 6], p);
    Put32(&out[at + 8], a);
  };
  if (with_mapped) attribute(kStunMappedAddress, port, address);
  attribute(kStunXorMappedAddress, static_cast<uint16_t>(port ^ (kStunMagicCookie >> 16)),
            address ^ kStunMagicCookie);
  Put16(&out[0], kStunBindingSuccess);
  Put16(&out[2], static_cast<uint16_t>(out.size() - kStunHeaderSize));
  Put32(&out[4], kStunMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

// ---------------------------------------------------------------------------
// SIP

namespace {
std::string LocalText(const SipRequestParts& p) {
  std::string s = p.local_address;
  if (p.local_port != 0) s += ":" + std::to_string(p.local_port);
  return s;
}
uint16_t ViaPort(const SipRequestParts& p) {
  return p.via_port != 0 ? p.via_port : p.sip_port;
}
std::string TestAddress() {
  return std::string(kSipUser) + "@" + std::string(kSipDomain);
}
}  // namespace

std::string SipViaLine(const SipRequestParts& p) {
  return "Via: SIP/2.0/" + std::string(p.udp ? "UDP" : "TCP") + " " + p.local_address + ":" +
         std::to_string(ViaPort(p)) + ";branch=a6gZ5zZ1230168298;rport";
}

std::string SipSdp(const SipRequestParts& p) {
  const std::string local = LocalText(p);
  return "v=0\r\no=3reDED 8000 8000 IN IP4 " + local + "\r\ns=SIP Call\r\nc=IN IP4 " + local +
         "\r\nt=0 0\r\nm=audio " + std::to_string(p.media_port) +
         " RTP/AVP 0 101\r\na=sendrecv\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n\r\n";
}

std::string SipRequestUri(uint16_t sip_port) {
  return "sip:" + TestAddress() + ":" + std::to_string(sip_port);
}

std::string BuildSipRequest(const SipRequestParts& p, std::string_view body) {
  std::string r;
  r.reserve(512 + body.size());
  r += p.method + " " + SipRequestUri(p.sip_port) + " SIP/2.0\r\n";
  r += SipViaLine(p) + "\r\n";
  r += "From:\"Test\"<sip:" + TestAddress() + ">; tag = 271158107\r\n";
  r += "To:<sip:" + TestAddress() + ">; tag = 271158107\r\n";
  r += "Call-ID: AJATDEHGXNKRUJENNHQQJIEBKWWTPUXL\r\n";
  r += "CSeq: " + std::to_string(p.cseq) + " " + p.method + "\r\n";
  r += "Max-Forwards: 20\r\n";
  r += "Contact:<sip:test@" + p.local_address + ":" + std::to_string(ViaPort(p)) +
       ";transport=" + (p.udp ? "udp" : "tcp") + ">\r\n";
  if (!p.authorization.empty()) r += p.authorization + "\r\n";
  if (!body.empty()) r += "Content-Type: application/sdp\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string SipDigestResponse(std::string_view user, std::string_view realm,
                              std::string_view secret, std::string_view nonce,
                              std::string_view method, std::string_view uri) {
  const std::string ha1 =
      Md5Hex(std::string(user) + ":" + std::string(realm) + ":" + std::string(secret));
  const std::string ha2 = Md5Hex(std::string(method) + ":" + std::string(uri));
  return Md5Hex(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

std::string SipAuthorizationLine(bool proxy, std::string_view realm, std::string_view nonce,
                                 std::string_view method, std::string_view uri) {
  std::string line = proxy ? "Proxy-Authorization" : "Authorization";
  line += ": Digest username=\"" + std::string(kSipUser) + "\",realm=\"" + std::string(realm) +
          "\",nonce=\"" + std::string(nonce) + "\",uri=\"" + std::string(uri) +
          "\",algorithm=MD5,response=\"" +
          SipDigestResponse(kSipUser, realm, kSipSecret, nonce, method, uri) + "\"";
  return line;
}

std::string_view SipHeaderName(std::string_view name) {
  // RFC 3261 section 7.3.3.
  static constexpr std::pair<char, std::string_view> kCompact[] = {
      {'i', "Call-ID"},      {'m', "Contact"}, {'e', "Content-Encoding"}, {'l', "Content-Length"},
      {'c', "Content-Type"}, {'f', "From"},    {'s', "Subject"},          {'k', "Supported"},
      {'t', "To"},           {'v', "Via"}};
  if (name.size() == 1) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    for (const auto& [letter, full] : kCompact) {
      if (letter == c) return full;
    }
    return name;
  }
  for (const auto& [letter, full] : kCompact) {
    if (EqualsNoCase(name, full)) return full;
  }
  return name;
}

std::optional<std::string_view> SipMessage::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> SipMessage::Headers(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) out.emplace_back(v);
  }
  return out;
}

void SipReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_body_) {
      if (current_.body.size() < body_length_) {
        const size_t take = std::min(body_length_ - current_.body.size(), bytes.size());
        current_.body.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
      }
      if (current_.body.size() == body_length_) {
        // Bytes past the kept part of an oversized body are skipped.
        const size_t skip = std::min(body_skip_, bytes.size());
        body_skip_ -= skip;
        bytes.remove_prefix(skip);
        if (body_skip_ == 0) Complete();
      }
      continue;
    }
    const size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    const size_t room = kSipMaxLine - std::min(kSipMaxLine, line_.size());
    if (part.size() > room) line_truncated_ = true;
    line_.append(part.substr(0, room));
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    std::string line = std::move(line_);
    line_.clear();
    if (line_truncated_) current_.truncated = true;
    line_truncated_ = false;
    Line(line);
  }
}

void SipReader::Line(std::string_view line) {
  if (current_.start_line.empty()) {
    if (line.empty()) return;  // keep-alive blank lines between messages
    current_.start_line = std::string(line);
    if (line.size() >= 4 && EqualsNoCase(line.substr(0, 4), "SIP/")) {
      const size_t blank = line.find(' ');
      if (blank != std::string_view::npos) {
        int code = 0;
        size_t i = blank + 1;
        for (int digits = 0;
             i < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[i]));
             ++i, ++digits) {
          code = code * 10 + (line[i] - '0');
        }
        current_.status = code;
      }
    } else {
      current_.method = std::string(line.substr(0, line.find(' ')));
    }
    return;
  }
  if (!line.empty()) {
    // A line that starts with a blank continues the header before it.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!current_.headers.empty() && !folded_past_bound_) {
        std::string& value = current_.headers.back().second;
        const std::string_view more = Trim(line);
        if (value.size() + 1 + more.size() > kSipMaxLine) {
          current_.truncated = true;
        } else if (!more.empty()) {
          value += " ";
          value += more;
        }
      }
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = SipHeaderName(Trim(line.substr(0, colon)));
    folded_past_bound_ = false;
    // The body's length is kept even past the header bound, so the stream
    // stays in step.
    if (name == "Content-Length") {
      size_t length = 0;
      for (char c : Trim(line.substr(colon + 1))) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        length = std::min<size_t>(length * 10 + static_cast<size_t>(c - '0'), size_t{1} << 30);
      }
      content_length_ = length;
    }
    if (current_.headers.size() >= kSipMaxHeaders) {
      current_.truncated = true;
      folded_past_bound_ = true;
      return;
    }
    current_.headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
    return;
  }
  // End of the header: a body of Content-Length bytes may follow.
  const size_t length = content_length_;
  if (length == 0) {
    Complete();
    return;
  }
  body_length_ = std::min(length, kSipMaxBody);
  body_skip_ = length - body_length_;
  if (body_skip_ > 0) current_.truncated = true;
  in_body_ = true;
}

void SipReader::Complete() {
  folded_past_bound_ = false;
  if (ready_.size() >= 16) {
    broken_ = true;
    ready_.erase(ready_.begin());
  }
  ready_.push_back(std::move(current_));
  current_ = SipMessage{};
  in_body_ = false;
  content_length_ = 0;
  body_length_ = 0;
  body_skip_ = 0;
}

void SipReader::FinishDatagram() {
  if (in_body_) {
    Complete();
  } else if (!current_.start_line.empty()) {
    // A datagram without its empty line still carries a whole header.
    if (!line_.empty()) Line(std::exchange(line_, {}));
    Complete();
  }
  line_.clear();
  line_truncated_ = false;
}

std::optional<SipMessage> SipReader::Next() {
  if (ready_.empty()) return std::nullopt;
  SipMessage m = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return m;
}

std::optional<std::string> SipParam(std::string_view value, std::string_view name) {
  size_t at = 0;
  while (at < value.size()) {
    const size_t found = value.find(name, at);
    if (found == std::string_view::npos) return std::nullopt;
    const bool starts = found == 0 || value[found - 1] == ' ' || value[found - 1] == ',' ||
                        value[found - 1] == '\t';
    size_t i = found + name.size();
    while (i < value.size() && value[i] == ' ') ++i;
    if (starts && i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && value[i] == ' ') ++i;
      if (i < value.size() && value[i] == '"') {
        const size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(value.substr(i + 1, close - i - 1));
      }
      const size_t end = value.find_first_of(", \t", i);
      return std::string(value.substr(i, end == std::string_view::npos ? end : end - i));
    }
    at = found + 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// MD5 (RFC 1321) and Base64 (RFC 4648).

namespace {
constexpr std::array<uint32_t, 64> kMd5K = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr std::array<int, 16> kMd5S = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
uint32_t Rotl(uint32_t x, int c) {
  return (x << c) | (x >> (32 - c));
}
}  // namespace

std::array<uint8_t, 16> Md5(std::string_view data) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string msg(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>(bits >> (8 * i)));
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(msg.data() + block + i * 4);
      w[i] = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t next = d;
      d = c;
      c = b;
      b = b + Rotl(a + f + kMd5K[i] + w[g], kMd5S[(i / 16) * 4 + i % 4]);
      a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

std::string Md5Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Md5(data)) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], rest == 2 ? kB64[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const char* p = std::strchr(kB64, c);
      if (c == '\0' || p == nullptr) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(p - kB64);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(v & 255));
  }
  return out;
}

}  // namespace ombrel::protocol::voip
