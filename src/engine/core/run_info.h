#pragma once

// What the engine knows about the run and the machine: the run identifier,
// run time and version texts, the default session id of reports, the
// connection text the front end registers, and WiFi readings. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel::engine {

// Seconds since the first call of a run-time function.
uint32_t GetRunTimeSeconds();
// "%u days, %u hours, %u mins".
std::string GetRunTimeText();
// Formats a run time given in seconds the same way.
std::string FormatRunTime(uint32_t seconds);

// 0x03000028: 3.0.0.40.
uint32_t GetApiVersion();
// "V3.0.0.40".
std::string GetApiVersionText();
// "V3.0.0.40  Built: Feb 28 2025 14:16:56".
std::string GetVersionLine();
inline constexpr const char* kEngineBuildDate = "Feb 28 2025";
inline constexpr const char* kEngineBuildTime = "14:16:56";
// The system the agent runs on, as reports and audits show it: the
// distribution's name and version from its os-release text and the kernel,
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64". Read once.
std::string GetOsName();
// The same from the texts themselves: PRETTY_NAME, else NAME and VERSION, of
// an os-release text, and the kernel's name and release; printable ASCII
// only, at most kMaxOsNameLength characters, "unknown" when both say nothing.
inline constexpr size_t kMaxOsNameLength = 160;
std::string OsNameFromRelease(std::string_view os_release, std::string_view kernel);

// The machine identifier the calling thread's run shows. A page's run (its
// target policy names its origin) gets a keyed hash of that origin: the same
// for a site every time, and nothing one site could match with another's. A
// run without an origin (a local program) gets the machine's own. 40
// upper-case hexadecimal digits either way.
std::string GetMachineId();
// The machine's own identity (machine id and host name) reduced to 40 hex
// digits; computed once.
std::string GetLocalMachineId();
// HMAC-SHA256 of origin keyed with secret, its first 20 bytes in upper-case
// hexadecimal: the length and digits of the machine's own identifier, so
// servers and stored reports read it as before.
std::string MachineIdForOrigin(std::string_view secret, std::string_view origin);
// Where the secret that keys the sites' identifiers is kept (beside the
// configuration, readable by the user only; made on first use from the
// system's random source). Until it is set, and when the file cannot be
// used, the process keys them with a secret of its own.
void SetMachineSecretFile(const std::string& path);
inline constexpr const char* kMachineSecretFileName = "ombrel-identity.key";
// "QLN" + the last 20 characters of the calling thread's run's machine
// identifier (or the local time "%y%m%d%H%M%S" when the identifier is too
// short).
std::string GetRunId();
// The same from the machine's own identifier; computed once.
std::string GetLocalRunId();
// Builds the run identifier from a machine identifier (now gives the time
// used when it has 10 characters or fewer).
std::string MakeRunId(std::string_view machine_id, int64_t now_seconds);
// Builds the machine identifier from its parts ("" host name = unreadable).
std::string MakeMachineId(std::string_view machine_key, std::string_view host_name);
// Trimmed text of 40 characters unchanged; anything else as upper-case SHA-1.
std::string DigestText(std::string_view text);

// agent name + "/" + agent title, or "rta." when there is no agent name.
std::string GetDefaultSessionId();

// The connection text of the calling thread's run (run_context.h).
// Leading white space is skipped; "" or a lone "-" clears the text.
void SetConnectionText(const char* text);
// A copy of the text, "" when none.
std::string GetConnectionText();

// Signal (RSSI, dBm) and link quality (percent) of the first connected
// wireless interface. 0, or -7 when there is no reading.
int GetWifiInfo(int* signal, int* quality);

}  // namespace ombrel::engine
