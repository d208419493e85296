// The speed test worker: configuration and ticket, RTT series, the sessions
// that move data on either transport, the exchanges after the transfer and the
// analysis of what arrived.

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "engine/core/server_limits.h"
#include "engine/speed/latency_probe.h"
#include "engine/speed/speed_handle.h"
#include "platform/clock.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {

namespace sp = protocol::server;

namespace {

// The speed test's keys in the server's configuration reply ("kvr." group).
std::string SpeedConfigKey(std::string_view key) {
  // For example, a key "port" becomes the speed group's prefix followed by "port".
  return std::string(sp::kSpeedGroup) + std::string(key);
}

// Largest single read of a download session; the receive buffer is sized to it.
constexpr int kReceiveChunk = 65535;
// Bytes of random data each upload round tries to send.
constexpr int kUploadChunk = 4096;
// Used when the handle's socket buffer setting is zero or negative.
constexpr int kDefaultSocketBuffer = 65535;
constexpr int kConnectTimeoutMs = 10000;
// Session 0 logs progress and updates current_kbps once per window of this length.
constexpr int64_t kWindowMs = 1000;
// Waits inside a session never exceed this, so Terminate is seen promptly.
constexpr int kPollUs = 100'000;
// Upper bound on the wait for ACM metrics after the stop command.
constexpr int64_t kMetricsLimitMs = 10'000;
// Upper bound on the wait for a socket upload's report.
constexpr int64_t kUploadReportLimitMs = 60'000;
// Before the data clock starts, an upload first fills the socket buffers.
constexpr int64_t kUploadWarmupBytes = 65535;
constexpr int64_t kUploadWarmupMs = 50;
// Upload ids travel in a request path; longer ones are not ids.
constexpr size_t kMaxUploadId = 128;

int64_t Now() {
  return EngineClock().NowMs();
}

bool Terminated(const SpeedTestHandle* h) {
  return h->Terminate.load() != 0;
}

// compare_exchange_weak reloads `seen` on failure, so the loop ends once the stored value is at
// least `value`, whether this thread or another one stored it.
void AtomicMax(std::atomic<int64_t>& word, int64_t value) {
  int64_t seen = word.load();
  while (seen < value && !word.compare_exchange_weak(seen, value)) {
  }
}

// Adds without wrapping: a lying server must not turn a busy millisecond
// into an empty one.
void SaturatingAdd(std::atomic<uint32_t>& word, uint32_t value) {
  // For example, a stored UINT32_MAX - 10 plus 20 gives UINT32_MAX instead of 9. The loop retries
  // when another session changed the word in between.
  uint32_t seen = word.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = seen > UINT32_MAX - value ? UINT32_MAX : seen + value;
  } while (!word.compare_exchange_weak(seen, next, std::memory_order_relaxed));
}

const char* Host(const SpeedTestHandle* h) {
  return h->server->host.c_str();
}
int HttpPort(const SpeedTestHandle* h) {
  return h->server->port;
}

// ---------------------------------------------------------------------------
// RTT series

void RunRttTests(SpeedTestHandle* h, int count, std::optional<RttSet>* out) {
  // A count of zero or less leaves *out as it was.
  if (count <= 0) return;
  const int http_port = HttpPort(h);
  int port;
  // An HTTP-only test marks HTTP as in use for the whole handle, so later sessions also connect
  // over HTTP.
  if (h->transport == kTransportHttp) {
    h->http_in_use.store(1);
    port = http_port;
  } else {
    // Both directions probe the upload port unless an earlier step already switched the test to
    // HTTP.
    port = h->http_in_use.load() != 0 ? http_port : h->upload_port;
  }
  // A server without a dedicated port takes everything on its web port.
  if (port == 0) port = http_port;

  RttSet set;
  // Samples start at -1, so probes skipped by a termination or a failed lookup stay recorded as
  // failed connects.
  set.samples.assign(static_cast<size_t>(count), -1);
  LogPrintf("\nPerforming %d RTT tests to %s (Port %d)\n", count, Host(h), port);
  platform::SockAddr address;
  std::vector<EngineSocketPtr> open;
  int64_t sum = 0;
  int good = 0;
  // ResolveName returns 0 on failure; every sample then stays -1 and no average is set.
  if (ResolveName(Host(h), port, &address) == 0) {
    LogText("Rtt test: DNS lookup failed\n");
  } else {
    for (int j = 0; j < count; ++j) {
      if (Terminated(h)) break;
      int rtt = -1;
      // The RTT is the time the TCP connect takes.
      EngineSocket* s = TcpConnect(address, &rtt, 0, 0, kConnectTimeoutMs);
      // Only the first probe may switch to the web port, and only when the transport allows HTTP
      // and the port differs. Later probes then keep the new port.
      if (s == nullptr && j == 0 && h->transport != kTransportSocket && http_port != port) {
        LogPrintf("Rtt test failed to %s port %d. Switching to HTTP\n", Host(h), port);
        port = http_port;
        address.set_port(static_cast<uint16_t>(http_port));
        s = HttpConnect(Host(h), http_port, &rtt, 0, 0);
      }
      if (s == nullptr) {
        LogText("Rtt Test: Failed to open socket\n");
        rtt = -1;
      } else {
        // Connections are held until the whole series has ended, so each probe opens a new
        // connection.
        open.emplace_back(s);
      }
      set.samples[static_cast<size_t>(j)] = rtt;
      if (rtt >= 0) {
        if (good == 0 || rtt < set.minimum) set.minimum = rtt;
        if (good == 0 || rtt > set.maximum) set.maximum = rtt;
        sum += rtt;
        ++good;
      }
      // Probes are 100 ms apart.
      EngineClock().SleepMs(100);
    }
  }
  open.clear();
  if (good > 0) set.average = static_cast<int>(sum / good);
  // The route speed is left at 0 unless some probe took more than 0 ms.
  set.route_speed = set.minimum > 0 ? static_cast<int>(RoundDiv(65535, 8, set.minimum)) : 0;
  LogText("\nRTT");
  LogPrintf(": %d samples\n", count);
  for (int32_t sample : set.samples) LogPrintf("%5dms\n", sample);
  LogPrintf("Min=%dms, Max=%dms, Avg=%dms. Route speed=%dKbps\n", set.minimum, set.maximum,
            set.average, set.route_speed);
  // route_speed starts at -1 after a reset, so the larger of the before and after series is kept.
  h->route_speed = std::max(h->route_speed, set.route_speed);
  *out = std::move(set);
}

