/*
 * Builds the form-encoded report bodies the engine sends: a common header of fields, a console
 * section, and error reports. Content comes from section callbacks that are called with rising
 * indexes until they return a negative number. WriteReportSectionsTo gathers their pieces into a
 * buffer and hands it to a sink: a socket, a string, or none, which only counts bytes. A
 * ReportSnapshot holds the header info, console head and engine log, so a sending call can reuse
 * what a counting call took. The reply parser takes out the report and test ids and stores the
 * report key in the active run. Error kinds live in a process-wide map behind a shared mutex, and
 * the pending kinds are added to it once before any lookup.
 */
#include "engine/core/report.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/decimal.h"
#include "base/form_codec.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/handle.h"
#include "engine/core/run_context.h"
#include "engine/core/run_info.h"
#include "platform/clock.h"

namespace ombrel::engine {

namespace {

// Pieces bigger than this, or a buffer past kFlushAt, are sent at once.
constexpr size_t kLargePiece = 511;
// Example with three pieces of 400 bytes: the buffer holds 400, then 800, then 1200, which passes
// 960 and is sent as one write.
constexpr size_t kFlushAt = 960;
// Log bytes per console piece.
constexpr size_t kLogBytesPerPiece = 20;

}  // namespace

// Lets the compiler check the format string against the arguments.
void ReportAppendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportAppendf(std::string* out, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // This call uses up args, so copy is kept for the second pass when the text does not fit.
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // n leaves out the terminator, so 511 characters fit in small and 512 need the second pass.
  // Example: for 600 characters, big gets 601 bytes, the second vsnprintf fills it, and the resize
  // removes the terminator.
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, copy);
    big.resize(static_cast<size_t>(n));
    out->append(big);
  }
  va_end(copy);
}

namespace {

std::string DottedIPv4(uint32_t host_order) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", (host_order >> 24) & 0xFF, (host_order >> 16) & 0xFF,
           (host_order >> 8) & 0xFF, host_order & 0xFF);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Section streaming

int WriteReportSectionsTo(ReportSink sink, void* sink_data, ReportSectionFn section,
                          void* user_data) {
  std::string buffer;
  buffer.reserve(kReportSectionBuffer);
  std::string piece;
  int total = 0;
  for (int index = 0;; ++index) {
    piece.clear();
    const int n = section(index, &piece, user_data);
    // The call that returns a negative number ends the stream, and its piece is not added.
    const bool finished = n < 0;
    if (!finished) buffer += piece;
    // The buffer is sent when the stream ends, when the piece just added is over 511 bytes (it
    // goes out together with anything buffered before it), or when the buffer passes 960 bytes.
    if (finished || piece.size() > kLargePiece || buffer.size() > kFlushAt) {
      if (!buffer.empty()) {
        const int wanted = static_cast<int>(buffer.size());
        if (sink == nullptr) {
          // With no sink the bytes are only counted, which gives the body length before anything
          // is sent.
          total += wanted;
        } else {
          const int sent = sink(buffer.data(), wanted, sink_data);
          // A negative result counts as 0. After a short send, the bytes sent so far are returned
          // and the remaining sections are not asked for.
          total += std::max(sent, 0);
          if (sent < wanted) {
            LogPrintf("ReportSection send failed [%d of %d]\n", sent, wanted);
            return total;
          }
          std::this_thread::yield();
        }
        buffer.clear();
      }
    }
    if (finished) break;
  }
  return total;
}

int ReportSocketSink(const char* data, int length, void* socket) {
  return SendAll(static_cast<EngineSocket*>(socket), data, length);
}

// Always takes everything, so a string sink never stops the stream early.
int ReportStringSink(const char* data, int length, void* text) {
  static_cast<std::string*>(text)->append(data, static_cast<size_t>(length));
  return length;
}

int WriteReportSections(EngineSocket* connection, ReportSectionFn section, void* user_data) {
  if (connection == nullptr) return WriteReportSectionsTo(nullptr, nullptr, section, user_data);
  return WriteReportSectionsTo(ReportSocketSink, connection, section, user_data);
}

