#pragma once

// The DHCP test handle: broadcasts a DHCPDISCOVER from the client port of one
// interface, waits for an offer that carries its transaction id, lists the
// option codes of that offer and posts a report. The caller creates it, sets
// options, starts it, polls state and progress while the worker runs, reads
// the results once the state is 7 (or 8) and destroys it.
//
// Every call returns 0 or a negative engine error code (engine/core/handle.h)
// and never throws.

#include <string>

namespace ombrel::engine {

struct DhcpTestHandle;

inline constexpr int kDefaultDhcpAttempts = 4;
inline constexpr int kDefaultDhcpWaitSeconds = 4;
// What any caller may ask of one handle: together they bound how long a run
// can take.
inline constexpr int kMaxDhcpRetries = 9;
inline constexpr int kMaxDhcpWaitSeconds = 60;

// option_text: every run of digits is one option code to request (at most
// 255; more is -15). report_key null: the default session id. server_text
// null or empty: no report is posted. A negative console_echo leaves the
// engine log's echo setting alone.
int CreateDhcpTest(DhcpTestHandle** handle, const char* option_text, const char* report_key,
                   int test_spec_id, const char* server_text, int console_echo);
// retries >= 0 sets attempts = retries + 1; wait > 0 sets the wait per
// attempt. Above the limits: -15.
int SetDhcpTestRetries(DhcpTestHandle* handle, int retries, int wait_seconds);
// The interface to send from; null or empty: the one of the default route.
// -15 for a name no interface could have.
int SetDhcpInterface(DhcpTestHandle* handle, const char* interface_name);
int SetDhcpReportKey(DhcpTestHandle* handle, const char* report_key);
int SetDhcpTestSpecId(DhcpTestHandle* handle, int value);
int SetDhcpGroupId(DhcpTestHandle* handle, int value);
int SetDhcpProxyFlag(DhcpTestHandle* handle, int value);

// Starts the worker; with wait != 0 returns when it has ended. -1 while a
// run is still going.
int StartDhcpTest(DhcpTestHandle* handle, int wait);
// Asks the worker to stop at its next check (within a second).
int TerminateDhcpTest(DhcpTestHandle* handle);
// Stops the worker, then frees the handle.
int DestroyDhcpTest(DhcpTestHandle* handle);

int GetDhcpTestState(DhcpTestHandle* handle, int* state);
int WaitDhcpTestState(DhcpTestHandle* handle, int seen, int timeout_ms, int* state);
int GetDhcpTestProgress(DhcpTestHandle* handle, int* percent);

// Result getters (the engine's result-getter rule): 1 when an offer with a
// non-zero address was accepted, else 0.
int GetDhcpOffer(DhcpTestHandle* handle, int* flag);
// The offered address as a dotted quad ("" when none was offered).
int GetDhcpOfferedAddress(DhcpTestHandle* handle, std::string* address);
// Option codes of the accepted offer joined by "+"; -7 when there is none.
int GetDhcpReceivedOptions(DhcpTestHandle* handle, std::string* text);
// The option text from its first digit on; -7 when there is none. In any
// state.
int GetDhcpRequestedOptions(DhcpTestHandle* handle, std::string* text);
// In any state; -1 until a report was answered.
int GetDhcpReportId(DhcpTestHandle* handle, int* id);
int GetDhcpGroupId(DhcpTestHandle* handle, int* id);
// Why the client port could not be set up ("" when it could): names the
// rights the process lacks when that was the cause. In any state.
int GetDhcpFailureText(DhcpTestHandle* handle, std::string* text);

// The helper program that opens the DHCP client port for this process's
// tests (ombrel-dhcp-helper, which holds the rights to it); "" (the start):
// each test opens the port itself, which needs those rights here.
void SetDhcpHelperProgram(const std::string& path);

}  // namespace ombrel::engine
