#pragma once

// The engine's in-memory log. Everything a test does is written here; the text
// becomes the audit the page shows and the console section of every report.
// One process-wide buffer wraps at three quarters of its size when full, and a
// thread may belong to a run (run_context.h) whose capture collects everything
// it (and the threads it starts) log, so concurrent tests keep their own
// audit and console text. A capture wraps the same way at the same size.
//
// All calls are thread-safe; none throws.

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/run_context.h"

namespace ombrel::engine {

// Size used when 0 is asked for.
inline constexpr int kDefaultEngineLogSize = 32768;
// Text written where a full log wraps.
inline constexpr std::string_view kLogBreakMarker = "\n\n<<<<<LOG BREAK>>>>>\n\n";

// (Re)allocates the buffer (0 = default size) and empties the log.
// 0, or -4 when the buffer cannot be allocated.
int SetEngineLogSize(int size);
// Sets the echo flag, empties the log and writes the version header and the
// title (when given). 0, or -4 when there is no buffer.
int InitEngineLog(int echo, const char* title);
// Empties the log (the calling thread's capture when it has one) and writes
// the title with the run identifier, run time and API version. 0, or -4 when
// there is no buffer.
int ResetEngineLog(const char* title);

// Appends text; returns the bytes written (0 when dropped or no buffer).
int LogText(std::string_view text);
int LogText(const char* text);
int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int LogVPrintf(const char* format, va_list args);
// "<message>: Error <number>\n" with the calling thread's last OS error.
int LogErrorCode(const char* message);
// The same with an explicit error code.
int LogErrorCode(const char* message, int error);

// Copy every logged text to standard output.
void SetConsoleEcho(int echo);
int GetConsoleEcho();

// Fixes the end for readers and freezes the calling thread's capture, then
// copies the text between the start and that end (the capture's text when the
// thread has one). 0, or -7 when it is empty (text is then cleared).
int GetEngineLog(std::string* text);
// Fixes the end for readers (before a report is posted), for the shared log
// and for the calling thread's capture.
void FreezeEngineLog();
// Copies up to length bytes from position: from the calling thread's capture
// when it has one (up to its fixed end once FreezeEngineLog was called),
// otherwise from the log's start up to the frozen end.
// Returns the bytes copied (0 at or past the end).
int ReadEngineLog(int position, char* destination, int length);
// Gives the calling thread a fresh capture and moves the log's start to the
// current end.
void StartThreadLogCapture();
// Drops the calling thread's capture link; the capture goes with its last link.
void EndThreadLog();

// Thread linking for the thread starter: the creator takes its capture and the
// new thread attaches it before it runs anything else. A capture is the log
// part of the thread's run.
using LogCapture = RunContext;
using LogCaptureRef = RunContextRef;
LogCaptureRef CurrentLogCapture();
void AttachLogCapture(LogCaptureRef capture);

// Test support: the whole text of the calling thread's capture ("" without one).
std::string CurrentCaptureText();
// Test support: the raw buffer contents and write offset.
std::string EngineLogRawForTest();
int EngineLogWriteOffsetForTest();

}  // namespace ombrel::engine