// ---------------------------------------------------------------------------
// Post-transfer exchanges

void ReadAcmMetrics(SpeedTestHandle* h, EngineSocket* connection, bool search,
                    speed::AcmMetrics* metrics) {
  // The stop command makes the server end the data and send its statistics.
  SendAll(connection, speed::kStopCommand.data(), static_cast<int>(speed::kStopCommand.size()));
  speed::StreamMatcher marker(speed::kMetricsMarker);
  speed::KeyValueParser parser;
  const int64_t start = Now();
  char buffer[4096];
  while (Now() - start < kMetricsLimitMs && !Terminated(h) && !parser.done()) {
    // Draining the rest of a download goes faster in larger reads; the
    // statistics themselves are the last bytes on the connection.
    const int want = search ? static_cast<int>(sizeof buffer) : 100;
    // n == 0 is a poll timeout of at most 100 ms, so termination and the time limit are checked
    // between reads.
    const int n = SocketReceive(connection, 0, kPollUs, buffer, want);
    if (n < 0) break;
    if (n == 0) continue;
    size_t from = 0;
    if (search) {
      // Feed returns the offset just past the marker in this read, or npos while it has not been
      // found; bytes after the marker in the same read go to the parser.
      const size_t end = marker.Feed(buffer, static_cast<size_t>(n));
      if (end == std::string_view::npos) continue;
      LogText("Found ACM metrics\n");
      search = false;
      from = end;
    }
    parser.FeedMetrics(buffer + from, static_cast<size_t>(n) - from, metrics);
  }
}

// Reads the socket upload's report of per-ms byte counts after the stop command and adds them into
// the handle's per_ms table.
void ReadUploadReport(SpeedSession* s) {
  SpeedTestHandle* h = s->handle;
  EngineSocket* connection = s->connection.get();
  SendAll(connection, speed::kStopCommand.data(), static_cast<int>(speed::kStopCommand.size()));
  const int64_t start = Now();
  SetSocketBlocking(connection, 1);
  LogText("Awaiting upload report.\n");
  speed::UploadReportDecoder decoder;
  size_t applied = 0;
  bool announced = false;
  char buffer[4096];
  while (decoder.status() == speed::UploadReportDecoder::Status::kNeedMore &&
         connection->failed.load() == 0 && Now() - start < kUploadReportLimitMs && !Terminated(h)) {
    // Reading no more than the decoder wants leaves any bytes after the report on the connection,
    // where ReadAcmMetrics reads them next.
    const int want = static_cast<int>(std::min<size_t>(decoder.BytesWanted(), sizeof buffer));
    const int n = SocketReceive(connection, 0, kPollUs, buffer, want);
    if (n < 0) break;
    if (n == 0) {
      EngineClock().SleepMs(50);
      continue;
    }
    decoder.Feed(buffer, static_cast<size_t>(n));
    // The count is checked once: a rejected size ends the read before any sample is applied.
    if (decoder.has_count() && !announced) {
      announced = true;
      if (decoder.status() == speed::UploadReportDecoder::Status::kRejected) {
        LogText("Upload report rejected - bad size\n");
        return;
      }
      LogPrintf("Session %d: Processing Upload report, size %d at %ums\n", s->index,
                static_cast<int>(decoder.count()), static_cast<unsigned>(Now() - start));
    }
    const auto& samples = decoder.samples();
    // Only the samples decoded since the last pass are clipped and added, so no sample is counted
    // twice.
    if (samples.size() > applied) {
      const std::vector<speed::UploadSample> checked =
          LimitToSent(s, samples.data() + applied, samples.size() - applied);
      AddUploadSamples(h, checked.data(), checked.size());
      applied = samples.size();
    }
  }
  if (decoder.status() == speed::UploadReportDecoder::Status::kComplete) {
    LogPrintf("Upload report complete [%d samples]\n", static_cast<int>(decoder.count()));
  } else {
    LogPrintf("Failed to receive upload speed times [%d of %d received]\n",
              static_cast<int>(decoder.samples().size()), static_cast<int>(decoder.count()));
  }
}

// State kept across the body callbacks of one HTTP upload report request.
struct HttpUploadReport {
  SpeedSession* session;
  speed::HttpUploadReportParser parser;
  bool announced_complete = false;
};

// Called for each piece of the report body. Samples parsed from the piece are clipped to what the
// session sent and then added; the session's counts feed the log line in RunSpeedSession.
void HttpUploadReportBody(const char* data, int length, void* user, const HttpResponse*) {
  auto* r = static_cast<HttpUploadReport*>(user);
  SpeedSession* s = r->session;
  std::vector<speed::UploadSample> batch;
  r->parser.Feed(data, static_cast<size_t>(std::max(length, 0)),
                 [&](const speed::UploadSample& sample) { batch.push_back(sample); });
  batch = LimitToSent(s, batch.data(), batch.size());
  AddUploadSamples(s->handle, batch.data(), batch.size());
  s->report_samples = r->parser.count();
  s->samples_received = r->parser.received();
  // The completion is logged once, even if more callbacks follow.
  if (r->parser.complete() && !r->announced_complete) {
    r->announced_complete = true;
    LogPrintf("Upload report complete [%d samples]\n", static_cast<int>(r->parser.count()));
  }
}

