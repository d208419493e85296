#include "cli/cli_kinds.h"

#include <algorithm>

#include "protocol/latency_wire.h"
#include "session/page_limits.h"

namespace ombrel::cli {
namespace {

namespace limits = session::page_limits;
using Type = OptionSpec::Type;

// What a host name or address may hold; a page key's value never carries
// anything that could start another key.
constexpr std::string_view kHostChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]";
constexpr int64_t kMaxHostLength = 253;

OptionSpec Number(std::string_view name, std::string_view key, std::string_view unit,
                  std::string_view def, int64_t min, int64_t max, std::string_view help,
                  std::string_view extra = {}) {
  OptionSpec o;
  o.type = Type::kNumber;
  o.name = name;
  o.page_key = key;
  o.unit = unit;
  o.default_text = def;
  o.min = min;
  o.max = max;
  o.help = help;
  o.extra = extra;
  return o;
}

OptionSpec OneOf(std::string_view name, std::string_view def, std::vector<Choice> choices,
                 std::string_view help) {
  OptionSpec o;
  o.type = Type::kChoice;
  o.name = name;
  o.default_text = def;
  o.choices = std::move(choices);
  o.help = help;
  return o;
}

OptionSpec Text(std::string_view name, std::string_view key, std::string_view def,
                int64_t max_length, std::string_view charset, std::string_view help) {
  OptionSpec o;
  o.type = Type::kText;
  o.name = name;
  o.page_key = key;
  o.default_text = def;
  o.max = max_length;
  o.charset = charset;
  o.help = help;
  return o;
}

OptionSpec HostText(std::string_view name, std::string_view key, std::string_view def,
                    int64_t max_length, std::string_view help) {
  OptionSpec o = Text(name, key, def, std::min(max_length, kMaxHostLength), kHostChars, help);
  o.host_name = true;
  return o;
}

OptionSpec Direction() {
  return OneOf("direction", "both",
               {{"both", "dodownload=yes&doupload=yes"},
                {"down", "dodownload=yes&doupload=no"},
                {"up", "dodownload=no&doupload=yes"}},
               "which directions to measure");
}

std::vector<OptionSpec> TransferOptions() {
  return {
      Number("duration", "testtime", "ms", "8000", 1, limits::kMaxTestTimeMs,
             "length of each direction's transfer"),
      Number("sessions", "numsockets,numusockets", "connections", "(engine's choice)", 1,
             limits::kMaxSessions,
             "parallel TCP connections per direction (without it the engine chooses)",
             "displayspeed=end"),
      Number("rtt-count", "rttnumtests1", "connects", "3", 0, limits::kMaxRttCount,
             "timed connects before the download"),
      Number("receive-buffer", "recbuff", "bytes", "65535", 1, limits::kMaxSocketBuffer,
             "socket receive buffer"),
      Number("send-buffer", "sendbuff", "bytes", "65535", 1, limits::kMaxSocketBuffer,
             "socket send buffer"),
      OneOf("transport", "socket",
            {{"socket", "downtype=socket&uptype=socket"}, {"http", "downtype=http&uptype=http"}},
            "plain TCP streams, or HTTP transfers"),
  };
}

std::vector<FigureSpec> TransferFigures() {
  return {
      {"bw", "throughput_kbps", "throughput", "kbit/s"},
      {"line", "line_speed_kbps", "line speed", "kbit/s"},
      {"qos", "qos_percent", "quality of service", "%"},
      {"mp", "max_pause_ms", "longest pause", "ms"},
      {"ap", "average_pause_ms", "average pause", "ms"},
      {"sktused", "sessions", "connections", ""},
      {"rmin", "connect_rtt_min_ms", "connect round trip min", "ms"},
      {"ravg", "connect_rtt_avg_ms", "connect round trip avg", "ms"},
      {"rmax", "connect_rtt_max_ms", "connect round trip max", "ms"},
      {"irtt", "idle_rtt_ms", "idle round trip", "ms"},
      {"lrtt", "loaded_rtt_ms", "loaded round trip", "ms"},
      {"lrtt90", "loaded_rtt_p90_ms", "loaded round trip p90", "ms"},
      {"linc", "latency_increase_ms", "increase under load", "ms"},
      {"rpm", "responsiveness_rpm", "responsiveness", "rpm"},
  };
}

std::vector<KindSpec> MakeKinds() {
  std::vector<KindSpec> kinds;

  std::vector<OptionSpec> speed = TransferOptions();
  speed.insert(speed.begin(), Direction());
  speed.push_back(OneOf("latency", "yes", {{"yes", ""}, {"no", "latency=no"}},
                        "round trips to the test server during each transfer"));
  kinds.push_back({"speed", "speed",
                   "TCP throughput of each direction, with round trips under load", true,
                   std::move(speed), TransferFigures()});

  kinds.push_back({"capacity",
                   "capacity",
                   "the UDP rate each direction carries before it loses packets",
                   true,
                   {
                       Direction(),
                       Number("packet-size", "udppacketsize", "bytes", "1000", 1,
                              limits::kMaxCapacityPacketSize, "UDP payload of each packet"),
                       Number("initial-rate", "udpinitialbandwidth,udpinitialubandwidth", "KB/s",
                              "1500", 1, limits::kMaxCapacityRate, "rate the search starts at"),
                       Number("max-rate", "udpmaxbandwidth,udpmaxubandwidth", "KB/s", "6000", 1,
                              limits::kMaxCapacityRate, "highest rate the search tries"),
                       Number("confirmations", "confirmations", "rounds", "2", 0,
                              limits::kMaxCapacityRounds, "pre-test rounds that confirm a rate"),
                       Number("significant-loss", "significantloss", "%", "5", 0, 100,
                              "loss that ends the search"),
                       Number("no-loss", "noloss", "%", "1", 0, 100, "loss still counted as none"),
                       Number("loss-wait", "losswait", "ms", "1000", 0,
                              limits::kMaxCapacityLossWaitMs, "pause after a lossy stream"),
                   },
                   {
                       {"bw", "capacity_kbps", "capacity", "kbit/s"},
                       {"qos", "qos_percent", "quality of service", "%"},
                       {"pps", "packets_per_second", "packets", "1/s"},
                       {"fps", "packet_size_bytes", "packet size", "bytes"},
                   }});

  kinds.push_back(
      {"firewall",
       "firewall",
       "which ports reach the test server through the firewall",
       true,
       {
           Text("ports", "testports", "80/80/tcp/1", 4 * 1024,
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ./+_-",
                "port groups FIRST/LAST/tcp|udp/PROBES[/TIMEOUT...], \"+\" between groups"),
       },
       {
           {"popen", "open_ports", "open ports", ""},
           {"pblock", "blocked_ports", "blocked ports", ""},
       }});

  kinds.push_back({"dhcp",
                   "dhcp",
                   "whether a DHCP server offers an address on the local network",
                   false,
                   {
                       Text("interface", "iface", "(the default route's)", 15,
                            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-@",
                            "network interface to send the DISCOVER on"),
                       Number("retries", "retry", "discovers", "2", 0, limits::kMaxDhcpRetries,
                              "DISCOVERs after the first"),
                       Number("wait", "timeo", "s", "4", 0, limits::kMaxDhcpWaitSeconds,
                              "wait for an offer after each DISCOVER"),
                       // "+" joins them: a "," would end the page key's value.
                       Text("options", "options", "(none)", 4 * 255, "0123456789+",
                            "DHCP option codes to request, \"+\" between them"),
                   },
                   {
                       {"ip", "offers", "offer received", ""},
                   }});

  kinds.push_back(
      {"route",
       "route",
       "the route to the test server, hop by hop",
       true,
       {
           Number("pings", "pingsperhop", "pings", "7", 1, limits::kMaxRoutePingsPerHop,
                  "echo requests per hop"),
           Number("ping-timeout", "pingtimeout", "ms", "8000", 1, limits::kMaxRouteTimeoutMs,
                  "wait for each echo reply"),
           Number("hop-timeout", "nodetimeout", "ms", "6000", 1, limits::kMaxRouteTimeoutMs,
                  "wait for each hop"),
           Number("silent-hops", "nullhop", "hops", "4", 1, limits::kMaxRouteNullHops,
                  "silent hops in a row that end the trace"),
           OneOf("bidirectional", "yes", {{"yes", "bidirectional=yes"}, {"no", "bidirectional=no"}},
                 "also trace from the test server back to this machine"),
       },
       {}});

  kinds.push_back(
      {"voip",
       "voip",
       "a simulated voice call's jitter, loss and MOS in both directions",
       true,
       {
           Number("duration", "simulationseconds", "s", "10", 1, limits::kMaxVoipSeconds,
                  "length of the call"),
           Number("lines", "lines", "calls", "1", 1, limits::kMaxVoipLines, "calls at once"),
           Number("packet-rate", "packetspersecond", "packets/s", "50", 1,
                  limits::kMaxVoipPacketsPerSecond, "packets per second of each call"),
           Number("packet-size", "bytesperpacket", "bytes", "160", 0, limits::kMaxVoipPacketSize,
                  "payload of each packet"),
           Number("jitter-buffer", "discardms", "ms", "50", 0, limits::kMaxVoipDiscardMs,
                  "a packet later than this counts as lost"),
           Number("rtt-count", "rttnumtests", "round trips", "5", 0, limits::kMaxRttCount,
                  "timed round trips before the call"),
           HostText("stun-server", "stundomainname", "(none)", limits::kMaxVoipTextLength,
                    "STUN server that shows the public address (with --stun yes)"),
           OneOf("stun", "no", {{"no", ""}, {"yes", "stun=yes"}}, "ask a STUN server as well"),
       },
       {
           {"mos", "mos_up", "MOS up", ""},
           {"dmos", "mos_down", "MOS down", ""},
           {"rttmin", "rtt_min_ms", "round trip min", "ms"},
           {"rttav", "rtt_avg_ms", "round trip avg", "ms"},
           {"rttmax", "rtt_max_ms", "round trip max", "ms"},
           {"lines", "lines", "calls", ""},
       }});

  std::vector<OptionSpec> efficiency = TransferOptions();
  kinds.push_back({"efficiency", "efficiency",
                   "TCP throughput measured against what the line should carry", true,
                   std::move(efficiency), TransferFigures()});
  return kinds;
}

}  // namespace

std::span<const KindSpec> Kinds() {
  static const std::vector<KindSpec> kinds = MakeKinds();
  return kinds;
}

const KindSpec* FindKind(std::string_view name) {
  for (const KindSpec& k : Kinds()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace ombrel::cli
