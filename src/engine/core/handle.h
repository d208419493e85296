#pragma once

// The frame every engine test handle shares: the header words, the test
// states, the error codes and their names, the last error (kept per handle and
// per run, run_context.h), the worker-thread starter, the handle check and the
// result-getter rule.
//
// The front end polls a handle while its worker writes it, without a lock.
// The words both sides touch are atomics; every other result field is written
// by the worker before it publishes State 7, 8 or 9 with release ordering, and
// readers load State with acquire ordering before they read results.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "engine/core/run_context.h"

namespace ombrel::engine {

// Handle kinds.
inline constexpr uint32_t kMagicSpeed = 0x9FA36183;
inline constexpr uint32_t kMagicCapacity = 0x9FA36182;
inline constexpr uint32_t kMagicDhcp = 0x61924EE8;
inline constexpr uint32_t kMagicFirewall = 0x5AB038F7;
inline constexpr uint32_t kMagicRoute = 0x9361FA72;
inline constexpr uint32_t kMagicVoip = 0x9E5712BC;

// Test states.
inline constexpr int kStateInitialising = 1;
inline constexpr int kStateConnecting = 2;
inline constexpr int kStateWaitingForServer = 3;
inline constexpr int kStateTesting = 4;
inline constexpr int kStateProcessing = 5;
inline constexpr int kStateSendingReport = 6;
inline constexpr int kStateComplete = 7;
inline constexpr int kStateFailed = 8;
inline constexpr int kStateTerminated = 9;

// Result codes of every engine call.
inline constexpr int kErrNone = 0;
inline constexpr int kErrTestBusy = -1;
inline constexpr int kErrInvalidHandle = -3;
inline constexpr int kErrNoResource = -4;         // "Failed to allocate resource"
inline constexpr int kErrServerUnreachable = -5;  // also "no data connection"
inline constexpr int kErrSocketOpen = -6;         // "Failed to open socket"
inline constexpr int kErrNoData = -7;
inline constexpr int kErrInsufficientBandwidth = -8;
inline constexpr int kErrMaxBandwidthReached = -9;
inline constexpr int kErrTerminated = -10;  // terminated during the transfer; no name
inline constexpr int kErrServerBusy = -11;
inline constexpr int kErrDnsFailed = -12;
inline constexpr int kErrInvalidParameter = -15;
inline constexpr int kErrFileAccess = -16;
inline constexpr int kErrNotSupported = -17;
inline constexpr int kErrThreadStart = -18;  // "Failed to create test thread"
inline constexpr int kErrForbidden = -19;    // "Testing to this server is forbidden"

// The first words of every handle record. A handle kind derives from it (or
// holds it as its first member) and adds its own State and results.
struct HandleHeader {
  // 1 from just before the worker starts until the worker's last act.
  std::atomic<int32_t> Busy{0};
  // Set by terminate/destroy; every worker loop polls it.
  std::atomic<int32_t> Terminate{0};
  // The kind's tag; 0 just before the record is freed.
  std::atomic<uint32_t> Magic{0};
  // The error this handle's last failure stored; its result getters answer
  // with it, so another test's failure never shows through this handle.
  std::atomic<int32_t> LastError{0};
  // Signalled whenever the handle's State changes (PublishState), so a
  // caller can wait for the change instead of polling.
  std::mutex state_mutex;
  std::condition_variable state_changed;
  // The run the handle works for (the creator's; null when it was created
  // outside any run, then its workers take the starter's). Its workers attach
  // it, so their log lines and errors go to that run alone.
  RunContextRef run;
};

// The last error of the calling thread's run (run_context.h): two tests
// running at the same time each read their own. Threads outside any run share
// one process-wide word, where the last writer wins.
int GetLastTestError();
void SetLastTestError(int code);

const char* GetTestErrorName(int code);
const char* GetTestStateName(int state);

// State is published with release and read with acquire ordering.
inline void StoreState(std::atomic<int32_t>& state, int value) {
  state.store(value, std::memory_order_release);
}
inline int LoadState(const std::atomic<int32_t>& state) {
  return state.load(std::memory_order_acquire);
}
// The error a failure of the run is shown with: once a target of the run
// was refused, whatever failed after it failed because of the refusal.
inline int RunFailureCode(const RunContext& run, int code) {
  return run.target_refused.load() ? kErrForbidden : code;
}
// A failed call or worker: LastError first, then State 8.
inline void FailState(std::atomic<int32_t>& state, int code) {
  SetLastTestError(RunFailureCode(ActiveRun(), code));
  StoreState(state, kStateFailed);
}
template <typename Handle>
RunContext& HandleRun(Handle* handle) {
  return handle->run ? *handle->run : ActiveRun();
}
// The same for a handle: its own error word and its run's, then State 8.
template <typename Handle>
void FailHandle(Handle* handle, int code);
// Stores a handle's State and wakes those waiting for it to change. A run
// that had a target refused does not complete: it fails as forbidden, so a
// refused part never passes for a part left out.
template <typename Handle>
void PublishState(Handle* handle, int value) {
  if (value == kStateComplete && HandleRun(handle).target_refused.load()) {
    FailHandle(handle, kErrForbidden);
    return;
  }
  {
    std::lock_guard lock(handle->state_mutex);
    StoreState(handle->State, value);
  }
  handle->state_changed.notify_all();
}
// Waits until the handle's State differs from seen, at most timeout_ms (a
// safety net: every change is signalled). Returns the State.
template <typename Handle>
int WaitStateChange(Handle* handle, int seen, int timeout_ms) {
  std::unique_lock lock(handle->state_mutex);
  handle->state_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return LoadState(handle->State) != seen; });
  return LoadState(handle->State);
}
template <typename Handle>
void FailHandle(Handle* handle, int code) {
  RunContext& run = HandleRun(handle);
  code = RunFailureCode(run, code);
  handle->LastError.store(code);
  run.last_error.store(code);
  PublishState(handle, kStateFailed);
}

