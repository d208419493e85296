#pragma once

// The test server's command line and the settings it makes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/server_protocol.h"

namespace ombrel::testserver {

struct AllowedSite {
  std::string host;   // lower case
  char answer = '*';  // '*', '-', 'X' or 'L'
};

// Limits that keep every connection bounded. The command line sets only the
// firewall's share per client; tests shorten the time limits.
struct Limits {
  int64_t header_timeout_ms = 5000;       // whole request head, and idle keep-alive
  int64_t body_idle_timeout_ms = 5000;    // no body byte for this long
  int64_t body_total_timeout_ms = 60000;  // the whole body of a report
  size_t max_head_bytes = 16 * 1024;
  size_t max_report_body = protocol::server::kMaxReportBody;
  size_t report_body_budget = 64 * 1024 * 1024;  // all report bodies being read at once
  // The part of that budget the bodies from one client address may hold, so
  // that one client cannot refuse everybody else's reports.
  size_t report_body_per_address = 16 * 1024 * 1024;
  // What answers that carry stored reports (the API and the report pages)
  // hold in memory while they are sent: the report each is at and its piece
  // on the way, never a whole listing. In all and for one client address;
  // one address's share holds the largest report with its raw body
  // (ReportAnswerCost: 2 x 8 MiB + 20000 fields x 256 + a piece, about 21 MiB).
  size_t report_answer_budget = 64 * 1024 * 1024;
  size_t report_answer_per_address = 24 * 1024 * 1024;
  int max_http_connections = 512;
  // Of those, the connections of one client address, so that one client
  // cannot take them all.
  int max_http_connections_per_address = 64;
  int max_data_connections = 256;  // per data port
  // Of those, the connections of one client address, so that one client
  // cannot take every slot.
  int max_data_connections_per_address = 64;
  // A data connection whose data stops moving for this long (nothing read
  // by the client of a download, nothing sent by the client of an upload) is
  // cut and frees its slot.
  int64_t data_idle_timeout_ms = 5000;
  int64_t max_test_length_ms = 60000;
  int64_t download_time_limit_ms = 70000;  // a download's data phase
  int64_t stop_wait_ms = 15000;            // after the data phase, for "**STOP**"
  int64_t command_timeout_ms = 5000;       // an upload's "**TESTLENGTH=**"
  int64_t upload_grace_ms = 10000;         // beyond twice the test length
  int max_pending_uploads = 1024;
  int64_t upload_record_ttl_ms = 600000;
  int64_t ticket_lease_ms = 30000;
  // Ports the firewall test opens on request: the longest time one stays
  // open, and how many may be open at once in all and for one client.
  int64_t firewall_max_open_ms = 75000;
  int firewall_max_ports = 512;
  int firewall_max_ports_per_address = 64;
};

// The UDP capacity service: what it announces and the bounds it keeps.
struct CapacityOptions {
  uint16_t port = 8083;
  uint64_t max_bandwidth = 12'500'000;  // bytes per second of one stream
  uint32_t max_packet_rate = 20000;     // packets per second of one stream
  uint64_t max_transfer = 100'000'000;  // bytes of one stream
  // Bounds the command line does not set.
  int64_t max_stream_ms = 30000;  // total packets at the requested rate
  int max_streams = 64;           // running at once, both directions
  int max_streams_per_address = 8;
  int64_t token_lifetime_ms = 60000;
  size_t max_tokens = 4096;
  size_t max_tokens_per_address = 16;
  // Streams are kept this long after their start, for repeated start
  // requests and result pages; at most this many of each direction.
  int64_t record_lifetime_ms = 60000;
  size_t max_records = 256;
  // What the service sends one address (its answers and the rates of its
  // running downstream streams, whole streams in the minute they start),
  // and all addresses together: room for an address's streams at the full
  // rate, and no more.
  uint64_t address_bytes_per_second = 8 * 12'500'000;
  uint64_t address_bytes_per_minute = 3'000'000'000;
  uint64_t total_bytes_per_second = 64 * 12'500'000;
};

inline constexpr size_t kMaxRouteMmdb = 4;

// The VoIP service: its ports and the bounds it keeps. Agents learn the
// ports from the configuration reply, so by default any free ones are taken
// and servers side by side never collide.
struct VoipOptions {
  uint16_t port = 0;         // upstream sessions
  uint16_t upload_port = 0;  // downstream sessions
  uint16_t sip_port = 0;     // SIP over UDP and TCP
  uint32_t max_packet_rate = 10000;
  // SIP requests are challenged once with a 407 and the digest checked.
  bool sip_auth = true;
  // Bounds the command line does not set.
  uint32_t max_seconds = 600;
  uint32_t max_packets = 300000;
  int max_streams = 64;  // running at once, both directions
  int max_streams_per_address = 8;
  int64_t record_lifetime_ms = 120000;
  size_t max_records = 256;
  // What the service sends one address (answers, and the rates of its
  // running downstream sessions, whole sessions in the minute they start),
  // and all addresses together.
  uint64_t address_bytes_per_second = 16'000'000;
  uint64_t address_bytes_per_minute = 1'000'000'000;
  uint64_t total_bytes_per_second = 400'000'000;
  int max_sip_connections = 64;
  int max_sip_connections_per_address = 4;
  int64_t sip_idle_ms = 15000;
};

// The latency endpoint: its UDP port and the bounds it keeps.
struct LatencyOptions {
  bool enabled = true;
  uint16_t udp_port = 0;  // 0: any free one, announced
  // Bounds the command line does not set.
  int max_echoes = 256;  // TCP echoes at once
  int max_echoes_per_address = 8;
  // A TCP echo lives this long at most: a whole speed test of the longest
  // length in both directions, with its pre-test.
  int64_t max_echo_ms = 300000;
  // Lines one TCP echo answers in a second; an agent sends ten.
  int max_lines_per_second = 50;
  // UDP answers per second, for one address and in all.
  int udp_answers_per_address = 100;
  int udp_answers_total = 20000;
};

struct Options {
  std::string addr = "127.0.0.1";
  uint16_t http_port = 8080;
  uint16_t download_port = 8081;
  uint16_t upload_port = 8082;
  std::string data_dir = "./ombrel-data";
  std::string web_dir;  // filled with the built-in default when not given
  // Served under /appupdates/ when set: the agent's version file, program and
  // its signature, laid out as <name>/<platform>/<file>.
  std::string updates_dir;
  std::vector<AllowedSite> sites = {{"127.0.0.1", '*'}, {"localhost", '*'}};
  int max_tests = 0;  // 0: no limit
  int64_t ticket_delay_ms = 0;
  uint64_t xfer = 0;  // 0: no transfer limit, and none announced
  // The kernel's TCP statistics of each data connection go to the agent.
  // Off, the server announces none and sends none.
  bool tcp_metrics = true;
  // Hosts besides this server that firewall tests may probe, announced to
  // agents; a page can name no other.
  std::vector<std::string> firewall_targets;
  // Hosts besides this server that route tests may trace, announced to
  // agents; a page can name no other.
  std::vector<std::string> route_targets;
  // MaxMind databases (City, Country, ASN, ISP) for the owners and locations
  // of hop addresses that the ranges table does not name.
  std::vector<std::string> route_mmdb;
  // Who reads the listing and every report whole (addresses and machine
  // identifiers included): a client that shows the token in this file, or
  // one connecting from a listed address. Anyone else reads one report at a
  // time, with the key its agent was given, and without those.
  std::string admin_token_file;
  std::vector<std::string> admin_from;  // numeric addresses, as the server prints peers
  CapacityOptions capacity;
  VoipOptions voip;
  LatencyOptions latency;
  Limits limits;
};

// Parses argv[1..]. nullopt with a one-line reason in `error` for a bad
// command line; `help` is set for --help.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error,
                                    bool* help = nullptr);

std::string UsageText(const std::string& program);

}  // namespace ombrel::testserver
