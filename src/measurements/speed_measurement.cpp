/*
 * Runs a speed test for a page. CreateTest reads and bounds the page's options, writes them to the
 * engine log as an audit block, and creates and configures one engine test per direction through
 * SpeedEngineAccess. StartTest hands Run to the run thread, which runs the chosen directions in
 * turn through RunDirection. For each direction, RunDirection waits on engine state changes, turns
 * the single engine result into page text and report figures, and tells the page. The page's polls
 * read current_ and letter_, which the run thread publishes per direction. OnTestEnd joins that
 * thread, posts the report and sends the page its ids; route speeds and round-trip extremes
 * accumulate across both directions.
 */
#include "measurements/speed_measurement.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/report.h"
#include "engine/speed/analysis.h"
#include "protocol/latency_wire.h"
#include "protocol/page_protocol.h"
#include "protocol/speed_wire.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_commands.h"
#include "session/page_limits.h"

namespace ombrel::measurements {

namespace page = protocol::page;

using namespace engine;

namespace {

// Longest single wait for a state change, which bounds how long a stop request can go unnoticed.
constexpr int kPollMs = 100;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 256-byte buffer. Longer output is cut to 255 characters, because vsnprintf
// returns the full length n and min(n, 255) keeps only what was written. An encoding error (n < 0)
// gives an empty string.
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return "";
  return std::string(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer - 1)));
}

// Tenths printed with one decimal ("99.5" for 995).
std::string Tenths(int value) {
  return Format("%.1f", value / 10.0);
}

