// Timers on the server's clock: with a stepped clock a wait ends exactly when
// the clock has reached it, and replaced or cancelled waits end as aborted.

#include "testserver/deadline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::testserver {
namespace {

class DeadlineTest : public ::testing::Test {
 protected:
  // Runs the loop for a short real while.
  void Spin() {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  std::function<void(const asio::error_code&)> Record(std::string name) {
    return [this, name](const asio::error_code& ec) {
      events_.push_back(name + (ec == asio::error::operation_aborted ? ":aborted"
                                : ec                                 ? ":error"
                                                                     : ":fired"));
    };
  }
  asio::io_context io_;
  platform::FakeClock clock_;
  Timekeeper keeper_{io_, clock_};
  std::vector<std::string> events_;
};

TEST_F(DeadlineTest, FiresWhenTheSteppedClockReachesIt) {
  Deadline d(keeper_);
  d.expires_after(std::chrono::milliseconds(1000));
  d.async_wait(Record("a"));
  Spin();
  clock_.Advance(999);
  keeper_.Recheck();
  Spin();
  EXPECT_TRUE(events_.empty());
  clock_.Advance(1);
  keeper_.Recheck();
  Spin();
  EXPECT_EQ(events_, std::vector<std::string>{"a:fired"});
  // A recheck with nothing waiting is harmless.
  keeper_.Recheck();
  Spin();
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(DeadlineTest, ReplacedAndCancelledWaitsEndAsAborted) {
  Deadline d(keeper_);
  d.expires_after(std::chrono::milliseconds(1000));
  d.async_wait(Record("first"));
  // A recheck in flight must not keep the replaced wait alive.
  keeper_.Recheck();
  d.expires_after(std::chrono::milliseconds(500));
  d.async_wait(Record("second"));
  Spin();
  EXPECT_EQ(events_, std::vector<std::string>{"first:aborted"});
  clock_.Advance(500);
  keeper_.Recheck();
  Spin();
  EXPECT_EQ(events_, (std::vector<std::string>{"first:aborted", "second:fired"}));
  d.expires_after(std::chrono::milliseconds(10));
  d.async_wait(Record("third"));
  keeper_.Recheck();
  d.cancel();
  clock_.Advance(10);
  keeper_.Recheck();
  Spin();
  EXPECT_EQ(events_.back(), "third:aborted");
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(DeadlineTest, ZeroFiresAtOnceWithoutARecheck) {
  Deadline d(keeper_);
  d.expires_after(std::chrono::milliseconds(0));
  d.async_wait(Record("now"));
  Spin();
  EXPECT_EQ(events_, std::vector<std::string>{"now:fired"});
}

}  // namespace
}  // namespace ombrel::testserver