// ---------------------------------------------------------------------------
// Common header

std::string BuildReportHeader(const ReportHeaderInfo& info, const ReportExtra* extra,
                              const char* kind, const char* server, int test_spec_id, int test_id,
                              const char* sid, int proxy) {
  // A non-zero address in extra replaces the one in the header info.
  const uint32_t address =
      extra != nullptr && extra->client_address != 0 ? extra->client_address : info.client_address;
  // The server and session texts are the page's own: encoded, so that no
  // separator or line end in them starts a field (or a line, for whatever
  // reads the body as lines) of their own.
  using base::FormValueEncode;
  std::string out;
  ReportAppendf(&out, "plugin=%s&src=act&ip=%s&pxy=%c&testto=%s&testspecid=%d&sid=%s", kind,
                DottedIPv4(address).c_str(), proxy != 0 ? 'y' : 'n',
                FormValueEncode(server != nullptr ? server : "").c_str(), test_spec_id,
                FormValueEncode(sid != nullptr ? sid : info.default_sid.c_str()).c_str());
  if (!info.connection.empty()) {
    ReportAppendf(&out, "&connection=%s", FormValueEncode(info.connection).c_str());
  }
  if (test_id != 0) ReportAppendf(&out, "&testid=%d", test_id);
  if (extra != nullptr) {
    // Each text is split at its first '=', and the name and value are encoded apart so that this
    // '=' survives. "a b=c=d" gives the name "a b" and the value "c=d", both encoded. A text with
    // no '=' gives a bare name.
    for (const std::string& text : extra->texts) {
      const size_t eq = text.find('=');
      const std::string_view name = std::string_view(text).substr(0, eq);
      out += '&';
      out += FormValueEncode(name);
      if (eq != std::string::npos) {
        out += '=';
        out += FormValueEncode(std::string_view(text).substr(eq + 1));
      }
    }
  }
  if (!info.legacy_agent.empty()) {
    ReportAppendf(&out, "&legagent=%s", FormValueEncode(info.legacy_agent).c_str());
  }
  if (info.has_wifi)
    ReportAppendf(&out, "&wifisig=%d&wifiq=%d", info.wifi_signal, info.wifi_quality);
  return out;
}

// ---------------------------------------------------------------------------
// Console section

void TakeReportSnapshot(ReportSnapshot* s) {
  s->taken = true;
  s->info = CurrentReportHeaderInfo();
  s->runtime_seconds = GetRunTimeSeconds();

  // Stays empty when the local time cannot be had, and the head then starts with blank lines.
  char when[64] = "";
  const time_t now = time(nullptr);
  struct tm local {};
  if (platform::LocalTime(now, &local)) {
    strftime(when, sizeof when, "%b %d %Y %H:%M:%S", &local);
  }
  s->console_head.clear();
  ReportAppendf(&s->console_head, "%s\n\n", when);
  ReportAppendf(&s->console_head, "Serial number   : %s\n", GetRunId().c_str());
  ReportAppendf(&s->console_head, "Firmware version: %s (%s)\n", GetApiVersionText().c_str(),
                kEngineBuildDate);
  ReportAppendf(&s->console_head, "Operating System: %s\n", GetOsName().c_str());
  ReportAppendf(&s->console_head, "Local IP address: %s\n",
                DottedIPv4(GetLastLocalAddress()).c_str());

  s->log_text.clear();
  char chunk[4096];
  // Reads the whole engine log from position 0 in chunks until ReadEngineLog returns 0 or less.
  for (int position = 0;;) {
    const int n = ReadEngineLog(position, chunk, static_cast<int>(sizeof chunk));
    if (n <= 0) break;
    s->log_text.append(chunk, static_cast<size_t>(n));
    position += n;
  }
}

// A single piece, given only at index 0.
int ConsoleHeadSection(int index, std::string* piece, void* user) {
  if (index > 0) return -1;
  const auto* s = static_cast<const ReportSnapshot*>(user);
  *piece = "&detail.console=";
  UrlEncodeAppend(piece, s->console_head);
  return static_cast<int>(piece->size());
}