// Takes the upload id from lines that begin with the result set key. When several lines carry one,
// the last acceptable one wins.
void CreateUploadBody(const char* data, int length, void* user, const HttpResponse*) {
  auto* s = static_cast<SpeedSession*>(user);
  std::string_view cursor(data, static_cast<size_t>(std::max(length, 0)));
  std::string_view line;
  while (SplitLine(&cursor, &line)) {
    if (line.substr(0, speed::kResultSetKey.size()) != speed::kResultSetKey) continue;
    std::string_view id = line.substr(speed::kResultSetKey.size());
    // An id over 128 characters is skipped, and any earlier id is kept.
    if (id.size() > kMaxUploadId) {
      LogPrintf("Upload id of %d characters ignored\n", static_cast<int>(id.size()));
      continue;
    }
    // The id goes back into a request line: keep it to one harmless token.
    s->upload_id = UrlEncode(id);
  }
}

// ---------------------------------------------------------------------------
// One session

EngineSocket* ConnectSession(SpeedSession* s, int receive_buffer, int send_buffer) {
  SpeedTestHandle* h = s->handle;
  int rtt = -1;
  // HTTP sessions connect by host name and web port; socket sessions use the data port's address
  // resolved in RunSpeedTest.
  if (s->http) return HttpConnect(Host(h), HttpPort(h), &rtt, receive_buffer, send_buffer);
  return TcpConnect(h->socket_address, &rtt, receive_buffer, send_buffer, kConnectTimeoutMs);
}

// Counts a chunk in the session, the test total and the current window. Only the first tick stored
// into a zero first_data_tick stays, and last_data_tick only grows, so the two bound the data of
// all sessions together.
void CountChunk(SpeedSession* s, int64_t n, int64_t tick) {
  SpeedTestHandle* h = s->handle;
  s->session_bytes += n;
  h->total_bytes.fetch_add(n);
  h->window_bytes.fetch_add(n);
  int64_t zero = 0;
  h->first_data_tick.compare_exchange_strong(zero, tick);
  AtomicMax(h->last_data_tick, tick);
}

// Tells the server an upload begins: 0, or the error that ends the session.
int StartUpload(SpeedSession* s) {
  SpeedTestHandle* h = s->handle;
  EngineSocket* connection = s->connection.get();
  const int length = h->run_length.load();
  auto send = [&](const std::string& text) {
    if (SendAll(connection, text.data(), static_cast<int>(text.size())) ==
        static_cast<int>(text.size()))
      return kErrNone;
    LogText("Failed to start the upload\n");
    return kErrServerUnreachable;
  };
  // A socket upload only announces its length in ms.
  if (!s->http) return send(speed::FormatTestLength(length));
  const std::string create_path(speed::kCreateUploadPath);
  const int status = HttpGetUrl(Host(h), HttpPort(h), create_path.c_str(), CreateUploadBody, s, 1,
                                nullptr, 0, server_limits::kMaxConfigReply);
  // An HTTP upload first asks the server for a result set, then posts to the returned id with a
  // fixed content length.
  if (status / 100 == 2 && !s->upload_id.empty()) {
    // The default length is used when there is no transfer limit; otherwise the limit is capped at
    // the HTTP maximum.
    uint64_t content = h->transfer_limit == 0
                           ? speed::kDefaultHttpUploadLength
                           : std::min<uint64_t>(h->transfer_limit, speed::kMaxHttpUploadLength);
    const std::string path = speed::FormatUploadPath(s->upload_id, length);
    return send(BuildPostRequest(Host(h), HttpPort(h), path.c_str(), static_cast<int>(content)));
  }
  LogHttpResult("Failed to get upload result set.", status);
  // Without an upload of its own on the server, what this session sent
  // would be counted nowhere: measuring it would only time the socket.
  return status == 0 ? kErrServerUnreachable : kErrNoData;
}

