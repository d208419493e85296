// Runs one capacity test through the engine API and prints its figures on one
// line of key=value pairs, then each stream of the search on a line of its
// own. For benchmarks and link tests.
//
//   ombrel-capacitytest --server HOST:PORT [--upstream] [--size BYTES]
//                       [--initial-kbps N] [--max-kbytes N] [--confirmations N]
//                       [--significant-loss N] [--no-loss N] [--echo]
//
// Losses in 1/100 %.

#include <climits>
#include <cstdio>
#include <string>

#include "base/decimal.h"
#include "engine/capacity/capacity_engine.h"
#include "engine/core/engine_log.h"
#include "engine/core/server_config.h"
#include "engine/core/handle.h"
#include "platform/clock.h"
#include "platform/process.h"

using namespace ombrel::engine;

namespace {

// The same exit code, 2, covers an unknown flag and a missing server.
int Usage(const char* program) {
  fprintf(stderr,
          "usage: %s --server HOST:PORT [--upstream] [--size BYTES] [--initial-kbps N]\n"
          "          [--max-kbytes N] [--confirmations N] [--significant-loss N]\n"
          "          [--no-loss N] [--echo]\n",
          program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int direction = kCapacityDownstream;
  int size = 1000;
  int initial_kbps = 8000;
  int max_kbytes = 0;
  int confirmations = 2;
  // Losses are in 1/100 %, so 500 means 5 % and 100 means 1 %.
  int significant = 500;
  int no_loss = 100;
  int echo = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // This moves i past the flag's argument; a flag given last gets "" instead of reading past
    // argv.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&]() {
      return static_cast<int>(ombrel::base::LeadingDecimal(value(), INT_MIN, INT_MAX));
    };
    if (arg == "--server") {
      server = value();
    } else if (arg == "--upstream") {
      direction = kCapacityUpstream;
    } else if (arg == "--size") {
      size = number();
    } else if (arg == "--initial-kbps") {
      initial_kbps = number();
    } else if (arg == "--max-kbytes") {
      max_kbytes = number();
    } else if (arg == "--confirmations") {
      confirmations = number();
    } else if (arg == "--significant-loss") {
      significant = number();
    } else if (arg == "--no-loss") {
      no_loss = number();
    } else if (arg == "--echo") {
      echo = 1;
    } else {
      return Usage(argv[0]);
    }
  }
  if (server.empty()) return Usage(argv[0]);

  SetEngineLogSize(1 << 20);
  InitEngineLog(echo, nullptr);
  SetTicketsOff();
  CapacityHandle* handle = nullptr;
  // A failure to create the test still prints a state=... error=... line, so a script reads it the
  // same way; the exit code is 1.
  if (int rc = CreateCapacityTest(direction, &handle, server.c_str(), size, initial_kbps, echo);
      rc != 0) {
    printf("state=8 error=%d\n", rc);
    return 1;
  }
  SetCapacityTestOptions(handle, confirmations, 0, significant, no_loss);
  SetCapacityTestMaxRate(handle, max_kbytes);
  const int64_t cpu_before = ombrel::platform::ProcessCpuTimeUs();
  const int64_t start = ombrel::platform::NowMs();
  // The wall and CPU times taken around this call are what the summary line reports, and the
  // results are read right after it.
  StartCapacityTest(handle, 1);
  const int64_t wall = ombrel::platform::NowMs() - start;
  // Microseconds become seconds: 2500000 µs prints as cpu_s=2.500.
  const double cpu = static_cast<double>(ombrel::platform::ProcessCpuTimeUs() - cpu_before) / 1e6;

  int state = 0;
  GetCapacityTestState(handle, &state);
  int kbps = 0, qos = -1, packet_size = 0, count = 0;
  GetCapacityTestResults(handle, &kbps, &qos);
  GetCapacityTestPacketSize(handle, &packet_size);
  const int32_t *attempted = nullptr, *achieved = nullptr, *loss = nullptr;
  // The three arrays hold count entries each and are read in the loop below, before
  // DestroyCapacityTest.
  GetCapacityTestCycles(handle, &attempted, &achieved, &loss, &count);
  // An error number is printed only for the failed state and is 0 otherwise.
  printf("state=%d error=%d kbps=%d qos=%d size=%d cycles=%d wall_ms=%lld cpu_s=%.3f\n", state,
         state == kStateFailed ? GetLastTestError() : 0, kbps, qos, packet_size, count,
         static_cast<long long>(wall), cpu);
  for (int i = 0; i < count; ++i) {
    printf("cycle=%d attempted_bps=%d achieved_bps=%d loss=%d\n", i + 1, attempted[i], achieved[i],
           loss[i]);
  }
  DestroyCapacityTest(handle);
  // Only a completed test exits with 0; every other final state exits with 1.
  return state == kStateComplete ? 0 : 1;
}
