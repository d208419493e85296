#include "engine/voip/voip_emodel.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/voip/voip_stats.h"

namespace ombrel::engine::voip {
namespace {

EModelLine G711(double delay_ms, double loss_pct, double burst = 1) {
  return {delay_ms, loss_pct, burst, 0, 25.1};
}

// The recommendation's own anchor: every parameter at its default rates 93.2.
TEST(EModel, ADefaultLineRatesAsTheRecommendationSays) {
  EXPECT_NEAR(EModelRating(G711(0, 0)), 93.2, 0.05);
  EXPECT_NEAR(EModelMos(93.2), 4.41, 0.005);
}

TEST(EModel, MosFollowsTheRatingAndStaysInItsRange) {
  const struct {
    double r;
    double mos;
  } cases[] = {{-5, 1}, {0, 1}, {50, 2.575}, {80, 4.024}, {100, 4.5}, {120, 4.5}};
  for (const auto& c : cases) EXPECT_NEAR(EModelMos(c.r), c.mos, 0.001) << c.r;
}

TEST(EModel, LossCostsTheEffectiveEquipmentImpairmentAndBurstsCostMore) {
  // Random 1 % loss on G.711 with concealment: Ie,eff = 95 / 26.1.
  EXPECT_NEAR(EModelRating(G711(60, 0)) - EModelRating(G711(60, 1)), 95 / 26.1, 1e-9);
  EXPECT_LT(EModelRating(G711(60, 2, 4)), EModelRating(G711(60, 2, 1)));
  // A bursts ratio below 1 is read as random loss.
  EXPECT_DOUBLE_EQ(EModelRating(G711(60, 2, 0.5)), EModelRating(G711(60, 2, 1)));
  // The codec's own impairment counts even without loss.
  EXPECT_NEAR(EModelRating(G711(60, 0)) - EModelRating({60, 0, 1, 11, 19}), 11, 1e-9);
  EXPECT_GE(EModelRating(G711(5000, 100)), 0);
}

TEST(EModel, DelayLowersTheRatingFasterPastTheInteractivityLimit) {
  double before = EModelRating(G711(0, 0));
  double drop_to_150 = 0;
  for (const double ms : {25.0, 50.0, 100.0, 150.0, 200.0, 300.0, 400.0}) {
    const double r = EModelRating(G711(ms, 0));
    EXPECT_LT(r, before) << ms;
    if (ms == 150) drop_to_150 = EModelRating(G711(0, 0)) - r;
    before = r;
  }
  // G.114: up to 150 ms one way most calls are unaffected; 400 ms is not.
  EXPECT_LT(drop_to_150, 5);
  EXPECT_LT(EModelRating(G711(400, 0)), 80);
}

TEST(EModel, BurstRatioComparesObservedBurstsWithRandomLoss) {
  const auto pattern = [](std::initializer_list<std::pair<int, bool>> runs) {
    std::vector<int32_t> received;
    for (const auto& [n, lost] : runs) received.insert(received.end(), n, lost ? kLost : 0);
    return received;
  };
  const struct {
    const char* name;
    std::vector<int32_t> received;
    double burst;
  } cases[] = {
      {"nothing lost", pattern({{100, false}}), 1},
      {"everything lost", pattern({{100, true}}), 1},
      {"empty", {}, 1},
      // One run of 10 among 100: one loss after 89 arrivals that have a
      // successor (p), one arrival after 10 losses (q).
      {"one burst", pattern({{45, false}, {10, true}, {45, false}}), 1 / (1.0 / 89 + 0.1)},
      // Losses that never follow each other are no burstier than chance.
      {"isolated", pattern({{9, false}, {1, true}, {9, false}, {1, true}, {9, false}}), 1},
  };
  for (const auto& c : cases) EXPECT_NEAR(BurstRatio(c.received), c.burst, 1e-9) << c.name;
}

TEST(EModel, TheStreamsRateChoosesTheCodecAndItsDelays) {
  EXPECT_STREQ(EModelCodecFor(160, 50).name, "G.711");
  EXPECT_STREQ(EModelCodecFor(20, 50).name, "G.729A");
  EXPECT_STREQ(EModelCodecFor(160, 0).name, "G.729A");
  // Half of a 40 ms round trip, a 20 ms frame and a 50 ms jitter buffer.
  EXPECT_DOUBLE_EQ(MouthToEarMs(40, 50, EModelCodecFor(160, 50), 50), 90);
  EXPECT_DOUBLE_EQ(MouthToEarMs(-1, 50, EModelCodecFor(20, 50), 0), 25);
}

}  // namespace
}  // namespace ombrel::engine::voip
