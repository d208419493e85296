#include "measurements/speed_measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/speed/analysis.h"
#include "session/message_format.h"
#include "session/measurement_registry.h"
#include "session/page_commands.h"

namespace ombrel::measurements {

using namespace engine;

namespace {

constexpr int kPollMs = 100;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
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
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

const char* const kDownloadCounterKeys[10] = {
    "tcptxrtxtmo",    "tcptxrtxfast",       "tcptxpretx",     "tcptxbretx",    "tcptxsndwinclose",
    "tcptxrcvwinupd", "tcptxrcvacktoomuch", "tcptxrcvdupack", "tcptxsndprobe", "tcptxpersisttimeo"};
const char* const kDownloadCounterNames[10] = {
    "&retranto=", "&fastretran=", "&pktretran=", "&byteretran=", "&winclose=",
    "&winupd=",   "&acktoomuch=", "&dupacks=",   "&probessent=", "&persto="};
const char* const kUploadCounterKeys[14] = {
    "tcprxpooo", "tcprxbooo",  "tcprxpow",       "tcprxbow",    "tcprxdop",
    "tcprxdob",  "tcprxpdp",   "tcprxpdb",       "tcprxcrcerr", "tcprxboff",
    "tcprxts",   "tcprxprobe", "tcprxwinzeroup", "tcpbyteslost"};
const char* const kUploadCounterNames[14] = {
    "&pktooo=",       "&byteooo=",     "&pktoutwin=",    "&byteoutwin=", "&duponlypkts=",
    "&duponlybyte=",  "&partduppkts=", "&partdupbytes=", "&crc=",        "&badoff=",
    "&pktstooshort=", "&probesrec=",   "&winupsent=",    "&byteslost="};

}  // namespace

// ---------------------------------------------------------------------------

std::string SpeedBucketText(std::span<const DataTime> times) {
  struct Bucket {
    int samples = 0;
    double rate_sum = 0;  // bit/s
    int64_t time = 0;     // ms
  };
  Bucket buckets[9];
  int64_t total_time = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t interval = static_cast<int64_t>(times[i].ms) - times[i - 1].ms;
    if (interval <= 0) continue;
    const int64_t rate = int64_t{times[i].bytes} * 8000 / interval;
    for (int b = 0; b < 9; ++b) {
      if (rate <= kSpeedBucketBounds[b]) {
        ++buckets[b].samples;
        buckets[b].rate_sum += static_cast<double>(rate);
        buckets[b].time += interval;
        total_time += interval;
        break;
      }
    }
  }
  double speed[9];
  double share[9];
  for (int b = 0; b < 9; ++b) {
    speed[b] = buckets[b].samples > 0 ? buckets[b].rate_sum / buckets[b].samples / 1e6 : 0;
    share[b] = total_time > 0 ? static_cast<double>(buckets[b].time) * 100 / total_time : 0;
  }

  std::string sa = "&sa=";
  double pool_share = 0;
  double pool_speed_sum = 0;
  int pool_samples = 0;
  std::string sas = "&sas=";
  double top_speed[3] = {0, 0, 0};  // High, Middle, Low
  double top_share[3] = {0, 0, 0};
  for (int b = 0; b < 9; ++b) {
    if (share[b] >= 0.9) {
      sa += Format("%d,%d,%.1f,%.1f;", static_cast<int>(kSpeedBucketBounds[b] / 1'000'000),
                   buckets[b].samples, speed[b], share[b]);
      if (speed[b] > top_speed[0]) {
        top_speed[2] = top_speed[1];
        top_share[2] = top_share[1];
        top_speed[1] = top_speed[0];
        top_share[1] = top_share[0];
        top_speed[0] = speed[b];
        top_share[0] = share[b];
      } else if (speed[b] > top_speed[1]) {
        top_speed[2] = top_speed[1];
        top_share[2] = top_share[1];
        top_speed[1] = speed[b];
        top_share[1] = share[b];
      } else if (speed[b] > top_speed[2]) {
        top_speed[2] = speed[b];
        top_share[2] = share[b];
      }
    } else {
      pool_share += share[b];
      pool_speed_sum += speed[b] * buckets[b].samples;
      pool_samples += buckets[b].samples;
    }
  }
  if (pool_samples > 0) {
    sas += Format("%.1f,%.1f", pool_share, pool_speed_sum / pool_samples);
  }
  if (top_speed[2] == speed[0]) {
    top_speed[2] = 0;
    top_share[2] = 0;
  }
  const double shares = top_share[0] + top_share[1] + top_share[2];
  const double weighted = shares > 0 ? (top_speed[0] * top_share[0] + top_speed[1] * top_share[1] +
                                        top_speed[2] * top_share[2]) /
                                           shares
                                     : 0;
  const std::string ha = Format("&ha=%f", std::round(weighted * 10) / 10);
  return sa + sas + ha;
}

