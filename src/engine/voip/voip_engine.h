#pragma once

// The VoIP test handle: simulated voice lines as paced UDP streams to and
// from the test server, with order, loss, worst loss window, discards,
// jitter and MOS per direction, round trips by TCP connects, a STUN binding
// test and SIP exchanges with the ALG verdict, and the report to the server.
//
// The caller creates it, sets options, starts it, polls state and progress,
// reads the results once the state is 7 (or 8: what completed before the
// failure) and destroys it. Every call returns 0 or a negative engine error
// code (engine/core/handle.h) and never throws.

#include <cstdint>

namespace ombrel::engine {

struct VoipTestHandle;

// Bounds of what any caller may ask: each sizes memory or time.
inline constexpr int kVoipMaxPacketsPerTest = 300000;
inline constexpr int kVoipMaxPacketsPerSecond = 10000;  // all lines together
inline constexpr int kVoipMaxLines = 100;
inline constexpr int kVoipMaxSeconds = 600;
inline constexpr int kVoipMaxDiscardMs = 10000;
inline constexpr int kVoipMaxRttTests = 100;
inline constexpr int kVoipMaxTextLength = 255;

// server: "host[:port]" of the test server (required: -5 when empty);
// report_server may be null or empty: no report. packets_per_second is per
// line; seconds, packets_per_second and lines must be at least 1 (-15
// otherwise, as for a total rate above kVoipMaxPacketsPerSecond or more
// lines than kVoipMaxLines); a packet size is kept within 18..1468 and the
// packets of a test within kVoipMaxPacketsPerTest (by a shorter duration).
// A negative console_echo leaves the engine log's echo setting alone.
int CreateVoipTest(VoipTestHandle** handle, const char* session_id, const char* server,
                   const char* report_server, int bytes_per_packet, int seconds,
                   int packets_per_second, int discard_ms, int lines, int priority, int do_register,
                   int do_invite, int do_bye, int console_echo);
// Options; -1 once the test has started.
int SetVoipRttTests(VoipTestHandle* handle, int count);
int SetVoipJitterMode(VoipTestHandle* handle, int rfc_jitter);
int SetVoipSipOptions(VoipTestHandle* handle, int udp, int alg);
int SetVoipCSeqBase(VoipTestHandle* handle, int cseq_base);
int SetVoipProxyFlag(VoipTestHandle* handle, int proxy);
int SetVoipGroupId(VoipTestHandle* handle, int group_id);
// port 0 means 3478.
int SetVoipStun(VoipTestHandle* handle, int enabled, const char* host, int port);

int StartVoipTest(VoipTestHandle* handle, int wait);
// Asks the worker to stop without waiting; the handle stays valid.
int TerminateVoipTest(VoipTestHandle* handle);
// Stops the worker, then frees the handle.
int DestroyVoipTest(VoipTestHandle* handle);

int GetVoipTestState(VoipTestHandle* handle, int* state);
int GetVoipTestProgress(VoipTestHandle* handle, int* percent);
// The packets of each direction's stream (after the creation limits).
int GetVoipPacketsPerTest(VoipTestHandle* handle, int* packets);

// Per direction, once that direction completed (-7 before, -1 while the
// test runs). Jitter in tenths of ms (-1 when nothing arrived); order, loss
// and discards in hundredths of a percent; MOS x 10.
int GetVoipUpJitter(VoipTestHandle* handle, int* average, int* maximum);
int GetVoipDownJitter(VoipTestHandle* handle, int* average, int* maximum);
int GetVoipUpPackets(VoipTestHandle* handle, int* order, int* loss, int* discards);
int GetVoipDownPackets(VoipTestHandle* handle, int* order, int* loss, int* discards);
int GetVoipUpMos(VoipTestHandle* handle, int* mos10);
int GetVoipDownMos(VoipTestHandle* handle, int* mos10);
// The ITU-T G.107 rating R x 10 and the MOS it predicts x 100.
int GetVoipUpEModel(VoipTestHandle* handle, int* rfactor10, int* emos100);
int GetVoipDownEModel(VoipTestHandle* handle, int* rfactor10, int* emos100);
// Per packet first .. first + count - 1: the delay's deviation from the mean
// in tenths of ms (0 for a lost packet and beyond the stream); -7 when first
// is beyond the stream.
int GetVoipUpDelayDetail(VoipTestHandle* handle, int* values, int first, int count);
int GetVoipDownDelayDetail(VoipTestHandle* handle, int* values, int first, int count);
// Per packet: 1 lost, 0 received, -1 beyond the stream.
int GetVoipUpLossDetail(VoipTestHandle* handle, int* values, int first, int count);
int GetVoipDownLossDetail(VoipTestHandle* handle, int* values, int first, int count);
// Any output may be null; *samples stays owned by the handle. -7 when no
// round trip was measured.
int GetVoipRtt(VoipTestHandle* handle, int* minimum, int* average, int* maximum,
               const int32_t** samples, int* count);

// Time to each 200 answer, -1 when there was none or the method did not run.
int GetVoipSipResults(VoipTestHandle* handle, int* register_ms, int* invite_ms, int* bye_ms);
// 1 ALG seen, 0 none, another value: not known; -1 without the ALG option.
int GetVoipSipAlg(VoipTestHandle* handle, int* alg);
// -1 when STUN is off, else 1 success and 0 failure.
int GetVoipStunResult(VoipTestHandle* handle, int* result);
// The answer time when STUN succeeded, else -1.
int GetVoipStunMs(VoipTestHandle* handle, int* ms);
// The mapped address (host order) and port of a successful STUN test; -7
// otherwise.
int GetVoipStunMapped(VoipTestHandle* handle, uint32_t* address, int* port);

int GetVoipReportId(VoipTestHandle* handle, int* report_id);
int GetVoipGroupId(VoipTestHandle* handle, int* group_id);

}  // namespace ombrel::engine
