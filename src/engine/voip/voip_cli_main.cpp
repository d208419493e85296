// Runs one part of the VoIP test from the command line and prints its figures
// as key=value lines, one figure a line. For labs and benchmarks.
//
//   ombrel-voiptest up|down|both --server HOST:PORT [--pps N] [--seconds N]
//                  [--size BYTES] [--discard-ms N] [--loss-window N]
//                  [--packets FILE] [--echo]
//   ombrel-voiptest stun --host HOST [--port N] [--timeout-ms N] [--echo]
//   ombrel-voiptest sip (--server HOST:PORT | --host HOST --port N) [--udp|--tcp]
//                  [--methods register,invite,bye] [--timeout-ms N] [--echo]
//
// Stream figures are printed per direction with the prefix "up." or "down.":
// both jitter forms (the RFC 3550 running estimator and the mean absolute
// deviation of the delay, tenths of ms), loss, order and discards (hundredths
// of a percent) and the MOS x 10 of each jitter form. --packets writes one
// line "direction number sent_ms received_ms" per packet (received -1 when
// lost). "both" runs the two directions side by side, as the test does.
//
// sip asks the test server's configuration for its SIP and VoIP ports and the
// address it sees this client at; with --host and --port it talks to any SIP
// server (a registrar) directly. It prints each method's time to its 200
// answer (-1 none) and the ALG verdict as the report writes it (Y, N, Err).
//
// Exit 0 when every asked part completed, 1 otherwise, 2 on bad usage.

#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/decimal.h"
#include "engine/core/engine_log.h"
#include "engine/core/server_config.h"
#include "engine/voip/voip_sip_client.h"
#include "engine/voip/voip_stats.h"
#include "engine/voip/voip_streams.h"
#include "engine/voip/voip_stun.h"
#include "protocol/server_protocol.h"

using namespace ombrel::engine;
using namespace ombrel::engine::voip;

