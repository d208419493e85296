// Prints the engine's G.107 rating for lines read from standard input, one a
// line: "round_trip_ms loss_pct burst_ratio packet_bytes packets_per_second
// jitter_buffer_ms". The E-model bench compares its answers with a
// computation of its own.

#include <cstdio>

#include "engine/voip/voip_emodel.h"

int main() {
  using namespace ombrel::engine::voip;
  double rtt = 0;
  double loss = 0;
  double burst = 1;
  unsigned bytes = 0;
  int pps = 0;
  int buffer = 0;
  while (std::scanf("%lf %lf %lf %u %d %d", &rtt, &loss, &burst, &bytes, &pps, &buffer) == 6) {
    const EModelCodec& codec = EModelCodecFor(bytes, pps);
    EModelLine line;
    line.one_way_delay_ms = MouthToEarMs(rtt, pps, codec, buffer);
    line.loss_pct = loss;
    line.burst_ratio = burst;
    line.ie = codec.ie;
    line.bpl = codec.bpl;
    const double r = EModelRating(line);
    std::printf("%s %.1f %.4f %.4f\n", codec.name, line.one_way_delay_ms, r, EModelMos(r));
  }
  return 0;
}