// 0 when handle is non-null and carries the tag, otherwise -3.
template <typename Handle>
int CheckHandle(const Handle* handle, uint32_t magic) {
  if (handle == nullptr) return kErrInvalidHandle;
  if (handle->Magic.load(std::memory_order_acquire) != magic) return kErrInvalidHandle;
  return kErrNone;
}

// The result-getter rule for a handle already checked: states 1..6 give -1,
// state 8 gives the last error (outputs may be written only when that is 0),
// any other state without results gives -7, otherwise 0 (write the outputs).
int ResultGetterCode(int state, bool has_results, int last_error);
int ResultGetterCode(int state, bool has_results);

// Checks the handle and applies the result-getter rule; the handle kind has an
// atomic State word and a HasResults word (atomic or plain, written before
// State is published).
namespace handle_detail {
inline int32_t LoadWord(const std::atomic<int32_t>& word) {
  return word.load(std::memory_order_acquire);
}
inline int32_t LoadWord(int32_t word) {
  return word;
}
}  // namespace handle_detail

template <typename Handle>
int CheckResultGetter(const Handle* handle, uint32_t magic) {
  int rc = CheckHandle(handle, magic);
  if (rc != kErrNone) return rc;
  return ResultGetterCode(LoadState(handle->State),
                          handle_detail::LoadWord(handle->HasResults) != 0,
                          handle->LastError.load());
}

using ThreadProc = void (*)(void* argument);

// Sets *busy to 1 and runs proc(argument) on a new thread that shares the
// caller's log capture. With wait != 0 it returns only when *busy is 0 again
// (checked every second); the procedure clears *busy as its last act. busy may
// be null (then wait joins the thread). Returns 1, or 0 after logging
// "StartThread failed\n" and clearing *busy when no thread could be started.
int StartThread(ThreadProc proc, void* argument, int wait, std::atomic<int32_t>* busy);
int StartThread(std::function<void()> body, int wait, std::atomic<int32_t>* busy);

// Starts an engine's worker in `*thread`, linked to the run's log capture (the
// calling thread's when `capture` is null) and unlinked when `body` returns. False, after logging
// "StartThread failed\n", when no thread could be made; the caller then fails its handle.
bool LaunchWorker(std::thread* thread, RunContextRef capture, std::function<void()> body);

// Test support: makes the next thread starts fail as if the system refused.
void FailThreadStartsForTest(bool fail);

// The worker frame of the handle kinds, each with the header words
// (Magic, State, LastError, Busy, Terminate), its run and a `worker` thread.

// Joins a handle's worker, unless called from the worker itself.
void JoinWorkerThread(std::thread& worker);

// Marks the handle busy and starts `body` as its worker; with wait != 0 it
// returns once the worker has ended. A thread that cannot be made fails the
// handle with kErrThreadStart; `on_fail` runs first, so that what it records
// is there before State 8 is published.
template <typename Handle, typename OnFail = void (*)(Handle*)>
int StartHandleWorker(
    Handle* h, int wait, std::function<void()> body, OnFail on_fail = [](Handle*) {}) {
  h->Busy.store(1);
  if (!LaunchWorker(&h->worker, h->run, std::move(body))) {
    h->Busy.store(0);
    on_fail(h);
    FailHandle(h, kErrThreadStart);
    return kErrThreadStart;
  }
  if (wait != 0) JoinWorkerThread(h->worker);
  return kErrNone;
}

// Which of "Terminating Test" and "Test Terminated" a destroy logs around
// its wait for the worker.
enum class DestroyLog { kNone, kAlways, kWhenRunning };

// Asks the worker to stop, joins it and waits until Busy is clear.
void StopHandleWorker(std::atomic<int32_t>& terminate, std::thread& worker,
                      std::atomic<int32_t>& busy, DestroyLog log);

// Stops the worker, then frees the handle once: a second destroy, or one
// racing this, finds the tag gone and frees nothing. `before_free` runs just
// before the handle is freed, by the destroy that frees it.
template <typename Handle, typename BeforeFree = void (*)(Handle*)>
int DestroyHandle(
    Handle* h, uint32_t magic, DestroyLog log, BeforeFree before_free = [](Handle*) {}) {
  if (int rc = CheckHandle(h, magic)) return rc;
  StopHandleWorker(h->Terminate, h->worker, h->Busy, log);
  uint32_t expected = magic;
  if (h->Magic.compare_exchange_strong(expected, 0)) {
    before_free(h);
    std::unique_ptr<Handle> owned(h);  // the handle ends here
  }
  return kErrNone;
}

// The state getter every handle kind has: State, or 0 with -3 for a handle
// that is not one.
template <typename Handle>
int GetHandleState(const Handle* h, uint32_t magic, int* state) {
  const int rc = CheckHandle(h, magic);
  if (state != nullptr) *state = rc == kErrNone ? LoadState(h->State) : 0;
  return rc;
}

// Allocation behind the engine API: running out of memory is the error -4
// for the caller, never an exception crossing the API.
template <typename T, typename... Args>
std::unique_ptr<T> MakeOrNull(Args&&... args) noexcept {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The same for a value-initialised array of n elements.
template <typename T>
std::unique_ptr<T[]> MakeArrayOrNull(size_t n) noexcept {
  try {
    return std::make_unique<T[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace ombrel::engine
