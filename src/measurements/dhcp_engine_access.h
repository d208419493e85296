#pragma once

// How the DHCP test object reaches the DHCP engine: one handle. The real
// engine sits behind it in production; unit tests put a scripted one in its
// place.

#include <memory>
#include <string>

namespace ombrel::measurements {

struct DhcpSettings {
  std::string options;
  std::string report_key;
  int test_spec_id = 0;
  std::string server;
  int retries = 2;
  int wait_seconds = 4;
  int group_id = -1;  // -1: none
  int proxy = 0;
  std::string interface_name;
};

// One engine handle. Calls answer as the engine's handle calls do.
class DhcpEngineHandle {
 public:
  virtual ~DhcpEngineHandle() = default;
  virtual int Start() = 0;
  // The engine state; 0 when it cannot be read.
  virtual int State() = 0;
  virtual int Progress(int* percent) = 0;
  virtual int Offer(int* flag) = 0;
  virtual int ReceivedOptions(std::string* text) = 0;
  virtual int RequestedOptions(std::string* text) = 0;
  virtual int ReportId(int* id) = 0;
  virtual int GroupId(int* id) = 0;
  // Why the client port could not be set up ("" when it could).
  virtual std::string FailureText() = 0;
};

class DhcpEngineAccess {
 public:
  virtual ~DhcpEngineAccess() = default;
  // 0 and *out (created and configured), or the engine's error; *out may
  // hold a handle even then when only a setting failed.
  virtual int Create(const DhcpSettings& settings, std::unique_ptr<DhcpEngineHandle>* out) = 0;
};

std::shared_ptr<DhcpEngineAccess> RealDhcpEngine();

}  // namespace ombrel::measurements
