/*
 * Runs one VoIP measurement for a browser page. CreateTest reads the page's query and refuses any
 * value out of bounds. It then fills args and options, resets the engine log with an audit title
 * and has access_ create and configure engine_. StartTest, GetState and GetProgress only pass
 * calls on to engine_, with fallbacks when it is absent. OnTestEnd sends the closing messages in a
 * fixed order, and the result fields between them come from BuildResult. BuildResult reads each
 * engine figure, writes -1 or "error" where a read fails, and sends a warning to the page for what
 * could not be measured.
 */
#include "measurements/voip_measurement.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/report.h"
#include "engine/voip/voip_engine.h"
#include "protocol/page_protocol.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_commands.h"
#include "session/page_limits.h"

namespace ombrel::measurements {

namespace page = protocol::page;
namespace limits = session::page_limits;

namespace {

// The messages of the test's end, as the page has always been sent them.
constexpr page::AgentHeader kEndProgress{1, 104, 1, 20, 0};
// The end mark carries no text; OnTestEnd sends it right after the 100% progress and before the
// result.
constexpr page::AgentHeader kEndMark{1, 106, 1, 0, 0};
constexpr page::AgentHeader kWarning{1, 201, 1, 20, 0};

// These three warnings go out only after every result field is built, and only when a SIP,
// upstream or downstream read has failed.
constexpr const char* kSipWarning =
    "Some SIP results could not be retrieved. This could be due to a timeout or a port being "
    "blocked.";
constexpr const char* kUpWarning =
    "Some upstream results could not be retrieved. This indicates that the port required for "
    "testing is blocked.";
constexpr const char* kDownWarning =
    "Some downstream results could not be retrieved. This indicates that the port required for "
    "testing is blocked.";

// Formats with a fixed number of decimals, for example Fixed(12.3, 2) gives "12.30". 64 bytes hold
// any value these callers pass, which are tenths or hundredths of an int.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// a x b, held at the largest value instead of overflowing: the page's
// numbers may be anything.
long long Product(long long a, long long b) {
  long long out = 0;
  // On overflow the result saturates toward the sign of the true product. For example,
  // Product(LLONG_MAX, -9999999999) gives LLONG_MIN, which any minimum of 1 then refuses.
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? LLONG_MIN : LLONG_MAX;
  return out;
}

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace

CVoIPTest::CVoIPTest(const session::TestRequest& request, std::shared_ptr<VoipEngineAccess> engine)
    : CQLNTest(request), access_(std::move(engine)) {}

// The engine handle goes first: destroying it stops its worker.
CVoIPTest::~CVoIPTest() {
  engine_.reset();
}

// Returns 0 with engine_ set, or an error code with engine_ empty. Every parameter is checked
// before anything is created, so a refused request never reaches access_.
int CVoIPTest::CreateTest(const std::string& test_id) {
  const std::string& q = RequestText;
  const long long rtt = session::GetParamNumber(q, "rttnumtests", 5);
  const long long bytes = session::GetParamNumber(q, "bytesperpacket", 160);
  const long long seconds = session::GetParamNumber(q, "simulationseconds", 10);
  const long long pps = session::GetParamNumber(q, "packetspersecond", 50);
  const long long discard = session::GetParamNumber(q, "discardms", 50);
  const long long lines = session::GetParamNumber(q, "lines", 1);
  const long long stun_port = session::GetParamNumber(q, "stunport", 3478);
  // Read as long long so that values outside int can be seen and refused by the bounds below,
  // instead of being truncated.
  const long long test_id_param = session::GetParamNumber(q, "testid", -1);
  const long long group = session::GetParamNumber(q, "groupid", -1);
  const std::string stun_host = session::GetParam(q, "stundomainname", "");
  // Every one of these divides or sizes something in the engine: out of
  // range, the whole request is refused rather than trimmed.
  struct Bound {
    const char* name;
    long long value;
    long long min;
    long long max;
  };
  // Both products are computed while this array is built, before any row is checked. Saturation
  // keeps them defined even for inputs that the single rows would refuse first. Rows are checked
  // in order, so the first failing row decides.
  const Bound bounds[] = {
      {"rttnumtests", rtt, 0, limits::kMaxRttCount},
      {"bytesperpacket", bytes, 0, limits::kMaxVoipPacketSize},
      {"simulationseconds", seconds, 1, limits::kMaxVoipSeconds},
      {"packetspersecond", pps, 1, limits::kMaxVoipPacketsPerSecond},
      {"discardms", discard, 0, limits::kMaxVoipDiscardMs},
      {"lines", lines, 1, limits::kMaxVoipLines},
      {"lines x packetspersecond", Product(lines, pps), 1, limits::kMaxVoipTotalPacketsPerSecond},
      {"packet count", Product(Product(lines, pps), seconds), 1, engine::kVoipMaxPacketsPerTest},
      {"stunport", stun_port, 0, 65535},
      {"stundomainname length", static_cast<long long>(stun_host.size()), 0,
       limits::kMaxVoipTextLength},
      {"testid", test_id_param, INT32_MIN, INT32_MAX},
      {"groupid", group, INT32_MIN, INT32_MAX},
  };
  for (const Bound& b : bounds) {
    // Only the lower bound is handled here, with a log line, an error message to the page and a
    // failed status. The upper bound is left to ParamWithin.
    if (b.value < b.min) {
      base::AgentLogPrintf("Parameter %s=%lld is below its limit %lld\n", b.name, b.value, b.min);
      SendToPage(BuildErrorMessage(engine::kErrInvalidParameter));
      SetPageStatus(page::status_code::kFailed);
      return engine::kErrInvalidParameter;
    }
    if (!ParamWithin(b.name, b.value, b.max)) return engine::kErrInvalidParameter;
  }

  // An empty host skips the host check and is passed on as an empty stun_host.
  if (!stun_host.empty() && !HostParam("stundomainname", stun_host, false)) {
    return engine::kErrInvalidParameter;
  }

  args.session_id = test_id;
  args.server = TestToText();
  args.report_server = TestToAlt();
  args.bytes_per_packet = static_cast<int>(bytes);
  args.seconds = static_cast<int>(seconds);
  args.packets_per_second = static_cast<int>(pps);
  args.discard_ms = static_cast<int>(discard);
  args.lines = static_cast<int>(lines);
  // Each SIP step is requested by its capital letter anywhere in the string, so "RIBF" asks for
  // all four and lowercase letters ask for nothing.
  const std::string sip_tests = session::GetParam(q, "siptests", "");
  args.do_register = sip_tests.find('R') != std::string::npos;
  args.do_invite = sip_tests.find('I') != std::string::npos;
  args.do_bye = sip_tests.find('B') != std::string::npos;
  alg_flag = sip_tests.find('F') != std::string::npos;
  // Cannot overflow: the "packet count" row has already held this product between 1 and
  // kVoipMaxPacketsPerTest.
  packet_count = static_cast<int>(lines * pps * seconds);

  options.rtt_tests = static_cast<int>(rtt);
  // Only the exact text "tcp" selects TCP, so "TCP" or any other value selects UDP. r3 and stun
  // likewise turn on for anything other than "no".
  options.sip_udp = session::GetParam(q, "siptype", "tcp") != "tcp";
  options.rfc_jitter = session::GetParam(q, "r3", "no") != "no";
  options.alg = alg_flag;
  options.cseq_base = static_cast<int>(test_id_param);
  options.proxy = SessionFlag;
  options.group_id = static_cast<int>(group);
  options.stun = session::GetParam(q, "stun", "no") != "no";
  options.stun_host = stun_host;
  options.stun_port = static_cast<int>(stun_port);

  // The log is reset before Create, so the audit that OnTestEnd sends starts with this title.
  std::string title = "\nVoIP Test Audit\n----------------\n";
  title += "Ombrel Version: " + std::to_string(session::CurrentVersion.load()) + "\n";
  title += "Ombrel Build: " + std::to_string(session::CurrentBuild.load()) + "\n";
  title += "VoIP Lines Simulated: " + std::to_string(args.lines) + "\n";
  title += "----------------\n\n";
  engine::ResetEngineLog(title.c_str());

  const int rc = access_->Create(args, &engine_);
  // On failure engine_ is left empty. StartTest then returns kErrInvalidHandle, GetState returns 0
  // and OnTestEnd sends nothing.
  if (rc != 0) {
    engine_.reset();
    return rc;
  }
  engine_->Configure(options);
  return 0;
}

int CVoIPTest::StartTest() {
  return engine_ ? engine_->Start() : engine::kErrInvalidHandle;
}

int CVoIPTest::GetState() {
  return engine_ ? engine_->State() : 0;
}

// A failed read gives 0. Progress is held at 90 at most, because the 100 reaches the page only
// through OnTestEnd.
int CVoIPTest::GetProgress() {
  int percent = 0;
  if (!engine_ || engine_->Progress(&percent) != 0) return 0;
  return std::clamp(percent, 0, 90);
}

// Needs a live engine_, which only OnTestEnd guarantees before calling. The fields are appended in
// a fixed order that the page reads.
std::string CVoIPTest::BuildResult() {
  base::AgentLogPrintf("\nVoIP test results\n");
  std::string out;
  // Warnings are sent at once as separate messages, while the result string is still being built.
  auto warn = [this](const std::string& text) { SendToPage(page::AgentMessage(kWarning, text)); };
  int v = 0;
  // The server field repeats the configured host, even when that host is empty.
  if (engine_->StunResult(&v) == 0) {
    out += "&stundet=" + std::to_string(v) + "&stunserver=" + options.stun_host;
  } else {
    out += "&stundet=-1&stunserver=-";
    warn("The test failed to retrieve stun server result");
  }
  if (engine_->StunMs(&v) == 0) {
    out += "&stunms=" + std::to_string(v);
  } else {
    out += "&stunms=-1";
    warn("The test failed to retrieve stun ms");
  }
  // The address the STUN server saw, for the page to show beside its time.
  uint32_t mapped = 0;
  int mapped_port = 0;
  // No field and no warning are written when the engine has no mapped address.
  if (engine_->StunMapped(&mapped, &mapped_port) == 0) {
    out += "&stunmap=" + Dotted(mapped) + ":" + std::to_string(mapped_port);
  }
  int rtt_min = 0;
  int rtt_avg = 0;
  int rtt_max = 0;
  std::vector<int32_t> samples;
  // samples is kept for the rttraw list near the end. It stays empty when the engine gives none.
  if (engine_->Rtt(&rtt_min, &rtt_avg, &rtt_max, &samples) == 0) {
    base::AgentLogPrintf("Rtt \t: Min: %d, Av: %d, Max: %d\n", rtt_min, rtt_avg, rtt_max);
    out += "&rttmin=" + std::to_string(rtt_min) + "&rttav=" + std::to_string(rtt_avg) +
           "&rttmax=" + std::to_string(rtt_max);
  } else {
    out += "&rttmin=-1&rttav=-1&rttmax=-1";
    warn("The test failed to retrieve the round trip time results");
  }
  // A direction is marked faulty if either its jitter or its packet read fails. Its single warning
  // is sent once after all fields.
  bool up_fault = false;
  bool down_fault = false;
  for (const bool up : {true, false}) {
    int average = 0;
    int maximum = 0;
    const char* p = up ? "up" : "dw";
    if (engine_->Jitter(up, &average, &maximum) == 0) {
      base::AgentLogPrintf(up ? "Upstream jitter  \t: %0.1fms(Av) %0.1fms(Max)\n"
                              : "Downstream jitter\t: %0.1fms(Av) %0.1fms(Max)\n",
                           average / 10.0, maximum / 10.0);
      // Jitter comes in tenths of a millisecond, so an average of 123 becomes "12.30" and a
      // maximum of 300 becomes "30.00".
      out += std::string("&") + p + "maxjit=" + Fixed(maximum / 10.0, 2) + "&" + p +
             "avgjit=" + Fixed(average / 10.0, 2);
    } else {
      out += std::string("&") + p + "maxjit=-1&" + p + "avgjit=-1";
      (up ? up_fault : down_fault) = true;
    }
  }
  for (const bool up : {true, false}) {
    int order = 0;
    int loss = 0;
    int discards = 0;
    const char* p = up ? "up" : "dw";
    if (engine_->Packets(up, &order, &loss, &discards) == 0) {
      base::AgentLogPrintf(
          up ? "Upstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n"
             : "Downstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n",
          order / 100.0, loss / 100.0, discards / 100.0);
      // Ratios come in hundredths of a percent, so 9950 becomes "99.5" and 30 becomes "0.3".
      out += std::string("&") + p + "order=" + Fixed(order / 100.0, 1) + "&" + p +
             "loss=" + Fixed(loss / 100.0, 1) + "&" + p + "disc=" + Fixed(discards / 100.0, 1);
    } else {
      out += std::string("&") + p + "order=-1&" + p + "loss=-1&" + p + "disc=-1";
      (up ? up_fault : down_fault) = true;
    }
  }
  int mos_up = 0;
  int mos_down = 0;
  // Both directions must succeed, or both fields become -1. MOS comes in tenths, so 36 becomes
  // "3.6". Only the upstream value is logged.
  if (engine_->Mos(true, &mos_up) == 0 && engine_->Mos(false, &mos_down) == 0) {
    base::AgentLogPrintf("MOS score \t\t: %0.1f\n", mos_up / 10.0);
    out += "&mos=" + Fixed(mos_up / 10.0, 1) + "&dmos=" + Fixed(mos_down / 10.0, 1);
  } else {
    out += "&mos=-1&dmos=-1";
    warn("The MOS score could not be retrieved");
  }
  // The G.107 figures travel only when both directions have them.
  int r_up = 0;
  int r_down = 0;
  int emos_up = 0;
  int emos_down = 0;
  // R-factor comes in tenths and the E-model MOS in hundredths: 884 becomes "88.4" and 430 becomes
  // "4.30". This read has no warning of its own.
  if (engine_->EModel(true, &r_up, &emos_up) == 0 &&
      engine_->EModel(false, &r_down, &emos_down) == 0) {
    out += "&rfactor=" + Fixed(r_up / 10.0, 1) + "&drfactor=" + Fixed(r_down / 10.0, 1) +
           "&emos=" + Fixed(emos_up / 100.0, 2) + "&demos=" + Fixed(emos_down / 100.0, 2);
  } else {
    out += "&rfactor=-1&drfactor=-1&emos=-1&demos=-1";
  }
  bool sip_fault = false;
  int reg = -1;
  int inv = -1;
  int bye = -1;
  // If the read itself fails, all three fields are sent as -1, whatever was requested, and no SIP
  // warning follows.
  if (engine_->SipResults(&reg, &inv, &bye) != 0) {
    out += "&reg=-1&inv=-1&bye=-1";
  } else {
    const std::pair<bool, std::pair<const char*, int>> methods[] = {
        {args.do_register, {"&reg=", reg}},
        {args.do_invite, {"&inv=", inv}},
        {args.do_bye, {"&bye=", bye}}};
    for (const auto& [flag, field] : methods) {
      if (!flag) continue;
      // Only requested methods appear. Any negative result is sent as -1 and raises the SIP
      // warning.
      if (field.second < 0) sip_fault = true;
      out += field.first + std::to_string(field.second < 0 ? -1 : field.second);
    }
  }
  if (alg_flag) {
    int alg = -1;
    if (engine_->SipAlg(&alg) == 0) {
      // 0 is read as "N", 1 as "Y" and any other value as "NA". "-" means the read itself failed.
      out += alg == 0 ? "&alg=N" : alg == 1 ? "&alg=Y" : "&alg=NA";
    } else {
      out += "&alg=-";
      warn(
          "The SIP ALG result could not be retrieved. This could be due to a timeout or a port "
          "being blocked.");
    }
  } else {
    out += "&alg=NA";
  }
  if (sip_fault) warn(kSipWarning);
  if (up_fault) warn(kUpWarning);
  if (down_fault) warn(kDownWarning);
  if (!samples.empty()) {
    out += "&rttraw=";
    for (size_t i = 0; i < samples.size(); ++i) {
      if (i > 0) out += ",";
      out += std::to_string(samples[i]);
    }
  }
  // The line count is sent twice, here as vlines and again as the final lines field.
  out += "&vlines=" + std::to_string(args.lines);

  // n is the number of packets the test asked for, not how many the engine streamed. Slots past
  // the engine's stream come back with a negative loss value and show as "?".
  const size_t n = static_cast<size_t>(std::max(packet_count, 0));
  std::vector<int> delays(n);
  std::vector<int> losses(n);
  // n == 0 counts as failure. The delays and losses buffers are reused, and the downstream read
  // overwrites the upstream values.
  auto details = [&](bool up) -> bool {
    return n > 0 && engine_->DelayDetail(up, delays.data(), 0, static_cast<int>(n)) == 0 &&
           engine_->LossDetail(up, losses.data(), 0, static_cast<int>(n)) == 0;
  };
  std::string loss_lists[2];
  for (const bool up : {true, false}) {
    out += up ? "&jdu=" : "&jdd=";
    std::string& loss_list = loss_lists[up ? 0 : 1];
    // Either detail read failing turns both lists of that direction into "error".
    if (!details(up)) {
      out += "error";
      loss_list = "error";
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        out += ",";
        loss_list += ",";
      }
      // A negative loss value is shown as "?" and a loss value of 1 as "-". Any other packet shows
      // its delay in tenths of a millisecond, so 12 becomes "1.20" and -5 becomes "-0.50", and its
      // loss entry is "0.00".
      if (losses[i] < 0) {
        out += "?";
        loss_list += "?";
      } else if (losses[i] == 1) {
        out += "-";
        loss_list += "-";
      } else {
        out += Fixed(delays[i] / 10.0, 2);
        loss_list += "0.00";
      }
    }
  }
  // The two loss lists go last, upstream then downstream, followed by the line count.
  out += "&vlu=" + loss_lists[0] + "&vld=" + loss_lists[1];
  out += "&lines=" + std::to_string(args.lines);
  return out;
}

// Send order: 100% progress, end mark, complete with the result, audit, then report ids. Nothing
// is sent when creation failed.
void CVoIPTest::OnTestEnd() {
  if (!engine_) return;
  SendToPage(page::AgentMessage(kEndProgress, "100"));
  SendToPage(page::AgentMessage(kEndMark));
  result_text_ = BuildResult();
  SendToPage(page::AgentMessage(page::msg::kComplete, "100" + result_text_));
  int report_id = -1;
  // A failed read may have written report_id, so it is set back to -1.
  if (engine_->ReportId(&report_id) != 0) report_id = -1;
  // A group id is asked of the engine only when the page gave one. If that read fails, the report
  // is sent as if no group were given.
  int group_id = options.group_id;
  if (group_id != -1) {
    int g = -1;
    group_id = engine_->GroupId(&g) == 0 ? g : -1;
  }
  std::string audit;
  // Both a failed read and an empty log are sent as "error".
  if (engine::GetEngineLog(&audit) != 0 || audit.empty()) audit = "error";
  SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=" + audit));
  // Without a group the fields start with "&". With a group they start with "repid=", and the
  // message also adds the group, connection type and the SessionFlag value.
  if (group_id < 0) {
    SendToPage(page::AgentMessage(
        page::msg::kReportIdsMore,
        "&repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id)));
  } else {
    SendToPage(page::AgentMessage(
        page::msg::kReportIds,
        "repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id) +
            "&gid=" + std::to_string(group_id) + "&ct=" + ConnectionTypeText() +
            "&pxy=" + std::to_string(static_cast<int>(SessionFlag))));
  }
}

// Registers the "voip" test type with kind code "01". Each request builds a CVoIPTest using the
// default engine access.
void RegisterVoipTest() {
  session::TestType type;
  type.kind_code = "01";
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CVoIPTest>(request);
  };
  session::RegisterTestType("voip", std::move(type));
}

}  // namespace ombrel::measurements
