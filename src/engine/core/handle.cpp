/*
 * Keeps the last-error word of the calling thread's run, names the error codes and test states,
 * applies the result-getter rule, and starts and stops worker threads. StartThread and the handle
 * worker starter both go through LaunchWorker. LaunchWorker attaches a log capture to each new
 * thread before its body runs and ends that thread's log link when the body returns.
 * StopHandleWorker raises Terminate, joins the worker, then polls Busy. A process-wide flag set by
 * FailThreadStartsForTest makes every LaunchWorker call fail without making a thread, so tests can
 * reach the failure paths.
 */
#include "engine/core/handle.h"

#include <system_error>
#include <thread>
#include <utility>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "platform/clock.h"

namespace ombrel::engine {

namespace {
// While true, LaunchWorker makes no thread and reports failure as if the system had refused; only
// FailThreadStartsForTest changes it.
std::atomic<bool> g_fail_thread_starts{false};
}  // namespace

int GetLastTestError() {
  return ActiveRun().last_error.load();
}

void SetLastTestError(int code) {
  ActiveRun().last_error.store(code);
}

// Codes with no case of their own fall to "Unknown Error", among them kErrTerminated (-10) and
// gaps such as -2 or -13.
const char* GetTestErrorName(int code) {
  switch (code) {
    case kErrNone:
      return "No Error";
    case kErrTestBusy:
      return "Test Busy";
    case kErrInvalidHandle:
      return "Invalid Handle";
    case kErrNoResource:
      return "Failed to allocate resource";
    case kErrServerUnreachable:
      return "Server Unreachable";
    case kErrSocketOpen:
      return "Failed to open socket";
    case kErrNoData:
      return "No data";
    case kErrInsufficientBandwidth:
      return "Insufficient bandwidth from server";
    case kErrMaxBandwidthReached:
      return "The server's maximum bandwidth to stream limit was reached";
    case kErrServerBusy:
      return "Server Busy";
    case kErrDnsFailed:
      return "DNS lookup failed";
    case kErrInvalidParameter:
      return "Invalid test parameter(s)";
    case kErrFileAccess:
      return "Error accessing the specified file";
    case kErrNotSupported:
      return "The OS does not support this test";
    case kErrThreadStart:
      return "Failed to create test thread";
    case kErrForbidden:
      return "Testing to this server is forbidden";
    default:
      return "Unknown Error";
  }
}

// Only states 1 to 9 have names; 0, negatives and anything above 9 give "Unknown".
const char* GetTestStateName(int state) {
  switch (state) {
    case kStateInitialising:
      return "Initialising";
    case kStateConnecting:
      return "Connecting";
    case kStateWaitingForServer:
      return "Waiting for server";
    case kStateTesting:
      return "Testing";
    case kStateProcessing:
      return "Processing";
    case kStateSendingReport:
      return "Sending report";
    case kStateComplete:
      return "Test complete";
    case kStateFailed:
      return "Test failed";
    case kStateTerminated:
      return "Test terminated";
    default:
      return "Unknown";
  }
}

// This form answers with the run's last error, not a handle's own LastError word;
// CheckResultGetter passes the handle's word through the three-argument form.
int ResultGetterCode(int state, bool has_results) {
  return ResultGetterCode(state, has_results, GetLastTestError());
}

// The order of the checks matters. Busy states 1..6 win over everything. A failed state then
// returns the stored error, even when that is 0. Only after that is a missing result checked.
// Example: state 9 without results gives -7, state 7 with results gives 0. A state outside 1..9,
// such as 0, falls through to the results check.
int ResultGetterCode(int state, bool has_results, int last_error) {
  if (state >= kStateInitialising && state <= kStateSendingReport) return kErrTestBusy;
  if (state == kStateFailed) return last_error;
  if (!has_results) return kErrNoData;
  return kErrNone;
}

// A null capture is replaced by the caller's current capture before the thread starts, so the
// worker logs into the starter's run. Body and capture are moved into the lambda and live on the
// new thread.
bool LaunchWorker(std::thread* thread, RunContextRef capture, std::function<void()> body) {
  if (!capture) capture = CurrentLogCapture();
  if (!g_fail_thread_starts.load()) {
    // std::thread throws std::system_error when no thread can be started; catching it turns that
    // into the logged false return.
    try {
      *thread = std::thread([body = std::move(body), capture = std::move(capture)]() mutable {
        // Attached before body runs, so every line the body logs lands in that capture.
        AttachLogCapture(std::move(capture));
        body();
        // The body normally drops its link itself; a body that forgot must not
        // leave its capture to whatever thread reuses this one's identity.
        EndThreadLog();
      });
      return true;
    } catch (const std::system_error&) {
    }
  }
  LogText("StartThread failed\n");
  return false;
}

// busy is raised before the thread exists, so neither a waiter nor the body can see 0 before the
// body has run. It is lowered again if the start fails.
int StartThread(std::function<void()> body, int wait, std::atomic<int32_t>* busy) {
  if (busy != nullptr) busy->store(1);
  std::thread thread;
  if (!LaunchWorker(&thread, nullptr, std::move(body))) {
    if (busy != nullptr) busy->store(0);
    return 0;
  }
  // Without a busy word there is nothing to poll, so waiting means joining.
  if (wait != 0 && busy == nullptr) {
    thread.join();
    return 1;
  }
  // With a busy word the thread is detached and the wait polls busy once a second. The return can
  // therefore lag the body's end by up to a second. The body must clear busy, or the wait does not
  // end.
  thread.detach();
  if (wait != 0) {
    while (busy->load() != 0) EngineClock().SleepMs(1000);
  }
  return 1;
}

// A null procedure returns 0 without touching busy or logging.
int StartThread(ThreadProc proc, void* argument, int wait, std::atomic<int32_t>* busy) {
  if (proc == nullptr) return 0;
  return StartThread([proc, argument]() { proc(argument); }, wait, busy);
}

// std::thread::join throws when called from the thread itself; the id check lets a worker that
// ends its own handle skip the join.
void JoinWorkerThread(std::thread& worker) {
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

void StopHandleWorker(std::atomic<int32_t>& terminate, std::thread& worker,
                      std::atomic<int32_t>& busy, DestroyLog log) {
  // Busy is sampled before Terminate is raised, so kWhenRunning logs only when a worker was still
  // running at the moment the stop was asked.
  const bool logged =
      log == DestroyLog::kAlways || (log == DestroyLog::kWhenRunning && busy.load() != 0);
  if (logged) LogText("Terminating Test\n");
  // Terminate goes up before the join, so a worker loop polling it can leave and the join can
  // return.
  terminate.store(1);
  JoinWorkerThread(worker);
  while (busy.load() != 0) EngineClock().SleepMs(10);
  if (logged) LogText("Test Terminated\n");
}

void FailThreadStartsForTest(bool fail) {
  g_fail_thread_starts.store(fail);
}

}  // namespace ombrel::engine
