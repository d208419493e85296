#include "protocol/firewall_wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/decimal.h"
#include "base/form_codec.h"
#include "base/host_text.h"
#include "base/text_case.h"

namespace ombrel::protocol::firewall {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool AllBlank(std::string_view s) {
  return Trim(s).empty();
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Printable and short, for messages that quote the page's text back.
std::string Quote(std::string_view text) {
  std::string out = "'";
  for (char c : text.substr(0, 24)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 24) out += "...";
  return out + "'";
}

std::string GroupPrefix(size_t index) {
  return "port group " + std::to_string(index + 1) + ": ";
}

}  // namespace

std::string FormatOpenPortPath(int port, int thread_timeout_ms, bool udp, std::string_view address,
                               uint32_t token) {
  std::string path(kOpenPortPath);
  path += "?port=" + std::to_string(port);
  path += "&threadtimeout=" + std::to_string(thread_timeout_ms);
  path += "&prot=";
  path += udp ? kProtocolUdp : kProtocolTcp;
  path += "&ip=";
  path += base::UrlEncode(address);
  path += "&tok=" + std::to_string(token);
  return path;
}

bool OpenPortAccepted(std::string_view body) {
  return base::StartsWithNoCase(body, kAccepted);
}

std::string OpenPortOutcomeText(std::string_view body) {
  if (OpenPortAccepted(body)) return std::string(kAccepted);
  if (body.starts_with(kRefused)) {
    std::string_view reason = body.substr(kRefused.size());
    reason = reason.substr(0, reason.find_first_of("\r\n"));
    const bool word = !reason.empty() && reason.size() <= kMaxRefusalReason &&
                      std::all_of(reason.begin(), reason.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                      });
    if (word) return std::string(kRefused) + std::string(reason);
  }
  return "refused";
}

std::optional<OpenPortRequest> ParseOpenPortQuery(std::string_view query, std::string* reason) {
  auto fail = [&](std::string_view why) -> std::optional<OpenPortRequest> {
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };
  const auto fields = base::ParseQuery(query, 16);
  if (!fields) return fail("query");
  const std::string* port = nullptr;
  const std::string* timeout = nullptr;
  const std::string* protocol = nullptr;
  const std::string* token = nullptr;
  for (const auto& [name, value] : *fields) {
    if (name == kParamPort) port = &value;
    if (name == kParamThreadTimeout) timeout = &value;
    if (name == kParamProtocol) protocol = &value;
    if (name == kParamToken) token = &value;
  }
  OpenPortRequest r;
  const auto p = port ? base::ExactDecimal(*port, 0, 65536) : std::nullopt;
  if (!p || *p < 1 || *p > 65535) return fail("port");
  r.port = static_cast<int>(*p);
  const auto t = timeout ? base::ExactDecimal(*timeout, 0, INT64_MAX) : std::nullopt;
  if (!t) return fail("threadtimeout");
  r.thread_timeout_ms = *t;
  if (protocol != nullptr && base::EqualsNoCase(*protocol, kProtocolTcp)) {
    r.udp = false;
  } else if (protocol != nullptr && base::EqualsNoCase(*protocol, kProtocolUdp)) {
    r.udp = true;
  } else {
    return fail("prot");
  }
  if (token != nullptr) {
    const auto k = base::ExactDecimal(*token, 0, int64_t{UINT32_MAX} + 1);
    if (!k || *k > UINT32_MAX) return fail("tok");
    r.token = static_cast<uint32_t>(*k);
  }
  return r;
}

std::string FormatPortList(const std::vector<int>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(ports[i]);
    if (j > i) out += '-' + std::to_string(ports[j]);
    i = j + 1;
  }
  return out;
}

