/*
 * Checks the figures against streams worked by hand. Stream turns per-packet transits into send
 * times 20 ms apart and arrivals, keeping kLost for lost packets. Separate cases cover the loss,
 * window, discard, jitter and mean figures, run counting of order, the MOS bands, per-packet
 * jitter, and times at the ends of the 32-bit range, which must neither wrap nor read as lost.
 */
#include "engine/voip/voip_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrel::engine::voip {
namespace {

constexpr int32_t L = kLost;

// Send times 20 ms apart; arrivals = send + transit, or lost.
struct Stream {
  std::vector<int32_t> sent, recv;
  // A lost transit stays kLost rather than being added to the send time.
  explicit Stream(const std::vector<int32_t>& transits) {
    for (size_t i = 0; i < transits.size(); ++i) {
      sent.push_back(static_cast<int32_t>(i) * 20);
      recv.push_back(transits[i] == L ? L : sent.back() + transits[i]);
    }
  }
};

TEST(VoipStats, WorkedFigures) {
  struct Case {
    const char* name;
    std::vector<int32_t> transits;
    StreamSettings settings;
    int32_t loss, worst, discards, avg_jitter, max_jitter, mean_transit;
  };
  // Two losses in exactly 100 packets fill one window: worst 2, loss 2 % = 200.
  std::vector<int32_t> hundred(100, 5);
  hundred[10] = hundred[11] = L;
  // Settings are {loss_window, discard_ms, rfc_jitter}. With 3 packets and a window of 100, worst
  // stays 0, and 2 of 3 lost rounds to 6667.
  const Case cases[] = {
      {"steady", {5, 5, 5, 5}, {}, 0, 0, 0, 0, 0, 50},
      // Mean 5 ms: every packet 5 ms off it, beyond a 4 ms buffer.
      {"deviation", {0, 10, 0, 10}, {100, 4, false}, 0, 0, 10000, 50, 50, 50},
      // RFC 3550, J scaled by 16: 0, 10, 19, 28 -> mean 57/64, max 28/16.
      {"rfc estimator", {0, 10, 0, 10}, {100, 50, true}, 0, 0, 0, 8, 17, 50},
      // Exactly one window of 100 packets.
      {"one window", hundred, {}, 200, 2, 0, 0, 0, 50},
      {"window longer than the stream", {L, L, 5}, {}, 6667, 0, 0, 0, 0, 50},
      {"all lost", {L, L}, {}, 10000, 0, 0, -1, -1, 0},
  };
  for (const auto& c : cases) {
    const Stream s(c.transits);
    const StreamFigures f = ComputeFigures(s.sent, s.recv, c.settings);
    EXPECT_EQ(f.loss_pct100, c.loss) << c.name;
    EXPECT_EQ(f.worst_window_lost, c.worst) << c.name;
    EXPECT_EQ(f.discard_pct100, c.discards) << c.name;
    EXPECT_EQ(f.avg_jitter10, c.avg_jitter) << c.name;
    EXPECT_EQ(f.max_jitter10, c.max_jitter) << c.name;
    EXPECT_EQ(f.mean_transit10, c.mean_transit) << c.name;
  }
}

// After 50, the arrivals 1 to 4 all come earlier and form one run, so 4 count. Losses before any
// run member never count.
TEST(VoipStats, OrderRunsCountEachPacketOnce) {
  struct Case {
    std::vector<int32_t> arrivals;
    int32_t out_of_order;
  };
  const Case cases[] = {
      {{10, 20, 30}, 0},
      {{10, 30, 20, 25, 40}, 2},
      {{10, 30, 20, L, 25, 40}, 3},  // a loss inside the run counts with it
      {{10, 30, 20, L, 40}, 1},      // a loss after the run does not
      {{L, L, 5}, 0},
      {{50, 1, 2, 3, 4}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountOutOfOrder(c.arrivals), c.out_of_order);
    EXPECT_LE(CountOutOfOrder(c.arrivals), static_cast<int32_t>(c.arrivals.size()));
  }
  // With every send at 0, only the arrivals matter: 3 of 5 in order is 6000.
  const std::vector<int32_t> sent = {0, 0, 0, 0, 0};
  EXPECT_EQ(ComputeFigures(sent, std::vector<int32_t>{10, 30, 20, 25, 40}, {}).order_pct100, 6000);
}

// Edges: 1000 tenths is 100 ms, giving 4.3 - 2.8 = 1.5; 1 % loss gives 3.0; 5 % gives 1.0.
TEST(VoipStats, MosFollowsItsTwoTerms) {
  struct Case {
    int32_t jitter10, loss100, mos10;
  };
  const Case cases[] = {
      {100, 50, 36},                   // min(4.02, 3.65)
      {1500, 200, 12},                 // min(1.25, 2.5)
      {2500, 0, 10},                   // jitter above 200 ms
      {0, 0, 43},      {1000, 0, 15},  // 100 ms, last of the first jitter band
      {0, 100, 30},                    // 1 %, last of the first loss band
      {0, 500, 10},                    // 5 %
      {0, 600, 10},                    // above 5 %
      {-1, 0, 0},                      // nothing arrived
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MosTimes10(c.jitter10, c.loss100), c.mos10) << c.jitter10 << " " << c.loss100;
  }
}

// Transits 0, 10, 0 average 3.33 ms, so 33 tenths. The lost packet writes 0 over the 99 fill.
TEST(VoipStats, JitterDetailPerPacket) {
  const Stream s({0, 10, L, 0});
  std::vector<int32_t> out(4, 99);
  JitterDetail(s.sent, s.recv, 33, false, out);
  EXPECT_EQ(out, (std::vector<int32_t>{-33, 67, 0, -33}));
  JitterDetail(s.sent, s.recv, 33, true, out);
  EXPECT_EQ(out, (std::vector<int32_t>{0, 6, 0, 11}));
}

// The first transit is close to 2^32 ms, which only 64-bit sums hold. INT32_MAX is not kLost, so
// both packets count as received.
TEST(VoipStats, ExtremeTimesDoNotOverflow) {
  const std::vector<int32_t> sent = {INT32_MIN + 1, 0};
  const std::vector<int32_t> recv = {INT32_MAX, INT32_MAX};
  const StreamFigures f = ComputeFigures(sent, recv, {});
  EXPECT_GT(f.max_jitter10, 0);
  EXPECT_EQ(f.received, 2);
}

}  // namespace
}  // namespace ombrel::engine::voip
