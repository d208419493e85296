#include "testserver/store_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "platform/wait_until_test_util.h"

namespace ombrel::testserver {
namespace {

using platform::testing_support::WaitUntil;

class StoreWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTempDir(std::string("ombrel-store-worker-") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-");
    std::filesystem::remove_all(dir_);
    std::string error;
    auto store = ReportStore::Open(dir_.string(), &error);
    ASSERT_TRUE(store) << error;
    worker_ = std::make_unique<StoreWorker>(loop_, std::move(store));
  }
  void TearDown() override {
    worker_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  asio::io_context loop_{1};
  std::unique_ptr<StoreWorker> worker_;
};

TEST_F(StoreWorkerTest, ResultsComeBackOnTheLoopInOrder) {
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::string> seen;
  const auto body = ParseReportBody("plugin=speed&a=1");
  ASSERT_TRUE(body);
  worker_->Run(
      [&](ReportStore& store) {
        EXPECT_NE(std::this_thread::get_id(), loop_thread);
        return store.Add(*body, "plugin=speed&a=1", "127.0.0.1", "2026-01-01T00:00:00Z");
      },
      [&](std::optional<std::optional<StoredIds>> ids) {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        ASSERT_TRUE(ids && *ids);
        seen.push_back("stored " + std::to_string((*ids)->report_id));
      });
  // A job that fails gives nullopt, and the next one still runs.
  worker_->Run([](ReportStore&) -> int { throw std::runtime_error("no memory"); },
               [&](std::optional<int> r) { seen.push_back(r ? "a result" : "failed"); });
  worker_->Run([](ReportStore& store) { return store.Count(); },
               [&](std::optional<int64_t> n) {
                 seen.push_back("count " + std::to_string(n.value_or(-1)));
                 loop_.stop();
               });
  const auto guard = asio::make_work_guard(loop_);
  loop_.run_for(std::chrono::seconds(10));
  EXPECT_EQ(seen, (std::vector<std::string>{"stored 1", "failed", "count 1"}));
}

// Reports that wait while the writer is busy are stored in one group, each
// acknowledged with its own ids once the group is committed.
TEST_F(StoreWorkerTest, WaitingReportsAreCommittedAsAGroup) {
  std::string error;
  auto store = ReportStore::Open(dir_.string() + "-grouped", &error);
  ASSERT_TRUE(store) << error;
  auto reader = ReportStore::OpenReader(store->path(), &error);
  ASSERT_TRUE(reader) << error;
  StoreWorker grouped(loop_, std::move(store), true);
  std::promise<void> release;
  std::promise<void> begun;
  grouped.Run(
      [wait = release.get_future().share(), &begun](ReportStore&) {
        begun.set_value();
        return (wait.wait(), 0);
      },
      [](std::optional<int>) {});
  // Reports queued before the worker took the blocking job would share its
  // group, so they are queued only once it runs.
  begun.get_future().wait();
  constexpr int kReports = 10;
  std::vector<int64_t> ids;
  std::vector<int64_t> seen_stored;
  const auto body = ParseReportBody("plugin=act");
  ASSERT_TRUE(body);
  for (int i = 0; i < kReports; ++i) {
    grouped.Run([&body](ReportStore& s) { return s.Add(*body, "plugin=act", "127.0.0.1", "t"); },
                [&](std::optional<std::optional<StoredIds>> r) {
                  ASSERT_TRUE(r && *r);
                  ids.push_back((*r)->report_id);
                  seen_stored.push_back(reader->Count());
                  if (ids.size() == kReports) loop_.stop();
                });
  }
  release.set_value();
  const auto guard = asio::make_work_guard(loop_);
  loop_.run_for(std::chrono::seconds(10));
  ASSERT_EQ(ids.size(), static_cast<size_t>(kReports));
  for (int i = 0; i < kReports; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i + 1);
  // Every acknowledgement comes after the whole group is stored.
  EXPECT_EQ(seen_stored, std::vector<int64_t>(kReports, kReports));
  grouped.Stop();
  std::filesystem::remove_all(dir_.string() + "-grouped");
}

// Stopping waits for the job that runs; jobs not begun never run, and what
// they hold is let go on the stopping thread, not the worker's.
TEST_F(StoreWorkerTest, StopDropsJobsNotBegun) {
  std::promise<void> release;
  std::promise<void> begun;
  auto held = std::make_shared<int>(0);
  bool later_ran = false;
  worker_->Run(
      [&, wait = release.get_future().share()](ReportStore&) {
        begun.set_value();
        wait.wait();
        return 1;
      },
      [](std::optional<int>) {});
  worker_->Run(
      [&](ReportStore&) {
        later_ran = true;
        return 2;
      },
      [held](std::optional<int>) {});
  begun.get_future().wait();
  // Let go once the stop has been asked for: from then on the worker takes
  // no job, and one handed to it is let go at once (one taken before waits,
  // never begun, and goes with the stop).
  std::thread releaser([&] {
    WaitUntil(
        [&] {
          auto probe = std::make_shared<int>(0);
          worker_->Run([probe](ReportStore&) { return 0; }, [](std::optional<int>) {});
          return probe.use_count() == 1;
        },
        5000);
    release.set_value();
  });
  worker_->Stop();
  releaser.join();
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(held.use_count(), 1);
  // Nothing is taken after the stop.
  worker_->Run([&](ReportStore&) { return later_ran = true; }, [](std::optional<bool>) {});
  worker_.reset();
  EXPECT_FALSE(later_ran);
}

}  // namespace
}  // namespace ombrel::testserver
