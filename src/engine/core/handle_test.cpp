/*
 * Tests the handle frame: the name tables, the handle check and result-getter rule, the order of
 * FailState, the waiting modes and failure path of StartThread, and the worker start, destroy and
 * state-getter templates. FakeHandle and WorkerHandle derive from HandleHeader and add just the
 * State, HasResults and worker members those templates read. Worker threads are held and released
 * through atomic flags (Work) or through Terminate. WaitUntil bounds the wait for a detached
 * worker. Tests that force thread starts to fail clear the flag right after the call, so later
 * tests start threads normally.
 */
#include "engine/core/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/core/engine_log.h"
#include "platform/wait_until_test_util.h"

namespace ombrel::engine {
namespace {

using platform::testing_support::WaitUntil;

// Each listed code must give exactly this text; the last entries show that -10 and codes outside
// the table share the default.
TEST(HandleNamesTest, ErrorNames) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {0, "No Error"},
      {-1, "Test Busy"},
      {-3, "Invalid Handle"},
      {-4, "Failed to allocate resource"},
      {-5, "Server Unreachable"},
      {-6, "Failed to open socket"},
      {-7, "No data"},
      {-8, "Insufficient bandwidth from server"},
      {-9, "The server's maximum bandwidth to stream limit was reached"},
      {-11, "Server Busy"},
      {-12, "DNS lookup failed"},
      {-15, "Invalid test parameter(s)"},
      {-16, "Error accessing the specified file"},
      {-17, "The OS does not support this test"},
      {-18, "Failed to create test thread"},
      {-19, "Testing to this server is forbidden"},
      // Codes without a name of their own.
      {-10, "Unknown Error"},
      {-2, "Unknown Error"},
      {-13, "Unknown Error"},
      {-20, "Unknown Error"},
      {5, "Unknown Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(GetTestErrorName(c.code), c.name);
  }
}

// names is indexed by state, so states 0 and 10 must read "Unknown", as must -1 below.
TEST(HandleNamesTest, StateNames) {
  const char* names[] = {"Unknown",     "Initialising",    "Connecting",     "Waiting for server",
                         "Testing",     "Processing",      "Sending report", "Test complete",
                         "Test failed", "Test terminated", "Unknown"};
  for (int state = 0; state <= 10; ++state) {
    SCOPED_TRACE(state);
    EXPECT_STREQ(GetTestStateName(state), names[state]);
  }
  EXPECT_STREQ(GetTestStateName(-1), "Unknown");
}

// Supplies the State and HasResults words the templates read; HasResults is atomic here, so
// CheckResultGetter takes the atomic LoadWord overload.
struct FakeHandle : HandleHeader {
  std::atomic<int32_t> State{kStateInitialising};
  std::atomic<int32_t> HasResults{0};
};
// Any kind tag serves as the fake's; kMagicCapacity stands for another kind in the checks below.
constexpr uint32_t kFakeMagic = kMagicSpeed;

// Covers the four ways a check can go: null, another kind's tag, the right tag, and the tag zeroed
// as a destroy leaves it.
TEST(HandleCheckTest, NullOtherKindAndFreedHandlesAreInvalid) {
  FakeHandle h;
  EXPECT_EQ(CheckHandle<FakeHandle>(nullptr, kFakeMagic), kErrInvalidHandle);
  h.Magic = kMagicCapacity;
  EXPECT_EQ(CheckHandle(&h, kFakeMagic), kErrInvalidHandle);
  h.Magic = kFakeMagic;
  EXPECT_EQ(CheckHandle(&h, kFakeMagic), kErrNone);
  h.Magic = 0;  // as just before the record is freed
  EXPECT_EQ(CheckHandle(&h, kFakeMagic), kErrInvalidHandle);
}

// {8, 0, 0} expects kErrNone because a failed state answers with its stored error, even 0, before
// HasResults is read. {9, 0, -5} expects -7 because only state 8 reads the error. {0, 0, 0} shows
// that a state outside 1..6 is not busy.
TEST(HandleCheckTest, ResultGetterRule) {
  struct Case {
    int state;
    int has_results;
    int last_error;
    int expected;
  } cases[] = {
      {1, 1, 0, kErrTestBusy}, {4, 1, 0, kErrTestBusy},
      {6, 0, 0, kErrTestBusy}, {8, 0, kErrServerUnreachable, kErrServerUnreachable},
      {8, 0, 0, kErrNone},     {7, 0, 0, kErrNoData},
      {9, 0, -5, kErrNoData},  {7, 1, -5, kErrNone},
      {9, 1, 0, kErrNone},     {0, 0, 0, kErrNoData},
  };
  FakeHandle h;
  h.Magic = kFakeMagic;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " results " << c.has_results);
    h.LastError = c.last_error;
    h.State = c.state;
    h.HasResults = c.has_results;
    EXPECT_EQ(CheckResultGetter(&h, kFakeMagic), c.expected);
  }
  // The same handle under another kind's tag is refused before the rule is applied.
  EXPECT_EQ(CheckResultGetter(&h, kMagicVoip), kErrInvalidHandle);
}

