#pragma once

// Collects what the calling thread writes to the engine log while it lives.

#include <string>

#include "engine/core/engine_log.h"

namespace ombrel::engine {

class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    SetEngineLogSize(1 << 20);
    StartThreadLogCapture();
  }
  ~ScopedLogCapture() { EndThreadLog(); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::string Text() const { return CurrentCaptureText(); }
};

}  // namespace ombrel::engine