template <typename T>
std::string JoinList(const T* values, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

int Number(const std::string& text, const char* name, long long fallback) {
  const long long v = session::GetParamNumber(text, name, fallback);
  // Clamps the 64-bit reading into int range, so a page value such as 5000000000 becomes
  // 2147483647 instead of wrapping.
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The page's names of the server's TCP counters, in the order of the wire's
// key tables.
const char* const kDownloadCounterNames[protocol::speed::kSendCounterKeys.size()] = {
    "&retranto=", "&fastretran=", "&pktretran=", "&byteretran=", "&winclose=",
    "&winupd=",   "&acktoomuch=", "&dupacks=",   "&probessent=", "&persto="};
// Sized by the receive key table, so BuildResultText can index it up to that table's length.
const char* const kUploadCounterNames[protocol::speed::kReceiveCounterKeys.size()] = {
    "&pktooo=",       "&byteooo=",     "&pktoutwin=",    "&byteoutwin=", "&duponlypkts=",
    "&duponlybyte=",  "&partduppkts=", "&partdupbytes=", "&crc=",        "&badoff=",
    "&pktstooshort=", "&probesrec=",   "&winupsent=",    "&byteslost="};

}  // namespace

// ---------------------------------------------------------------------------

std::string SpeedBucketText(const SpeedBucketSummary& summary) {
  // Only listed buckets appear, each written as "bound,samples,mbps,share;". For example, bound 50
  // with 12 samples at 48.3 Mbps and a 30 share gives "50,12,48.3,30.0;". &sas= stays empty when
  // the pool has no samples, and &ha= uses %f, so it carries six decimals.
  std::string sa = "&sa=";
  for (const SpeedBucketSummary::Bucket& b : summary.buckets) {
    if (b.listed) sa += Format("%d,%d,%.1f,%.1f;", b.bound_mbps, b.samples, b.mbps, b.share);
  }
  std::string sas = "&sas=";
  if (summary.pool_samples > 0) sas += Format("%.1f,%.1f", summary.pool_share, summary.pool_mbps);
  return sa + sas + Format("&ha=%f", summary.effective_mbps);
}

std::string SpeedBucketText(std::span<const DataTime> times) {
  // With an empty span, this still yields the &sa=, &sas= and &ha= keys, which the error path of
  // BuildResultText relies on.
  return SpeedBucketText(SummariseSpeedBuckets(times));
}

std::string LatencyResultText(const LatencyFigures& f) {
  namespace key = protocol::latency::result_key;
  std::string t;
  auto add = [&](std::string_view name, const std::string& value) {
    t.append("&").append(name).append("=").append(value);
  };
  add(key::kLoadedMedian, LatencyMs(f.loaded_median_us));
  add(key::kLoaded90, LatencyMs(f.loaded_p90_us));
  // The idle median and the increase are written only when an idle figure exists.
  if (f.has_idle()) {
    add(key::kIdleMedian, LatencyMs(f.idle_median_us));
    add(key::kIncrease, LatencyMs(f.increase_us()));
  }
  add(key::kRpm, std::to_string(f.rpm));
  add(key::kMethod, f.method);
  add(key::kAnswered, std::to_string(f.loaded_answered));
  add(key::kLost, std::to_string(f.loaded_lost));
  std::string offsets, rtts;
  for (size_t i = 0; i < f.points.size(); ++i) {
    if (i > 0) {
      offsets += ',';
      rtts += ',';
    }
    offsets += std::to_string(f.points[i].offset_ms);
    // Offsets and round trips are joined in step, so both lists have the same length. A negative
    // round trip is written as "-1" rather than converted.
    rtts += f.points[i].rtt_us < 0 ? "-1" : LatencyMs(f.points[i].rtt_us);
  }
  add(key::kOffsets, offsets);
  add(key::kRoundTrips, rtts);
  return t;
}

// ---------------------------------------------------------------------------

CSpeedTest::CSpeedTest(const session::TestRequest& request,
                       std::shared_ptr<SpeedEngineAccess> engine)
    : CQLNTest(request), engine_(std::move(engine)) {}

// Order matters here. Stopping and terminating first ends the run thread's waits, and the join
// must come before the engines and the report are freed, because Run and RunDirection use raw
// pointers to both.
CSpeedTest::~CSpeedTest() {
  run_.RequestStop();
  // Stop the engine first so the run thread's polls end at once.
  if (download_) download_->Terminate();
  if (upload_) upload_->Terminate();
  run_.Join();
  download_.reset();
  upload_.reset();
  if (report_ != nullptr) FreeSpeedReport(report_);
}

// Upload never runs round trips before its test. A report_best_result of 1 sends percentile 0.
// Only the value "socket" chooses socket-then-HTTP; any other value chooses HTTP.
void CSpeedTest::ConfigureDirection(SpeedDirectionEngine* e, bool upload) {
  SpeedDirectionSettings s;
  s.receive_buffer = receive_buffer;
  s.send_buffer = send_buffer;
  s.latency = latency ? 1 : 0;
  if (upload) {
    s.rtt_before = 0;
    s.rtt_after = rtt_after_upload;
    s.percentile = report_best_result == 1 ? 0 : upload_percentile;
    s.mbps_threshold = upload_mbps_threshold;
    s.transport = up_type == "socket" ? kTransportSocketThenHttp : kTransportHttp;
  } else {
    s.rtt_before = rtt_before;
    s.rtt_after = rtt_after_download;
    s.percentile = report_best_result == 1 ? 0 : download_percentile;
    s.mbps_threshold = download_mbps_threshold;
    s.transport = down_type == "socket" ? kTransportSocketThenHttp : kTransportHttp;
  }
  // This is a reference so that the "app" case writes 1 back into the member that &sktused= later
  // reports.
  int& sessions = upload ? upload_sessions : download_sessions;
  // In "app" mode the engine chooses the session count. Otherwise the page is told the count and
  // the engine is held to it.
  if (display_speed == "app") {
    s.use_session_count = 0;
    s.session_count = 0;
    sessions = 1;
  } else {
    SendToPage((upload ? "NumSessionsUp: " : "NumSessionsDown: ") + std::to_string(sessions));
    s.use_session_count = 1;
    s.session_count = sessions;
  }
  e->Configure(s);
}

int CSpeedTest::CreateTest(const std::string& /*test_id*/) {
  // Each option falls back to its default when the page does not name it. For example, a missing
  // testtime gives 8000 ms.
  const std::string& q = RequestText;
  test_length = Number(q, "testtime", 8000);
  receive_buffer = Number(q, "recbuff", 65535);
  send_buffer = Number(q, "sendbuff", 65535);
  up_type = session::GetParam(q, "uptype", "socket");
  down_type = session::GetParam(q, "downtype", "socket");
  rtt_before = Number(q, "rttnumtests1", 3);
  rtt_after_download = Number(q, "rttnumtests2", 2);
  rtt_after_upload = Number(q, "rttnumtests", 3);
  display_speed = session::GetParam(q, "displayspeed", "app");
  download_sessions = Number(q, "numsockets", 2);
  upload_sessions = Number(q, "numusockets", 2);
  test_id = Number(q, "testid", -2);
  // A group id of -1 means no group; OnTestEnd chooses its report message by this value.
  group_id = Number(q, "groupid", -1);
  report_best_result = Number(q, "rbr", 2);
  download_mbps_threshold = Number(q, "dpctmbps", 0);
  upload_mbps_threshold = Number(q, "upctmbps", 0);
  download_percentile = Number(q, "dpctile", 0);
  upload_percentile = Number(q, "upctile", 0);
  do_download = session::GetParam(q, "dodownload", "yes") == "yes";
  do_upload = session::GetParam(q, "doupload", "yes") == "yes";
  // A page that asks for neither gets both.
  if (!do_download && !do_upload) do_download = do_upload = true;
  latency = session::GetParam(q, protocol::latency::kPageOption, "yes") != "no";

  // Nothing the page names may size an allocation or a thread count beyond
  // its limit. Session counts matter only where the page chooses them.
  namespace limits = session::page_limits;
  // In "app" mode ConfigureDirection ignores the session counts, so they are not bounds-checked
  // here.
  const bool sessions_chosen = display_speed != "app";
  if (!ParamWithin("testtime", test_length, limits::kMaxTestTimeMs) ||
      !ParamWithin("recbuff", receive_buffer, limits::kMaxSocketBuffer) ||
      !ParamWithin("sendbuff", send_buffer, limits::kMaxSocketBuffer) ||
      !ParamWithin("rttnumtests1", rtt_before, limits::kMaxRttCount) ||
      !ParamWithin("rttnumtests2", rtt_after_download, limits::kMaxRttCount) ||
      !ParamWithin("rttnumtests", rtt_after_upload, limits::kMaxRttCount) ||
      (sessions_chosen && !ParamWithin("numsockets", download_sessions, limits::kMaxSessions)) ||
      (sessions_chosen && !ParamWithin("numusockets", upload_sessions, limits::kMaxSessions))) {
    // This returns before any engine test exists, so download_ and upload_ stay empty.
    return engine::kErrInvalidParameter;
  }

  std::string audit = "\nSpeed Test Audit\n----------------\n";
  auto line = [&audit](const char* name, const std::string& value) {
    audit += name;
    audit += value;
    audit += "\n";
  };
  line("Ombrel Version: ", std::to_string(session::CurrentVersion.load()));
  line("Ombrel Build: ", std::to_string(session::CurrentBuild.load()));
  line("Duration: ", std::to_string(test_length) + "ms");
  line("Receive Buffer: ", std::to_string(receive_buffer));
  line("Send Buffer: ", std::to_string(send_buffer));
  line("Up Test Type: ", up_type);
  line("Down Test Type: ", down_type);
  line("App or Cap: ", display_speed + " (app = application, end = capacity)");
  line("Down Sessions: ", std::to_string(download_sessions));
  line("Up Sessions: ", std::to_string(upload_sessions));
  line("RTT Before: ", std::to_string(rtt_before));
  line("RTT After Down: ", std::to_string(rtt_after_download));
  line("RTT After Up: ", std::to_string(rtt_after_upload));
  line("Latency Under Load: ", latency ? "yes" : "no");
  line("Report best result: ", std::to_string(report_best_result));
  line("Rbr Mbps Up: ", std::to_string(upload_mbps_threshold));
  line("Rbr Mbps Down: ", std::to_string(download_mbps_threshold));
  line("Rbr Pct Up: ", std::to_string(upload_percentile));
  line("Rbr Pct Down: ", std::to_string(download_percentile));
  audit += "----------------\n\n";
  // OnTestEnd later reads the engine log back with GetEngineLog and sends it to the page.
  ResetEngineLog(audit.c_str());

  // Both directions are created even when the page asked for only one. A download failure returns
  // before the upload exists.
  int rc = engine_->Create(kSpeedDownload, TestTo, test_length, &download_);
  if (rc != 0) {
    SendToPage(page::AgentMessage(page::msg::kError, "Downstream Initialisation Failed"));
    return rc;
  }
  ConfigureDirection(download_.get(), false);
  rc = engine_->Create(kSpeedUpload, TestTo, test_length, &upload_);
  // If the upload cannot be created, the download engine already made is left for the destructor
  // to terminate and free.
  if (rc != 0) {
    SendToPage(page::AgentMessage(page::msg::kError, "Upstream Initialisation Failed"));
    return rc;
  }
  ConfigureDirection(upload_.get(), true);
  // Marks the test as created; StartTest then hands state_ to run_.
  state_.store(1);
  return 0;
}

int CSpeedTest::StartTest() {
  // A nonzero start result is kept as the last test error and also returned.
  const int rc = run_.Start(&state_, [this] { Run(); });
  if (rc != 0) SetLastTestError(rc);
  return rc;
}

int CSpeedTest::GetProgress() {
  int percent = 0;
  SpeedDirectionEngine* e = current_.load();
  // Before the first direction is published, or when the engine read fails, progress reads as 0.
  if (e == nullptr || e->Progress(&percent) != 0) return 0;
  return percent;
}

int CSpeedTest::GetState() {
  // Each poll is reported to run_; Run waits for the first one before it starts any direction.
  run_.Polled();
  return state_.load();
}

int CSpeedTest::GetCurrentRate() {
  int kbps = -1;
  SpeedDirectionEngine* e = current_.load();
  if (e == nullptr || e->CurrentSpeed(&kbps) != 0) return -1;
  return kbps;
}

std::string CSpeedTest::GetDirectionLetter() {
  const char c = letter_.load();
  // Before any direction starts, letter_ holds '\0', which gives an empty letter.
  return c == '\0' ? std::string() : std::string(1, c);
}

std::string CSpeedTest::GetProgressDetail() {
  // For example, this gives "cbw=5400&d=d" while downloading, or "cbw=-1&d=" before any direction
  // starts.
  return "cbw=" + std::to_string(GetCurrentRate()) + "&d=" + GetDirectionLetter();
}

// Download always runs before upload. last_state starts as failed, and the state read after each
// direction replaces it. State_ therefore ends as the last direction's engine state, or as that of
// the direction during which a stop arrived.
void CSpeedTest::Run() {
  run_.WaitForFirstPoll();
  CreateSpeedReport(&report_);
  std::vector<Direction> directions;
  if (do_download) directions.push_back({download_.get(), 'd', false});
  if (do_upload) directions.push_back({upload_.get(), 'u', true});
  int last_state = kStateFailed;
  for (size_t i = 0; i < directions.size(); ++i) {
    const Direction& d = directions[i];
    letter_.store(d.letter);
    current_.store(d.engine);
    // Only the download gets another_follows, and only when an upload is also chosen.
    RunDirection(d, i + 1 < directions.size());
    last_state = d.engine->State();
    if (run_.stopping()) break;
  }
  state_.store(last_state);
}

void CSpeedTest::RunDirection(const Direction& d, bool another_follows) {
  // Cleared so that a direction whose start fails, or that ends without completing, reports "100"
  // with no figures.
  result_text_.clear();
  if (d.engine->Start() == 0) {
    int state = d.engine->State();
    for (;;) {
      // State 0 means the state could not be read, so the wait ends with no result.
      if (state == 0) break;
      if (state == kStateComplete) {
        // Read once: the page's text and the report's figures both come
        // from this one result.
        SpeedResult result;
        const bool have = d.engine->Result(&result) == 0;
        result_text_ = BuildResultText(d, have ? &result : nullptr);
        if (have) RecordFigures(d, result, result.mtu > 0);
        break;
      }
      // Any state above kStateTesting other than complete ends the wait without a result, and so
      // does a stop request.
      if (state > kStateTesting || run_.stopping()) break;
      // The engine signals every state change; the limit only bounds how
      // long a stop request can go unseen.
      state = d.engine->WaitForChange(state, kPollMs);
    }
  }
  // Once a stop is requested, the page gets no completion message for this direction.
  if (run_.stopping()) return;
  SendToPage(page::AgentMessage(page::msg::kProgress, "100"));
  std::string message = page::AgentMessage(page::msg::kComplete, "100" + result_text_);
  if (another_follows) message += "&init=01";
  // A page that is gone gets no further direction: its result would go nowhere.
  if (owner_ && !owner_->SendToSocket(SocketId, message)) {
    base::AgentLogPrintf("Speed test: page gone, no further direction\n");
    // Makes Run's loop break after this direction, so the upload is skipped.
    run_.RequestStop();
    return;
  }
  if (another_follows) SendToPage(page::AgentMessage(page::msg::kAnotherFollows));
}

std::string CSpeedTest::BuildResultText(const Direction& d, const SpeedResult* r) {
  std::string t = "&dir=" + std::string(1, d.letter);
  // A null result means the engine result could not be read; every figure in the text becomes
  // "error".
  if (r == nullptr) {
    // Every figure of the result is missing: each item says so.
    t += "&bw=error&qos=error&line=error&mp=error&ap=error&route=error&fi=error"
         "&rbrpct=-1&rbrmbps=-1&auc=0&muc=error&type=error";
    t += "&sktused=" + std::to_string(d.upload ? upload_sessions : download_sessions);
    t += "&tr=1&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
    t += SpeedBucketText(std::span<const DataTime>());
    t += "&dtt=error&dtb=error&pctsize=0&pctdata=";
    return t;
  }
  t += "&bw=" + std::to_string(r->achieved_kbps) + "&qos=" + Tenths(r->qos);
  t += "&line=" + std::to_string(r->line_speed) + "&mp=" + std::to_string(r->max_pause) +
       "&ap=" + std::to_string(r->average_pause);
  // Route speeds accumulate across directions, and the reported route is the best so far. For
  // example, download 80 then upload 95 reports 95 for the upload, while upload 60 after download
  // 80 still reports 80.
  route_speeds_.push_back(r->route_speed);
  int best_route = -1;
  for (int speed : route_speeds_) {
    LogPrintf("Route Speed: %i\n", speed);
    best_route = std::max(best_route, speed);
  }
  t += "&route=" + std::to_string(best_route);
  // Integer division, so a shortfall of 257 is written as 25.
  t += "&fi=" + std::to_string(r->route_shortfall / 10);
  t += "&rbrpct=" + std::to_string(r->percentile) +
       "&rbrmbps=" + std::to_string(r->percentile_speed);
  t += "&auc=0";
  t += "&muc=" + Tenths(r->route_ratio);
  t += r->http_used ? "&type=http" : "&type=socket";
  t += "&bwslatop=" + std::to_string(r->sla_high) + "&bwslabot=" + std::to_string(r->sla_low);
  t += "&sktused=" + std::to_string(d.upload ? upload_sessions : download_sessions);

  // An MTU above 0 marks the server's counters as present. The name table has a fixed length, and
  // any counter missing from the result is written as "error".
  if (r->mtu > 0) {
    t += "&mtu=" + std::to_string(r->mtu);
    const char* const* names = d.upload ? kUploadCounterNames : kDownloadCounterNames;
    const size_t n = d.upload ? protocol::speed::kReceiveCounterKeys.size()
                              : protocol::speed::kSendCounterKeys.size();
    for (size_t i = 0; i < n; ++i) {
      t += names[i];
      t += i < r->counters.size() ? std::to_string(r->counters[i]) : std::string("error");
    }
    const char* e = d.upload ? "&losse=" : "&rtxe=";
    const char* tt = d.upload ? "&losst=" : "&rtxt=";
    const char* b = d.upload ? "&lossb=" : "&rtxb=";
    // The detail lists are paired only up to the shorter one. For example, 3 times and 2 byte
    // counts give a count of 2.
    const int count = static_cast<int>(std::min(r->detail_ms.size(), r->detail_bytes.size()));
    if (count == 0) {
      t += std::string(e) + "0" + tt + "0" + b + "0";
    } else {
      t += e + std::to_string(count) + tt + JoinList(r->detail_ms.data(), count) + b +
           JoinList(r->detail_bytes.data(), count);
    }
  }
  t += "&tr=1";

  // The &rsam= list keeps failed samples, but min and max span every direction, because have_rtt_
  // persists. The mean covers only this result's valid samples, since rtt_samples_ is cleared
  // afterwards. So if every sample failed, ravg is -1 while rmin and rmax may carry an earlier
  // direction's values.
  if (r->rtt) {
    const std::vector<int32_t>& samples = r->rtt->samples;
    t += "&rsam=" + JoinList(samples.data(), static_cast<int>(samples.size()));
    for (int32_t sample : samples) {
      // A failed connect (-1) is no round trip; it stays in the list only.
      if (sample < 0) continue;
      if (!have_rtt_) {
        rtt_minimum_ = rtt_maximum_ = sample;
        have_rtt_ = true;
      }
      rtt_minimum_ = std::min(rtt_minimum_, static_cast<int>(sample));
      rtt_maximum_ = std::max(rtt_maximum_, static_cast<int>(sample));
      rtt_samples_.push_back(sample);
    }
    int64_t sum = 0;
    for (int sample : rtt_samples_) sum += sample;
    last_rtt_mean_ = rtt_samples_.empty()
                         ? -1
                         : static_cast<int>(sum / static_cast<int64_t>(rtt_samples_.size()));
    rtt_samples_.clear();
    t += "&rmin=" + std::to_string(have_rtt_ ? rtt_minimum_ : -1) +
         "&ravg=" + std::to_string(last_rtt_mean_) +
         "&rmax=" + std::to_string(have_rtt_ ? rtt_maximum_ : -1);
  } else {
    t += "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
  }

  t += SpeedBucketText(r->buckets);
  std::string ms_text, bytes_text;
  // Each data-time point goes into two parallel lists, times in ms and byte counts, with matching
  // indexes.
  for (size_t i = 0; i < r->data_times.size(); ++i) {
    if (i > 0) {
      ms_text += ',';
      bytes_text += ',';
    }
    ms_text += std::to_string(r->data_times[i].ms);
    bytes_text += std::to_string(r->data_times[i].bytes);
  }
  t += "&dtt=" + ms_text + "&dtb=" + bytes_text;
  t += "&pctsize=" + std::to_string(r->percentile_table.size()) + "&pctdata=" +
       JoinList(r->percentile_table.data(), static_cast<int>(r->percentile_table.size()));
  if (r->latency) t += LatencyResultText(*r->latency);
  return t;
}

// Does nothing when there is no report. The best route is recomputed from route_speeds_, which
// already holds this result's speed because RunDirection calls BuildResultText first.
void CSpeedTest::RecordFigures(const Direction& d, const SpeedResult& r, bool counters_sent) {
  if (report_ == nullptr) return;
  int best_route = -1;
  for (int speed : route_speeds_) best_route = std::max(best_route, speed);
  SetReportRtt(report_, have_rtt_ ? rtt_minimum_ : -1, have_rtt_ ? rtt_maximum_ : -1,
               last_rtt_mean_, best_route);
  if (d.upload) {
    SetReportUpload(report_, r.achieved_kbps, r.line_speed, r.qos, r.max_pause, r.average_pause,
                    r.data_times);
  } else {
    SetReportDownload(report_, r.achieved_kbps, r.line_speed, r.qos, r.max_pause, r.average_pause,
                      r.data_times);
  }
  SetReportPercentile(report_, d.upload ? 1 : 0, r.percentile, r.percentile_speed,
                      r.percentile_table);
  (d.upload ? upload_used_ : download_used_) = r.sessions_used;
  if (r.latency) SetReportLatency(report_, d.upload ? 1 : 0, *r.latency);
  // Counters are recorded only when BuildResultText also wrote them, that is when the MTU is above
  // 0.
  if (!counters_sent) return;
  std::vector<int32_t> detail_bytes;
  // Byte counts are converted to int32 and the times are trimmed to the byte list's length, the
  // same pairing the page text uses.
  for (uint32_t bytes : r.detail_bytes) detail_bytes.push_back(static_cast<int32_t>(bytes));
  std::vector<int32_t> detail_ms = r.detail_ms;
  detail_ms.resize(std::min(detail_ms.size(), detail_bytes.size()));
  if (d.upload) {
    // The array is zero-filled, so a counter missing from the result is recorded as 0 here, while
    // the page text says "error".
    uint32_t values[14] = {};
    std::copy_n(r.counters.begin(), std::min<size_t>(14, r.counters.size()), values);
    SetReportUploadCounters(report_, detail_ms, detail_bytes, r.mtu, values);
  } else {
    uint32_t values[10] = {};
    std::copy_n(r.counters.begin(), std::min<size_t>(10, r.counters.size()), values);
    SetReportDownloadCounters(report_, detail_ms, detail_bytes, r.mtu, values);
  }
}

void CSpeedTest::OnTestEnd() {
  // The run thread has finished its last direction once the state left 4.
  run_.Join();
  // Cleared so that a later run's best route starts fresh.
  route_speeds_.clear();
  std::string audit;
  if (GetEngineLog(&audit) == 0 && !audit.empty()) {
    SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=" + audit));
  }
  int report_id = -1;
  if (report_ != nullptr) {
    if (group_id != -1) SetReportTestId(report_, group_id);
    SetReportTestSpecId(report_, test_id);
    SetReportServer(report_, TestTo.c_str());
    SetReportSessions(report_, download_used_, upload_used_);
    SetReportProxy(report_, SessionFlag);
    // A failed post forces the id to -1, whatever PostReport wrote.
    if (engine_->PostReport(report_, TestTo.c_str(), TestId.c_str(), &report_id) != 0) {
      report_id = -1;
    }
    if (group_id != -1) {
      int g = -1;
      // The group id is replaced by the report's test id, or by -1 when it cannot be read, which
      // then selects the message without a group.
      group_id = GetReportTestId(report_, &g) == 0 ? g : -1;
    }
  }
  if (group_id == -1) {
    // Without a group, only the report id and its key field are sent. With a group, the connection
    // type and the proxy flag are added.
    SendToPage(page::AgentMessage(page::msg::kReportIds, "&repid=" + std::to_string(report_id) +
                                                             engine::ReportKeyField(report_id)));
  } else {
    SendToPage(page::AgentMessage(
        page::msg::kReportIds,
        "repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id) +
            "&gid=" + std::to_string(group_id) + "&ct=" + ConnectionTypeText() +
            "&pxy=" + std::to_string(static_cast<int>(SessionFlag))));
  }
}

void RegisterSpeedTest() {
  session::TestType type;
  type.kind_code = "02";
  type.creation_text = "Speed test created";
  // Each test is built from the request alone, with the constructor's default engine.
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CSpeedTest>(request);
  };
  session::RegisterTestType("speed", std::move(type));
}

}  // namespace ombrel::measurements
