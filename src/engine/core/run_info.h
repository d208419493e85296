#pragma once

// What the engine knows about the run and the machine: the run identifier,
// run time and version texts, the default session id of reports, the
// connection text the front end registers, and WiFi readings. Thread-safe.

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
const char* GetOsName();

// The machine identity (machine id and host name) reduced to 40 hex digits;
// computed once.
std::string GetMachineId();
// "QLN" + the last 20 characters of the machine identifier (or the local time
// "%y%m%d%H%M%S" when the identifier is too short); computed once.
std::string GetRunId();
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