// Runs one session: connect, start the transfer, move data until a stop condition, then read the
// server's statistics or upload report.
void RunSpeedSession(SpeedSession* s) {
  SpeedTestHandle* h = s->handle;
  const bool upload = h->direction == kSpeedUpload;
  const int port = upload ? h->upload_port : h->download_port;
  // No dedicated data port, or an HTTP-only test, forces HTTP and marks it for the other sessions.
  if (port == 0 || h->transport == kTransportHttp) {
    h->http_in_use.store(1);
    s->http = true;
  } else {
    s->http = h->http_in_use.load() != 0;
  }
  // A download sets only the receive buffer and an upload only the send buffer; 0 is passed for
  // the other side.
  const int receive_buffer =
      upload ? 0 : (h->receive_buffer <= 0 ? kDefaultSocketBuffer : h->receive_buffer);
  const int send_buffer =
      upload ? (h->send_buffer <= 0 ? kDefaultSocketBuffer : h->send_buffer) : 0;

  s->connection.reset(ConnectSession(s, receive_buffer, send_buffer));
  bool fell_back = false;
  // One retry over HTTP, unless the test is socket-only.
  if (!s->connection && !s->http && h->transport != kTransportSocket) {
    LogPrintf("Socket test failed to %s. Switching to HTTP\n", Host(h));
    h->http_in_use.store(1);
    s->http = true;
    fell_back = true;
    s->connection.reset(ConnectSession(s, receive_buffer, send_buffer));
  }
  if (!s->connection) {
    // HTTP failed as well, so the switch this session made is undone.
    if (fell_back) h->http_in_use.store(0);
    s->error = kErrServerUnreachable;
    return;
  }
  EngineSocket* connection = s->connection.get();
  const int length = h->run_length.load();

  if (!upload) {
    LogPrintf("\nStarting Download Speed Test (%s).\n", s->http ? "Http" : "Socket");
    SetSocketBlocking(connection, 1);
    if (s->http) {
      const std::string path(speed::kDownloadPath);
      const std::string request = BuildGetRequest(Host(h), HttpPort(h), path.c_str());
      SendAll(connection, request.data(), static_cast<int>(request.size()));
    }
  } else {
    // Non-blocking, so a full send buffer makes SendRandom return at once instead of stalling the
    // loop.
    SetSocketBlocking(connection, 0);
    LogPrintf("\nStarting Upload Speed Test (%s) Length %dms.\n", s->http ? "Http" : "Socket",
              length);
    if (const int error = StartUpload(s)) {
      s->error = error;
      s->connection.reset();
      return;
    }
  }

  // Only a download needs a receive buffer.
  std::vector<char> buffer(upload ? 0 : kReceiveChunk);
  const int64_t t0 = Now();
  int64_t window_start = t0;
  int64_t data_start = -1;
  int64_t previous_round = t0;
  s->session_bytes = 0;
  // Everything that crossed this connection, the uncounted first chunk too:
  // the server's transfer limit is on the connection, so a session that only
  // compared its counted bytes would wait for data that never comes.
  int64_t moved = 0;
  bool terminated = false;
  for (;;) {
    if (!upload) {
      // A download's first chunk only starts the data clock: it is not counted, and the session
      // and window counts restart there.
      const int n = SocketReceive(connection, 0, kPollUs, buffer.data(), kReceiveChunk);
      if (n > 0) {
        moved += n;
        const int64_t now = Now();
        if (data_start < 0) {
          // The first chunk may hold what queued up before we looked.
          data_start = now;
          s->session_bytes = 0;
          h->window_bytes.store(0);
          window_start = now;
        } else {
          // The chunk's bytes go into the per-ms slot of its arrival time after data_start; chunks
          // past run_length ms, or with no table, are only counted in the totals.
          const int64_t index = now - data_start;
          if (index >= 0 && static_cast<size_t>(index) < h->per_ms_length) {
            SaturatingAdd(h->per_ms[static_cast<size_t>(index)], static_cast<uint32_t>(n));
          }
          // The chunk is stamped with the time of the previous round, not with its own arrival.
          CountChunk(s, n, previous_round);
        }
      } else if (n < 0) {
        // A closed or failed download connection stops every session.
        h->stopped.store(1);
      }
    } else {
      const int n = SendRandom(connection, kUploadChunk);
      if (n > 0) {
        moved += n;
        // The upload clock starts once 65,535 bytes have been counted or 50 ms have passed since
        // t0.
        if (data_start < 0 &&
            (s->session_bytes >= kUploadWarmupBytes || Now() - t0 >= kUploadWarmupMs)) {
          data_start = Now();
          s->session_bytes = 0;
          h->window_bytes.store(0);
          window_start = data_start;
        }
        CountChunk(s, n, previous_round);
      }
      // A closed upload connection ends the transfer as a closed download does.
      if (connection->failed.load() != 0) h->stopped.store(1);
    }

    const int64_t now = Now();
    previous_round = now;
    // When a round ends with no clock started, the clock starts now with the session count at
    // zero.
    if (data_start < 0) {
      data_start = now;
      s->session_bytes = 0;
    } else if (s->index == 0 && now - window_start >= kWindowMs) {
      if (now != data_start) {
        const int64_t total = h->total_bytes.load();
        // Bytes × 8 per ms is Kbps: for example, 1,250,000 bytes over 1000 ms gives 10,000 Kbps.
        // The check above keeps the divisor above zero.
        const int current = static_cast<int>(total * 8 / (now - data_start));
        h->current_kbps.store(current);
        const int64_t window_ms = now - window_start;
        const int64_t window_bytes = h->window_bytes.load();
        LogPrintf("Data count %d in %ums (%dKbps), \ttotal %lld(%dKbps)\n",
                  static_cast<int>(window_bytes), static_cast<unsigned>(window_ms),
                  static_cast<int>(window_bytes * 8 / window_ms),
                  static_cast<long long>(s->session_bytes), current);
      }
      h->window_bytes.store(0);
      window_start = now;
    }
    const int64_t first = h->first_data_tick.load();
    if (first != 0) {
      // The span from the first to the last data tick of all sessions.
      h->data_span.store(static_cast<int32_t>(h->last_data_tick.load() - first));
    }
    if (static_cast<uint64_t>(moved) >= h->transfer_limit) h->stopped.store(1);
    if (h->stopped.load() != 0) LogText("Server data limit reached - terminating test\n");

    if (Terminated(h)) {
      terminated = true;
      break;
    }
    // A session never runs past twice the run length, even if the data span never reaches it.
    if (now - t0 >= 2 * static_cast<int64_t>(length)) break;
    // Enough data has arrived across all sessions.
    if (h->data_span.load() >= length) break;
    if (h->stopped.load() != 0) break;
  }

  // Stored before the upload report is read, because LimitToSent clips reported bytes to this
  // total.
  s->bytes_moved = moved;
  if (terminated) {
    s->error = kErrTerminated;
  } else if (h->data_span.load() == 0 || s->session_bytes == 0) {
    s->error = kErrNoData;
  } else if (!upload) {
    // A download drains the remaining data until the metrics marker appears.
    if (h->acm_version != 0) ReadAcmMetrics(h, connection, true, &s->metrics);
  } else if (!s->http) {
    ReadUploadReport(s);
    // The report has already consumed the bytes before the metrics, so no marker search is needed.
    if (h->acm_version != 0) ReadAcmMetrics(h, connection, false, &s->metrics);
  } else {
    // An HTTP upload fetches its report with a separate request on the session's upload id.
    HttpUploadReport report{s, speed::HttpUploadReportParser(&s->metrics)};
    const std::string path = speed::FormatGetUploadPath(s->upload_id);
    const int status = HttpGetUrl(Host(h), HttpPort(h), path.c_str(), HttpUploadReportBody, &report,
                                  1, nullptr, 0, server_limits::kMaxUploadReport);
    // As for the socket's report: the audit says when the times are short.
    if (status / 100 != 2) LogHttpResult("Failed to get upload report.", status);
    if (!report.parser.complete()) {
      LogPrintf("Failed to receive upload speed times [%d of %d received]\n",
                static_cast<int>(s->samples_received), static_cast<int>(s->report_samples));
    }
  }

  EngineClock().SleepMs(50);
  s->connection.reset();
}

