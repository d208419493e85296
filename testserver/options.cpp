#include "testserver/options.h"

#include <cctype>

#include "base/decimal.h"
#include "platform/socket.h"

namespace ombrel::testserver {
namespace {

template <typename T>
bool ParseNumber(const std::string& text, T min, T max, T* out) {
  // An option out of its range is an error, not a value to saturate to.
  const base::DecimalScan v =
      base::ScanDecimal(text, static_cast<int64_t>(min), static_cast<int64_t>(max),
                        {base::DecimalSyntax::Blanks::kNone, base::DecimalSyntax::Sign::kNone});
  if (!v.digits || v.clamped || v.end != text.size()) return false;
  *out = static_cast<T>(v.value);
  return true;
}

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  }
  return true;
}

}  // namespace

std::string UsageText(const std::string& program) {
  return "usage: " + program +
         " [--addr ADDR] [--http-port N] [--download-port N] [--upload-port N]\n"
         "       [--data-dir DIR] [--web-dir DIR] [--updates-dir DIR]\n"
         "       [--allow-site HOST[=C]]...\n"
         "       [--max-tests N] [--ticket-delay MS] [--xfer BYTES] [--no-tcp-metrics]\n"
         "       [--firewall-target HOST]... [--firewall-client-ports N]\n"
         "       [--route-target HOST]... [--route-mmdb FILE]...\n"
         "       [--admin-token FILE] [--admin-from ADDR[,ADDR...]]\n"
         "       [--capacity-port N] [--capacity-maxbw BYTES/S] [--capacity-maxpps N]\n"
         "       [--capacity-maxxfer BYTES]\n"
         "       [--voip-port N] [--voip-uploadport N] [--voip-sipport N] [--voip-maxpps N]\n"
         "       [--voip-sipauth 0|1] [--latency-port N] [--no-latency]\n"
         "\n"
         "  --addr ADDR         numeric address to listen on (default 127.0.0.1)\n"
         "  --http-port N       configuration, reports, web pages, HTTP speed data (8080)\n"
         "  --download-port N   speed test download data (8081)\n"
         "  --upload-port N     speed test upload data (8082)\n"
         "  --data-dir DIR      where reports are stored (./ombrel-data)\n"
         "  --web-dir DIR       static files served at / (the built web/ folder)\n"
         "  --updates-dir DIR   agent updates served at /appupdates/ (see scripts/sign-update.sh)\n"
         "  --allow-site H[=C]  answer of the site permission check for host H; C is\n"
         "                      '*' permitted, '-' permitted (other code), 'X' not\n"
         "                      permitted, 'L' test limit reached (default '*').\n"
         "                      Given once or more, it replaces the default sites\n"
         "                      127.0.0.1 and localhost.\n"
         "  --max-tests N       answer tickets with MAX while N tests run (0: no limit)\n"
         "  --ticket-delay MS   delay handed out with every ticket (0)\n"
         "  --xfer BYTES        transfer limit per data connection, announced to agents\n"
         "                      (0: none)\n"
         "  --no-tcp-metrics    announce and send no TCP statistics of the data\n"
         "                      connections (agents then post the plain speed report)\n"
         "  --firewall-target H a host besides this server that firewall tests may\n"
         "                      probe (announced to agents; none by default)\n"
         "  --firewall-client-ports N ports one client's firewall test may have open at\n"
         "                      once, 1-512 (64); announced, agents probe that many\n"
         "                      at a time\n"
         "  --route-target H    a host besides this server that route tests may\n"
         "                      trace (announced to agents; none by default)\n"
         "  --route-mmdb FILE   a MaxMind database (City, Country, ASN or ISP) for\n"
         "                      hop owners and locations that route-ranges.csv in\n"
         "                      the data directory does not name (up to 4)\n"
         "  --admin-token FILE  the operator's token (read at start, 16 characters or\n"
         "                      more): the report listing and whole reports go to\n"
         "                      clients that send it as 'Authorization: Bearer TOKEN'\n"
         "                      or '?admin=TOKEN'\n"
         "  --admin-from A[,A]  addresses whose clients are the operator without the\n"
         "                      token (none by default, loopback included); anyone\n"
         "                      else reads one report with the key its agent got\n"
         "  --capacity-port N   UDP capacity test datagrams (8083)\n"
         "  --capacity-maxbw B  highest rate of one capacity stream, bytes/s (12500000)\n"
         "  --capacity-maxpps N highest packet rate of one capacity stream (20000)\n"
         "  --capacity-maxxfer B most bytes of one capacity stream (100000000)\n"
         "  --voip-port N       VoIP upstream sessions, UDP (0: any free)\n"
         "  --voip-uploadport N VoIP downstream sessions, UDP (0: any free)\n"
         "  --voip-sipport N    SIP over UDP and TCP (0: any free)\n"
         "  --voip-maxpps N     highest packet rate of one VoIP stream (10000)\n"
         "  --voip-sipauth 0|1  challenge SIP requests with a digest first (1)\n"
         "  --latency-port N    UDP echo of the latency endpoint (0: any free)\n"
         "  --no-latency        no latency endpoint: agents measure no round trips\n"
         "                      under load against this server\n";
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error,
                                    bool* help) {
  Options o;
  bool sites_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      if (help) *help = true;
      return std::nullopt;
    }
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto bad = [&](const char* what) {
      *error = "bad value '" + value + "' for " + name + ": " + what;
      return std::nullopt;
    };
    if (name == "--addr") {
      if (!take()) return std::nullopt;
      if (value != "localhost" && !platform::SockAddr::Parse(value, 0))
        return bad("expected a numeric address such as 127.0.0.1 or ::1");
      o.addr = value;
    } else if (name == "--http-port" || name == "--download-port" || name == "--upload-port") {
      if (!take()) return std::nullopt;
      uint16_t port = 0;
      if (!ParseNumber<uint16_t>(value, 0, 65535, &port)) return bad("expected a port 0-65535");
      (name == "--http-port"       ? o.http_port
       : name == "--download-port" ? o.download_port
                                   : o.upload_port) = port;
    } else if (name == "--capacity-port") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<uint16_t>(value, 0, 65535, &o.capacity.port))
        return bad("expected a port 0-65535");
    } else if (name == "--capacity-maxbw" || name == "--capacity-maxxfer") {
      if (!take()) return std::nullopt;
      uint64_t v = 0;
      if (!ParseNumber<uint64_t>(value, 1, 1'000'000'000'000, &v))
        return bad("expected a number of bytes from 1");
      (name == "--capacity-maxbw" ? o.capacity.max_bandwidth : o.capacity.max_transfer) = v;
    } else if (name == "--capacity-maxpps") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<uint32_t>(value, 1, 1'000'000, &o.capacity.max_packet_rate))
        return bad("expected a packet rate 1-1000000");
    } else if (name == "--voip-port" || name == "--voip-uploadport" || name == "--voip-sipport") {
      if (!take()) return std::nullopt;
      uint16_t port = 0;
      if (!ParseNumber<uint16_t>(value, 0, 65535, &port)) return bad("expected a port 0-65535");
      (name == "--voip-port"         ? o.voip.port
       : name == "--voip-uploadport" ? o.voip.upload_port
                                     : o.voip.sip_port) = port;
    } else if (name == "--voip-maxpps") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<uint32_t>(value, 1, 100'000, &o.voip.max_packet_rate))
        return bad("expected a packet rate 1-100000");
    } else if (name == "--voip-sipauth") {
      if (!take()) return std::nullopt;
      if (value != "0" && value != "1") return bad("expected 0 or 1");
      o.voip.sip_auth = value == "1";
    } else if (name == "--data-dir") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("expected a folder");
      o.data_dir = value;
    } else if (name == "--web-dir") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("expected a folder");
      o.web_dir = value;
    } else if (name == "--updates-dir") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("expected a folder");
      o.updates_dir = value;
    } else if (name == "--allow-site") {
      if (!take()) return std::nullopt;
      AllowedSite site;
      std::string host = value;
      const size_t sep = value.rfind('=');
      if (sep != std::string::npos) {
        const std::string code = value.substr(sep + 1);
        if (code.size() != 1 || std::string_view("*-XL").find(code[0]) == std::string_view::npos)
          return bad("the answer must be one of * - X L");
        site.answer = code[0];
        host = value.substr(0, sep);
      }
      if (!ValidHost(host)) return bad("expected a host name");
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      site.host = host;
      if (!sites_given) o.sites.clear();
      sites_given = true;
      o.sites.push_back(site);
    } else if (name == "--max-tests") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<int>(value, 0, 1000000, &o.max_tests)) return bad("expected 0-1000000");
    } else if (name == "--ticket-delay") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<int64_t>(value, 0, 3600000, &o.ticket_delay_ms))
        return bad("expected milliseconds 0-3600000");
    } else if (name == "--xfer") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<uint64_t>(value, 0, UINT64_C(1) << 50, &o.xfer))
        return bad("expected a byte count");
    } else if (name == "--no-tcp-metrics" || name == "--no-latency") {
      if (has_value) {
        *error = "option " + name + " takes no value";
        return std::nullopt;
      }
      (name == "--no-tcp-metrics" ? o.tcp_metrics : o.latency.enabled) = false;
    } else if (name == "--latency-port") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<uint16_t>(value, 0, 65535, &o.latency.udp_port))
        return bad("expected a port 0-65535");
    } else if (name == "--firewall-target") {
      if (!take()) return std::nullopt;
      if (!ValidHost(value)) return bad("expected a host name");
      o.firewall_targets.push_back(value);
    } else if (name == "--firewall-client-ports") {
      if (!take()) return std::nullopt;
      if (!ParseNumber<int>(value, 1, o.limits.firewall_max_ports,
                            &o.limits.firewall_max_ports_per_address))
        return bad("expected 1-512");
    } else if (name == "--route-target") {
      if (!take()) return std::nullopt;
      if (!ValidHost(value)) return bad("expected a host name");
      o.route_targets.push_back(value);
    } else if (name == "--admin-token") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("expected a file");
      o.admin_token_file = value;
    } else if (name == "--admin-from") {
      if (!take()) return std::nullopt;
      std::string_view rest = value;
      while (true) {
        const size_t comma = rest.find(',');
        const auto a = platform::SockAddr::Parse(rest.substr(0, comma), 0);
        if (!a) return bad("expected numeric addresses separated by commas");
        // As peers are printed: IPv4-mapped IPv6 addresses are IPv4 ones.
        std::string ip = a->ip();
        if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip = ip.substr(7);
        o.admin_from.push_back(ip);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (name == "--route-mmdb") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("expected a file");
      if (o.route_mmdb.size() >= kMaxRouteMmdb) return bad("at most 4 databases");
      o.route_mmdb.push_back(value);
    } else {
      *error = "unknown option " + args[i];
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace ombrel::testserver
