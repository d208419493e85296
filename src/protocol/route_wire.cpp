#include "protocol/route_wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/decimal.h"
#include "base/form_codec.h"
#include "base/text_case.h"

namespace ombrel::protocol::route {

namespace {

uint16_t ReadLittle16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void WriteLittle16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

std::string Bounded(std::string_view text) {
  return std::string(text.substr(0, kMaxHopText));
}

// Texts a peer wrote go back into ',' and ';' separated lines: the separators
// and line ends inside them would split a field, so they become blanks.
std::string FieldText(std::string_view text) {
  if (text.empty()) return "-";
  std::string out = Bounded(text);
  for (char& c : out) {
    if (c == ',' || c == ';' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator, size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() < max_parts) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

int Number(std::string_view text, int64_t min, int64_t max) {
  return static_cast<int>(base::LeadingDecimal(text, min, max));
}

}  // namespace

void InternetChecksum(const uint8_t* data, size_t length, uint8_t out[2]) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < length) sum += static_cast<uint32_t>(data[i] << 8);
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  const auto folded = static_cast<uint16_t>(~sum & 0xFFFF);
  out[0] = static_cast<uint8_t>(folded >> 8);
  out[1] = static_cast<uint8_t>(folded & 0xFF);
}

void BuildEchoRequest(uint8_t* out, uint16_t identifier, uint16_t sequence, uint32_t clock) {
  out[0] = kIcmpEchoRequest;
  out[1] = 0;
  out[2] = out[3] = 0;
  WriteLittle16(out + 4, identifier);
  WriteLittle16(out + 6, sequence);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(clock >> (8 * i));
  std::memcpy(out + kEchoHeaderSize, kEchoPayloadText.data(), kEchoPayloadText.size());
  InternetChecksum(out, kEchoSize, out + 2);
}

std::optional<IcmpAnswer> ParseIcmpAnswer(const uint8_t* data, size_t length, bool ip_header,
                                          uint16_t identifier) {
  size_t icmp = 0;
  if (ip_header) {
    if (length < 20) return std::nullopt;
    icmp = static_cast<size_t>(data[0] & 0x0F) * 4;
    if (icmp < 20) return std::nullopt;
  }
  if (length < icmp + 8) return std::nullopt;
  IcmpAnswer answer;
  answer.type = data[icmp];
  answer.code = data[icmp + 1];
  if (answer.type == kIcmpEchoRequest) return std::nullopt;
  if (answer.type == kIcmpEchoReply) {
    // Other programs' pings are answered to this host too: only our
    // identifier is ours.
    if (ReadLittle16(data + icmp + 4) != identifier) return std::nullopt;
    answer.sequence = ReadLittle16(data + icmp + 6);
    return answer;
  }
  // An error quotes the IP header of the probe and at least 8 bytes after it.
  const size_t quoted = icmp + 8;
  if (length < quoted + 20) return std::nullopt;
  const size_t quoted_header = static_cast<size_t>(data[quoted] & 0x0F) * 4;
  if (quoted_header < 20 || (data[quoted] >> 4) != 4) return std::nullopt;
  if (data[quoted + 9] != 1) return std::nullopt;  // not an ICMP probe
  const size_t probe = quoted + quoted_header;
  if (length < probe + 8) return std::nullopt;
  if (data[probe] != kIcmpEchoRequest) return std::nullopt;
  if (ReadLittle16(data + probe + 4) != identifier) return std::nullopt;
  answer.sequence = ReadLittle16(data + probe + 6);
  answer.dsf = data[quoted + 1];
  return answer;
}

std::optional<uint16_t> QuotedEchoSequence(const uint8_t* data, size_t length) {
  if (length < 8 || data[0] != kIcmpEchoRequest) return std::nullopt;
  return ReadLittle16(data + 6);
}

LookupLine ParseLookupLine(std::string_view line) {
  LookupLine out;
  if (base::StartsWithNoCase(line, "EOF")) {
    out.kind = LookupLine::Kind::kEof;
    return out;
  }
  if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) return out;
  out.kind = LookupLine::Kind::kAddress;
  const size_t comma = line.find(',');
  out.address = std::string(line.substr(0, std::min(comma, size_t{64})));
  if (comma == std::string_view::npos) return out;
  const std::string_view rest = line.substr(comma + 1);
  struct Key {
    std::string_view text;
    LookupLine::Field field;
  };
  static constexpr Key kKeys[] = {{"nwho=", LookupLine::Field::kOwner},
                                  {"geo=", LookupLine::Field::kGeo},
                                  {"name=", LookupLine::Field::kName}};
  for (const Key& key : kKeys) {
    const size_t at = rest.find(key.text);
    if (at == std::string_view::npos) continue;
    const std::string_view value = rest.substr(at + key.text.size());
    // A location beginning with '-' is the server's word for unknown.
    if (key.field == LookupLine::Field::kGeo && !value.empty() && value[0] == '-') return out;
    out.field = key.field;
    out.value = Bounded(value);
    return out;
  }
  return out;
}

