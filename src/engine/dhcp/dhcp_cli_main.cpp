// Runs one DHCP test through the engine API and prints its result on one line
// of key=value pairs. For labs and benchmarks.
//
//   ombrel-dhcptest [--iface NAME] [--options CODES] [--retries N] [--wait S]
//                   [--server HOST:PORT] [--helper PROGRAM] [--echo]
//
// With --helper the client port is opened by that program (ombrel-dhcp-helper),
// as the agent does; otherwise by this one.
// The failure text, when there is one, goes on a second line.

#include <climits>
#include <cstdio>
#include <string>

#include "base/decimal.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/dhcp/dhcp_engine.h"
#include "platform/clock.h"

using namespace ombrel::engine;

namespace {

int Usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--iface NAME] [--options CODES] [--retries N] [--wait S]\n"
          "          [--server HOST:PORT] [--helper PROGRAM] [--echo]\n",
          program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string iface;
  std::string options;
  std::string server;
  int retries = -1;
  int wait = 0;
  int echo = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&]() {
      return static_cast<int>(ombrel::base::LeadingDecimal(value(), INT_MIN, INT_MAX));
    };
    if (arg == "--iface") {
      iface = value();
    } else if (arg == "--options") {
      options = value();
    } else if (arg == "--server") {
      server = value();
    } else if (arg == "--retries") {
      retries = number();
    } else if (arg == "--wait") {
      wait = number();
    } else if (arg == "--helper") {
      SetDhcpHelperProgram(value());
    } else if (arg == "--echo") {
      echo = 1;
    } else {
      return Usage(argv[0]);
    }
  }

  SetEngineLogSize(1 << 20);
  InitEngineLog(echo, nullptr);
  DhcpTestHandle* handle = nullptr;
  if (int rc = CreateDhcpTest(&handle, options.c_str(), nullptr, 0, server.c_str(), echo);
      rc != 0) {
    printf("state=8 error=%d\n", rc);
    return 1;
  }
  if (int rc = SetDhcpTestRetries(handle, retries, wait); rc != 0) {
    printf("state=8 error=%d\n", rc);
    DestroyDhcpTest(handle);
    return 1;
  }
  if (int rc = SetDhcpInterface(handle, iface.c_str()); rc != 0) {
    printf("state=8 error=%d\n", rc);
    DestroyDhcpTest(handle);
    return 1;
  }
  const int64_t start = ombrel::platform::NowMs();
  StartDhcpTest(handle, 1);
  const int64_t wall = ombrel::platform::NowMs() - start;

  int state = 0;
  GetDhcpTestState(handle, &state);
  int offer = -1;
  std::string address, received, requested, failure;
  GetDhcpOffer(handle, &offer);
  GetDhcpOfferedAddress(handle, &address);
  GetDhcpReceivedOptions(handle, &received);
  GetDhcpRequestedOptions(handle, &requested);
  GetDhcpFailureText(handle, &failure);
  printf("state=%d error=%d offer=%d address=%s optsreq=%s optsrecvd=%s wall_ms=%lld\n", state,
         state == kStateFailed ? GetLastTestError() : 0, offer, address.c_str(), requested.c_str(),
         received.c_str(), static_cast<long long>(wall));
  if (!failure.empty()) printf("failure=%s\n", failure.c_str());
  fflush(stdout);
  DestroyDhcpTest(handle);
  return state == kStateComplete ? 0 : 1;
}