// ---------------------------------------------------------------------------

CSpeedTest::CSpeedTest(const session::TestRequest& request) : CQLNTest(request) {}

CSpeedTest::~CSpeedTest() {
  stop_.store(true);
  // Stop the engine first so the run thread's polls end at once.
  if (download_ != nullptr) TerminateSpeedTest(download_);
  if (upload_ != nullptr) TerminateSpeedTest(upload_);
  if (run_thread_.joinable()) run_thread_.join();
  if (download_ != nullptr) DestroySpeedTest(download_);
  if (upload_ != nullptr) DestroySpeedTest(upload_);
  if (report_ != nullptr) FreeSpeedReport(report_);
}

int CSpeedTest::ConfigureHandle(SpeedTestHandle* h, bool upload) {
  SetSpeedTestBufferSizes(h, receive_buffer, send_buffer);
  if (upload) {
    SetSpeedTestRttCounts(h, 0, rtt_after_upload);
    SetSpeedTestPercentile(h, report_best_result == 1 ? 0 : upload_percentile,
                           upload_mbps_threshold);
    SetSpeedTestTransport(h, up_type == "socket" ? kTransportSocketThenHttp : kTransportHttp);
  } else {
    SetSpeedTestRttCounts(h, rtt_before, rtt_after_download);
    SetSpeedTestPercentile(h, report_best_result == 1 ? 0 : download_percentile,
                           download_mbps_threshold);
    SetSpeedTestTransport(h, down_type == "socket" ? kTransportSocketThenHttp : kTransportHttp);
  }
  int& sessions = upload ? upload_sessions : download_sessions;
  if (display_speed == "app") {
    SetSpeedTestSessions(h, 0, 0);
    sessions = 1;
  } else {
    SendToPage((upload ? "NumSessionsUp: " : "NumSessionsDown: ") + std::to_string(sessions));
    SetSpeedTestSessions(h, 1, sessions);
  }
  return 0;
}

int CSpeedTest::CreateTest(const std::string& /*test_id*/) {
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
  line("Report best result: ", std::to_string(report_best_result));
  line("Rbr Mbps Up: ", std::to_string(upload_mbps_threshold));
  line("Rbr Mbps Down: ", std::to_string(download_mbps_threshold));
  line("Rbr Pct Up: ", std::to_string(upload_percentile));
  line("Rbr Pct Down: ", std::to_string(download_percentile));
  audit += "----------------\n\n";
  ResetEngineLog(audit.c_str());

  int rc = CreateSpeedTest(kSpeedDownload, &download_, TestTo.c_str(), test_length, 0);
  if (rc != 0) {
    SendToPage("%%010100040001020000Downstream Initialisation Failed");
    return rc;
  }
  ConfigureHandle(download_, false);
  rc = CreateSpeedTest(kSpeedUpload, &upload_, TestTo.c_str(), test_length, 0);
  if (rc != 0) {
    SendToPage("%%010100040001020000Upstream Initialisation Failed");
    return rc;
  }
  ConfigureHandle(upload_, true);
  state_.store(1);
  return 0;
}

int CSpeedTest::StartTest() {
  state_.store(kStateTesting);
  LogCaptureRef capture = CurrentLogCapture();
  try {
    run_thread_ = std::thread([this, capture]() {
      AttachLogCapture(capture);
      Run();
      EndThreadLog();
    });
  } catch (const std::system_error&) {
    LogText("StartThread failed\n");
    state_.store(kStateFailed);
    SetLastTestError(kErrThreadStart);
    return kErrThreadStart;
  }
  return 0;
}

int CSpeedTest::GetProgress() {
  int percent = 0;
  SpeedTestHandle* h = current_.load();
  if (h == nullptr || GetSpeedTestProgress(h, &percent) != 0) return 0;
  return percent;
}