// FailState stores the error through SetLastTestError, so GetLastTestError on this thread reads it
// back; the reset to 0 first rules out a leftover value.
TEST(HandleCheckTest, FailStateSetsLastErrorThenState) {
  FakeHandle h;
  SetLastTestError(0);
  FailState(h.State, kErrServerBusy);
  EXPECT_EQ(LoadState(h.State), kStateFailed);
  EXPECT_EQ(GetLastTestError(), kErrServerBusy);
}

// Shared by the test and SlowWorker: release lets the worker finish, done proves the body ran, and
// busy is the word StartThread raises and the worker clears.
struct Work {
  std::atomic<int32_t> busy{0};
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
};

// Polls release every 5 ms, then sets done before clearing busy, so whoever sees busy at 0 also
// sees done.
void SlowWorker(void* arg) {
  auto* w = static_cast<Work*>(arg);
  while (!w->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  w->done = true;
  w->busy = 0;  // the worker's last act
}

// With wait 0 StartThread returns while the worker is still parked on release, so busy is still 1
// and done still false.
TEST(StartThreadTest, NoWaitReturnsWhileBusy) {
  Work w;
  ASSERT_EQ(StartThread(SlowWorker, &w, 0, &w.busy), 1);
  EXPECT_EQ(w.busy.load(), 1);
  EXPECT_FALSE(w.done.load());
  w.release = true;
  ASSERT_TRUE(WaitUntil([&] { return w.busy.load() == 0; }));
  EXPECT_TRUE(w.done.load());
}

// The releaser lets go after 200 ms. StartThread with wait 1 must not return before the worker
// clears busy, so done is already set. Because busy is polled once a second, this test takes about
// a second.
TEST(StartThreadTest, WaitReturnsOnlyWhenBusyIsClear) {
  Work w;
  std::thread releaser([&w] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    w.release = true;
  });
  ASSERT_EQ(StartThread(SlowWorker, &w, 1, &w.busy), 1);
  EXPECT_TRUE(w.done.load());
  EXPECT_EQ(w.busy.load(), 0);
  releaser.join();
}

// A null busy word with wait 1 takes the join path, so ran is already set on return.
TEST(StartThreadTest, WaitWithoutBusyWordJoins) {
  std::atomic<bool> ran{false};
  ASSERT_EQ(StartThread([&ran] { ran = true; }, 1, nullptr), 1);
  EXPECT_TRUE(ran.load());
}

// The log is sized and reset first so the failure line can be found. release is set so a worker
// that did start would exit at once; done staying false shows it never ran.
TEST(StartThreadTest, FailureLogsClearsBusyAndReturnsZero) {
  ASSERT_EQ(SetEngineLogSize(32000), 0);
  ASSERT_EQ(ResetEngineLog("T"), 0);
  Work w;
  w.release = true;
  FailThreadStartsForTest(true);
  int rc = StartThread(SlowWorker, &w, 1, &w.busy);
  FailThreadStartsForTest(false);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(w.busy.load(), 0);
  EXPECT_FALSE(w.done.load());
  std::string text;
  ASSERT_EQ(GetEngineLog(&text), 0);
  EXPECT_NE(text.find("StartThread failed\n"), std::string::npos);
}

// Adds the worker thread that StartHandleWorker launches and DestroyHandle joins; it has no
// HasResults word.
struct WorkerHandle : HandleHeader {
  std::atomic<int32_t> State{kStateInitialising};
  std::thread worker;
};

