#include "testserver/random_source.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testserver/random_source_test_util.h"

namespace ombrel::testserver {
namespace {

TEST(RandomSourceTest, ValuesComeFromTheSourceGiven) {
  testing_support::CountingRandom random(0x0102A0);
  EXPECT_EQ(RandomHex(random, 5), "a0020");
  EXPECT_EQ(RandomWord(random), 0xA1020100'00000000ull);
  EXPECT_EQ(random.calls(), 2);
}

TEST(RandomSourceTest, TheDefaultIsTheOperatingSystemsSource) {
  // Nothing seeded by a counter or the time: values drawn one after another
  // in the same moment all differ.
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(RandomWord(OsRandomSource()));
  EXPECT_EQ(seen.size(), 64u);
  const std::string hex = RandomHex(OsRandomSource(), 40);
  EXPECT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RandomSourceDeathTest, AFailingSourceStopsTheServer) {
  testing_support::CountingRandom random;
  random.set_fail(true);
  EXPECT_DEATH(RandomWord(random), "the random source failed");
}

}  // namespace
}  // namespace ombrel::testserver
