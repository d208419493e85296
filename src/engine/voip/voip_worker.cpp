// The VoIP worker: configuration and ticket, round trips, STUN, SIP, then
// the two streams side by side (upstream on the worker, downstream on a
// thread of its own), their figures, and the report.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/report.h"
#include "engine/voip/voip_emodel.h"
#include "engine/voip/voip_handle.h"
#include "platform/clock.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {

namespace proto = protocol::server;

namespace {

// The VoIP kind's error reports.
const bool kErrorReportsRegistered = [] {
  // Runs at static initialisation. Kind 1, report 1 is what `Finish` posts when a stream session
  // cannot start.
  RegisterErrorReportKind(1, "voip", {{1, "VoIP: Could not connect to VoIP port"}});
  return true;
}();

// Every RTT sample may wait up to 10 s for its TCP connect, and the worker pauses 100 ms after
// each sample.
constexpr int kRttConnectTimeoutMs = 10000;
constexpr int kRttPauseMs = 100;

// `Terminate` is polled between phases and between RTT samples, not inside them.
bool Terminated(const VoipTestHandle* h) {
  return h->Terminate.load() != 0;
}

std::string Dotted(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                a & 255);
  return text;
}

// Gives an empty string when the local time cannot be obtained.
std::string LocalTimeText() {
  char when[64] = "";
  std::tm local{};
  if (platform::LocalTime(static_cast<int64_t>(std::time(nullptr)), &local)) {
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &local);
  }
  return when;
}

// The config key is the VoIP group prefix followed by `key`.
uint16_t Port(const CServerConfig& c, std::string_view key) {
  return ServerConfigPort(c, std::string(proto::kVoipGroup) + std::string(key));
}

// Times `rtt_tests` TCP connects to the server, one after another. Slots start at -1 and stay -1
// for failed connects, for samples skipped after a stop, and for all samples when the name does
// not resolve.
void RunRtt(VoipTestHandle* h) {
  LogText("Measuring RTT\n");
  VoipRtt set;
  set.samples.assign(static_cast<size_t>(h->rtt_tests), -1);
  platform::SockAddr address;
  int64_t sum = 0;
  int good = 0;
  if (ResolveName(h->server->host.c_str(), h->server->port, &address) != 0) {
    for (size_t j = 0; j < set.samples.size() && !Terminated(h); ++j) {
      int rtt = -1;
      EngineSocketPtr s(TcpConnect(address, &rtt, 0, 0, kRttConnectTimeoutMs));
      // A null socket forces -1 even if `TcpConnect` wrote a time.
      if (!s) rtt = -1;
      set.samples[j] = rtt;
      if (rtt >= 0) {
        // The first good sample seeds min and max. For example, samples 30, -1, 20 give min 20,
        // max 30 and average 25.
        set.minimum = good == 0 ? rtt : std::min(set.minimum, rtt);
        set.maximum = good == 0 ? rtt : std::max(set.maximum, rtt);
        sum += rtt;
        ++good;
      }
      EngineClock().SleepMs(kRttPauseMs);
    }
  }
  // Integer division truncates the average: 25 and 26 average to 25.
  if (good > 0) set.average = static_cast<int>(sum / good);
  LogText("\nRTT");
  LogPrintf(": %d samples\n", static_cast<int>(set.samples.size()));
  for (int32_t sample : set.samples) LogPrintf("%5dms\n", static_cast<int>(sample));
  LogPrintf("Min=%dms, Max=%dms, Avg=%dms\n", set.minimum, set.maximum, set.average);
  // `h->rtt` is set only when at least one connect succeeded, so the E-model later falls back to
  // no round trip.
  if (good > 0) h->rtt = std::move(set);
}

void RunStun(VoipTestHandle* h) {
  // The default is applied here so the log shows the port actually used. `StunBindingTest` keeps
  // its default 5000 ms timeout.
  const uint16_t port = h->stun_port != 0 ? h->stun_port : 3478;
  LogPrintf("STUN binding test to %s:%u\n", h->stun_host.c_str(), static_cast<unsigned>(port));
  h->stun = voip::StunBindingTest(h->stun_host, port);
}