// A worker as the engines write it: runs until told to stop, clears Busy last.
void StopOnTerminate(WorkerHandle* h) {
  while (h->Terminate.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Published before Busy is cleared, so a waiter that sees Busy 0 already finds State 9.
  PublishState(h, kStateTerminated);
  h->Busy.store(0);
}

// Terminate is set before the start, so the worker exits at once and wait 1 joins it. The second
// half forces a refused start: the body never runs, Busy is lowered, and the handle holds
// kErrThreadStart and State 8.
TEST(HandleWorkerTest, StartRunsTheWorkerOrFailsTheHandle) {
  WorkerHandle h;
  h.Terminate = 1;
  ASSERT_EQ(StartHandleWorker(&h, 1, [&h] { StopOnTerminate(&h); }), kErrNone);
  EXPECT_EQ(LoadState(h.State), kStateTerminated);
  EXPECT_EQ(h.Busy.load(), 0);

  WorkerHandle refused;
  bool ran = false;
  FailThreadStartsForTest(true);
  EXPECT_EQ(StartHandleWorker(&refused, 0, [&ran] { ran = true; }), kErrThreadStart);
  FailThreadStartsForTest(false);
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused.Busy.load(), 0);
  EXPECT_EQ(refused.LastError.load(), kErrThreadStart);
  EXPECT_EQ(LoadState(refused.State), kStateFailed);
}

// kWhenRunning logs only when Busy was 1 at the stop; kAlways logs even for a handle that never
// had a worker. The trace number is the log kind times 10 plus 1 when running.
TEST(HandleWorkerTest, DestroyStopsTheWorkerLogsAsAskedAndFreesOnce) {
  struct Case {
    DestroyLog log;
    bool running;
    bool logged;
  };
  const Case cases[] = {
      {DestroyLog::kNone, true, false},         {DestroyLog::kAlways, false, true},
      {DestroyLog::kAlways, true, true},        {DestroyLog::kWhenRunning, true, true},
      {DestroyLog::kWhenRunning, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.log) * 10 + (c.running ? 1 : 0));
    ASSERT_EQ(SetEngineLogSize(32000), 0);
    ASSERT_EQ(ResetEngineLog(""), 0);
    // Released from unique_ptr because DestroyHandle takes ownership and deletes the record
    // itself.
    WorkerHandle* h = std::make_unique<WorkerHandle>().release();
    h->Magic = kFakeMagic;
    // Without a worker Busy stays 0 and no thread is joinable, so the destroy returns at once.
    if (c.running) {
      ASSERT_EQ(StartHandleWorker(h, 0, [h] { StopOnTerminate(h); }), kErrNone);
    }
    int freed = 0;
    EXPECT_EQ(DestroyHandle(h, kFakeMagic, c.log, [&freed](WorkerHandle*) { ++freed; }), kErrNone);
    // before_free ran exactly once, in the destroy that cleared the tag.
    EXPECT_EQ(freed, 1);
    std::string text;
    ASSERT_EQ(GetEngineLog(&text), 0);
    EXPECT_EQ(text.find("Terminating Test\n") != std::string::npos, c.logged) << text;
    EXPECT_EQ(text.find("Test Terminated\n") != std::string::npos, c.logged) << text;
  }
}

// Each refused call writes 0 through state, replacing the -1 set before it; a null state pointer
// is allowed and only the code comes back.
TEST(HandleWorkerTest, StateGetterRefusesAnythingButTheKind) {
  WorkerHandle h;
  int state = -1;
  EXPECT_EQ(GetHandleState<WorkerHandle>(nullptr, kFakeMagic, &state), kErrInvalidHandle);
  EXPECT_EQ(state, 0);
  h.Magic = kMagicCapacity;
  state = -1;
  EXPECT_EQ(GetHandleState(&h, kFakeMagic, &state), kErrInvalidHandle);
  EXPECT_EQ(state, 0);
  h.Magic = kFakeMagic;
  // With no run of its own the handle uses the active run; while that run has had no target
  // refused, State becomes 7.
  PublishState(&h, kStateComplete);
  EXPECT_EQ(GetHandleState(&h, kFakeMagic, &state), kErrNone);
  EXPECT_EQ(state, kStateComplete);
  EXPECT_EQ(GetHandleState(&h, kFakeMagic, nullptr), kErrNone);
}

}  // namespace
}  // namespace ombrel::engine
