#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/speed.h"

namespace ombrel::tests {
namespace {

using engine::DataTime;

// One entry per ms from ms 1, after a first entry at 0 that only starts the
// count: `count` entries of `bytes` for each (count, bytes) run.
std::vector<DataTime> Runs(std::initializer_list<std::pair<int, uint32_t>> runs) {
  std::vector<DataTime> v = {{0, 1}};
  uint32_t ms = 0;
  for (const auto& [count, bytes] : runs) {
    for (int i = 0; i < count; ++i) v.push_back({++ms, bytes});
  }
  return v;
}

TEST(SpeedBucketTextTest, Table) {
  struct Case {
    const char* name;
    std::vector<DataTime> times;
    const char* want;
  } cases[] = {
      {"no data", {}, "&sa=&sas=&ha=0.000000"},
      // 625 bytes per ms is exactly 5 Mbit/s: the bound belongs to its bucket.
      {"rate on a bound", Runs({{10, 625}}), "&sa=5,10,5.0,100.0;&sas=&ha=5.000000"},
      // One ms at 50 Mbit/s among 199 at 5 is below 0.9 % and pooled.
      {"small share pooled", Runs({{199, 625}, {1, 6250}}),
       "&sa=5,199,5.0,99.5;&sas=0.5,50.0&ha=5.000000"},
      // The third fastest equals the first bucket's speed and is dropped:
      // (40 x 30 + 20 x 30) / 60.
      {"three qualifying buckets", Runs({{40, 625}, {30, 2500}, {30, 5000}}),
       "&sa=5,40,5.0,40.0;20,30,20.0,30.0;40,30,40.0,30.0;&sas=&ha=30.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpeedBucketText(c.times), c.want);
  }
}

}  // namespace
}  // namespace ombrel::tests