void RunSip(VoipTestHandle* h) {
  voip::SipPlan plan;
  // SIP targets the resolved server address, not the host name. Each SIP step is enabled by its
  // own bit in `sip_flags`.
  plan.host = Dotted(h->server_address);
  plan.sip_port = h->sip_port;
  plan.media_port = h->voip_port;
  plan.udp = (h->sip_flags & kSipUdp) != 0;
  plan.do_register = (h->sip_flags & kSipRegister) != 0;
  plan.do_invite = (h->sip_flags & kSipInvite) != 0;
  plan.do_bye = (h->sip_flags & kSipBye) != 0;
  plan.cseq_base = h->cseq_base;
  plan.seen_address = h->server->client_address;
  h->sip = voip::RunSipTest(plan, h->Terminate);
}

// Both directions share every setting except the port. The waits keep `StreamPlan`'s defaults.
voip::StreamPlan PlanFor(const VoipTestHandle* h, uint16_t port) {
  voip::StreamPlan p;
  p.host = Dotted(h->server_address);
  p.port = port;
  p.id = h->session;
  p.packets_per_second = static_cast<uint32_t>(h->packets_per_second);
  p.seconds = static_cast<uint32_t>(h->seconds);
  p.packet_size = h->packet_size;
  p.priority = h->priority;
  return p;
}

int64_t SinceCreation(const VoipTestHandle*, int64_t start) {
  return EngineClock().NowMs() - start;
}

// The G.107 view of the direction: the codec its packets stand for, the
// delay a listener would hear (half the measured round trip when there is
// one) and the packets the jitter buffer would not play, lost or too late.
void RateWithEModel(const VoipTestHandle* h, VoipDirection* d) {
  // `lines` is clamped to at least 1 to avoid dividing by zero. For example, 100 packets per
  // second over 2 lines gives 50 per line.
  const int per_line = h->packets_per_second / std::max(h->lines, 1);
  const voip::EModelCodec& codec = voip::EModelCodecFor(h->packet_size, per_line);
  // A missing or zero average round trip counts as 0.
  const double round_trip = h->rtt && h->rtt->average > 0 ? h->rtt->average : 0;
  voip::EModelLine line;
  line.one_way_delay_ms = voip::MouthToEarMs(round_trip, per_line, codec, h->discard_ms);
  // Both figures are in hundredths of a percent. For example, 400 lost plus 150 discarded gives
  // 5.5 percent.
  line.loss_pct = (d->figures.loss_pct100 + d->figures.discard_pct100) / 100.0;
  line.burst_ratio = voip::BurstRatio(d->received_ms);
  line.ie = codec.ie;
  line.bpl = codec.bpl;
  const double r = voip::EModelRating(line);
  // Both values are stored scaled and rounded: an R of 82.34 becomes 823, and a MOS of 4.123
  // becomes 412.
  d->rfactor10 = static_cast<int32_t>(std::lround(r * 10));
  d->emos100 = static_cast<int32_t>(std::lround(voip::EModelMos(r) * 100));
}

// What one direction's session came to: its figures when it completed, the
// error report and error word when it could not start.
void Finish(VoipTestHandle* h, VoipDirection* d, voip::StreamResult r, bool upstream,
            int64_t created) {
  // The outcome is recorded for every case. Only a completed session fills the series and figures
  // and sets `done`.
  d->outcome = r.outcome;
  const int ms = static_cast<int>(SinceCreation(h, created));
  switch (r.outcome) {
    case voip::StreamOutcome::kCompleted: {
      // The series are moved into `d` first, because `ComputeFigures`, `MosTimes10` and
      // `RateWithEModel` read them from there.
      d->sent_ms = std::move(r.sent_ms);
      d->received_ms = std::move(r.received_ms);
      d->figures =
          voip::ComputeFigures(d->sent_ms, d->received_ms,
                               voip::StreamSettings{kVoipLossWindow, h->discard_ms, h->rfc_jitter});
      d->mos10 = voip::MosTimes10(d->figures.avg_jitter10, d->figures.loss_pct100);
      RateWithEModel(h, d);
      d->done = true;
      LogVoipFigures(upstream ? "Upstream" : "Downstream", d->figures);
      if (!upstream) {
        LogPrintf("VOIP download: %d of %d packets received\r\n",
                  static_cast<int>(d->figures.received), static_cast<int>(d->sent_ms.size()));
      }
      break;
    }
    case voip::StreamOutcome::kNotStarted:
      LogPrintf("VOIPTest: Ms%05d  failed to start data session\n", ms);
      // `LastError` is overwritten here. When both directions fail, the later `Finish` call's
      // error is the one that remains.
      h->LastError.store(kErrServerUnreachable);
      if (h->report_server) {
        PostErrorReport(h->report_server.get(), 1, 1, h->server->host.c_str());
      }
      break;
    case voip::StreamOutcome::kNoPages:
      LogPrintf("VoIP: failed to retrieve upstream report page %d\n",
                static_cast<int>(r.missing_page));
      h->LastError.store(kErrNoData);
      break;
    case voip::StreamOutcome::kSocketFailed:
      LogText("Failed to create UDP socket\n");
      h->LastError.store(kErrSocketOpen);
      break;
    case voip::StreamOutcome::kRefused:
      LogText("VoIP: the server refused the session: this address has used its share of the "
              "server for now\n");
      h->LastError.store(kErrServerBusy);
      break;
    // A stop comes from `h->Terminate`, which the worker reports as terminated once the phases
    // end.
    case voip::StreamOutcome::kStopped:
      break;
  }
}

