#pragma once

// The VoIP handle record, shared by the API functions, the worker and the
// report. Not for callers outside the VoIP engine.
//
// Threads: the worker writes every result field; the downstream stream runs
// on a thread of its own that writes only `down_result` and `down_percent`,
// and the worker joins it before it reads them. The front end reads results
// only after State 7, 8 or 9 was published (release/acquire), and progress
// through atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/handle.h"
#include "engine/core/server_config.h"
#include "engine/voip/voip_engine.h"
#include "engine/voip/voip_sip_client.h"
#include "engine/voip/voip_stats.h"
#include "engine/voip/voip_streams.h"
#include "engine/voip/voip_stun.h"

namespace ombrel::engine {

// sipFlags bits.
inline constexpr uint32_t kSipRegister = 1;
inline constexpr uint32_t kSipInvite = 2;
inline constexpr uint32_t kSipBye = 4;
inline constexpr uint32_t kSipUdp = 8;
inline constexpr uint32_t kSipAlg = 16;

inline constexpr int kVoipLossWindow = 100;
inline constexpr int kVoipDefaultRttTests = 5;

struct VoipDirection {
  bool done = false;
  voip::StreamOutcome outcome = voip::StreamOutcome::kNotStarted;
  std::vector<int32_t> sent_ms;
  std::vector<int32_t> received_ms;
  voip::StreamFigures figures;
  int32_t mos10 = 0;
  // The G.107 rating and its MOS, tenths and hundredths.
  int32_t rfactor10 = 0;
  int32_t emos100 = 0;
};

struct VoipRtt {
  std::vector<int32_t> samples;  // ms, -1 for a failed connect
  int minimum = -1;
  int average = -1;
  int maximum = -1;
};

struct VoipTestHandle : HandleHeader {
  std::atomic<int32_t> State{kStateInitialising};
  std::atomic<int32_t> HasResults{0};
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> server{nullptr, FreeServerConfig};
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> report_server{nullptr, FreeServerConfig};
  std::string session_id;

  // Settings.
  uint32_t packet_size = 160;
  int seconds = 10;
  int lines = 1;
  int packets_per_second = 50;  // all lines together
  int packets_per_test = 500;
  int discard_ms = 50;
  uint16_t priority = 0;
  int rtt_tests = kVoipDefaultRttTests;
  bool rfc_jitter = false;
  uint32_t sip_flags = 0;
  int32_t cseq_base = 0;
  int proxy = 0;
  bool stun_enabled = false;
  std::string stun_host;
  uint16_t stun_port = 0;
  protocol::voip::SessionId session;

  // Progress.
  std::atomic<int32_t> ticket_delay{0};
  std::atomic<int64_t> ticket_start{0};
  std::atomic<int> up_percent{0};
  std::atomic<int> down_percent{0};

  // Results.
  uint32_t server_address = 0;  // host order
  uint16_t voip_port = 0;
  uint16_t upload_port = 0;
  uint16_t sip_port = 0;
  VoipDirection up;
  VoipDirection down;
  std::optional<VoipRtt> rtt;
  voip::StunResult stun;
  voip::SipTestResult sip;
  std::atomic<int32_t> group_id{0};
  std::atomic<int32_t> report_id{0};

  // Tests put scripted streams in place of the sessions with the server.
  std::function<voip::StreamResult(const voip::StreamPlan&, const std::atomic<int>&,
                                   std::atomic<int>*)>
      upstream_runner;
  std::function<voip::StreamResult(const voip::StreamPlan&, const std::atomic<int>&,
                                   std::atomic<int>*)>
      downstream_runner;

  std::thread worker;
};

void VoipTestWorker(VoipTestHandle* handle);

// The report body as text (tests), and its posting (ids land in the handle).
std::string VoipReportBodyText(VoipTestHandle* handle);
int PostVoipReport(VoipTestHandle* handle);

// The figures of one direction into its log lines (the title names it).
void LogVoipFigures(const char* title, const voip::StreamFigures& f);

}  // namespace ombrel::engine
