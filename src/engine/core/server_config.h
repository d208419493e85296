#pragma once

// The test server descriptor: made from "host[:port]", filled from the
// server's configuration reply (cached for a minute per host and port), and
// used to ask for a ticket before a bandwidth test.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace ombrel::engine {

// Plugin bits of ServerLimits::plugins (index in the protocol's name list).
inline constexpr uint32_t PluginBit(int index) {
  return 1u << index;
}

// How long a configuration stays in the cache.
inline constexpr int64_t kServerConfigCacheMs = 60000;
// The ticket wait sleeps in steps of this length and checks the terminate word
// between them.
inline constexpr int kTicketWaitStepMs = 100;

// The lines of a configuration reply that the core does not read itself,
// kept for the test kinds: each kind reads its own group ("voip.port=", ...)
// through ServerConfigNumber. Keys are kept in lower case, up to and with
// their '=', as the reply spells them otherwise; a later line of the same key
// replaces an earlier one. The reply is untrusted, so count and sizes are
// bounded; what does not fit is dropped.
struct ServerValues {
  static constexpr size_t kMaxEntries = 128;
  static constexpr size_t kMaxKey = 64;
  static constexpr size_t kMaxValue = 256;

  std::vector<std::pair<std::string, std::string>> entries;

  // Null when the reply had no such key; `key` in any letter case.
  const std::string* Find(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
};

// Copied by value between test handles and the cache.
struct CServerConfig {
  uint32_t address = 0;  // host order
  uint16_t port = 80;
  int made = 0;
  std::string host;   // without the port
  std::string extra;  // optional second text, copied along
  uint16_t version_major = 0;
  uint16_t version_minor = 0;
  char version_suffix = ' ';
  uint32_t acm_version = 0;
  uint32_t client_address = 0;  // host order, as the server sees this client
  uint32_t plugins = 0;         // PluginBit of each plugin the server names
  ServerValues values;
  std::string access_digest;  // at most 40 characters
  int64_t cached_at = 0;
};

// Host and port of a server text, "host[:port]", as a descriptor takes them:
// port 80 when the text names none or one outside 1..65535.
struct ServerEndpoint {
  std::string host;
  uint16_t port = 80;
};
ServerEndpoint ParseServerText(std::string_view text);

// From "host[:port]"; a missing or non-positive port becomes 80. The address is
// resolved at once (0 when that fails). Null for a null text.
CServerConfig* CreateServerConfig(const char* text);
CServerConfig* CopyServerConfig(const CServerConfig* config);
void FreeServerConfig(CServerConfig* config);
// "host:port", "" for an empty host.
std::string FormatServerEndpoint(const CServerConfig* config);
// The host text's address (within a run, the one the run resolved it to
// first), or the stored address when that fails.
uint32_t GetServerAddress(const CServerConfig* config);

// Fills the descriptor from the cache or from the server. 1 on success.
int GetServerConfig(CServerConfig* config);

// Asks for a ticket. *delay and *start_tick show the server-imposed wait while
// it runs (the progress getter reads them) and are 0 again on return. The wait
// ends early when *terminate becomes non-zero. 1 when testing may go on, 0
// when the server refused or did not answer.
int GetServerTicket(CServerConfig* config, std::atomic<int32_t>* delay,
                    std::atomic<int64_t>* start_tick, const std::atomic<int32_t>* terminate);

// No tickets for the rest of the process.
void SetTicketsOff();
// 1 when tickets are off for the process or for the calling thread's run.
int TicketsOff();

// The client address the last configuration reply reported (host order).
uint32_t GetServerSeenClientAddress();

// --- Reply parsing, free of I/O ---

// Applies a configuration reply body to config. The core reads the version,
// the client address and the plugins; every other "key=value" line is kept in
// config->values, replacing what an earlier reply left there. *saw_client_ip
// tells whether the reply named the client address.
void ParseServerConfigReply(std::string_view body, CServerConfig* config,
                            bool* saw_client_ip = nullptr);
// A number a test kind reads from its group of the reply: `missing` when the
// reply had no such key, else its leading decimal digits, and 0 when there are
// none or the number exceeds `max` (a port beyond 16 bits would otherwise send
// a test to some other port).
uint64_t ServerConfigNumber(const CServerConfig& config, std::string_view key, uint64_t max,
                            uint64_t missing = 0);
inline uint16_t ServerConfigPort(const CServerConfig& config, std::string_view key) {
  return static_cast<uint16_t>(ServerConfigNumber(config, key, 65535));
}

// "5.1b" -> 5, 1, 'b'; "5" -> 5, 0, ' '; no leading digit -> 0, 0, ' '.
void ParseServerVersion(std::string_view value, uint16_t* major, uint16_t* minor, char* suffix);
// Comma-separated plugin names to their bit set; unknown names are ignored.
uint32_t ParsePluginList(std::string_view value);
// The value of the last "acmver=" line (hexadecimal), 0 without one.
uint32_t ParseAcmCaps(std::string_view body);
// Ticket delay in ms: -1 when the body contains "MAX" in any case (the server
// is at its limit), the number after the first comma, or 0 without a comma.
int ParseTicketReply(std::string_view body);

// Test support: the clock of the cache and the ticket wait (null restores the
// system clock), and emptying the cache.
void SetServerConfigClock(platform::Clock* clock);
void ClearServerConfigCache();

}  // namespace ombrel::engine
