/*
 * Fetches a server's configuration, its access digest and its capability version over HTTP, and
 * parses the line-oriented replies. Each configuration is cached per host and port for
 * kServerConfigCacheMs, in a newest-first list guarded by a mutex. GetServerTicket asks the server
 * for permission to run tests and sleeps through any delay it gives. It publishes the delay and
 * its start time through atomics that other threads can read. The clock can be swapped so the
 * cache expiry and the ticket wait can be driven without real time passing.
 */
#include "engine/core/server_config.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <list>
#include <memory>
#include <mutex>

#include "base/decimal.h"
#include "base/hex.h"
#include "base/text_case.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/http_client.h"
#include "engine/core/run_context.h"
#include "engine/core/server_limits.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {
namespace sp = protocol::server;
namespace {

// Null means the engine's own clock. SetServerConfigClock stores it with release, and ConfigClock
// loads it with acquire.
std::atomic<platform::Clock*> g_clock{nullptr};
// This holds the client address from the latest configuration reply that carried one, shared by
// every server configuration.
std::atomic<uint32_t> g_client_address{0};

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}
std::list<CServerConfig>& Cache() {
  // Expired entries are removed only while a lookup walks the list.
  static std::list<CServerConfig> cache;  // newest first
  return cache;
}

platform::Clock& ConfigClock() {
  platform::Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : EngineClock();
}

