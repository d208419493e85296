// Runs one speed test through the engine API and prints its figures on one
// line of key=value pairs. For benchmarks and link tests.
//
//   ombrel-speedtest --server HOST:PORT [--upload] [--length MS] [--sessions N]
//                    [--transport 0|1|2] [--rtt N] [--buffer BYTES] [--no-latency]
//                    [--echo]
//
// --buffer sets the socket buffer of the measuring side (the engine's
// default is 64 KB, which caps a long or slow link below its rate).
// Round trips to the server's latency endpoint are measured before and
// during the transfer unless --no-latency; the line then ends with their
// figures (milliseconds with microsecond precision): lmethod, idrtt,
// ldrtt, ldrtt90, rpm, lanswered, llost.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/decimal.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/speed/speed_engine.h"
#include "platform/clock.h"
#include "platform/process.h"

using namespace ombrel::engine;

namespace {

double CpuSeconds() {
  return static_cast<double>(ombrel::platform::ProcessCpuTimeUs()) / 1e6;
}

int Usage(const char* program) {
  fprintf(stderr,
          "usage: %s --server HOST:PORT [--upload] [--length MS] [--sessions N]\n"
          "          [--transport 0|1|2] [--rtt N] [--buffer BYTES] [--no-latency]\n"
          "          [--echo]\n",
          program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int direction = kSpeedDownload;
  int length = 8000;
  int sessions = 1;
  int transport = kTransportSocket;
  int rtt = 0;
  int echo = 0;
  int buffer = 0;
  int latency = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&]() {
      return static_cast<int>(ombrel::base::LeadingDecimal(value(), INT_MIN, INT_MAX));
    };
    if (arg == "--server") {
      server = value();
    } else if (arg == "--upload") {
      direction = kSpeedUpload;
    } else if (arg == "--length") {
      length = number();
    } else if (arg == "--sessions") {
      sessions = number();
    } else if (arg == "--transport") {
      transport = number();
    } else if (arg == "--rtt") {
      rtt = number();
    } else if (arg == "--buffer") {
      buffer = number();
    } else if (arg == "--no-latency") {
      latency = 0;
    } else if (arg == "--echo") {
      echo = 1;
    } else {
      return Usage(argv[0]);
    }
  }
  if (server.empty()) return Usage(argv[0]);

  SetEngineLogSize(1 << 20);
  InitEngineLog(echo, nullptr);
  SpeedTestHandle* handle = nullptr;
  if (int rc = CreateSpeedTest(direction, &handle, server.c_str(), length, echo); rc != 0) {
    printf("state=8 error=%d\n", rc);
    return 1;
  }
  SetSpeedTestTransport(handle, transport);
  SetSpeedTestBufferSizes(handle, buffer, buffer);
  SetSpeedTestRttCounts(handle, rtt, 0);
  SetSpeedTestSessions(handle, 1, sessions);
  SetSpeedTestLatency(handle, latency);
  const double cpu_before = CpuSeconds();
  const int64_t start = ombrel::platform::NowMs();
  StartSpeedTest(handle, 1);
  const int64_t wall = ombrel::platform::NowMs() - start;
  const double cpu = CpuSeconds() - cpu_before;

  int state = 0;
  GetSpeedTestState(handle, &state);
  int kbps = 0, qos = 0, line = 0, max_pause = 0, avg_pause = 0, used = 0, http = 0;
  int64_t bytes = 0;
  GetSpeedTestBandwidth(handle, &kbps, &qos);
  GetSpeedTestLineSpeed(handle, &line, &max_pause, &avg_pause);
  GetSpeedTestSessions(handle, &used);
  GetSpeedTestHttpUsed(handle, &http);
  GetSpeedTestTotalBytes(handle, &bytes);
  printf(
      "state=%d error=%d bw=%d qos=%d line=%d sessions=%d http=%d bytes=%lld wall_ms=%lld "
      "cpu_s=%.3f",
      state, state == kStateFailed ? GetLastTestError() : 0, kbps, qos, line, used, http,
      static_cast<long long>(bytes), static_cast<long long>(wall), cpu);
  SpeedResult result;
  if (GetSpeedTestResult(handle, &result) == 0 && result.latency) {
    const LatencyFigures& f = *result.latency;
    auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    printf(" lmethod=%s idrtt=%.3f ldrtt=%.3f ldrtt90=%.3f rpm=%lld lanswered=%d llost=%d",
           f.method.c_str(), f.has_idle() ? ms(f.idle_median_us) : -1.0, ms(f.loaded_median_us),
           ms(f.loaded_p90_us), static_cast<long long>(f.rpm), f.loaded_answered, f.loaded_lost);
  }
  printf("\n");
  DestroySpeedTest(handle);
  return state == kStateComplete ? 0 : 1;
}