int ConsoleLogSection(int index, std::string* piece, void* user) {
  const auto* s = static_cast<const ReportSnapshot*>(user);
  // Index i covers the log bytes from i*20 up to 20 bytes on: index 3 covers bytes 60 to 79, and
  // the stream ends at the first index past the end of the log. Each slice is encoded on its own,
  // and the streaming buffer joins the slices into larger sends.
  const size_t at = static_cast<size_t>(index) * kLogBytesPerPiece;
  if (at >= s->log_text.size()) return -1;
  UrlEncodeAppend(piece, std::string_view(s->log_text).substr(at, kLogBytesPerPiece));
  return static_cast<int>(piece->size());
}

// ---------------------------------------------------------------------------
// Server reply

namespace {

// The number after the first `key` that is followed by a digit, searching
// from *from; *from moves past the match.
bool FindNumber(std::string_view text, std::string_view key, size_t* from, int* value) {
  // Example: in "kvrid=x&kvrid=42" the first match is skipped because no digit follows it, the
  // second gives 42, and *from moves past "42". On no match *from is left as it was.
  size_t at = *from;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    size_t i = at + key.size();
    const base::DecimalScan number =
        base::ScanDecimal(text.substr(i), 0, INT32_MAX, base::kDigitsOnly);
    if (number.digits) {
      *value = static_cast<int>(number.value);
      *from = i + number.end;
      return true;
    }
    at += key.size();
  }
  return false;
}

}  // namespace

namespace {

// The server's word for a key: hexadecimal digits, bounded, since it goes
// on to the page inside a message.
std::string KeyAfter(std::string_view reply, size_t from) {
  // The 7 is the length of "kvrkey=". Up to 129 hex digits are counted, so a key that is too long
  // is found and refused.
  const size_t at = reply.find("kvrkey=", from);
  if (at == std::string_view::npos) return "";
  std::string_view key = reply.substr(at + 7);
  size_t n = 0;
  while (n < key.size() && n <= 128 && std::isxdigit(static_cast<unsigned char>(key[n]))) ++n;
  // Refused when there is no digit, when there are more than 128 digits, or when the digits are
  // followed by anything but '&', CR, LF or the end. "kvrkey=ab12&" gives "ab12", and
  // "kvrkey=ab12z" gives "".
  if (n == 0 || n > 128 || (n < key.size() && key[n] != '&' && key[n] != '\r' && key[n] != '\n'))
    return "";
  return std::string(key.substr(0, n));
}

}  // namespace

std::string ReportKeyField(int report_id) {
  const std::string key = ActiveRun().ReportKey(report_id);
  // Empty when the run has no key for this report, so the field is left out.
  return key.empty() ? "" : "&repkey=" + key;
}

// Example: "kvrid=5&kvrkey=ab&testid=9" sets report_id to 5, keeps key "ab" for report 5, sets
// test_id to 9, logs "kvrid=5&testid=9" and returns 9. The key and testid= are searched only after
// the kvrid number, and an id of 0 leaves its output at -1.
int ParseReportReply(std::string_view reply, int* report_id, int* test_id) {
  *report_id = -1;
  *test_id = -1;
  int last = 0;
  size_t from = 0;
  int value = 0;
  // The log, which is the page's audit, shows what was read from the reply
  // and nothing else: whatever answered the report need not be a test
  // server, and its answer is none of the page's business. An ordinary
  // reply reads the same either way.
  std::string read;
  if (FindNumber(reply, "kvrid=", &from, &value)) {
    if (value != 0) *report_id = value;
    last = value;
    read = "kvrid=" + std::to_string(value);
    if (std::string key = KeyAfter(reply, from); value > 0 && !key.empty())
      ActiveRun().KeepReportKey(value, std::move(key));
  } else {
    from = 0;
  }
  if (FindNumber(reply, "testid=", &from, &value)) {
    if (value != 0) *test_id = value;
    last = value;
    read += (read.empty() ? "testid=" : "&testid=") + std::to_string(value);
  }
  LogText(read.empty() ? "Report reply without ids\n" : read + "\n");
  // The value read last, or 0 when neither id was found.
  return last;
}