std::optional<std::vector<int>> ParsePortList(std::string_view list, size_t max_ports) {
  std::vector<int> ports;
  if (list.empty()) return ports;
  auto port_of = [](std::string_view text) -> std::optional<int> {
    const auto p = base::ExactDecimal(text, 0, 65536);
    if (!p || *p < 1 || *p > 65535) return std::nullopt;
    return static_cast<int>(*p);
  };
  for (std::string_view item : Split(list, ',')) {
    const size_t dash = item.find('-');
    const auto first = port_of(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : port_of(item.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    // Counted before anything is stored, so a wide run costs nothing.
    if (static_cast<size_t>(*last - *first) + 1 > max_ports - ports.size()) return std::nullopt;
    for (int p = *first; p <= *last; ++p) ports.push_back(p);
  }
  return ports;
}

std::string FormatOpenPortsPath(const std::vector<int>& ports, int thread_timeout_ms, bool udp,
                                std::string_view address, uint32_t token,
                                const std::vector<int>& done) {
  std::string path(kOpenPortPath);
  path += "?ports=" + FormatPortList(ports);
  path += "&threadtimeout=" + std::to_string(thread_timeout_ms);
  path += "&prot=";
  path += udp ? kProtocolUdp : kProtocolTcp;
  path += "&ip=";
  path += base::UrlEncode(address);
  path += "&tok=" + std::to_string(token);
  if (!done.empty()) path += "&done=" + FormatPortList(done);
  return path;
}

bool IsOpenPortsQuery(std::string_view query) {
  const auto fields = base::ParseQuery(query, 16);
  if (!fields) return false;
  for (const auto& [name, value] : *fields) {
    if (name == kParamPorts) return true;
  }
  return false;
}

std::optional<OpenPortsRequest> ParseOpenPortsQuery(std::string_view query, size_t max_ports,
                                                    std::string* reason) {
  auto fail = [&](std::string_view why) -> std::optional<OpenPortsRequest> {
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };
  const auto fields = base::ParseQuery(query, 16);
  if (!fields) return fail("query");
  const std::string* ports = nullptr;
  const std::string* done = nullptr;
  for (const auto& [name, value] : *fields) {
    if (name == kParamPorts) ports = &value;
    if (name == kParamDone) done = &value;
  }
  max_ports = std::min(max_ports, kMaxPortsPerRequest);
  OpenPortsRequest r;
  auto asked = ports ? ParsePortList(*ports, max_ports) : std::nullopt;
  if (!asked || asked->empty()) return fail("ports");
  auto finished =
      ParsePortList(done ? std::string_view(*done) : std::string_view(), kMaxPortsPerRequest);
  if (!finished) return fail("done");
  // The rest of the request reads as the single-port form does; any port
  // stands in for the one it would name.
  std::string single(query);
  single += "&port=" + std::to_string(asked->front());
  const auto common = ParseOpenPortQuery(single, reason);
  if (!common) return std::nullopt;
  r.ports = std::move(*asked);
  r.done = std::move(*finished);
  r.thread_timeout_ms = common->thread_timeout_ms;
  r.udp = common->udp;
  r.token = common->token;
  return r;
}

std::string FormatPortOutcome(int port, std::string_view outcome) {
  return std::to_string(port) + ":" + std::string(outcome);
}

std::optional<std::vector<PortOutcome>> ParseOpenPortsAnswer(std::string_view body,
                                                             const std::vector<int>& asked) {
  std::vector<PortOutcome> out;
  std::vector<uint8_t> seen(asked.size(), 0);
  for (std::string_view line : Split(body, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (AllBlank(line)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = base::ExactDecimal(line.substr(0, colon), 0, 65536);
    if (!port) return std::nullopt;
    const auto at = std::find(asked.begin(), asked.end(), static_cast<int>(*port));
    if (at == asked.end()) return std::nullopt;
    const auto index = static_cast<size_t>(at - asked.begin());
    if (seen[index] != 0) continue;
    seen[index] = 1;
    std::string outcome;
    for (char c : line.substr(colon + 1, 128)) outcome += (c >= 0x20 && c < 0x7f) ? c : '?';
    out.push_back(PortOutcome{static_cast<int>(*port), std::move(outcome)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

size_t BatchShare(const std::string* value) {
  if (value == nullptr) return 0;
  const auto n = base::ExactDecimal(Trim(*value), 0, INT64_MAX);
  if (!n || *n < 1) return 0;
  return static_cast<size_t>(std::min<int64_t>(*n, kMaxPortsPerRequest));
}

std::string FormatCheckDatagram(std::string_view payload, int index, uint32_t token,
                                int timeout_ms) {
  std::string out(payload);
  out +=
      ',' + std::to_string(index) + ',' + std::to_string(token) + ',' + std::to_string(timeout_ms);
  return out;
}

std::optional<CheckTag> ParseCheckDatagram(std::string_view datagram) {
  std::string_view fields[3];
  std::string_view rest = datagram;
  for (int i = 2; i >= 0; --i) {
    const size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos) return std::nullopt;
    fields[i] = rest.substr(comma + 1);
    rest = rest.substr(0, comma);
  }
  const auto index = base::ExactDecimal(fields[0], 0, INT32_MAX);
  const auto token = base::ExactDecimal(fields[1], 0, int64_t{UINT32_MAX} + 1);
  const auto timeout = base::ExactDecimal(fields[2], 0, int64_t{INT32_MAX} + 1);
  if (!index || !token || *token > UINT32_MAX || !timeout || *timeout > INT32_MAX) {
    return std::nullopt;
  }
  return CheckTag{static_cast<int>(*index), static_cast<uint32_t>(*token),
                  static_cast<int>(*timeout)};
}

bool TargetListNames(std::string_view list, std::string_view host) {
  host = Trim(host);
  if (host.empty()) return false;
  for (std::string_view name : Split(list, ',')) {
    if (base::EqualsNoCase(Trim(name), host)) return true;
  }
  return false;
}

std::optional<std::vector<PortGroupSpec>> ParsePortGroupText(std::string_view text,
                                                             const PortGroupLimits& limits,
                                                             std::string* error) {
  auto fail = [&](std::string message) -> std::optional<std::vector<PortGroupSpec>> {
    if (error != nullptr) *error = std::move(message);
    return std::nullopt;
  };
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!text.empty() && text.back() == '+') text.remove_suffix(1);
  if (AllBlank(text)) return fail("no port groups");

  std::vector<std::string_view> pieces = Split(text, '+');
  // White space after the last "+" is a trailing separator, not a group.
  if (pieces.size() > 1 && AllBlank(pieces.back())) pieces.pop_back();
  if (pieces.size() > limits.max_groups) {
    return fail("more than " + std::to_string(limits.max_groups) + " port groups");
  }

  std::vector<PortGroupSpec> groups;
  int64_t ports = 0;
  int64_t probes = 0;
  for (size_t g = 0; g < pieces.size(); ++g) {
    const std::string_view piece = pieces[g];
    if (AllBlank(piece)) return fail(GroupPrefix(g) + "empty");
    if (g > 0 && IsBlank(piece.front())) {
      return fail(GroupPrefix(g) + "white space after '+'");
    }
    std::vector<std::string_view> f = Split(piece, '/');
    if (f.size() < 10) f.resize(10);
    for (size_t i = 7; i <= 9; ++i) {
      if (f[i].size() > limits.max_field) {
        return fail(GroupPrefix(g) + "field " + std::to_string(i) + " longer than " +
                    std::to_string(limits.max_field) + " characters");
      }
    }
    PortGroupSpec s;
    const auto first = base::ExactDecimal(f[0], 0, 65536);
    if (!first || *first < 1 || *first > 65535) {
      return fail(GroupPrefix(g) + "first port " + Quote(f[0]) + " is not a port (1-65535)");
    }
    int64_t last = 0;
    if (!f[1].empty()) {
      const auto l = base::ExactDecimal(f[1], 0, 65536);
      if (!l || *l > 65535) {
        return fail(GroupPrefix(g) + "last port " + Quote(f[1]) + " is not 0 or a port (1-65535)");
      }
      last = *l;
    }
    s.first_port = static_cast<int>(*first);
    s.last_port = last == 0 ? s.first_port : static_cast<int>(last);
    if (s.last_port < s.first_port) std::swap(s.first_port, s.last_port);
    s.tcp = base::EqualsNoCase(f[2], "TCP");
    const auto n = base::ExactDecimal(f[3], 0, int64_t{limits.max_probes} + 1);
    if (!n || *n < 1 || *n > limits.max_probes) {
      return fail(GroupPrefix(g) + "probes per port " + Quote(f[3]) + " is not 1-" +
                  std::to_string(limits.max_probes));
    }
    s.probes = static_cast<int>(*n);
    if (!f[5].empty()) {
      const auto t = base::ExactDecimal(f[5], 0, int64_t{limits.max_timeout_ms} + 1);
      if (!t || *t > limits.max_timeout_ms) {
        return fail(GroupPrefix(g) + "timeout " + Quote(f[5]) + " is not 0-" +
                    std::to_string(limits.max_timeout_ms) + " ms");
      }
      s.timeout_ms = static_cast<int>(*t);
    }
    s.timeout_check = f[6] == "yes";
    // The target goes into log lines, the report and the page's status text.
    if (!f[7].empty() && !base::IsHostName(f[7])) {
      return fail(GroupPrefix(g) + "target " + Quote(f[7]) + " is not a host name");
    }
    s.target = std::string(f[7]);
    s.payload = std::string(f[8]);
    s.expected_reply = std::string(f[9]);
    // The group call carries every field the page gave, so the probes go
    // where the page shows and wait as long as it asked. A UDP target is
    // no test server: without what to send it and what answer counts it
    // cannot be probed, and the test server is no stand-in for it.
    const bool udp = !s.tcp;
    if (udp && !f[7].empty() && (f[8].empty() || f[9].empty())) {
      return fail(GroupPrefix(g) + "target " + Quote(f[7]) +
                  " of a UDP group needs a payload and an expected reply");
    }
    if (udp && !f[7].empty()) {
      s.call = PortGroupSpec::Call::kFull;
    } else if (!f[7].empty() || (udp && s.timeout_check) || !f[5].empty()) {
      s.call = PortGroupSpec::Call::kTimeout;
    }
    const int64_t count = s.last_port - s.first_port + 1;
    ports += count;
    probes += count * s.probes;
    if (ports > limits.max_ports) {
      return fail("more than " + std::to_string(limits.max_ports) + " ports in all groups");
    }
    if (probes > limits.max_probe_total) {
      return fail("more than " + std::to_string(limits.max_probe_total) + " probes in all groups");
    }
    groups.push_back(std::move(s));
  }
  return groups;
}

}  // namespace ombrel::protocol::firewall
