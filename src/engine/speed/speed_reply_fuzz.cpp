// What a test server sends back to the speed engine: the binary upload report,
// the HTTP upload report with the TCP statistics after it, the statistics
// after a download, and the reply to a posted report. None of it may crash the
// engine or write outside the per-millisecond array, whatever the counts say.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/report.h"
#include "engine/speed/speed_handle.h"

using namespace ombrel::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  SpeedTestHandle handle;
  handle.run_length = 100;
  AllocateSpeedSessions(&handle, 1);

  speed::UploadReportDecoder decoder;
  // Pieces of varying size, as a socket delivers them.
  size_t at = 0;
  for (size_t step = 1; at < size; step = step % 13 + 1) {
    const size_t n = std::min(step, size - at);
    decoder.Feed(data + at, n);
    at += n;
  }
  AddUploadSamples(&handle, decoder.samples().data(), decoder.samples().size());

  speed::AcmMetrics metrics;
  speed::HttpUploadReportParser http(&metrics);
  std::vector<speed::UploadSample> samples;
  http.Feed(data, size, [&](const speed::UploadSample& s) { samples.push_back(s); });
  AddUploadSamples(&handle, samples.data(), samples.size());

  speed::AcmMetrics after_download;
  speed::StreamMatcher marker(speed::kMetricsMarker);
  const size_t end = marker.Feed(data, size);
  speed::KeyValueParser parser;
  if (end != std::string_view::npos) parser.FeedMetrics(data + end, size - end, &after_download);
  MergeSessionMetrics({&metrics, &after_download});

  int report_id = 0;
  int test_id = 0;
  ParseReportReply(text, &report_id, &test_id);
  return 0;
}