// ---------------------------------------------------------------------------
// Error report text

namespace {

// Texts have static storage (they are literals), so lookups hand out
// pointers that stay valid whatever is registered later.
struct ErrorReportKind {
  const char* id = "";
  std::map<int, const char*> texts;  // by index
};

struct ErrorReportKinds {
  std::shared_mutex mutex;
  std::map<int, ErrorReportKind> by_type;
};

ErrorReportKinds& Kinds() {
  // Allocated and never destroyed, so the map can still be used while the process exits.
  static ErrorReportKinds* kinds = new ErrorReportKinds();  // never destroyed
  return *kinds;
}

// The type a kind is registered under: above 4095 the low 12 bits number the
// members of a family registered under its base type.
int RegisteredType(int type) {
  // Example: 4097 (0x1001) is registered under 4096, and 4095 stays as it is.
  const uint32_t t = static_cast<uint32_t>(type);
  return t > 4095 ? static_cast<int>(t & ~0xFFFu) : type;
}

void Register(int type, const char* id, std::initializer_list<std::pair<int, const char*>> texts,
              bool replace) {
  ErrorReportKind kind;
  kind.id = id != nullptr ? id : "";
  for (const auto& [index, text] : texts) kind.texts[index] = text != nullptr ? text : "";
  ErrorReportKinds& k = Kinds();
  std::unique_lock lock(k.mutex);
  // Replacing overwrites, while try_emplace keeps an entry already there. Public registrations
  // therefore win whether they run before or after the pending kinds.
  if (replace) {
    k.by_type[RegisteredType(type)] = std::move(kind);
  } else {
    k.by_type.try_emplace(RegisteredType(type), std::move(kind));
  }
}

// Error reports of test kinds that are not in the agent yet. Each kind
// registers its own rows when it moves in, and those take precedence.
void RegisterPendingKinds() {
  // This local name hides the public function, so the rows below never replace a kind the agent
  // has already registered.
  constexpr auto RegisterErrorReportKind =
      [](int type, const char* id, std::initializer_list<std::pair<int, const char*>> t) {
        Register(type, id, t, false);
      };
  RegisterErrorReportKind(1, "voip", {{1, "VoIP: Could not connect to VoIP port"}});
  RegisterErrorReportKind(
      3, "route", {{2, "Route: DNS lookup failed"}, {3, "Route: Failed to create raw socket"}});
  RegisterErrorReportKind(
      4, "video",
      {{1, "Video: The test could not be completed - is a firewall blocking the port?"},
       {2,
        "Video: Unable to set up the RTSP connection. Is a firewall or proxy server interfering "
        "with this connection?"},
       {3,
        "Video: Unable to obtain an audio or video channel. Is a firewall or proxy server "
        "interfering with this connection?"},
       {4,
        "Video: Unable to action the PLAY request. Is a firewall or proxy server interfering with "
        "this connection?"},
       {5, "Video: Video testing is currently disabled by the server"}});
  RegisterErrorReportKind(5, "iptv", {});
  RegisterErrorReportKind(
      7, "capacity",
      {{1, "Capacity: Could not connect to capacity port"},
       {2, "Capacity: Testing server bandwidth limit setting has been reached"}});
  RegisterErrorReportKind(12, "firewall", {});
  RegisterErrorReportKind(
      17, "dhcp", {{1, "DHCP: Failed to bind to DHCP client port. May require admin privileges"}});
  RegisterErrorReportKind(
      4096, "ping", {{1, "Ping: DNS lookup failed"}, {2, "Ping: Failed to create raw socket"}});
}

void EnsurePendingKinds() {
  // std::call_once adds the pending kinds exactly once, even when the first lookups come from
  // several threads.
  static std::once_flag once;
  std::call_once(once, RegisterPendingKinds);
}

}  // namespace