std::string FormatLookupAnswer(std::string_view address, std::string_view name,
                               std::string_view owner, std::string_view geo) {
  // The reader looks for the keys anywhere in the line, so a value must not
  // carry one of them (or a line end).
  auto clean = [](std::string_view text) {
    std::string out = Bounded(text);
    for (char& c : out) {
      if (c == '=' || c == '\r' || c == '\n') c = ' ';
    }
    return out;
  };
  std::string out;
  if (!name.empty()) out += std::string(address) + ",name=" + clean(name) + "\n";
  if (!owner.empty()) out += std::string(address) + ",nwho=" + clean(owner) + "\n";
  if (!geo.empty()) out += std::string(address) + ",geo=" + clean(geo) + "\n";
  return out;
}

std::optional<std::string> FormatTracePath(const TraceRequest& r) {
  std::string path(kTracePath);
  path += "?proto=2&url=";
  base::UrlEncodeAppend(&path, r.url);
  path += "&dh=";
  base::UrlEncodeAppend(&path, r.dh);
  char tail[200];
  std::snprintf(tail, sizeof tail,
                "&pph=%d&pt=%d&nh=%d&nhr=%d&ppn=%d&nt=%d&al=true&omni=false&tspec=%d",
                r.pings_per_hop, r.ping_timeout_ms, 0, r.null_hops, 4, r.node_timeout_ms,
                r.test_id == 0 ? -3 : r.test_id);
  path += tail;
  if (path.size() >= kTracePathCapacity) return std::nullopt;
  return path;
}

uint8_t StreamKey::Unscramble(uint8_t b0, uint8_t b1) {
  const uint64_t w = ((static_cast<uint64_t>(b1) << 8) + b0) ^ ((state & 0xFFFF) >> 11);
  const uint64_t old = state;
  state = ((w << 8) + state * multiplier + increment) ^ (old >> 19);
  return static_cast<uint8_t>(w & 0xFF);
}

