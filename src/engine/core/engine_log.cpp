#include "engine/core/engine_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "engine/core/run_info.h"
#include "platform/process.h"

namespace ombrel::engine {

namespace {

// Bytes always left free at the end of the buffer.
constexpr size_t kTailReserve = 3;

struct LogState {
  std::mutex mutex;
  std::vector<char> buffer;  // empty: no log
  size_t write = 0;          // where the next text goes
  size_t start = 0;          // where the current test's text begins
  size_t frozen_end = 0;     // end fixed for readers
  std::atomic<int> echo{0};
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: threads may log at exit
  return *state;
}

// The calling thread's capture: the log part of its run.
RunContext* Capture() {
  return CurrentRunPointer();
}

// Appends to a capture, wrapping it the way the shared buffer wraps so one
// run cannot grow its text without bound.
void AppendCapture(RunContext& c, std::string_view text, size_t shared_size) {
  const size_t limit = c.limit > 0 ? c.limit : shared_size;
  try {
    if (c.text.size() + text.size() + kTailReserve >= limit) {
      c.text.resize(std::min(c.text.size(), limit * 3 / 4));
      if (c.read_end != std::string::npos) c.read_end = std::min(c.read_end, c.text.size());
      const size_t room =
          limit > c.text.size() + kTailReserve ? limit - c.text.size() - kTailReserve : 0;
      c.text.append(kLogBreakMarker.substr(0, std::min(kLogBreakMarker.size(), room)));
      if (c.text.size() + text.size() + kTailReserve >= limit) return;
    }
    c.text.append(text);
  } catch (const std::exception&) {
    // Out of memory: the shared log still has the text.
  }
}

void EmptyLocked(LogState& s) {
  s.write = 0;
  s.start = 0;
  s.frozen_end = 0;
}

size_t RoomLocked(const LogState& s) {
  size_t used = s.write + kTailReserve;
  return s.buffer.size() > used ? s.buffer.size() - used : 0;
}

// Appends text; returns the bytes written.
int WriteLocked(LogState& s, std::string_view text) {
  if (s.buffer.empty()) return 0;
  if (text.size() >= RoomLocked(s)) {
    // Full: keep the first three quarters (with the test's header) and go on
    // from there behind a marker.
    s.write = s.buffer.size() * 3 / 4;
    // A reader's start beyond the break would point at text that is about to
    // be overwritten.
    if (s.start > s.write) s.start = s.write;
    size_t marker = std::min(kLogBreakMarker.size(), RoomLocked(s));
    std::memcpy(s.buffer.data() + s.write, kLogBreakMarker.data(), marker);
    s.write += marker;
    if (text.size() >= RoomLocked(s)) return 0;
  }
  std::memcpy(s.buffer.data() + s.write, text.data(), text.size());
  if (RunContext* c = Capture(); c != nullptr && !c->frozen) {
    AppendCapture(*c, text, s.buffer.size());
  }
  if (s.echo.load(std::memory_order_relaxed) != 0) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  s.write += text.size();
  return static_cast<int>(text.size());
}

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

int SetEngineLogSize(int size) {
  size_t wanted = size > 0 ? static_cast<size_t>(size) : static_cast<size_t>(kDefaultEngineLogSize);
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.buffer.size() != wanted) {
    std::vector<char>().swap(s.buffer);
    try {
      s.buffer.assign(wanted, '\0');
    } catch (const std::bad_alloc&) {
      EmptyLocked(s);
      return -4;
    }
  }
  EmptyLocked(s);
  return 0;
}

int InitEngineLog(int echo, const char* title) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  s.echo.store(echo);
  if (s.buffer.empty()) return -4;
  EmptyLocked(s);
  char header[96];
  std::snprintf(header, sizeof(header), "Quillon API version=%d.%d.%d.%d (%s)\n", 3, 0, 0, 40,
                kEngineBuildDate);
  WriteLocked(s, header);
  WriteLocked(s, "Ombrel network test engine\n\n");
  if (title != nullptr) WriteLocked(s, title);
  return 0;
}