void RegisterErrorReportKind(int type, const char* id,
                             std::initializer_list<std::pair<int, const char*>> texts) {
  Register(type, id, texts, true);
}

// Examples: 0 gives "ACT", 4096 gives "ping", and 4097 gives "-". An unregistered type of 17 or
// less gives "", and one above 17 gives "-".
const char* ErrorReportId(int type) {
  EnsurePendingKinds();
  const uint32_t t = static_cast<uint32_t>(type);
  // Type 0 is the engine's own, general error.
  if (t == 0) return "ACT";
  if (t > 4095 && (t & 0xFFF) != 0) return "-";
  ErrorReportKinds& k = Kinds();
  std::shared_lock lock(k.mutex);
  auto it = k.by_type.find(RegisteredType(type));
  if (it != k.by_type.end()) return it->second.id;
  return t > 17 ? "-" : "";
}

const char* ErrorReportDescription(int type, int index) {
  EnsurePendingKinds();
  ErrorReportKinds& k = Kinds();
  std::shared_lock lock(k.mutex);
  // Family members above the base type have no texts of their own.
  auto it = k.by_type.find(type);
  if (it == k.by_type.end()) return "-";
  auto text = it->second.texts.find(index);
  return text != it->second.texts.end() ? text->second : "-";
}

namespace {

int ErrorFigures(int index, std::string* out, void* user) {
  const auto* e = static_cast<const ErrorReportBody*>(user);
  if (index > 0) return -1;
  ReportAppendf(out, "plugin=error&src=act&testspecid=%d&sid=%s", 0,
                base::FormValueEncode(e->snapshot->info.default_sid).c_str());
  if (e->server_text != nullptr) {
    ReportAppendf(out, "&testto=%s", base::FormValueEncode(e->server_text).c_str());
  }
  // The type goes in the high 16 bits and the index in the low 16. Type 4 with index 2 gives
  // 262146.
  const uint32_t code =
      static_cast<uint32_t>(e->type) * 65536u + (static_cast<uint32_t>(e->index) & 0xFFFFu);
  ReportAppendf(out,
                "&error.source=Quillon&error.type=%s&error.id=%s&error.code=%u&error.desc=%s"
                "&detail.console=",
                e->type != 0 ? "Plugin" : "GeneralError", ErrorReportId(e->type), code,
                ErrorReportDescription(e->type, e->index));
  return static_cast<int>(out->size());
}

template <typename Sink>
int WriteErrorReportBody(Sink sink, void* sink_data, ErrorReportBody* e) {
  // Each of the three sections is streamed and flushed on its own, and the byte counts are added
  // up.
  int total = WriteReportSectionsTo(sink, sink_data, ErrorFigures, e);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, e->snapshot);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, e->snapshot);
  return total;
}

}  // namespace

int WriteErrorReportBody(EngineSocket* connection, void* user_data) {
  auto* e = static_cast<ErrorReportBody*>(user_data);
  // A counting call (no connection) always takes a new snapshot. A sending call takes one only if
  // none was taken, so it sends the same bytes the count was made from.
  if (connection == nullptr || !e->snapshot->taken) TakeReportSnapshot(e->snapshot);
  // ReportSink{nullptr} picks the template with a function-pointer sink type, the same type the
  // sending path uses.
  if (connection == nullptr) return WriteErrorReportBody(ReportSink{nullptr}, nullptr, e);
  return WriteErrorReportBody(ReportSocketSink, connection, e);
}

std::string ErrorReportBodyText(int type, int index, const char* server_text,
                                ReportSnapshot* snapshot) {
  // Used only when the caller passes no snapshot. It is taken here and lasts only for this call.
  ReportSnapshot local;
  if (snapshot == nullptr) snapshot = &local;
  if (!snapshot->taken) TakeReportSnapshot(snapshot);
  ErrorReportBody e{type, index, server_text, snapshot};
  std::string text;
  WriteErrorReportBody(ReportStringSink, &text, &e);
  return text;
}

}  // namespace ombrel::engine