// If text starts with prefix (any case), removes it and returns true.
bool Consume(std::string_view* text, std::string_view prefix) {
  if (!base::StartsWithNoCase(*text, prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Blanks between a reply key's ':' or '=' and its number.
constexpr auto kHeaderBlanks = base::DecimalSyntax::Blanks::kSpaceTab;

// Leading decimal digits of text; false when there are none or the value
// exceeds max (the caller then stores 0).
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* value) {
  // A value above max comes back clamped and counts as no number. For example, "  +42" with max
  // 100 gives 42, while "200" gives false.
  const base::DecimalScan number = base::ScanDecimal(
      text, 0, static_cast<int64_t>(max), {kHeaderBlanks, base::DecimalSyntax::Sign::kPlusOnly});
  if (!number.digits || number.clamped) return false;
  *value = static_cast<uint64_t>(number.value);
  return true;
}

uint64_t NumberOrZero(std::string_view text, uint64_t max) {
  uint64_t v = 0;
  return ParseUnsigned(text, max, &v) ? v : 0;
}

// The number after the first blanks, with an optional sign, saturated to int;
// 0 when there is none.
int SignedValue(std::string_view text) {
  // Out-of-range values saturate to INT_MIN or INT_MAX instead of wrapping around.
  return static_cast<int>(
      base::ScanDecimal(text, INT_MIN, INT_MAX, {kHeaderBlanks, base::DecimalSyntax::Sign::kBoth})
          .value);
}

// Calls fn for each line of text (CR and/or LF separated, empty lines skipped).
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    // For "a\r\n\r\nb", the lines handed on are "a" and "b". The empty pieces between separators
    // are skipped.
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (!line.empty()) fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

struct Reply {
  std::string body;
  bool delivered = false;  // the body callback ran (2xx answers only)
  bool whole = false;      // the response arrived complete
};

void CollectBody(const char* data, int length, void* user, const HttpResponse*) {
  auto* reply = static_cast<Reply*>(user);
  reply->body.assign(data, static_cast<size_t>(length));
  reply->delivered = true;
}

// GET in collect mode; returns the status.
int Fetch(const CServerConfig& config, std::string_view path, Reply* reply,
          size_t max_body = server_limits::kMaxConfigReply) {
  std::string p(path);
  HttpResponse summary;
  int status = HttpGetUrl(config.host.c_str(), config.port, p.c_str(), &CollectBody, reply, 1,
                          &summary, 0, max_body);
  // The body can arrive while the response stays incomplete. GetServerConfig checks this to refuse
  // a reply that was cut short.
  reply->whole = summary.complete();
  return status;
}

}  // namespace

void ParseServerVersion(std::string_view value, uint16_t* major, uint16_t* minor, char* suffix) {
  *major = 0;
  *minor = 0;
  *suffix = ' ';
  // Traced examples: "3.12b" gives 3, 12 and 'b'; "3" gives 3, 0 and ' '; "3.x" also gives 3, 0
  // and ' '. Text that does not start with a digit leaves all three at their zero values.
  if (value.empty() || !IsDigit(value.front())) return;
  *major = static_cast<uint16_t>(base::ScanDecimal(value, 0, 65535, base::kDigitsOnly).value);
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return;
  const base::DecimalScan minor_number =
      base::ScanDecimal(value.substr(dot + 1), 0, 65535, base::kDigitsOnly);
  if (!minor_number.digits) return;
  *minor = static_cast<uint16_t>(minor_number.value);
  // The offset where the minor number's digits end is counted from the start of the substring, so
  // dot + 1 is added to reach the suffix.
  const size_t i = dot + 1 + minor_number.end;
  if (i < value.size()) *suffix = value[i];
}

// Names are split on commas and must match a table entry exactly: case and blanks count. Each
// match sets the bit for that entry's position in the table, unknown names are ignored, and a
// repeated name changes nothing.
uint32_t ParsePluginList(std::string_view value) {
  uint32_t bits = 0;
  while (true) {
    size_t comma = value.find(',');
    std::string_view name = value.substr(0, comma);
    for (size_t i = 0; i < sp::kPluginNames.size(); ++i) {
      if (name == sp::kPluginNames[i]) bits |= PluginBit(static_cast<int>(i));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return bits;
}

uint32_t ParseAcmCaps(std::string_view body) {
  uint32_t version = 0;
  ForEachLine(body, [&version](std::string_view line) {
    // When several lines carry the key, the last one decides. A key followed by no hex digit gives
    // 0.
    if (!Consume(&line, sp::kKeyAcmVersion)) return;
    uint64_t v = 0;
    for (char c : line) {
      const int digit = base::HexDigitValue(c);
      if (digit < 0) break;
      // Saturates at UINT32_MAX instead of wrapping, so a long run of digits cannot overflow. For
      // example, "1A" gives 26.
      v = std::min<uint64_t>(v * 16 + static_cast<uint64_t>(digit), UINT32_MAX);
    }
    version = static_cast<uint32_t>(v);
  });
  return version;
}

int ParseTicketReply(std::string_view body) {
  // Upper-casing lets the refusal marker and the separator match in any case.
  std::string upper(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A refusal anywhere in the body wins over a delay number.
  if (upper.find(sp::kTicketRefused) != std::string::npos) return -1;
  size_t comma = upper.find(sp::kTicketSeparator);
  if (comma == std::string::npos) return 0;
  return SignedValue(std::string_view(upper).substr(comma + 1));
}

const std::string* ServerValues::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (base::EqualsNoCase(k, key)) return &v;
  }
  return nullptr;
}

// Keys longer than kMaxKey are dropped and values are cut to kMaxValue. A key already present, in
// any case, is updated in place even when the table is full. New keys are stored in lower case and
// dropped once kMaxEntries is reached.
void ServerValues::Set(std::string_view key, std::string_view value) {
  if (key.size() > kMaxKey) return;
  value = value.substr(0, kMaxValue);
  for (auto& [k, v] : entries) {
    if (base::EqualsNoCase(k, key)) {
      v.assign(value);
      return;
    }
  }
  if (entries.size() >= kMaxEntries) return;
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  entries.emplace_back(std::move(lower), std::string(value));
}

uint64_t ServerConfigNumber(const CServerConfig& config, std::string_view key, uint64_t max,
                            uint64_t missing) {
  const std::string* value = config.values.Find(key);
  // A key that is present but holds no number, or a number above max, gives 0, not missing.
  return value == nullptr ? missing : NumberOrZero(*value, max);
}

void ParseServerConfigReply(std::string_view body, CServerConfig* config, bool* saw_client_ip) {
  if (saw_client_ip) *saw_client_ip = false;
  if (config == nullptr) return;
  // A reply describes the server as it is now: nothing an earlier reply said
  // about a kind's ports or limits may outlive it.
  config->values.entries.clear();
  config->plugins = 0;
  ForEachLine(body, [&](std::string_view line) {
    std::string_view v = line;
    // Group keys are matched without regard to case. A group line with any other key falls through
    // to the generic key=value handling below, with the whole line.
    if (Consume(&v, sp::kSpeedGroup)) {
      if (Consume(&v, sp::kKeyVersion)) {
        ParseServerVersion(v, &config->version_major, &config->version_minor,
                           &config->version_suffix);
        return;
      }
      if (Consume(&v, sp::kKeyClientIp)) {
        // The copy gives the parser a NUL-terminated text.
        config->client_address = ParseIPv4ToHost(std::string(v).c_str());
        if (saw_client_ip) *saw_client_ip = true;
        return;
      }
      if (Consume(&v, sp::kKeyPlugins)) {
        config->plugins = ParsePluginList(v);
        return;
      }
    }
    const size_t eq = line.find('=');
    // The stored key keeps its '=', so lookups must include it.
    if (eq != std::string_view::npos)
      config->values.Set(line.substr(0, eq + 1), line.substr(eq + 1));
  });
}

ServerEndpoint ParseServerText(std::string_view text) {
  ServerEndpoint endpoint;
  size_t colon = text.find(':');
  endpoint.host.assign(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    // "host:8080" gives port 8080. "host" and "host:70000" leave the endpoint's default port
    // unchanged.
    int port = SignedValue(text.substr(colon + 1));
    // A port that does not fit is as good as none.
    if (port >= 1 && port <= 65535) endpoint.port = static_cast<uint16_t>(port);
  }
  return endpoint;
}

// The caller owns the returned object and releases it with FreeServerConfig. The address is
// resolved once here, as a fallback for later lookups.
CServerConfig* CreateServerConfig(const char* text) {
  if (text == nullptr) return nullptr;
  auto config = std::make_unique<CServerConfig>();
  ServerEndpoint endpoint = ParseServerText(text);
  config->host = std::move(endpoint.host);
  config->port = endpoint.port;
  config->made = 1;
  config->address = ResolveAddress(config->host.c_str());
  return config.release();
}

CServerConfig* CopyServerConfig(const CServerConfig* config) {
  if (config == nullptr) return nullptr;
  return std::make_unique<CServerConfig>(*config).release();
}

void FreeServerConfig(CServerConfig* config) {
  // Deleting through unique_ptr makes a null argument a no-op.
  std::unique_ptr<CServerConfig> owner(config);
}

std::string FormatServerEndpoint(const CServerConfig* config) {
  if (config == nullptr || config->host.empty()) return {};
  return config->host + ":" + std::to_string(config->port);
}

uint32_t GetServerAddress(const CServerConfig* config) {
  if (config == nullptr) return 0;
  // The host is resolved again on each call. The address from creation is used only when
  // resolution gives 0.
  uint32_t address = ResolveAddress(config->host.c_str());
  return address != 0 ? address : config->address;
}

int GetServerConfig(CServerConfig* config) {
  if (config == nullptr) return 0;
  platform::Clock& clock = ConfigClock();
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    int64_t now = clock.NowMs();
    auto& cache = Cache();
    bool hit = false;
    // The walk continues after a hit so that every expired entry is pruned. The list is newest
    // first, so the first match is the freshest copy.
    for (auto it = cache.begin(); it != cache.end();) {
      if (now - it->cached_at >= kServerConfigCacheMs) {
        it = cache.erase(it);
        continue;
      }
      if (!hit && it->host == config->host && it->port == config->port) {
        // The caller's own address, made flag, host text and extra data survive the copy, and
        // everything else comes from the cached entry.
        CServerConfig kept = std::move(*config);
        *config = *it;
        config->address = kept.address;
        config->made = kept.made;
        config->host = std::move(kept.host);
        config->extra = std::move(kept.extra);
        hit = true;
      }
      ++it;
    }
    // A hit answers without any network request.
    if (hit) return 1;
  }

  Reply reply;
  int status = Fetch(*config, sp::kConfigPath, &reply);
  // A reply cut short would leave the defaults standing as if the server had
  // chosen them.
  if (status != 200 || !reply.whole) {
    LogHttpResult("Failed to get server config.", status);
    return 0;
  }
  bool saw_client_ip = false;
  ParseServerConfigReply(reply.body, config, &saw_client_ip);
  // A reply without the client IP key leaves the last address seen in place.
  if (saw_client_ip) g_client_address.store(config->client_address, std::memory_order_relaxed);

  Reply digest;
  int digest_status = Fetch(*config, sp::kAccessDigestPath, &digest);
  // Only the first 40 characters of the digest body are kept.
  if (digest_status == 200) config->access_digest = digest.body.substr(0, 40);

  // The capability version is reset first. A failed or empty capability reply therefore leaves 0,
  // whatever an earlier fetch found.
  config->acm_version = 0;
  Reply caps;
  Fetch(*config, sp::kAcmCapsPath, &caps);
  config->acm_version = ParseAcmCaps(caps.body);

  // A failed digest fetch returns 0 after the reply has already been parsed into config, and
  // nothing is cached.
  if (digest_status != 200) {
    LogHttpResult("Failed to get server config.", digest_status);
    return 0;
  }

  config->address = GetServerAddress(config);
  CServerConfig entry = *config;
  // The copy is stamped when stored, so its lifetime counts from the end of the fetches. A newer
  // entry for the same endpoint goes in front and is found first.
  entry.cached_at = clock.NowMs();
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache().push_front(std::move(entry));
  return 1;
}

int GetServerTicket(CServerConfig* config, std::atomic<int32_t>* delay,
                    std::atomic<int64_t>* start_tick, const std::atomic<int32_t>* terminate) {
  if (config == nullptr) return 0;
  platform::Clock& clock = ConfigClock();
  // Before any delay is known, the start tick marks when the request began.
  if (start_tick) start_tick->store(clock.NowMs(), std::memory_order_relaxed);

  Reply reply;
  int status = Fetch(*config, sp::kTicketPath, &reply, server_limits::kMaxTicketReply);
  // The body only arrives for 2xx answers; without it the ticket is refused.
  int wait = reply.delivered ? ParseTicketReply(reply.body) : -1;
  // Over the limit, the delay is treated as a refusal, so the function returns 0 without waiting.
  if (wait > server_limits::kMaxTicketDelayMs) {
    // A page left at 0 % for days helps nobody: the server is as good as busy.
    LogPrintf("Ticket delay of %dms above its limit of %dms\n", wait,
              static_cast<int>(server_limits::kMaxTicketDelayMs));
    wait = -1;
  }
  if (status == 200) {
    if (wait > 0) LogPrintf("Tests delayed by %dms\n", wait);
  } else {
    LogHttpResult("Failed to get server ticket.", status);
  }

  if (delay) delay->store(wait, std::memory_order_relaxed);
  int result = wait < 0 ? 0 : 1;
  // The wait goes in steps of at most kTicketWaitStepMs, checking terminate between steps.
  // Stopping early still returns 1.
  if (wait > 0) {
    int64_t start = clock.NowMs();
    if (start_tick) start_tick->store(start, std::memory_order_relaxed);
    while (clock.NowMs() - start < wait) {
      if (terminate && terminate->load(std::memory_order_acquire) != 0) break;
      int64_t left = wait - (clock.NowMs() - start);
      clock.SleepMs(std::min<int64_t>(left, kTicketWaitStepMs));
    }
  }
  // Both published values are cleared on every path, so readers never see a stale delay.
  if (delay) delay->store(0, std::memory_order_relaxed);
  if (start_tick) start_tick->store(0, std::memory_order_relaxed);
  return result;
}

namespace {
std::atomic<int> g_tickets_off{0};
}

void SetTicketsOff() {
  g_tickets_off.store(1, std::memory_order_relaxed);
}
int TicketsOff() {
  // This is 1 when either the process-wide flag, which nothing shown ever clears, or the active
  // run's own flag is set.
  return g_tickets_off.load(std::memory_order_relaxed) != 0 || ActiveRun().tickets_off.load() ? 1
                                                                                              : 0;
}

uint32_t GetServerSeenClientAddress() {
  return g_client_address.load(std::memory_order_relaxed);
}

void SetServerConfigClock(platform::Clock* clock) {
  g_clock.store(clock, std::memory_order_release);
}

void ClearServerConfigCache() {
  // Clearing the cache makes the next GetServerConfig fetch from the server again.
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache().clear();
}

}  // namespace ombrel::engine
