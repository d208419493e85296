#pragma once

// For tests only: a log file of the running test's own. ctest runs every test
// case in its own process, several at a time, so a fixed file name would let
// cases read each other's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ombrel::base {

inline std::string TestLogPath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("ombrel-") + (info ? info->test_suite_name() : "global") + "." +
                     (info ? info->name() : "none") + ".log";
  std::replace(name.begin(), name.end(), '/', '_');
  return ::testing::TempDir() + name;
}

}  // namespace ombrel::base
