#pragma once

// A report snapshot with fixed values, so report bodies are predictable.

#include "engine/core/report.h"

namespace ombrel::engine {

inline ReportSnapshot FixedSnapshot() {
  ReportSnapshot s;
  s.taken = true;
  s.info.client_address = 0x0A000001;  // 10.0.0.1
  s.info.default_sid = "rta.";
  s.runtime_seconds = 42;
  s.console_head = "Jan 01 2026 00:00:00\n\n";
  s.log_text = "line one\nline two & more\n";
  return s;
}

}  // namespace ombrel::engine