int CSpeedTest::GetState() {
  return state_.load();
}

int CSpeedTest::GetCurrentRate() {
  int kbps = -1;
  SpeedTestHandle* h = current_.load();
  if (h == nullptr || GetSpeedTestCurrentSpeed(h, &kbps) != 0) return -1;
  return kbps;
}

std::string CSpeedTest::GetDirectionLetter() {
  const char c = letter_.load();
  return c == '\0' ? std::string() : std::string(1, c);
}

std::string CSpeedTest::GetProgressDetail() {
  return "cbw=" + std::to_string(GetCurrentRate()) + "&d=" + GetDirectionLetter();
}

void CSpeedTest::Run() {
  CreateSpeedReport(&report_);
  std::vector<Direction> directions;
  if (do_download) directions.push_back({download_, 'd', false});
  if (do_upload) directions.push_back({upload_, 'u', true});
  int last_state = kStateFailed;
  for (size_t i = 0; i < directions.size(); ++i) {
    const Direction& d = directions[i];
    letter_.store(d.letter);
    current_.store(d.handle);
    RunDirection(d, i + 1 < directions.size());
    GetSpeedTestState(d.handle, &last_state);
    if (stop_.load()) break;
  }
  state_.store(last_state);
}

void CSpeedTest::RunDirection(const Direction& d, bool another_follows) {
  result_text_.clear();
  if (StartSpeedTest(d.handle, 0) == 0) {
    for (;;) {
      int state = 0;
      if (GetSpeedTestState(d.handle, &state) != 0) break;
      if (state == kStateComplete) {
        result_text_ = BuildResultText(d);
        break;
      }
      if (state > kStateTesting || stop_.load()) break;
      platform::SleepMs(kPollMs);
    }
  }
  if (stop_.load()) return;
  SendToPage("%%010100010401020023100");
  std::string message = "%%0101000" + std::string("107") + "01020000100" + result_text_;
  if (another_follows) message += "&init=01";
  // A page that is gone gets no further direction: its result would go nowhere.
  if (owner_ && !owner_->SendToSocket(SocketId, message)) {
    base::AgentLogPrintf("Speed test: page gone, no further direction\n");
    stop_.store(true);
    return;
  }
  if (another_follows) SendToPage("%%010100010101020000");
}

