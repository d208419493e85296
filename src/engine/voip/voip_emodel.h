#pragma once

// The ITU-T G.107 E-model for one direction of a simulated call: the
// transmission rating R and the MOS it predicts. It sits beside the engine's
// own MOS (which pages and stored reports have always read) because that one
// charges loss far more than the standard does; the two answer different
// questions and both are reported.
//
// Every G.107 parameter that the run cannot know (loudness ratings, room
// noise, echo loss, side tone) takes the recommendation's default value, so a
// perfect line rates R = 93.2, as G.107 says it should.

#include <cstdint>
#include <span>

namespace ombrel::engine::voip {

// Equipment impairment of the codec the stream stands for (G.113 Appendix I).
struct EModelCodec {
  const char* name;
  double ie;          // equipment impairment factor
  double bpl;         // packet-loss robustness factor
  double extra_ms;    // look-ahead and processing delay beyond one frame
};

// The codec a stream of this payload rate simulates: 64 kbit/s and more is
// G.711 with packet loss concealment, less than that G.729A, the usual pair
// on voice lines.
const EModelCodec& EModelCodecFor(uint32_t packet_bytes, int packets_per_second_per_line);

struct EModelLine {
  double one_way_delay_ms = 0;  // mouth to ear: network, frame, jitter buffer
  double loss_pct = 0;          // lost, or too late for the jitter buffer
  double burst_ratio = 1;       // 1 for random loss, above 1 for bursty loss
  double ie = 0;
  double bpl = 25.1;
};

// R from 0 to 100 (G.107 clause 7 with the default values of its Table 3).
double EModelRating(const EModelLine& line);
// The MOS (conversational quality, estimated) that R predicts (G.107 Annex B).
double EModelMos(double r);

// BurstR of G.107 (clause 7.2) from the arrival list of a stream (lost
// packets are kLost): the mean length of the observed loss bursts over the
// mean length expected under random loss of the same rate. 1 when nothing or
// everything was lost.
double BurstRatio(std::span<const int32_t> received_ms);

// The one-way delay the listener hears on a line: half the measured round
// trip, one frame, the codec's extra delay and the jitter buffer's depth.
double MouthToEarMs(double round_trip_ms, int packets_per_second_per_line,
                    const EModelCodec& codec, int jitter_buffer_ms);

}  // namespace ombrel::engine::voip
