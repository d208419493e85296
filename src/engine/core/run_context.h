#pragma once

// What belongs to one test run rather than to the process: the run's last
// engine error, its log capture (the audit the page sees and the console text
// of its report), the connection text the front end found for it and the
// local address of its last connect. Two pages testing at the same time each
// have their own run, so neither reads the other's error or log.
//
// A run is attached to the threads that work for it: the front end's test
// thread attaches it, and every thread the engine starts on its behalf
// inherits it (StartThread, the handle workers). Engine calls made on a
// thread without a run fall back to one process-wide run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace ombrel::engine {

// Where a run may send anything. A page from a web site reaches only public
// unicast addresses, unless its user allowed that site the local network as
// well; a local program and a page served from this machine reach anything.
// Set before the run's first engine call and never changed during it.
struct TargetPolicy {
  bool public_only = false;
  bool local_network = false;
  // The page's origin ("scheme://host:port" when it is a web origin), named
  // in the log line of a refusal; it also keys the machine identifier the
  // run shows. "" for a local program.
  std::string origin;
};

// The names a run resolved, each with the one address it stands for during
// the run. Whatever the name's servers answer later, the run keeps sending to
// the address that was checked (and, for a test server, that confirmed the
// page's site), so a name cannot be turned towards another host halfway.
class PinnedNames {
 public:
  // More names than any one test uses; a page cannot grow the list without
  // bound.
  static constexpr size_t kMaxNames = 64;

  // The address the name stands for (port 0), nullopt when the run has none
  // yet. Names compare without regard to case.
  std::optional<platform::SockAddr> Find(std::string_view name) const;
  // Pins the name to address unless another thread pinned it first; returns
  // the address that stands, nullopt when the list is full.
  std::optional<platform::SockAddr> Pin(std::string_view name, const platform::SockAddr& address);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, platform::SockAddr>> names_;
};

struct RunContext {
  // The log capture. Guarded by the engine log's mutex.
  bool frozen = false;
  std::string text;
  // End fixed for readers by FreezeEngineLog. A report reads the log twice
  // (once to count, once to send); both passes must see the same bytes even
  // though the sending itself logs.
  size_t read_end = std::string::npos;
  // Bytes the capture keeps before it wraps like the shared log; 0: the
  // shared log's size.
  size_t limit = 0;

  // The engine error of this run's last failed call or worker.
  std::atomic<int32_t> last_error{0};
  // The page of this run fetched its own ticket: the engine asks for none.
  std::atomic<bool> tickets_off{false};
  // Host-order IPv4 address of this run's last TCP connect.
  std::atomic<uint32_t> local_address{0};
  // What this run may reach; the default reaches anything.
  TargetPolicy target_policy;
  // Set when the policy refused a target of this run. The run then ends as
  // forbidden, whatever the kind would have called the failure that followed
  // (a name that "did not resolve", a server "unreachable"), and never as a
  // success that silently left a part out.
  std::atomic<bool> target_refused{false};
  // Names resolved for this run (attached runs only: the process-wide run
  // lives too long to keep a name's first answer).
  PinnedNames names;

  void SetConnectionText(std::string text);
  std::string ConnectionText() const;

  // The keys a test server gave with this run's reports, by report id: a
  // run's page is told only its own reports' keys, whichever other run got
  // the same id from another server. The latest kReportKeys are kept.
  static constexpr size_t kReportKeys = 64;
  void KeepReportKey(int report_id, std::string key);
  std::string ReportKey(int report_id) const;

 private:
  mutable std::mutex connection_mutex_;
  std::string connection_;
  mutable std::mutex report_keys_mutex_;
  std::vector<std::pair<int, std::string>> report_keys_;
};

using RunContextRef = std::shared_ptr<RunContext>;

// A fresh run, or null when there is no memory for one.
RunContextRef NewRunContext() noexcept;
// The run attached to the calling thread (null when none).
RunContextRef CurrentRun() noexcept;
// The calling thread's run, or the process-wide one when none is attached.
RunContext& ActiveRun() noexcept;

// Replaces the calling thread's run; returns the one it had.
RunContextRef ExchangeCurrentRun(RunContextRef run) noexcept;
// The calling thread's run without taking a reference (null when none).
RunContext* CurrentRunPointer() noexcept;

// Attaches run to the calling thread for the scope's life and restores the
// previous one afterwards.
class ScopedRun {
 public:
  explicit ScopedRun(RunContextRef run);
  ~ScopedRun();
  ScopedRun(const ScopedRun&) = delete;
  ScopedRun& operator=(const ScopedRun&) = delete;

 private:
  RunContextRef previous_;
};

}  // namespace ombrel::engine