// ---------------------------------------------------------------------------
// Round trips beside the transfer

// Opens the server's latency endpoint and measures the idle line; the prober
// then goes on on its own thread. Null when latency is not asked for or
// cannot be measured (logged).
std::unique_ptr<LatencyProber> StartLatency(SpeedTestHandle* h) {
  // Latency off in the handle returns null.
  if (h->latency == 0) return nullptr;
  const CServerConfig& server = *h->server;
  const std::string group(sp::kLatencyGroup);
  if (ServerConfigNumber(server, group + std::string(sp::kKeyLatencyVersion), UINT32_MAX) == 0) {
    LogText("\nServer has no latency endpoint: no round trips under load\n");
    return nullptr;
  }
  // The UDP port of the latency endpoint, read from the server configuration's latency group.
  const int udp_port = ServerConfigPort(server, group + std::string(sp::kKeyLatencyUdpPort));
  auto prober = std::make_unique<LatencyProber>(&h->Terminate);
  if (!prober->Open(Host(h), HttpPort(h), udp_port)) {
    LogText("Latency: no echo of the server could be reached\n");
    return nullptr;
  }
  LogPrintf("\nMeasuring idle round trips to %s (%s%s%s)\n", Host(h),
            prober->has(LatencyMethod::kUdp) ? "UDP" : "",
            prober->has(LatencyMethod::kUdp) && prober->has(LatencyMethod::kTcp) ? " and " : "",
            prober->has(LatencyMethod::kTcp) ? "TCP" : "");
  // The idle round trips are measured here, before any transfer runs.
  prober->RunIdle(kLatencyIdleProbes);
  // Start runs the prober on its own thread; failing to start returns null.
  if (!prober->Start()) return nullptr;
  return prober;
}

void LogLatency(const LatencyFigures& f) {
  LogPrintf("Round trips under load (%s): median %sms, 90th percentile %sms, %d answered, %d lost",
            f.method.c_str(), LatencyMs(f.loaded_median_us).c_str(),
            LatencyMs(f.loaded_p90_us).c_str(), f.loaded_answered, f.loaded_lost);
  if (f.has_idle()) {
    LogPrintf("; idle %sms (%d answered), increase %sms", LatencyMs(f.idle_median_us).c_str(),
              f.idle_answered, LatencyMs(f.increase_us()).c_str());
  }
  LogPrintf("; responsiveness %lld RPM\n", static_cast<long long>(f.rpm));
}

// The figures of the transfer that just ended. UDP speaks for the line when
// it was answered: its probes wait in the queue like any packet, while a TCP
// probe lost in a full queue waits for its retransmission as well.
void FinishLatency(SpeedTestHandle* h, LatencyProber* prober) {
  // Stops the prober, then summarises loaded probes within the data ticks of the transfer.
  prober->Stop();
  const int64_t from = h->first_data_tick.load();
  const int64_t to = h->last_data_tick.load();
  std::optional<LatencyFigures> chosen;
  for (LatencyMethod m : {LatencyMethod::kUdp, LatencyMethod::kTcp}) {
    // A method is skipped only when the prober had no channel for it and recorded nothing for it.
    if (!prober->has(m) && prober->loaded(m).empty()) continue;
    std::optional<LatencyFigures> f = SummariseLatency(
        m == LatencyMethod::kUdp ? "udp" : "tcp", prober->idle(m), prober->loaded(m), from, to);
    if (!f) {
      LogPrintf("Round trips under load (%s): none answered\n",
                m == LatencyMethod::kUdp ? "udp" : "tcp");
      continue;
    }
    LogLatency(*f);
    // Both methods are logged, but UDP is tried first, so it is kept whenever it has figures. With
    // neither, the handle's figures end up empty.
    if (!chosen) chosen = std::move(f);
  }
  h->latency_figures = std::move(chosen);
}

// ---------------------------------------------------------------------------
// The run

const char* SessionWord(int count) {
  return count == 1 ? "socket" : "sockets";
}

