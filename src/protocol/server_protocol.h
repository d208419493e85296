#pragma once

// The HTTP side of the test server as both ends see it: request paths, the
// configuration reply keys and the ticket reply words. The engine's parsers and
// the reference test server include this one header so the two cannot drift.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrel::protocol::server {

// Request paths. Some start without "/" on purpose: the request builder puts
// the "/" in front, and the exact texts are what the agent has always sent.
inline constexpr std::string_view kConfigPath = "spindra/SpindraServer/kvr";
inline constexpr std::string_view kAccessDigestPath = "/spindra/SpindraServer/rtapass";
inline constexpr std::string_view kAcmCapsPath = "spindra/SpindraServer/acmcaps";
inline constexpr std::string_view kTicketPath = "spindra/SpindraServer/ticket/ra";
inline constexpr std::string_view kReportPath = "spindra/SpindraServer/report";

// Paths on the page's own site, which the reference test server also serves:
// the site permission check ("?dh=<host>", answered with the form-encoded host
// followed by one code character) and the mirror of page messages.
inline constexpr std::string_view kSitePermissionPath = "/spindra/maysite";
inline constexpr std::string_view kAgentLogPath = "/spindra/ombrellog";

// Configuration reply ("kvr" body): one "key=value" line each, lines separated
// by CR and/or LF, keys matched at the start of a line without regard to case.
// A full key is a group prefix followed by one of the group's keys.
inline constexpr std::string_view kSpeedGroup = "kvr.";
inline constexpr std::string_view kVoipGroup = "voip.";
inline constexpr std::string_view kCapacityGroup = "capacity.";
inline constexpr std::string_view kLatencyGroup = "latency.";

// After "kvr.".
inline constexpr std::string_view kKeyDownloadPort = "download.port=";
inline constexpr std::string_view kKeyUploadPort = "upload.port=";
inline constexpr std::string_view kKeyVersion = "version=";
inline constexpr std::string_view kKeyTransferLimit = "xfer=";
inline constexpr std::string_view kKeyClientIp = "clientip=";
inline constexpr std::string_view kKeyPlugins = "plugins=";

// After "voip.".
inline constexpr std::string_view kKeyVoipPort = "port=";
inline constexpr std::string_view kKeyVoipUploadPort = "uploadport=";
inline constexpr std::string_view kKeyVoipSipPort = "sipport=";
inline constexpr std::string_view kKeyVoipMaxPps = "maxpps=";

// After "capacity.".
inline constexpr std::string_view kKeyCapacityPort = "port=";
inline constexpr std::string_view kKeyCapacityMaxBandwidth = "maxbw=";
inline constexpr std::string_view kKeyCapacityMaxPps = "maxpps=";
inline constexpr std::string_view kKeyCapacityMaxTransfer = "maxxfer=";

// After "latency.": the server has the latency endpoint (latency_wire.h) of
// this version, and its UDP echo listens on this port (0 or absent: none).
inline constexpr std::string_view kKeyLatencyVersion = "version=";
inline constexpr std::string_view kKeyLatencyUdpPort = "udpport=";

// Stands alone, without a group prefix.
inline constexpr std::string_view kKeyVideoPort = "video.port=";

// The largest report body the reference test server stores. Every report the
// agent can make must fit: the largest VoIP test (300,000 packets each way)
// writes two per-packet lists per direction, up to about 6 MB with jitter
// figures of several seconds.
inline constexpr size_t kMaxReportBody = 8 * 1024 * 1024;

// Default VoIP packet rate limit when the reply does not name one.
inline constexpr uint32_t kDefaultVoipMaxPps = 10000;

// Names of the "kvr.plugins=" list (comma separated); the index is the bit.
inline constexpr std::array<std::string_view, 19> kPluginNames = {
    "dnsns", "error", "ftp",  "capacity", "firewall", "hispeed", "iptv", "plc",  "route", "speed",
    "video", "voip",  "ping", "port",     "act",      "router",  "sip",  "snmp", "web"};

// "acmcaps" body: a line "acmver=" followed by hexadecimal digits.
inline constexpr std::string_view kKeyAcmVersion = "acmver=";

// Ticket body: contains "MAX" (any case) when the server is at its limit;
// otherwise "<word>,<delay ms>[,...]"; without a comma testing starts at once.
inline constexpr std::string_view kTicketRefused = "MAX";
inline constexpr char kTicketSeparator = ',';

}  // namespace ombrel::protocol::server