namespace {

int Usage(const char* program) {
  fprintf(stderr,
          "usage: %s up|down|both --server HOST:PORT [--pps N] [--seconds N] [--size BYTES]\n"
          "          [--discard-ms N] [--loss-window N] [--packets FILE] [--echo]\n"
          "       %s stun --host HOST [--port N] [--timeout-ms N] [--echo]\n"
          "       %s sip (--server HOST:PORT | --host HOST --port N) [--udp|--tcp]\n"
          "          [--methods register,invite,bye] [--timeout-ms N] [--echo]\n",
          program, program, program);
  return 2;
}

struct Options {
  std::string command;
  std::string server;
  std::string host;
  std::string packets_file;
  int pps = 50;
  int seconds = 10;
  int size = 160;
  int discard_ms = 50;
  int loss_window = 100;
  int port = 0;
  int timeout_ms = 5000;
  int echo = 0;
  bool udp = true;
  std::string methods = "register,invite,bye";
};

const char* OutcomeName(StreamOutcome o) {
  switch (o) {
    case StreamOutcome::kCompleted:
      return "completed";
    case StreamOutcome::kNotStarted:
      return "not_started";
    case StreamOutcome::kNoPages:
      return "no_pages";
    case StreamOutcome::kSocketFailed:
      return "socket_failed";
    case StreamOutcome::kStopped:
      return "stopped";
    case StreamOutcome::kRefused:
      return "refused";
  }
  return "unknown";
}

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

void PrintDirection(const char* prefix, const StreamResult& r, const Options& o) {
  printf("%s.outcome=%s\n", prefix, OutcomeName(r.outcome));
  printf("%s.packets=%zu\n", prefix, r.received_ms.size());
  printf("%s.received=%d\n", prefix, r.received);
  if (r.outcome != StreamOutcome::kCompleted) return;
  StreamSettings s;
  s.loss_window = o.loss_window;
  s.discard_ms = o.discard_ms;
  s.rfc_jitter = false;
  const StreamFigures mad = ComputeFigures(r.sent_ms, r.received_ms, s);
  s.rfc_jitter = true;
  const StreamFigures rfc = ComputeFigures(r.sent_ms, r.received_ms, s);
  printf("%s.loss_pct100=%d\n", prefix, mad.loss_pct100);
  printf("%s.order_pct100=%d\n", prefix, mad.order_pct100);
  printf("%s.out_of_order=%d\n", prefix, mad.out_of_order);
  printf("%s.worst_window_lost=%d\n", prefix, mad.worst_window_lost);
  printf("%s.discard_pct100=%d\n", prefix, mad.discard_pct100);
  printf("%s.mean_transit10=%d\n", prefix, mad.mean_transit10);
  printf("%s.jitter_rfc_avg10=%d\n", prefix, rfc.avg_jitter10);
  printf("%s.jitter_rfc_max10=%d\n", prefix, rfc.max_jitter10);
  printf("%s.jitter_dev_avg10=%d\n", prefix, mad.avg_jitter10);
  printf("%s.jitter_dev_max10=%d\n", prefix, mad.max_jitter10);
  printf("%s.mos_rfc10=%d\n", prefix, MosTimes10(rfc.avg_jitter10, rfc.loss_pct100));
  printf("%s.mos_dev10=%d\n", prefix, MosTimes10(mad.avg_jitter10, mad.loss_pct100));
}

void WritePackets(FILE* f, const char* direction, const StreamResult& r) {
  for (size_t i = 0; i < r.received_ms.size(); ++i) {
    const int32_t got = r.received_ms[i];
    fprintf(f, "%s %zu %d %d\n", direction, i, r.sent_ms[i], got == kLost ? -1 : got);
  }
}

int RunStreams(const Options& o) {
  std::unique_ptr<CServerConfig, decltype(&FreeServerConfig)> server(
      CreateServerConfig(o.server.c_str()), &FreeServerConfig);
  if (!server || server->address == 0 || GetServerConfig(server.get()) != 1) {
    printf("error=server_config\n");
    return 1;
  }
  auto port = [&](std::string_view key) {
    return ServerConfigPort(*server,
                            std::string(ombrel::protocol::server::kVoipGroup) + std::string(key));
  };
  const bool up = o.command != "down";
  const bool down = o.command != "up";
  std::random_device random;
  StreamPlan plan;
  plan.host = server->host;
  plan.packets_per_second = static_cast<uint32_t>(o.pps);
  plan.seconds = static_cast<uint32_t>(o.seconds);
  plan.packet_size = static_cast<uint32_t>(o.size);
  StreamPlan up_plan = plan;
  up_plan.port = port(ombrel::protocol::server::kKeyVoipPort);
  up_plan.id = {random(), random()};
  StreamPlan down_plan = plan;
  down_plan.port = port(ombrel::protocol::server::kKeyVoipUploadPort);
  down_plan.id = {random(), random()};
  if ((up && up_plan.port == 0) || (down && down_plan.port == 0)) {
    printf("error=no_voip_port\n");
    return 1;
  }

  const std::atomic<int> stop{0};
  StreamResult up_result, down_result;
  {
    std::jthread down_thread;
    if (down) {
      down_thread = std::jthread([&] { down_result = RunDownstream(down_plan, stop, nullptr); });
    }
    if (up) up_result = RunUpstream(up_plan, stop, nullptr);
  }
  printf("packets_per_test=%u\n", PacketsOf(plan));
  if (up) PrintDirection("up", up_result, o);
  if (down) PrintDirection("down", down_result, o);
  if (!o.packets_file.empty()) {
    FILE* f = fopen(o.packets_file.c_str(), "w");
    if (f == nullptr) {
      printf("error=packets_file\n");
      return 1;
    }
    if (up) WritePackets(f, "up", up_result);
    if (down) WritePackets(f, "down", down_result);
    fclose(f);
  }
  return (!up || up_result.outcome == StreamOutcome::kCompleted) &&
                 (!down || down_result.outcome == StreamOutcome::kCompleted)
             ? 0
             : 1;
}

int RunStun(const Options& o) {
  const StunResult r = StunBindingTest(o.host, static_cast<uint16_t>(o.port), o.timeout_ms);
  printf("stun.success=%d\n", r.success ? 1 : 0);
  printf("stun.server=%s:%u\n", Dotted(r.server_address).c_str(), r.server_port);
  if (r.success) {
    printf("stun.mapped=%s:%u\n", Dotted(r.mapped_address).c_str(), r.mapped_port);
    printf("stun.ms=%d\n", r.ms);
  }
  return r.success ? 0 : 1;
}

int RunSip(const Options& o) {
  SipPlan plan;
  if (!o.server.empty()) {
    std::unique_ptr<CServerConfig, decltype(&FreeServerConfig)> server(
        CreateServerConfig(o.server.c_str()), &FreeServerConfig);
    if (!server || server->address == 0 || GetServerConfig(server.get()) != 1) {
      printf("error=server_config\n");
      return 1;
    }
    const std::string group(ombrel::protocol::server::kVoipGroup);
    plan.host = server->host;
    plan.sip_port =
        ServerConfigPort(*server, group + std::string(ombrel::protocol::server::kKeyVoipSipPort));
    plan.media_port =
        ServerConfigPort(*server, group + std::string(ombrel::protocol::server::kKeyVoipPort));
    plan.seen_address = server->client_address;
  } else {
    plan.host = o.host;
    plan.sip_port = static_cast<uint16_t>(o.port);
  }
  if (plan.sip_port == 0) {
    printf("error=no_sip_port\n");
    return 1;
  }
  plan.udp = o.udp;
  plan.do_register = o.methods.find("register") != std::string::npos;
  plan.do_invite = o.methods.find("invite") != std::string::npos;
  plan.do_bye = o.methods.find("bye") != std::string::npos;
  plan.answer_timeout_ms = o.timeout_ms;
  const std::atomic<int> stop{0};
  const SipTestResult r = RunSipTest(plan, stop);
  printf("sip.transport=%s\n", o.udp ? "udp" : "tcp");
  printf("sip.socket=%d\n", r.socket_open ? 1 : 0);
  printf("sip.local=%s:%u\n", Dotted(r.local_address).c_str(), r.local_port);
  printf("sip.seen=%s\n", Dotted(plan.seen_address).c_str());
  if (plan.do_register) printf("sip.register_ms=%d\n", r.register_ms);
  if (plan.do_invite) printf("sip.invite_ms=%d\n", r.invite_ms);
  if (plan.do_bye) printf("sip.bye_ms=%d\n", r.bye_ms);
  printf("sip.via_own_port=%d\n", r.via_own_port ? 1 : 0);
  printf("sip.alg_result=%d\n", r.alg);
  printf("sip.alg=%s\n", r.alg < 0 ? "Err" : r.alg != 0 ? "Y" : "N");
  return r.socket_open ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  Options o;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    // Bounded here so that no figure below can overflow; the engine applies
    // the wire's own limits on top.
    auto number = [&](int low, int high) {
      return static_cast<int>(ombrel::base::LeadingDecimal(value(), low, high));
    };
    if (arg == "--server") {
      o.server = value();
    } else if (arg == "--host") {
      o.host = value();
    } else if (arg == "--port") {
      o.port = number(0, 65535);
    } else if (arg == "--pps") {
      o.pps = number(1, 100000);
    } else if (arg == "--seconds") {
      o.seconds = number(1, 600);
    } else if (arg == "--size") {
      o.size = number(0, 65535);
    } else if (arg == "--discard-ms") {
      o.discard_ms = number(0, 60000);
    } else if (arg == "--loss-window") {
      o.loss_window = number(1, 300000);
    } else if (arg == "--timeout-ms") {
      o.timeout_ms = number(1, 600000);
    } else if (arg == "--packets") {
      o.packets_file = value();
    } else if (arg == "--udp") {
      o.udp = true;
    } else if (arg == "--tcp") {
      o.udp = false;
    } else if (arg == "--methods") {
      o.methods = value();
    } else if (arg == "--echo") {
      o.echo = 1;
    } else {
      return Usage(argv[0]);
    }
  }
  SetEngineLogSize(1 << 20);
  InitEngineLog(o.echo, nullptr);
  SetTicketsOff();
  if (o.command == "up" || o.command == "down" || o.command == "both") {
    if (o.server.empty()) return Usage(argv[0]);
    return RunStreams(o);
  }
  if (o.command == "stun") {
    if (o.host.empty()) return Usage(argv[0]);
    return RunStun(o);
  }
  if (o.command == "sip") {
    if (o.server.empty() && (o.host.empty() || o.port == 0)) return Usage(argv[0]);
    return RunSip(o);
  }
  return Usage(argv[0]);
}