// Runs `count` sessions, the first on this thread. Returns when all ended.
void RunSessions(SpeedTestHandle* h, int count) {
  // Allocating also resets the shared counters and the per-ms table for this run.
  AllocateSpeedSessions(h, count);
  // The helper threads attach to the caller's log capture, so their lines land in the same log.
  LogCaptureRef capture = CurrentLogCapture();
  for (size_t i = 1; i < h->sessions.size(); ++i) {
    SpeedSession* s = h->sessions[i].get();
    // busy is set before the thread starts, so it is never seen as 0 while the session has yet to
    // begin.
    s->busy.store(1);
    try {
      s->thread = std::thread([s, capture]() {
        AttachLogCapture(capture);
        RunSpeedSession(s);
        EndThreadLog();
        s->busy.store(0);
      });
    } catch (const std::system_error&) {
      LogText("StartThread failed\n");
      s->busy.store(0);
      s->error = kErrThreadStart;
    }
  }
  // Session 0 runs on this thread, so a count of 1 starts no thread at all.
  if (!h->sessions.empty()) RunSpeedSession(h->sessions[0].get());
  for (auto& s : h->sessions) {
    if (s->thread.joinable()) s->thread.join();
  }
}

// The analysis of the DataTimes of a finished transfer.
void Analyse(SpeedTestHandle* h) {
  // Works on a plain copy of the per-ms table. It computes the achieved speed and QoS, merges the
  // sessions' metrics, then selects the DataTimes again for pauses, line speed and percentiles.
  const bool stopped = h->stopped.load() != 0;
  int length = h->run_length.load();
  std::vector<uint32_t> copy(h->per_ms_length);
  for (size_t i = 0; i < h->per_ms_length; ++i) copy[i] = h->per_ms[i].load();
  std::vector<DataTime> list = BuildDataTimes(copy);

  // The achieved calculation may shorten `length`, and the selection after it uses the shortened
  // value.
  h->achieved_kbps = CalcAchievedBandwidth(list, &length, stopped);
  LogText("Calculating QoS from DataTimes\n");
  int k = SelectDataTimes(list, &length, stopped);
  // QoS is taken over the first k selected DataTimes only.
  h->qos = CalcQos(std::span<const DataTime>(list).first(static_cast<size_t>(k)), length, 5);

  std::vector<const speed::AcmMetrics*> metrics;
  for (auto& s : h->sessions) metrics.push_back(&s->metrics);
  h->merged = MergeSessionMetrics(metrics);
  h->current_kbps.store(h->achieved_kbps);

  const int64_t total = h->total_bytes.load();
  LogPrintf("Total data = %lld bytes in %d ms\n", static_cast<long long>(total),
            static_cast<int>(h->data_span.load()));
  // The per-session shares are only logged for several sessions and a non-zero total, which also
  // rules out a division by zero.
  if (h->sessions.size() > 1 && total > 0) {
    for (auto& s : h->sessions) {
      LogPrintf("Session %2d: %lld Bytes [%0.1lf%%]\n", s->index + 1,
                static_cast<long long>(s->session_bytes),
                static_cast<double>(s->session_bytes) * 100.0 / static_cast<double>(total));
    }
  }
  // A second selection over the same list with the current length; the run length kept in the
  // handle becomes the selected one.
  k = SelectDataTimes(list, &length, stopped);
  list.resize(static_cast<size_t>(k));
  h->run_length.store(length);
  h->max_pause = CalcMaxPause(list);
  h->average_pause = CalcAveragePause(list);
  LogPrintf("Max pause is %dms\n", h->max_pause);
  h->line_speed = CalcLineSpeed(list, h->achieved_kbps);
  LogSpeedAnalysis(list, h->achieved_kbps, h->direction == kSpeedUpload ? "Upload" : "Download");
  CalcPercentiles(list, h->percentile_asked, h->mbps_threshold, &h->percentiles);
  h->data_times = std::move(list);
}

