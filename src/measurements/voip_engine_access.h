#pragma once

// How the VoIP test object reaches the VoIP engine: one object per engine
// handle. The real engine sits behind it in production; unit tests put a
// scripted engine in its place.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::measurements {

struct VoipCreateArgs {
  std::string session_id;
  std::string server;
  std::string report_server;
  int bytes_per_packet = 160;
  int seconds = 10;
  int packets_per_second = 50;  // per line
  int discard_ms = 50;
  int lines = 1;
  bool do_register = false;
  bool do_invite = false;
  bool do_bye = false;
};

struct VoipOptions {
  int rtt_tests = 5;
  bool rfc_jitter = true;
  bool sip_udp = false;
  bool alg = false;
  int cseq_base = -1;
  int proxy = 0;
  int group_id = -1;  // -1: none
  bool stun = false;
  std::string stun_host;
  int stun_port = 3478;
};

// One engine test. Calls answer as the engine's handle calls do; `up`
// chooses the direction.
class VoipEngine {
 public:
  virtual ~VoipEngine() = default;
  virtual void Configure(const VoipOptions& options) = 0;
  virtual int Start() = 0;
  // The engine state; 0 when it cannot be read.
  virtual int State() = 0;
  virtual int Progress(int* percent) = 0;
  virtual int PacketsPerTest(int* packets) = 0;
  virtual int Jitter(bool up, int* average, int* maximum) = 0;
  virtual int Packets(bool up, int* order, int* loss, int* discards) = 0;
  virtual int Mos(bool up, int* mos10) = 0;
  virtual int EModel(bool up, int* rfactor10, int* emos100) = 0;
  virtual int DelayDetail(bool up, int* values, int first, int count) = 0;
  virtual int LossDetail(bool up, int* values, int first, int count) = 0;
  virtual int Rtt(int* minimum, int* average, int* maximum, std::vector<int32_t>* samples) = 0;
  virtual int SipResults(int* register_ms, int* invite_ms, int* bye_ms) = 0;
  virtual int SipAlg(int* alg) = 0;
  virtual int StunResult(int* result) = 0;
  virtual int StunMs(int* ms) = 0;
  virtual int StunMapped(uint32_t* address, int* port) = 0;
  virtual int ReportId(int* id) = 0;
  virtual int GroupId(int* id) = 0;
};

class VoipEngineAccess {
 public:
  virtual ~VoipEngineAccess() = default;
  // 0 and *out, or the engine's creation error.
  virtual int Create(const VoipCreateArgs& args, std::unique_ptr<VoipEngine>* out) = 0;
};

// The real VoIP engine.
std::shared_ptr<VoipEngineAccess> RealVoipEngine();

}  // namespace ombrel::measurements
