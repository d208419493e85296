#pragma once

// How the firewall test object reaches the firewall engine: one object per
// engine handle. The real engine sits behind it in production; unit tests put
// a scripted engine in its place.

#include <memory>
#include <string>

#include "protocol/firewall_wire.h"

namespace ombrel::measurements {

// One engine test. Calls answer as the engine's handle calls do.
class FirewallEngine {
 public:
  virtual ~FirewallEngine() = default;
  // Adds the group through the group call that its parsed text chose.
  virtual int AddGroup(const protocol::firewall::PortGroupSpec& spec) = 0;
  virtual int SetReportKey(const std::string& key) = 0;
  virtual int SetTestSpecId(int id) = 0;
  virtual int SetProxyFlag(int flag) = 0;
  virtual int SetGroupId(int id) = 0;
  virtual int Start() = 0;
  // The engine state; 0 when it cannot be read.
  virtual int State() = 0;
  virtual int OpenCount(int* count) = 0;
  virtual int BlockedCount(int* count) = 0;
  virtual int PortResult(int port, int protocol, int* result) = 0;
  virtual int GroupReportId(int index, int* id) = 0;
  virtual int GroupId(int* id) = 0;
};

class FirewallEngineAccess {
 public:
  virtual ~FirewallEngineAccess() = default;
  // 0 and *out, or the engine's creation error.
  virtual int Create(const std::string& server, const std::string& report_server,
                     std::unique_ptr<FirewallEngine>* out) = 0;
};

// The real firewall engine.
std::shared_ptr<FirewallEngineAccess> RealFirewallEngine();

}  // namespace ombrel::measurements