// Runners on the handle replace the real sessions when set. The downstream starts first on its own
// thread, so it overlaps the upstream that runs here.
void RunStreams(VoipTestHandle* h, int64_t created) {
  const auto up_runner = h->upstream_runner ? h->upstream_runner : voip::RunUpstream;
  const auto down_runner = h->downstream_runner ? h->downstream_runner : voip::RunDownstream;
  voip::StreamResult down_result;
  std::thread reader;
  bool reader_running = false;
  if (h->upload_port != 0) {
    LogPrintf("VOIPTest: Ms%05d  Start Receive Session. Server IP=%s UDP port=%d\n",
              static_cast<int>(SinceCreation(h, created)), Dotted(h->server_address).c_str(),
              static_cast<int>(h->upload_port));
    const voip::StreamPlan plan = PlanFor(h, h->upload_port);
    // The plan is copied into the thread, but `down_result` is captured by reference, which is why
    // the join below must come before this frame ends.
    reader_running = LaunchWorker(&reader, h->run, [h, plan, &down_result, down_runner] {
      down_result = down_runner(plan, h->Terminate, &h->down_percent);
    });
    // A thread that could not be launched is reported like a socket failure.
    if (!reader_running) down_result.outcome = voip::StreamOutcome::kSocketFailed;
  } else {
    // No downstream port: only the upstream runs.
    h->down_percent.store(100);
  }
  voip::StreamResult up_result;
  if (h->voip_port != 0) {
    LogPrintf("VOIPTest: Ms%05d  Start Send Session. Server IP=%s UDP port=%d\n",
              static_cast<int>(SinceCreation(h, created)), Dotted(h->server_address).c_str(),
              static_cast<int>(h->voip_port));
    up_result = up_runner(PlanFor(h, h->voip_port), h->Terminate, &h->up_percent);
  } else {
    // A zero send port means the config lacked it, so the upstream counts as not started.
    LogPrintf("Failed getting configuration of server '%s'\n", h->server->host.c_str());
    up_result.outcome = voip::StreamOutcome::kNotStarted;
  }
  // Set whatever the outcome, so progress does not stall on a failed or stopped session.
  h->up_percent.store(100);
  // The worker leaves only once the reader has: it writes into this frame.
  if (reader_running) reader.join();
  // Upstream is finished before downstream, so the downstream's error wins when both fail.
  // `h->down` is left untouched when no downstream ran.
  Finish(h, &h->up, std::move(up_result), true, created);
  if (h->upload_port != 0) Finish(h, &h->down, std::move(down_result), false, created);
}

}  // namespace