void StreamKey::Scramble(uint8_t clear, uint8_t high, uint8_t out[2]) {
  const uint64_t w = (static_cast<uint64_t>(high) << 8) | clear;
  const uint64_t v = w ^ ((state & 0xFFFF) >> 11);
  out[0] = static_cast<uint8_t>(v & 0xFF);
  out[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  const uint64_t old = state;
  state = ((w << 8) + state * multiplier + increment) ^ (old >> 19);
}

std::string ScrambleStream(std::string_view clear) {
  StreamKey key;
  return ScrambleWith(key, clear);
}

std::string ScrambleWith(StreamKey& key, std::string_view clear) {
  std::string out;
  out.reserve(clear.size() * 2);
  for (char c : clear) {
    uint8_t pair[2];
    key.Scramble(static_cast<uint8_t>(c), static_cast<uint8_t>(key.state >> 24), pair);
    out.push_back(static_cast<char>(pair[0]));
    out.push_back(static_cast<char>(pair[1]));
  }
  return out;
}

void TraceStreamReader::Reset() {
  key_ = StreamKey{};
  has_carry_ = false;
  carry_ = 0;
  clear_.clear();
  splitter_.Reset();
}

StreamLine ClassifyStreamLine(std::string_view line) {
  StreamLine out;
  struct Prefix {
    std::string_view text;
    StreamLine::Kind kind;
  };
  static constexpr Prefix kPrefixes[] = {{"eof=", StreamLine::Kind::kEof},
                                         {"dnstime=", StreamLine::Kind::kDnsTime},
                                         {"percent=", StreamLine::Kind::kPercent},
                                         {"locations=", StreamLine::Kind::kLocations},
                                         {"route=", StreamLine::Kind::kRoute}};
  for (const Prefix& p : kPrefixes) {
    if (!base::StartsWithNoCase(line, p.text)) continue;
    out.kind = p.kind;
    out.rest = line.substr(p.text.size());
    if (p.kind == StreamLine::Kind::kDnsTime) out.number = Number(out.rest, 0, 3'600'000);
    if (p.kind == StreamLine::Kind::kPercent) out.number = Number(out.rest, 0, 100);
    return out;
  }
  return out;
}

RouteLine ParseRouteLine(std::string_view text) {
  RouteLine out;
  const std::vector<std::string_view> fields = Split(text, ',', 4 + kMaxStreamHops);
  if (fields.size() > 0) out.destination = ParseDotted(fields[0]).value_or(0);
  if (fields.size() > 1) out.entered_name = Bounded(fields[1]);
  if (fields.size() > 2 && !(fields[2].empty() || fields[2][0] == '-'))
    out.source = ParseDotted(fields[2]).value_or(0);
  if (fields.size() > 3) out.hop_count = Number(fields[3], 0, 100000);
  for (size_t i = 4; i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    const std::vector<std::string_view> items = Split(fields[i], ';', 11);
    auto item = [&](size_t k) { return k < items.size() ? items[k] : std::string_view(); };
    auto text_item = [&](size_t k) {
      const std::string_view v = item(k);
      return v == "-" ? std::string() : Bounded(v);
    };
    StreamHop hop;
    hop.number = Number(item(0), 0, 100000);
    hop.address = ParseDotted(item(1)).value_or(0);
    hop.avg_ms = Number(item(2), -1, 3'600'000);
    hop.min_ms = Number(item(3), -1, 3'600'000);
    hop.max_ms = Number(item(4), -1, 3'600'000);
    hop.loss_percent = Number(item(6), -1, 100);
    hop.name = text_item(7);
    hop.owner = text_item(8);
    hop.location = text_item(9);
    hop.dsf = items.size() > 10 ? Number(item(10), -1, 255) : -1;
    out.hops.push_back(std::move(hop));
  }
  return out;
}

std::string FormatRouteLine(const RouteLine& line) {
  std::string out = "route=" + DottedAddress(line.destination) + "," +
                    FieldText(line.entered_name) + "," +
                    (line.source ? DottedAddress(line.source) : std::string("-")) + "," +
                    std::to_string(line.hop_count) + ",";
  for (const StreamHop& h : line.hops) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%u;%s;%d;%d;%d;%d;%d;", static_cast<unsigned>(h.number),
                  h.address ? DottedAddress(h.address).c_str() : "...", h.avg_ms, h.min_ms,
                  h.max_ms, -1, h.loss_percent);
    out += numbers;
    out += FieldText(h.name) + ";" + FieldText(h.owner) + ";" + FieldText(h.location) + ";" +
           std::to_string(h.dsf) + ",";
  }
  return out;
}

std::string DottedAddress(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
                (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

std::optional<uint32_t> ParseDotted(std::string_view text) {
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < text.size() && digits < 4 &&
           std::isdigit(static_cast<unsigned char>(text[digits]))) {
      value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    text.remove_prefix(digits);
    out = (out << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

}  // namespace ombrel::protocol::route
