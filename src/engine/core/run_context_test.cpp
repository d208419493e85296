#include "engine/core/run_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/run_info.h"

namespace ombrel::engine {
namespace {

// What one run leaves behind, as read on its own thread.
struct Seen {
  int error = 0;
  std::string log;
  std::string connection;
};

// Two tests run at the same time, each on its own thread with its own run,
// and each writes its error, log lines and connection text many times over.
// Neither may see anything of the other.
TEST(RunContextTest, ConcurrentRunsKeepTheirOwnState) {
  ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
  struct Case {
    const char* title;
    int error;
    const char* connection;
    const char* line;
  } cases[] = {
      {"Run A\n", kErrServerUnreachable, "WiFi", "a-line\n"},
      {"Run B\n", kErrServerBusy, "Ethernet", "b-line\n"},
  };
  std::atomic<int> ready{0};
  Seen seen[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      ScopedRun run(NewRunContext());
      ResetEngineLog(c.title);
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      for (int n = 0; n < 200; ++n) {
        SetLastTestError(c.error);
        SetConnectionText(c.connection);
        LogText(c.line);
      }
      // A thread the run starts works for the same run.
      std::atomic<int32_t> busy{0};
      StartThread([&busy] { busy.store(0); }, 1, &busy);
      seen[i].error = GetLastTestError();
      GetEngineLog(&seen[i].log);
      seen[i].connection = GetConnectionText();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].title);
    const Case& other = cases[1 - i];
    EXPECT_EQ(seen[i].error, cases[i].error);
    EXPECT_EQ(seen[i].connection, cases[i].connection);
    EXPECT_NE(seen[i].log.find(cases[i].title), std::string::npos);
    EXPECT_EQ(seen[i].log.find(other.title), std::string::npos);
    EXPECT_EQ(seen[i].log.find(other.line), std::string::npos);
  }
}

TEST(RunContextTest, StartedThreadsReportIntoTheirRun) {
  RunContextRef run = NewRunContext();
  ASSERT_TRUE(run);
  {
    ScopedRun attached(run);
    std::atomic<int32_t> busy{0};
    ASSERT_EQ(StartThread(
                  [&busy] {
                    SetLastTestError(kErrNoData);
                    busy.store(0);
                  },
                  1, &busy),
              1);
    EXPECT_EQ(GetLastTestError(), kErrNoData);
  }
  // Outside the run the process-wide word is untouched by it.
  SetLastTestError(0);
  EXPECT_EQ(run->last_error.load(), kErrNoData);
  EXPECT_EQ(GetLastTestError(), 0);
}

TEST(RunContextTest, ScopedRunRestoresThePreviousRun) {
  RunContextRef outer = NewRunContext();
  RunContextRef inner = NewRunContext();
  ScopedRun a(outer);
  {
    ScopedRun b(inner);
    EXPECT_EQ(CurrentRun(), inner);
  }
  EXPECT_EQ(CurrentRun(), outer);
}

// A run's log wraps like the shared log instead of growing without bound.
TEST(RunContextTest, CaptureIsBounded) {
  ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
  RunContextRef run = NewRunContext();
  run->limit = 1000;
  ScopedRun attached(run);
  ResetEngineLog("T");
  const std::string line(100, 'x');
  for (int i = 0; i < 100; ++i) LogText(line + "\n");
  std::string text;
  ASSERT_EQ(GetEngineLog(&text), 0);
  EXPECT_LT(text.size(), 1000u);
  EXPECT_NE(text.find(kLogBreakMarker), std::string::npos);
  EXPECT_TRUE(text.starts_with("\nT\n"));
}

}  // namespace
}  // namespace ombrel::engine
