#include "engine/core/run_context.h"

#include <new>
#include <utility>

#include "base/text_case.h"

namespace ombrel::engine {

namespace {

thread_local RunContextRef t_run;

}  // namespace

std::optional<platform::SockAddr> PinnedNames::Find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [pinned, address] : names_) {
    if (base::EqualsNoCase(pinned, name)) return address;
  }
  return std::nullopt;
}

std::optional<platform::SockAddr> PinnedNames::Pin(std::string_view name,
                                                   const platform::SockAddr& address) {
  std::lock_guard lock(mutex_);
  for (const auto& [pinned, standing] : names_) {
    if (base::EqualsNoCase(pinned, name)) return standing;
  }
  if (names_.size() >= kMaxNames) return std::nullopt;
  platform::SockAddr portless = address;
  portless.set_port(0);
  names_.emplace_back(std::string(name), portless);
  return portless;
}

void RunContext::KeepReportKey(int report_id, std::string key) {
  std::lock_guard lock(report_keys_mutex_);
  std::erase_if(report_keys_, [report_id](const auto& k) { return k.first == report_id; });
  if (report_keys_.size() >= kReportKeys) report_keys_.erase(report_keys_.begin());
  report_keys_.emplace_back(report_id, std::move(key));
}

std::string RunContext::ReportKey(int report_id) const {
  std::lock_guard lock(report_keys_mutex_);
  for (const auto& [id, key] : report_keys_)
    if (id == report_id) return key;
  return "";
}

void RunContext::SetConnectionText(std::string text) {
  std::lock_guard lock(connection_mutex_);
  connection_ = std::move(text);
}

std::string RunContext::ConnectionText() const {
  std::lock_guard lock(connection_mutex_);
  return connection_;
}

RunContextRef NewRunContext() noexcept {
  try {
    return std::make_shared<RunContext>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

RunContextRef CurrentRun() noexcept {
  return t_run;
}

RunContextRef ExchangeCurrentRun(RunContextRef run) noexcept {
  return std::exchange(t_run, std::move(run));
}

RunContext* CurrentRunPointer() noexcept {
  return t_run.get();
}

RunContext& ActiveRun() noexcept {
  // Never destroyed: threads without a run may log or fail at exit.
  static RunContext* process_run = new RunContext();
  return t_run ? *t_run : *process_run;
}

ScopedRun::ScopedRun(RunContextRef run) : previous_(std::exchange(t_run, std::move(run))) {}

ScopedRun::~ScopedRun() {
  t_run = std::move(previous_);
}

}  // namespace ombrel::engine