std::string CSpeedTest::BuildResultText(const Direction& d) {
  SpeedTestHandle* h = d.handle;
  std::string t = "&dir=" + std::string(1, d.letter);

  int bw = 0, qos = 0;
  if (GetSpeedTestBandwidth(h, &bw, &qos) == 0) {
    t += "&bw=" + std::to_string(bw) + "&qos=" + Tenths(qos);
  } else {
    t += "&bw=error&qos=error";
  }
  int line = 0, max_pause = 0, average_pause = 0;
  if (GetSpeedTestLineSpeed(h, &line, &max_pause, &average_pause) == 0) {
    t += "&line=" + std::to_string(line) + "&mp=" + std::to_string(max_pause) +
         "&ap=" + std::to_string(average_pause);
  } else {
    t += "&line=error&mp=error&ap=error";
  }
  int route = 0;
  int best_route = -1;
  if (GetSpeedTestRouteSpeed(h, &route) == 0) {
    route_speeds_.push_back(route);
    for (int r : route_speeds_) {
      LogPrintf("Route Speed: %i\n", r);
      best_route = std::max(best_route, r);
    }
    t += "&route=" + std::to_string(best_route);
  } else {
    t += "&route=error";
  }
  int shortfall = 0;
  t += GetSpeedTestRouteShortfall(h, &shortfall) == 0 ? "&fi=" + std::to_string(shortfall / 10)
                                                      : std::string("&fi=error");
  int pct = 0, pct_speed = 0, pct_count = 0;
  const int32_t* table = nullptr;
  const bool have_pct = GetSpeedTestPercentiles(h, &pct, &pct_speed, &table, &pct_count) == 0;
  t += have_pct ? "&rbrpct=" + std::to_string(pct) + "&rbrmbps=" + std::to_string(pct_speed)
                : std::string("&rbrpct=-1&rbrmbps=-1");
  t += "&auc=0";
  int ratio = 0;
  t += GetSpeedTestRouteRatio(h, &ratio) == 0 ? "&muc=" + Tenths(ratio) : std::string("&muc=error");
  int http = 0;
  if (GetSpeedTestHttpUsed(h, &http) == 0) {
    t += http != 0 ? "&type=http" : "&type=socket";
  } else {
    t += "&type=error";
  }
  int sla_high = 0, sla_low = 0;
  if (GetSpeedTestSla(h, &sla_high, &sla_low) == 0) {
    t += "&bwslatop=" + std::to_string(sla_high) + "&bwslabot=" + std::to_string(sla_low);
  }
  t += "&sktused=" + std::to_string(d.upload ? upload_sessions : download_sessions);

  int mtu = 0;
  const bool counters = GetSpeedTestMtu(h, &mtu) == 0 && mtu > 0;
  if (counters) {
    t += "&mtu=" + std::to_string(mtu);
    const char* const* keys = d.upload ? kUploadCounterKeys : kDownloadCounterKeys;
    const char* const* names = d.upload ? kUploadCounterNames : kDownloadCounterNames;
    const int n = d.upload ? 14 : 10;
    for (int i = 0; i < n; ++i) {
      uint32_t value = 0;
      t += names[i];
      t += GetSpeedTestTcpCounter(h, keys[i], &value) == 0 ? std::to_string(value) : "error";
    }
    int count = 0;
    const int32_t* ms = nullptr;
    const uint32_t* bytes = nullptr;
    const int rc = d.upload ? GetSpeedTestUploadDetail(h, &count, &ms, &bytes)
                            : GetSpeedTestDownloadDetail(h, &count, &ms, &bytes);
    const char* e = d.upload ? "&losse=" : "&rtxe=";
    const char* tt = d.upload ? "&losst=" : "&rtxt=";
    const char* b = d.upload ? "&lossb=" : "&rtxb=";
    if (rc != 0) {
      t += std::string(e) + tt + b;
    } else if (count == 0) {
      t += std::string(e) + "0" + tt + "0" + b + "0";
    } else {
      t += e + std::to_string(count) + tt + JoinList(ms, count) + b + JoinList(bytes, count);
    }
  }
  t += "&tr=1";

  int rmin = 0, ravg = 0, rmax = 0, rcount = 0;
  const int32_t* samples = nullptr;
  if (GetSpeedTestRtt(h, &rmin, &ravg, &rmax, &samples, &rcount) == 0) {
    t += "&rsam=" + JoinList(samples, rcount);
    for (int i = 0; i < rcount; ++i) {
      // A failed connect (-1) is no round trip; it stays in the list only.
      if (samples[i] < 0) continue;
      if (!have_rtt_) {
        rtt_minimum_ = rtt_maximum_ = samples[i];
        have_rtt_ = true;
      }
      rtt_minimum_ = std::min(rtt_minimum_, static_cast<int>(samples[i]));
      rtt_maximum_ = std::max(rtt_maximum_, static_cast<int>(samples[i]));
      rtt_samples_.push_back(samples[i]);
    }
    int64_t sum = 0;
    for (int s : rtt_samples_) sum += s;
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

  const DataTime* times = nullptr;
  int time_count = 0;
  const bool have_times = GetSpeedTestDataTimes(h, &times, &time_count) == 0;
  std::span<const DataTime> list;
  if (have_times && times != nullptr)
    list = std::span<const DataTime>(times, static_cast<size_t>(time_count));
  t += SpeedBucketText(list);
  if (have_times) {
    std::string ms_text, bytes_text;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        ms_text += ',';
        bytes_text += ',';
      }
      ms_text += std::to_string(list[i].ms);
      bytes_text += std::to_string(list[i].bytes);
    }
    t += "&dtt=" + ms_text + "&dtb=" + bytes_text;
  } else {
    t += "&dtt=error&dtb=error";
  }
  t += "&pctsize=" + std::to_string(have_pct ? pct_count : 0) +
       "&pctdata=" + (have_pct ? JoinList(table, pct_count) : std::string());

  RecordFigures(d, counters);
  (void)best_route;
  return t;
}

