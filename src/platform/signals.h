#pragma once

namespace ombrel::platform {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards, so that WaitForTerminationSignal alone receives them. Also
// ignores SIGPIPE process-wide. Call before any thread is started.
void BlockTerminationSignals();

// Waits until SIGINT or SIGTERM arrives; returns the signal number.
int WaitForTerminationSignal();

// Ends a WaitForTerminationSignal that is still waiting, as a signal would.
void WakeTerminationWait();

// Ends the process at once with the given code, without running destructors
// of static objects (threads that are still finishing may use them).
[[noreturn]] void ExitProcessNow(int code);

}  // namespace ombrel::platform
