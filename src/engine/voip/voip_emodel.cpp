/*
 * Works out the ITU-T G.107 E-model for one direction of a call. The parts that depend on nothing
 * measured (No, Ro, Is) are computed once and cached. EModelRating then subtracts the delay
 * impairment and an effective equipment impairment built from loss and burstiness, and clamps R to
 * 0..100; EModelMos maps that R to a MOS. EModelCodecFor, BurstRatio and MouthToEarMs produce the
 * inputs an EModelLine holds: the codec's ie and bpl, the burst ratio and the one-way delay.
 */
#include "engine/voip/voip_emodel.h"

#include <algorithm>
#include <cmath>

#include "engine/voip/voip_stats.h"

namespace ombrel::engine::voip {

namespace {

// G.107 Table 3 defaults for the parameters a network test cannot observe.
constexpr double kSlr = 8;
constexpr double kRlr = 2;
constexpr double kStmr = 15;
constexpr double kLstr = 18;
constexpr double kDs = 3;
constexpr double kTelr = 65;
constexpr double kWepl = 110;
constexpr double kQdu = 1;
constexpr double kNc = -70;
constexpr double kNfor = -64;
constexpr double kPs = 35;
constexpr double kPr = 35;
constexpr double kA = 0;
constexpr double kMt = 100;  // mT: delay (ms) from which Idd grows
constexpr double kSt = 1;    // sT: its sensitivity

// Turns a level in dB into a power ratio, 10^(x/10); for example x = -70 gives 1e-7.
double Log10Pow(double x) {
  return std::pow(10.0, x / 10.0);
}

// Ro and Is depend on nothing the run measures; they are worked out once.
struct Basic {
  double no;
  double ro;
  // Is is the sum of Iolr, Ist and Iq, formed in the last line of MakeBasic.
  double is;
};

Basic MakeBasic() {
  const double olr = kSlr + kRlr;
  const double nfo = kNfor + kRlr;
  const double pre = kPr + 10 * std::log10(1 + Log10Pow(10 - kLstr));
  const double nor = kRlr - 121 + pre + 0.008 * (pre - 35) * (pre - 35);
  const double nos = kPs - kSlr - kDs - 100 + 0.004 * std::pow(kPs - olr - kDs - 14, 2);
  // The four noise sources are added as powers, not as dB, and the sum is turned back into dB; Ro
  // follows from it.
  const double no = 10 * std::log10(Log10Pow(kNc) + Log10Pow(nos) + Log10Pow(nor) + Log10Pow(nfo));
  const double ro = 15 - 1.5 * (kSlr + no);

  const double xolr = olr + 0.2 * (64 + no - kRlr);
  const double iolr = 20 * (std::pow(1 + std::pow(xolr / 8, 8), 1.0 / 8) - xolr / 8);
  // The side tone with the talker echo at T = 0: STMRo = STMR to within 1e-5.
  const double stmro = -10 * std::log10(Log10Pow(-kStmr) + Log10Pow(-kTelr));
  const double ist = 12 * std::pow(1 + std::pow((stmro - 13) / 6, 8), 1.0 / 8) -
                     28 * std::pow(1 + std::pow((stmro + 1) / 19.4, 35), 1.0 / 35) -
                     13 * std::pow(1 + std::pow((stmro - 3) / 33, 13), 1.0 / 13) + 29;
  const double q = 37 - 15 * std::log10(kQdu);
  const double g = 1.07 + 0.258 * q + 0.0602 * q * q;
  const double z = 46.0 / 30 - g / 40;
  const double y = (ro - 100) / 15 + 46.0 / 8.4 - g / 9;
  const double iq = 15 * std::log10(1 + std::pow(10.0, y) + std::pow(10.0, z));
  return {no, ro, iolr + ist + iq};
}

const Basic& BasicValues() {
  // A function-local static is built once, thread-safely, on first use; every later call returns
  // the same values.
  static const Basic basic = MakeBasic();
  return basic;
}

// Delay impairment: talker echo over the echo path (T, taken as the one-way
// delay), listener echo over the round trip (Tr = 2 Ta) and the absolute
// delay itself (Ta).
double DelayImpairment(double ta) {
  const Basic& b = BasicValues();
  const double t = ta;
  const double tr = 2 * ta;
  const double roe = -1.5 * (b.no - kRlr);
  const double terv =
      kTelr - 40 * std::log10((1 + t / 10) / (1 + t / 150)) + 6 * std::exp(-0.3 * t * t);
  const double re = 80 + 2.5 * (terv - 14);
  // The factor (1 - exp(-t)) makes the talker-echo term vanish at zero delay.
  const double idte =
      ((roe - re) / 2 + std::sqrt((roe - re) * (roe - re) / 4 + 100) - 1) * (1 - std::exp(-t));
  const double rle = 10.5 * (kWepl + 7) * std::pow(tr + 1, -0.25);
  const double idle = (b.ro - rle) / 2 + std::sqrt((b.ro - rle) * (b.ro - rle) / 4 + 169);
  double idd = 0;
  // Idd stays 0 up to mT = 100 ms; at Ta = 200 ms, x = 1 and Idd comes to about 3.0.
  if (ta > kMt) {
    const double x = std::log10(ta / kMt) / std::log10(2.0);
    idd = 25 * (std::pow(1 + std::pow(x, 6 * kSt), 1 / (6 * kSt)) -
                3 * std::pow(1 + std::pow(x / 3, 6 * kSt), 1 / (6 * kSt)) + 2);
  }
  return idte + idle + idd;
}

constexpr EModelCodec kG711{"G.711", 0, 25.1, 0};
constexpr EModelCodec kG729{"G.729A", 11, 19.0, 5};

}  // namespace

const EModelCodec& EModelCodecFor(uint32_t packet_bytes, int packets_per_second_per_line) {
  // Taking the larger of the rate and 1 keeps a zero rate from reaching the product. For example,
  // 160 bytes at 50 pps is 64000 bit/s and picks G.711, while 20 bytes at 50 pps is 8000 bit/s and
  // picks G.729A.
  const double bits_per_second = 8.0 * packet_bytes * std::max(packets_per_second_per_line, 1);
  return bits_per_second >= 64000 ? kG711 : kG729;
}

double EModelRating(const EModelLine& line) {
  const Basic& b = BasicValues();
  const double ppl = std::clamp(line.loss_pct, 0.0, 100.0);
  const double burst = std::max(line.burst_ratio, 1.0);
  // With no loss, Ie-eff equals ie. With ie 0, bpl 25.1, 1% random loss and BurstR 1, it is 95 * 1
  // / (1 + 25.1), about 3.6.
  const double ie_eff = line.ie + (95 - line.ie) * ppl / (ppl / burst + line.bpl);
  const double r =
      b.ro - b.is - DelayImpairment(std::max(line.one_way_delay_ms, 0.0)) - ie_eff + kA;
  return std::clamp(r, 0.0, 100.0);
}

double EModelMos(double r) {
  // At R = 93.2 the polynomial gives about 4.41.
  if (r <= 0) return 1;
  if (r >= 100) return 4.5;
  return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
}

double BurstRatio(std::span<const int32_t> received_ms) {
  // The two-state model of G.107: p = P(lost | previous arrived),
  // q = P(arrived | previous lost), BurstR = 1 / (p + q).
  int64_t arrived_then_lost = 0;
  int64_t arrived_before = 0;
  int64_t lost_then_arrived = 0;
  int64_t lost_before = 0;
  // Each pair of consecutive packets is counted once, so the first packet serves only as a
  // predecessor.
  for (size_t i = 1; i < received_ms.size(); ++i) {
    const bool was_lost = received_ms[i - 1] == kLost;
    const bool lost = received_ms[i] == kLost;
    if (was_lost) {
      ++lost_before;
      if (!lost) ++lost_then_arrived;
    } else {
      ++arrived_before;
      if (lost) ++arrived_then_lost;
    }
  }
  // A list shorter than two packets leaves both counts at zero and also returns 1.
  if (arrived_before == 0 || lost_before == 0) return 1;
  const double p = static_cast<double>(arrived_then_lost) / static_cast<double>(arrived_before);
  const double q = static_cast<double>(lost_then_arrived) / static_cast<double>(lost_before);
  if (p + q <= 0) return 1;
  // For arrived, arrived, lost, lost, arrived, arrived: p = 1/3, q = 1/2, so BurstR = 1.2.
  return std::max(1.0, 1.0 / (p + q));
}

double MouthToEarMs(double round_trip_ms, int packets_per_second_per_line,
                    const EModelCodec& codec, int jitter_buffer_ms) {
  const double frame_ms = 1000.0 / std::max(packets_per_second_per_line, 1);
  // With a 40 ms round trip, 50 pps, G.729A (5 ms) and a 40 ms jitter buffer: 20 + 20 + 5 + 40 =
  // 85 ms.
  return std::max(round_trip_ms, 0.0) / 2 + frame_ms + codec.extra_ms +
         std::max(jitter_buffer_ms, 0);
}

}  // namespace ombrel::engine::voip