void CSpeedTest::RecordFigures(const Direction& d, bool counters_sent) {
  if (report_ == nullptr) return;
  SpeedTestHandle* h = d.handle;
  int best_route = -1;
  for (int r : route_speeds_) best_route = std::max(best_route, r);
  SetReportRtt(report_, have_rtt_ ? rtt_minimum_ : -1, have_rtt_ ? rtt_maximum_ : -1,
               last_rtt_mean_, best_route);
  int bw = 0, qos = -1, line = 0, max_pause = -1, average_pause = -1;
  GetSpeedTestBandwidth(h, &bw, &qos);
  GetSpeedTestLineSpeed(h, &line, &max_pause, &average_pause);
  const DataTime* times = nullptr;
  int count = 0;
  GetSpeedTestDataTimes(h, &times, &count);
  std::span<const DataTime> list;
  if (times != nullptr) list = std::span<const DataTime>(times, static_cast<size_t>(count));
  if (d.upload) {
    SetReportUpload(report_, bw, line, qos, max_pause, average_pause, list);
  } else {
    SetReportDownload(report_, bw, line, qos, max_pause, average_pause, list);
  }
  int pct = 0, speed = 0, pct_count = 0;
  const int32_t* table = nullptr;
  if (GetSpeedTestPercentiles(h, &pct, &speed, &table, &pct_count) == 0) {
    std::span<const int32_t> t;
    if (table != nullptr) t = std::span<const int32_t>(table, static_cast<size_t>(pct_count));
    SetReportPercentile(report_, d.upload ? 1 : 0, pct, speed, t);
  }
  int used = 0;
  GetSpeedTestSessions(h, &used);
  (d.upload ? upload_used_ : download_used_) = used;
  if (!counters_sent) return;
  int mtu = 0;
  GetSpeedTestMtu(h, &mtu);
  int detail_count = 0;
  const int32_t* ms = nullptr;
  const uint32_t* bytes = nullptr;
  if (d.upload) {
    GetSpeedTestUploadDetail(h, &detail_count, &ms, &bytes);
  } else {
    GetSpeedTestDownloadDetail(h, &detail_count, &ms, &bytes);
  }
  std::vector<int32_t> detail_ms(ms, ms + (ms != nullptr ? detail_count : 0));
  std::vector<int32_t> detail_bytes;
  for (int i = 0; bytes != nullptr && i < detail_count; ++i) {
    detail_bytes.push_back(static_cast<int32_t>(bytes[i]));
  }
  if (d.upload) {
    uint32_t values[14] = {};
    for (int i = 0; i < 14; ++i) GetSpeedTestTcpCounter(h, kUploadCounterKeys[i], &values[i]);
    SetReportUploadCounters(report_, detail_ms, detail_bytes, mtu, values);
  } else {
    uint32_t values[10] = {};
    for (int i = 0; i < 10; ++i) GetSpeedTestTcpCounter(h, kDownloadCounterKeys[i], &values[i]);
    SetReportDownloadCounters(report_, detail_ms, detail_bytes, mtu, values);
  }
}

void CSpeedTest::OnTestEnd() {
  // The run thread has finished its last direction once the state left 4.
  if (run_thread_.joinable()) run_thread_.join();
  route_speeds_.clear();
  std::string audit;
  if (GetEngineLog(&audit) == 0 && !audit.empty()) {
    SendToPage("%%010100015001020000&ad=" + audit);
  }
  int report_id = -1;
  if (report_ != nullptr) {
    if (group_id != -1) SetReportTestId(report_, group_id);
    SetReportTestSpecId(report_, test_id);
    SetReportServer(report_, TestTo.c_str());
    SetReportSessions(report_, download_used_, upload_used_);
    SetReportProxy(report_, SessionFlag);
    if (SendQualityTestReport(report_, TestTo.c_str(), TestId.c_str(), &report_id) != 0) {
      report_id = -1;
    }
    if (group_id != -1) {
      int g = -1;
      group_id = GetReportTestId(report_, &g) == 0 ? g : -1;
    }
  }
  if (group_id == -1) {
    SendToPage("%%030100012001020000&repid=" + std::to_string(report_id));
  } else {
    SendToPage("%%030100012001020000repid=" + std::to_string(report_id) +
               "&gid=" + std::to_string(group_id) + "&ct=" + ConnectionTypeText() +
               "&pxy=" + std::to_string(static_cast<int>(SessionFlag)));
  }
}

void RegisterSpeedTest() {
  session::TestType type;
  type.kind_code = "02";
  type.creation_text = "Speed test created";
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CSpeedTest>(request);
  };
  session::RegisterTestType("speed", std::move(type));
}

}  // namespace ombrel::measurements