void RunSpeedTest(SpeedTestHandle* h) {
  // Resets the results and restores run_length to test_length.
  ResetSpeedResults(h);
  const int data_port = h->direction == kSpeedUpload ? h->upload_port : h->download_port;
  // The address of the direction's data port, later used by socket sessions.
  if (ResolveName(Host(h), data_port, &h->socket_address) == 0) {
    LogPrintf("TCP Speed Test: Failed to resolve test server %s\n", Host(h));
    FailHandle(h, kErrDnsFailed);
    return;
  }
  RunRttTests(h, h->rtt_before, &h->rtt_before_set);
  std::unique_ptr<LatencyProber> latency = StartLatency(h);

  // A session count of 0 asks for a one-session pre-test whose line and achieved speeds estimate
  // how many sessions to use.
  if (h->session_count == 0) {
    LogText("\nPerforming pre-test to estimate sockets required\n");
    h->pretest_running.store(1);
    RunSessions(h, 1);
    h->pretest_running.store(0);
    const int pretest_error = h->sessions.empty() ? 0 : h->sessions[0]->error;
    if (Terminated(h)) {
      h->LastError.store(kErrTerminated);
      SetLastTestError(kErrTerminated);
      PublishState(h, kStateTerminated);
      h->sessions.clear();
      return;
    }
    if (pretest_error != 0) {
      FailHandle(h, pretest_error);
      h->sessions.clear();
      return;
    }
    std::vector<uint32_t> copy(h->per_ms_length);
    for (size_t i = 0; i < h->per_ms_length; ++i) copy[i] = h->per_ms[i].load();
    const std::vector<DataTime> list = BuildDataTimes(copy);
    int length = h->run_length.load();
    const int achieved = CalcAchievedBandwidth(list, &length, h->stopped.load() != 0);
    const int line = CalcLineSpeed(list, achieved);
    const int count = EstimateSessions(line, achieved);
    // The route speed comes from the RTT series, and a switch to HTTP the
    // pre-test had to make holds for the real sessions too.
    const int route = h->route_speed;
    const int32_t http = h->http_in_use.load();
    // The reset clears the pre-test's data; only the route speed and the HTTP switch are put back.
    ResetSpeedResults(h);
    h->route_speed = route;
    h->http_in_use.store(http);
    LogPrintf("\nPre-test estimates %d %s required\n", count, SessionWord(count));
    h->session_count = count;
  }

  // At least one session runs, even if the estimate was 0.
  const int count = std::max(h->session_count, 1);
  LogPrintf("Starting TCP speed test using %d sessions\n", count);
  // Round trips are recorded only during the real run, so the pre-test's transfer does not count
  // as load.
  if (latency) latency->SetRecording(true);
  RunSessions(h, count);
  h->sessions_used = count;
  if (latency) {
    // Finished before the checks below, so the prober stops even on a failed or terminated run.
    FinishLatency(h, latency.get());
    latency.reset();
  }

  if (Terminated(h)) {
    h->LastError.store(kErrTerminated);
    SetLastTestError(kErrTerminated);
    PublishState(h, kStateTerminated);
    h->sessions.clear();
    return;
  }
  // Sessions that failed: the test stands on the others, unless none is left.
  int failed = 0;
  int first_error = 0;
  for (auto& s : h->sessions) {
    if (s->error == 0) continue;
    ++failed;
    if (first_error == 0) first_error = s->error;
  }
  // The test fails with the first session error, or with no-data when all failed without an error
  // code or no data span was seen.
  if (failed == static_cast<int>(h->sessions.size()) || h->data_span.load() == 0) {
    FailHandle(h, first_error != 0 ? first_error : kErrNoData);
    h->sessions.clear();
    return;
  }
  for (auto& s : h->sessions) {
    if (s->error != 0) {
      LogPrintf("Session %d failed: %s\n", s->index + 1, GetTestErrorName(s->error));
    }
  }

  // Analyse reads each session's metrics, so the sessions are only cleared after it and the
  // after-RTT series.
  Analyse(h);
  RunRttTests(h, h->rtt_after, &h->rtt_after_set);
  h->rtt_combined = CombineRttSets(h->rtt_before_set, h->rtt_after_set);
  h->sessions.clear();
  FillSpeedResult(h);
  // HasResults is set before the complete state is published.
  h->HasResults.store(1);
  PublishState(h, kStateComplete);
}

}  // namespace

// ---------------------------------------------------------------------------

void ResetSpeedResults(SpeedTestHandle* h) {
  // Clears every result and shared counter; route_speed returns to -1 so the next RTT series can
  // set it.
  h->sessions.clear();
  h->data_times.clear();
  h->per_ms.reset();
  h->per_ms_length = 0;
  h->merged = speed::AcmMetrics{};
  // Analyse may have shortened run_length; each run starts again from the configured length.
  h->run_length.store(h->test_length);
  h->achieved_kbps = 0;
  h->line_speed = -1;
  h->route_speed = -1;
  h->max_pause = -1;
  h->average_pause = -1;
  h->qos = -1;
  h->HasResults.store(0);
  h->http_in_use.store(0);
  h->data_span.store(0);
  h->current_kbps.store(-1);
  h->total_bytes.store(0);
  h->window_bytes.store(0);
  h->first_data_tick.store(0);
  h->last_data_tick.store(0);
  h->stopped.store(0);
  h->percentiles = PercentileResult{};
  h->sessions_used = 0;
}

void AllocateSpeedSessions(SpeedTestHandle* h, int count) {
  h->sessions.clear();
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<SpeedSession>();
    s->handle = h;
    s->index = i;
    h->sessions.push_back(std::move(s));
  }
  h->total_bytes.store(0);
  h->window_bytes.store(0);
  h->first_data_tick.store(0);
  h->last_data_tick.store(0);
  h->data_span.store(0);
  h->stopped.store(0);
  // One per-ms slot for each ms of the run length; a negative length gives none.
  const size_t length = static_cast<size_t>(std::max(h->run_length.load(), 0));
  h->per_ms = MakeArrayOrNull<std::atomic<uint32_t>>(length);
  // When allocation fails, the length is 0: per-ms counting is skipped and AddUploadSamples treats
  // every sample as outside.
  h->per_ms_length = h->per_ms ? length : 0;
}

std::vector<speed::UploadSample> LimitToSent(SpeedSession* s, const speed::UploadSample* samples,
                                             size_t count) {
  // Clips reported bytes so the running total never exceeds what the session sent. For example,
  // with 1000 sent, 900 already reported and a sample of 300, the sample becomes 100; any later
  // samples become 0. bytes_reported carries over between calls.
  std::vector<speed::UploadSample> out(samples, samples + count);
  const uint64_t sent = static_cast<uint64_t>(std::max<int64_t>(s->bytes_moved, 0));
  bool cut = false;
  for (speed::UploadSample& sample : out) {
    // min keeps the subtraction from wrapping when more was reported than sent.
    const uint64_t room = sent - std::min(sent, s->bytes_reported);
    if (sample.bytes > room) {
      sample.bytes = static_cast<uint32_t>(room);
      cut = true;
    }
    s->bytes_reported += sample.bytes;
  }
  if (cut) {
    LogPrintf("Upload report: more than the %lld bytes sent; the excess is ignored\n",
              static_cast<long long>(sent));
  }
  return out;
}

int AddUploadSamples(SpeedTestHandle* h, const speed::UploadSample* samples, size_t count) {
  int outside = 0;
  for (size_t i = 0; i < count; ++i) {
    // Samples at or beyond the table's length are counted and skipped.
    if (samples[i].ms < h->per_ms_length) {
      SaturatingAdd(h->per_ms[samples[i].ms], samples[i].bytes);
    } else {
      ++outside;
    }
  }
  if (outside > 0) {
    LogPrintf("Upload report: %d samples outside the %d ms test ignored\n", outside,
              static_cast<int>(h->per_ms_length));
  }
  return outside;
}

