// Traces one route through the engine API and prints one line per hop:
//   hop=<n> ip=<address or -> avg=<ms> min=<ms> max=<ms> loss=<permille> dsf=<byte>
// then "mode=<raw|datagram> hops=<n> ms=<wall time>". For labs and benchmarks.
//
//   ombrel-routetest TARGET [--pings N] [--timeout MS] [--node MS] [--null N]
//                    [--maxttl N] [--echo]

#include <cstdio>
#include <cstring>
#include <string>

#include "base/decimal.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/route/route_engine.h"
#include "platform/clock.h"

using namespace ombrel::engine;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s TARGET [--pings N] [--timeout MS] [--node MS] [--null N] [--maxttl N] "
            "[--echo]\n",
            argv[0]);
    return 2;
  }
  const char* target = argv[1];
  int pings = 4, timeout = 2000, node = 2000, null_hops = 4, max_ttl = 0, echo = 0;
  for (int i = 2; i < argc; ++i) {
    auto number = [&](int* out) {
      if (i + 1 < argc) *out = static_cast<int>(ombrel::base::LeadingDecimal(argv[++i], 0, 100000));
    };
    if (std::strcmp(argv[i], "--pings") == 0)
      number(&pings);
    else if (std::strcmp(argv[i], "--timeout") == 0)
      number(&timeout);
    else if (std::strcmp(argv[i], "--node") == 0)
      number(&node);
    else if (std::strcmp(argv[i], "--null") == 0)
      number(&null_hops);
    else if (std::strcmp(argv[i], "--maxttl") == 0)
      number(&max_ttl);
    else if (std::strcmp(argv[i], "--echo") == 0)
      echo = 1;
  }
  SetEngineLogSize(0);
  InitEngineLog(echo, "Route test\n");
  RouteTestHandle* h = nullptr;
  if (int rc = CreateRouteTest(&h, nullptr, target, "", pings, timeout, node, null_hops, echo)) {
    fprintf(stderr, "create failed: %s\n", GetTestErrorName(rc));
    return 1;
  }
  if (max_ttl > 0) SetRouteMaxTtl(h, max_ttl);
  const int64_t start = ombrel::platform::NowMs();
  StartRouteTest(h, 1);
  const int64_t elapsed = ombrel::platform::NowMs() - start;
  int state = 0;
  GetRouteTestState(h, &state);
  if (state != kStateComplete) {
    fprintf(stderr, "route test ended in state %d: %s\n", state,
            GetTestErrorName(GetRouteTestResult(h)));
    DestroyRouteTest(h);
    return 1;
  }
  int hops = 0;
  GetRouteHopCount(h, &hops);
  for (int i = 0; i < hops; ++i) {
    int number = 0, avg = 0, lo = 0, hi = 0, loss = 0, dsf = 0;
    GetRouteHopNumber(h, i, &number);
    GetRouteHopAvgMs(h, i, &avg);
    GetRouteHopMinMs(h, i, &lo);
    GetRouteHopMaxMs(h, i, &hi);
    GetRouteHopLoss(h, i, &loss);
    GetRouteHopDsf(h, i, &dsf);
    std::string address = "-";
    for (int k = 0; k < pings; ++k) {
      char text[20];
      int length = sizeof text;
      if (GetRoutePingAddress(h, i, k, text, &length) == 0 && length > 0) address = text;
    }
    printf("hop=%d ip=%s avg=%d min=%d max=%d loss=%d dsf=%d\n", number, address.c_str(), avg, lo,
           hi, loss, dsf);
  }
  const char* mode = "";
  GetRouteIcmpMode(h, &mode);
  printf("mode=%s hops=%d ms=%lld\n", mode, hops, static_cast<long long>(elapsed));
  DestroyRouteTest(h);
  return 0;
}