int ResetEngineLog(const char* title) {
  // Computed before the lock: the identifiers log when they are first made.
  std::string text = "\n";
  if (title != nullptr) text += title;
  text += "\n";
  text += GetRunId();
  text += " run time is ";
  text += GetRunTimeText();
  text += "\nAPI version is ";
  text += GetApiVersionText();
  text += "\n";
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.buffer.empty()) return -4;
  EmptyLocked(s);
  if (RunContext* c = Capture(); c != nullptr) {
    c->text.clear();
    c->frozen = false;
    c->read_end = std::string::npos;
  }
  WriteLocked(s, text);
  return 0;
}

int LogText(std::string_view text) {
  if (text.empty()) return 0;
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  return WriteLocked(s, text);
}

int LogText(const char* text) {
  return text ? LogText(std::string_view(text)) : 0;
}

int LogVPrintf(const char* format, va_list args) {
  if (format == nullptr) return 0;
  // Formatted before the lock, so the room check uses the exact length: a
  // reserve sized by the longest text ever seen would, once one long text had
  // been logged, make every later formatted line wrap and be dropped.
  std::string text;
  try {
    text = Format(format, args);
  } catch (const std::exception&) {
    return 0;
  }
  if (text.empty()) return 0;
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  return WriteLocked(s, text);
}

int LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = LogVPrintf(format, args);
  va_end(args);
  return n;
}

int LogErrorCode(const char* message, int error) {
  return LogPrintf("%s: Error %d\n", message ? message : "", error);
}

int LogErrorCode(const char* message) {
  return LogErrorCode(message, platform::LastOsError());
}

void SetConsoleEcho(int echo) {
  State().echo.store(echo);
}

int GetConsoleEcho() {
  return State().echo.load();
}

int GetEngineLog(std::string* text) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  s.frozen_end = s.write;
  if (text != nullptr) text->clear();
  if (RunContext* c = Capture(); c != nullptr) {
    c->frozen = true;
    if (c->text.empty()) return -7;
    if (text != nullptr) {
      try {
        text->assign(c->text);
      } catch (const std::exception&) {
        return -4;
      }
    }
    return 0;
  }
  size_t end = std::min(s.frozen_end, s.buffer.size());
  if (s.start >= end) return -7;
  if (text != nullptr) {
    try {
      text->assign(s.buffer.data() + s.start, end - s.start);
    } catch (const std::exception&) {
      return -4;
    }
  }
  return 0;
}

void FreezeEngineLog() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  s.frozen_end = s.write;
  if (RunContext* c = Capture(); c != nullptr) c->read_end = c->text.size();
}

int ReadEngineLog(int position, char* destination, int length) {
  if (position < 0 || length <= 0 || destination == nullptr) return 0;
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  const char* from = nullptr;
  size_t available = 0;
  if (const RunContext* c = Capture(); c != nullptr) {
    const std::string& text = c->text;
    size_t end = std::min(text.size(), c->read_end);
    if (static_cast<size_t>(position) < end) {
      from = text.data() + position;
      available = end - static_cast<size_t>(position);
    }
  } else {
    size_t begin = s.start + static_cast<size_t>(position);
    size_t end = std::min(s.frozen_end, s.buffer.size());
    if (begin < end) {
      from = s.buffer.data() + begin;
      available = end - begin;
    }
  }
  size_t n = std::min(available, static_cast<size_t>(length));
  if (n > 0) std::memcpy(destination, from, n);
  return static_cast<int>(n);
}

void StartThreadLogCapture() {
  // Without memory for a capture the thread logs to the shared log only.
  LogCaptureRef capture = NewRunContext();
  LogCaptureRef old;
  {
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    old = ExchangeCurrentRun(std::move(capture));
    s.start = s.write;
  }
}

void EndThreadLog() {
  // The capture is only touched under the log mutex; dropping the last link
  // frees it outside any other holder's reach.
  LogCaptureRef old;
  {
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    old = ExchangeCurrentRun(nullptr);
  }
}

LogCaptureRef CurrentLogCapture() {
  return CurrentRun();
}

void AttachLogCapture(LogCaptureRef capture) {
  LogCaptureRef old;
  {
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    old = ExchangeCurrentRun(std::move(capture));
  }
}

std::string CurrentCaptureText() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  const RunContext* c = Capture();
  return c != nullptr ? c->text : std::string();
}

std::string EngineLogRawForTest() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  return std::string(s.buffer.data(), std::min(s.write, s.buffer.size()));
}

int EngineLogWriteOffsetForTest() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.write);
}

}  // namespace ombrel::engine