std::optional<RttSet> CombineRttSets(const std::optional<RttSet>& before,
                                     const std::optional<RttSet>& after) {
  // Both series must exist, otherwise there is no combined set.
  if (!before || !after) return std::nullopt;
  RttSet c;
  c.samples = before->samples;
  c.samples.insert(c.samples.end(), after->samples.begin(), after->samples.end());
  // Failed connects (-1) are not round trips: they count in neither figure.
  int64_t sum = 0;
  int good = 0;
  // The combined minimum and maximum start below zero, so the first good sample sets both.
  for (int32_t v : c.samples) {
    if (v < 0) continue;
    sum += v;
    ++good;
    if (c.minimum < 0 || v < c.minimum) c.minimum = v;
    if (v > c.maximum) c.maximum = v;
  }
  if (good > 0) c.average = static_cast<int>(sum / good);
  c.route_speed = static_cast<int>(RoundDiv(65535, 8, static_cast<uint32_t>(c.minimum)));
  // A set with no good sample keeps its minimum below zero and gets route speed 0, whatever
  // RoundDiv returned.
  if (c.minimum < 0) c.route_speed = 0;
  return c;
}

speed::AcmMetrics MergeSessionMetrics(const std::vector<const speed::AcmMetrics*>& sessions) {
  // Sums the sessions' counters without wrapping, takes the first non-zero MTU, and joins the
  // packet detail lists by ms.
  speed::AcmMetrics m;
  auto saturate = [](uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; };
  auto merge_detail = [&](speed::PacketDetail* out, const speed::PacketDetail& in,
                          std::map<int32_t, size_t>* where) {
    // Only index pairs present in both lists are used, so unequal lists are cut to the shorter
    // one.
    const size_t n = std::min(in.ms.size(), in.bytes.size());
    out->size =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{out->size} + in.size, UINT32_MAX));
    for (size_t i = 0; i < n; ++i) {
      // The first session to report an ms fixes its position, and later sessions add their bytes
      // to it. The lists therefore keep the order of first appearance, with each ms listed once.
      auto [it, added] = where->try_emplace(in.ms[i], out->ms.size());
      if (added) {
        out->ms.push_back(in.ms[i]);
        out->bytes.push_back(in.bytes[i]);
      } else {
        out->bytes[it->second] = saturate(out->bytes[it->second], in.bytes[i]);
      }
    }
  };
  // One map for each direction, shared across all sessions.
  std::map<int32_t, size_t> down_at;
  std::map<int32_t, size_t> up_at;
  for (const speed::AcmMetrics* s : sessions) {
    if (m.mtu == 0) m.mtu = s->mtu;
    for (size_t i = 0; i < m.send.size(); ++i) m.send[i] = saturate(m.send[i], s->send[i]);
    for (size_t i = 0; i < m.receive.size(); ++i)
      m.receive[i] = saturate(m.receive[i], s->receive[i]);
    for (size_t i = 0; i < m.ethernet.size(); ++i)
      m.ethernet[i] = saturate(m.ethernet[i], s->ethernet[i]);
    merge_detail(&m.download_detail, s->download_detail, &down_at);
    merge_detail(&m.upload_detail, s->upload_detail, &up_at);
  }
  return m;
}

// Thread body of a test: configuration, then a ticket unless tickets are off, then ports, limit
// and defaults, and finally the test. Busy is cleared on every path.
void SpeedTestWorker(SpeedTestHandle* h) {
  LogPrintf("\nGetting Configuration of server '%s'\n", Host(h));
  PublishState(h, kStateConnecting);
  if (GetServerConfig(h->server.get()) == 0) {
    LogPrintf("\nFailed to get configuration of server '%s'\n", Host(h));
    FailHandle(h, kErrServerUnreachable);
  } else {
    PublishState(h, kStateWaitingForServer);
    // GetServerTicket returning 0 is taken as a busy server.
    if (TicketsOff() == 0 &&
        GetServerTicket(h->server.get(), &h->ticket_delay, &h->ticket_start, &h->Terminate) == 0) {
      LogPrintf("\nServer '%s' busy\n", Host(h));
      FailHandle(h, kErrServerBusy);
    } else {
      h->acm_version = h->server->acm_version;
      const CServerConfig& server = *h->server;
      h->download_port = ServerConfigPort(server, SpeedConfigKey(sp::kKeyDownloadPort));
      h->upload_port = ServerConfigPort(server, SpeedConfigKey(sp::kKeyUploadPort));
      // A server that names no limit leaves the default: a limit of 0 would
      // stop every session at its first byte.
      const uint64_t limit =
          ServerConfigNumber(server, SpeedConfigKey(sp::kKeyTransferLimit), UINT64_MAX / 10);
      if (limit != 0) h->transfer_limit = limit;
      // A length of zero or less falls back to the default test length.
      if (h->test_length <= 0) h->test_length = kDefaultSpeedTestLengthMs;
      // Without use_session_count, exactly one session runs and no pre-test is made.
      if (h->use_session_count == 0) h->session_count = 1;
      h->HasResults.store(0);
      PublishState(h, kStateTesting);
      // A termination that came during the ticket wait ends the run before any test.
      if (Terminated(h)) {
        PublishState(h, kStateTerminated);
      } else {
        RunSpeedTest(h);
      }
    }
  }
  EndThreadLog();
  h->Busy.store(0);
}

}  // namespace ombrel::engine
