#include "measurements/polled_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/core/handle.h"

namespace ombrel::measurements {
namespace {

using namespace std::chrono_literals;

TEST(PolledRun, TheRunWaitsForTheFirstPollOrAStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "poll");
    std::atomic<int> state{1};
    std::atomic<bool> past_wait{false};
    std::atomic<bool> saw_stop{false};
    PolledRun run;
    ASSERT_EQ(run.Start(&state,
                        [&] {
                          run.WaitForFirstPoll();
                          saw_stop.store(run.stopping());
                          past_wait.store(true);
                        }),
              0);
    EXPECT_EQ(state.load(), engine::kStateTesting);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(past_wait.load());
    if (stop) {
      run.RequestStop();
    } else {
      run.Polled();
      run.Polled();  // later polls change nothing
    }
    run.Join();
    EXPECT_TRUE(past_wait.load());
    EXPECT_EQ(saw_stop.load(), stop);
  }
}

TEST(PolledRun, AThreadThatCannotStartFailsTheTest) {
  std::atomic<int> state{1};
  bool ran = false;
  engine::FailThreadStartsForTest(true);
  PolledRun run;
  const int rc = run.Start(&state, [&] { ran = true; });
  engine::FailThreadStartsForTest(false);
  EXPECT_EQ(rc, engine::kErrThreadStart);
  EXPECT_EQ(state.load(), engine::kStateFailed);
  run.Join();
  EXPECT_FALSE(ran);
}

// An owner that never polls (the page went away at once) still ends: the
// destructor stops the wait and joins.
TEST(PolledRun, DestroyingAnUnpolledRunEndsIt) {
  std::atomic<int> state{1};
  std::atomic<bool> ended{false};
  {
    PolledRun run;
    ASSERT_EQ(run.Start(&state,
                        [&] {
                          run.WaitForFirstPoll();
                          ended.store(true);
                        }),
              0);
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace ombrel::measurements