// Figures are fixed-point values. Percentages are in hundredths, so 400 prints "04.00%". Times are
// in tenths, so -15 prints "-1.5ms". The explicit "-" covers -9 to -1, where `v / 10` is 0 and
// would lose the sign.
void LogVoipFigures(const char* title, const voip::StreamFigures& f) {
  auto hundredths = [](int32_t v) {
    LogPrintf("%02d.%02d%%\n", static_cast<int>(v / 100), static_cast<int>(std::abs(v % 100)));
  };
  auto tenths = [](int32_t v) {
    LogPrintf("%s%d.%dms\n", v < 0 && v > -10 ? "-" : "", static_cast<int>(v / 10),
              static_cast<int>(std::abs(v % 10)));
  };
  LogPrintf("\n%s:", title);
  LogText("\nPacket Order = ");
  hundredths(f.order_pct100);
  LogText("Packet Loss  = ");
  hundredths(f.loss_pct100);
  LogText("Discards     = ");
  hundredths(f.discard_pct100);
  LogText("Jitter Max.  = ");
  tenths(f.max_jitter10);
  LogText("Jitter Ave.  = ");
  tenths(f.avg_jitter10);
  LogText("Delay Ave.   = ");
  tenths(f.mean_transit10);
  LogText("\n");
}

// Runs the whole test on the worker thread. `Busy` is cleared last, after the end of the log, so
// watchers see the handle busy until everything is written.
void VoipTestWorker(VoipTestHandle* h) {
  const int64_t created = EngineClock().NowMs();
  PublishState(h, kStateConnecting);
  bool failed = false;
  // The STUN server is the page's choice: one the run may not reach fails the
  // test before anything is sent, to the test server either.
  platform::SockAddr stun_address;
  // Only an explicit refusal of the STUN host fails the test here. An unresolved name lets the
  // test proceed.
  if (h->stun_enabled && !h->stun_host.empty() &&
      ResolveTarget(h->stun_host.c_str(), 0, &stun_address) == TargetLookup::kRefused) {
    FailHandle(h, kErrForbidden);
    failed = true;
  } else if (GetServerConfig(h->server.get()) == 0) {
    LogText("Failed to get server config\n");
    FailHandle(h, kErrServerUnreachable);
    failed = true;
  } else {
    h->server_address = h->server->address;
    h->voip_port = Port(*h->server, proto::kKeyVoipPort);
    h->upload_port = Port(*h->server, proto::kKeyVoipUploadPort);
    h->sip_port = Port(*h->server, proto::kKeyVoipSipPort);
    PublishState(h, kStateWaitingForServer);
    // The ticket is requested only when tickets are on. A return of 0 is read as the server being
    // busy, and `Terminate` lets a stop cut the wait short.
    if (TicketsOff() == 0 &&
        GetServerTicket(h->server.get(), &h->ticket_delay, &h->ticket_start, &h->Terminate) == 0) {
      LogPrintf("\nServer '%s' busy\n", h->server->host.c_str());
      FailHandle(h, kErrServerBusy);
      failed = true;
    }
  }
  // Each phase runs only if no stop has arrived. RTT and STUN run only when they are configured.
  if (!failed && !Terminated(h)) {
    PublishState(h, kStateTesting);
    if (h->rtt_tests > 0 && !Terminated(h)) RunRtt(h);
    if (h->stun_enabled && !h->stun_host.empty() && !Terminated(h)) RunStun(h);
    if (!Terminated(h)) RunSip(h);
    if (!Terminated(h)) RunStreams(h, created);
  }
  // An earlier failure keeps its own error instead of being turned into a termination.
  if (Terminated(h) && LoadState(h->State) != kStateFailed) {
    h->LastError.store(kErrTerminated);
    PublishState(h, kStateTerminated);
  } else if (!failed) {
    LogPrintf("SIP ALG test returned %d\n", static_cast<int>(h->sip.alg));
    // A test none of whose streams ran has measured nothing of the line:
    // it fails with the error its sessions ended with, and stays failed.
    const bool any = h->up.done || h->down.done;
    // The report is posted even when no stream completed.
    if (h->report_server) {
      PublishState(h, kStateSendingReport);
      PostVoipReport(h);
    }
    if (any) {
      h->HasResults.store(1);
      PublishState(h, kStateComplete);
    } else {
      // Falls back to unreachable when the sessions left no error of their own.
      const int error =
          h->LastError.load() != kErrNone ? h->LastError.load() : kErrServerUnreachable;
      LogPrintf("Test abandoned at %s\n", LocalTimeText().c_str());
      FailHandle(h, error);
    }
  } else {
    LogPrintf("Test abandoned at %s\n", LocalTimeText().c_str());
  }
  LogPrintf("EndVoIPTestSession at %s\n", LocalTimeText().c_str());
  // The thread log is closed before `Busy` is cleared.
  EndThreadLog();
  h->Busy.store(0);
}

}  // namespace ombrel::engine
