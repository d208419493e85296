#include "testserver/route_service.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/decimal.h"
#include "engine/core/handle.h"
#include "engine/route/route_engine.h"
#include "protocol/route_wire.h"
#include "testserver/deadline.h"
#include "testserver/form_codec.h"

namespace ombrel::testserver {

namespace route = protocol::route;

namespace {

constexpr int64_t kTracePollMs = 200;
// The pool answers by its batch wait; this only keeps the connection's own
// timer from ever coming first.
constexpr int64_t kLookupHoldSlackMs = 1000;

std::function<std::unique_ptr<platform::ReverseNames>()>& ReverseNamesFactory() {
  static std::function<std::unique_ptr<platform::ReverseNames>()> factory;
  return factory;
}

int QueryNumber(std::string_view query, std::string_view name, int fallback, int max) {
  const auto raw = RawQueryValue(query, name);
  if (!raw) return fallback;
  return static_cast<int>(base::LeadingDecimal(*raw, 0, max));
}

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '"' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text.substr(0, route::kMaxHopText));
}

// One trace the server runs: the engine traces on its own thread, a timer
// on the loop reads its progress and writes the lines.
class TraceSession : public std::enable_shared_from_this<TraceSession> {
 public:
  TraceSession(RouteService& service, asio::ip::tcp::socket socket, std::string peer,
               std::string log_prefix, engine::RouteTestHandle* handle, bool binary,
               std::string entered)
      : s_(service),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(std::move(peer)),
        log_prefix_(std::move(log_prefix)),
        handle_(handle),
        binary_(binary),
        entered_(std::move(entered)) {
    s_.traces.Add(peer_);
  }
  ~TraceSession() {
    engine::DestroyRouteTest(handle_);
    s_.traces.Remove(peer_);
  }

  // The answer's status waits until the trace is under way: a trace that
  // cannot start is answered as a failure, never as an empty route.
  void Start() {
    Arm();
    WatchClient();
  }

 private:
  // The client sends nothing after its request, so a read brings only the end
  // of its connection. That stops the trace even while the trace has nothing
  // new to write, when a failed write would never come to tell.
  void WatchClient() {
    socket_.async_read_some(asio::buffer(ignored_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t) {
                              if (!ec) return self->WatchClient();  // bytes it sent are ignored
                              if (self->finished_) return;
                              self->broken_ = true;
                              self->timer_.cancel();
                            });
  }

  void Arm() {
    timer_.expires_after(std::chrono::milliseconds(kTracePollMs));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Tick();
    });
  }

  void Tick() {
    if (broken_) return;
    int state = 0;
    engine::GetRouteTestState(handle_, &state);
    int percent = 0;
    const bool have_percent = engine::GetRouteTestProgress(handle_, &percent) == 0;
    if (!answering_) {
      if (state >= engine::kStateComplete && state != engine::kStateComplete) return Refuse();
      // Probing has begun once the trace counts progress.
      if (state < engine::kStateComplete && percent <= 0) return Arm();
      answering_ = true;
      s_.host->Log(log_prefix_ + "200 trace");
      pending_ = ResponseHead(200, binary_ ? "application/octet-stream" : "text/plain", -1, false);
    }
    if (have_percent && percent != last_percent_) {
      last_percent_ = percent;
      Queue("percent=" + std::to_string(percent) + "\n");
    }
    if (state < engine::kStateComplete) return Arm();
    if (state != engine::kStateComplete) {
      // Too late for the status: the stream ends without a route and
      // without its end line, which the client reads as a failed trace.
      s_.host->Log(log_prefix_ + "trace failed after its start");
      finished_ = true;
      return Flush();
    }
    // The hops go out with their names, as a look-up would give them.
    auto line = std::make_shared<route::RouteLine>(RouteLine());
    std::vector<uint32_t> addresses;
    for (const route::StreamHop& hop : line->hops) addresses.push_back(hop.address);
    auto send = [self = shared_from_this(), line](std::vector<std::string> names) {
      for (size_t i = 0; i < names.size() && i < line->hops.size(); ++i)
        line->hops[i].name = std::move(names[i]);
      self->Queue(route::FormatRouteLine(*line) + "\n");
      self->End();
    };
    // With the look-ups all taken, the route goes out without names rather
    // than not at all.
    if (!s_.names->Find(peer_, addresses, send)) send({});
  }

  void End() {
    Queue("eof=1\n");
    finished_ = true;
    Flush();
  }

  void Refuse() {
    s_.host->Log(log_prefix_ + "500 trace failed");
    const std::string body = "trace failed\n";
    pending_ = ResponseHead(500, "text/plain", static_cast<int64_t>(body.size()), false) + body;
    finished_ = true;
    Flush();
  }

  route::RouteLine RouteLine() {
    route::RouteLine line;
    asio::error_code ec;
    line.destination = route::ParseDotted(entered_).value_or(0);
    line.entered_name = entered_;
    const auto local = socket_.local_endpoint(ec);
    if (!ec && local.address().is_v4()) line.source = local.address().to_v4().to_uint();
    int hops = 0;
    int pings = 0;
    engine::GetRouteHopCount(handle_, &hops);
    engine::GetRoutePingsPerHop(handle_, &pings);
    line.hop_count = hops;
    for (int i = 0; i < hops; ++i) {
      route::StreamHop hop;
      engine::GetRouteHopNumber(handle_, i, &hop.number);
      for (int k = 0; k < pings; ++k) {
        char text[20];
        int length = sizeof text;
        if (engine::GetRoutePingAddress(handle_, i, k, text, &length) == 0 && length > 0)
          hop.address = route::ParseDotted(text).value_or(hop.address);
      }
      if (hop.number == 1000) hop.address = line.destination;
      int loss = 0;
      engine::GetRouteHopAvgMs(handle_, i, &hop.avg_ms);
      engine::GetRouteHopMinMs(handle_, i, &hop.min_ms);
      engine::GetRouteHopMaxMs(handle_, i, &hop.max_ms);
      engine::GetRouteHopLoss(handle_, i, &loss);
      engine::GetRouteHopDsf(handle_, i, &hop.dsf);
      hop.loss_percent = loss / 10;
      RouteGeoFacts facts = s_.Describe(hop.address);
      hop.owner = std::move(facts.owner);
      // The stream carries what the agent shows of a location: the part a
      // look-up's answer would give before its ';'.
      hop.location = facts.location.substr(0, facts.location.find(';'));
      line.hops.push_back(std::move(hop));
    }
    return line;
  }

  void Queue(const std::string& text) {
    pending_ += binary_ ? route::ScrambleWith(key_, text) : text;
    Flush();
  }

  void Flush() {
    if (writing_ || broken_) return;
    if (pending_.empty()) {
      if (finished_) {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
      }
      return;
    }
    writing_ = true;
    in_flight_ = std::move(pending_);
    pending_.clear();
    asio::async_write(socket_, asio::buffer(in_flight_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        self->writing_ = false;
                        if (ec) {
                          // The client went away: stop the trace with it.
                          self->broken_ = true;
                          self->timer_.cancel();
                          return;
                        }
                        self->Flush();
                      });
  }

  RouteService& s_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::string peer_;
  std::string log_prefix_;  // the request as the log names it
  engine::RouteTestHandle* handle_;
  bool binary_;
  std::string entered_;
  route::StreamKey key_;
  std::string pending_;
  std::string in_flight_;
  std::array<char, 256> ignored_{};
  bool writing_ = false;
  bool answering_ = false;  // the 200 head is on its way
  bool finished_ = false;
  bool broken_ = false;
  int last_percent_ = -1;
};

}  // namespace

void SetReverseNamesFactoryForTest(
    std::function<std::unique_ptr<platform::ReverseNames>()> factory) {
  ReverseNamesFactory() = std::move(factory);
}

void RouteService::Stop() {
  if (names) names->Stop();
}

std::vector<RouteRange> ParseRouteRanges(std::string_view csv) {
  std::vector<RouteRange> out;
  while (!csv.empty() && out.size() < kMaxRouteRanges) {
    const size_t end = csv.find('\n');
    std::string_view line = csv.substr(0, end);
    csv.remove_prefix(end == std::string_view::npos ? csv.size() : end + 1);
    std::vector<std::string> fields;
    while (fields.size() < 4) {
      const size_t comma = fields.size() < 3 ? line.find(',') : std::string_view::npos;
      fields.push_back(Trim(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    if (fields.size() < 3) continue;
    const auto first = route::ParseDotted(fields[0]);
    const auto last = route::ParseDotted(fields[1]);
    if (!first || !last || *last < *first) continue;
    out.push_back({*first, *last, fields[2], fields.size() > 3 ? fields[3] : ""});
  }
  return out;
}

const RouteRange* FindRouteRange(const std::vector<RouteRange>& ranges, uint32_t address) {
  if (address == 0) return nullptr;
  // The narrowest range that holds the address: operators list a network and
  // its more specific parts.
  const RouteRange* best = nullptr;
  for (const RouteRange& r : ranges) {
    if (address < r.first || address > r.last) continue;
    if (best == nullptr || r.last - r.first < best->last - best->first) best = &r;
  }
  return best;
}

RouteGeoFacts DescribeRouteAddress(const std::vector<RouteRange>& ranges,
                                   const std::vector<std::unique_ptr<RouteMmdb>>& databases,
                                   uint32_t address) {
  RouteGeoFacts facts;
  if (const RouteRange* r = FindRouteRange(ranges, address)) {
    facts.owner = r->owner;
    facts.location = r->location;
  }
  for (const auto& db : databases) {
    if (!facts.owner.empty() && !facts.location.empty()) break;
    RouteGeoFacts more = db->Find(address);
    if (facts.owner.empty()) facts.owner = std::move(more.owner);
    if (facts.location.empty()) facts.location = std::move(more.location);
  }
  return facts;
}

bool RouteService::Start(ServiceHost& h, std::string* error) {
  host = &h;
  names = std::make_unique<NamePool>(h.timekeeper(), ReverseNamesFactory()
                                                         ? ReverseNamesFactory()()
                                                         : platform::MakeSystemReverseNames());
  std::ifstream file(h.options().data_dir + "/route-ranges.csv");
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    ranges = ParseRouteRanges(text.str());
    h.Log("route: " + std::to_string(ranges.size()) + " address ranges");
  }
  for (const std::string& path : h.options().route_mmdb) {
    // A database the operator named and the server cannot read is a broken
    // set-up, not one to run without.
    auto db = RouteMmdb::Open(path, error);
    if (!db) return false;
    databases.push_back(std::move(db));
    h.Log("route: MaxMind database " + path);
  }
  h.AddRoute({std::string(route::kLookupPath), HttpRoute::Method::kGet,
              [this](const std::shared_ptr<HttpExchange>& ex) { Lookup(ex); }});
  h.AddRoute({std::string(route::kTracePath), HttpRoute::Method::kGet,
              [this](const std::shared_ptr<HttpExchange>& ex) { Trace(ex); }});
  return true;
}

void RouteService::Lookup(const std::shared_ptr<HttpExchange>& ex) {
  const auto list = RawQueryValue(ex->request().query, "detail.ips");
  std::vector<uint32_t> addresses;
  std::string_view rest = list.value_or("");
  while (!rest.empty() && addresses.size() < kMaxLookupAddresses) {
    const size_t comma = rest.find(',');
    if (const auto a = route::ParseDotted(rest.substr(0, comma))) addresses.push_back(*a);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto answered = std::make_shared<bool>(false);
  auto answer = [this, ex, addresses, answered](std::vector<std::string> names) {
    if (*answered) return;
    *answered = true;
    names.resize(addresses.size());
    std::string body;
    for (size_t i = 0; i < addresses.size(); ++i) {
      const RouteGeoFacts facts = Describe(addresses[i]);
      body += route::FormatLookupAnswer(route::DottedAddress(addresses[i]), names[i], facts.owner,
                                        facts.location);
    }
    body += route::kLookupEnd;
    ex->Respond(200, "text/plain", std::move(body));
  };
  if (addresses.empty()) return answer({});
  // The connection is held for the look-ups, past its idle cut if it had
  // waited long for this request; the pool answers before this runs out.
  ex->Defer(names->limits().batch_wait_ms + kLookupHoldSlackMs, [answer] { answer({}); });
  if (!names->Find(ex->peer(), addresses, answer)) {
    *answered = true;
    ex->Respond(503, "text/plain", "too many look-ups, try again\n", {{"Retry-After", "5"}});
  }
}

void RouteService::AppendConfig(std::string_view /*peer*/, std::string* out) const {
  const Options& o = host->options();
  if (o.route_targets.empty()) return;
  std::string list;
  for (const std::string& t : o.route_targets) list += (list.empty() ? "" : ",") + t;
  *out += std::string(engine::kRouteTargetsKey) + list + "\n";
}

void RouteService::Trace(const std::shared_ptr<HttpExchange>& ex) {
  const HttpRequest& req = ex->request();
  const std::string url = std::string(RawQueryValue(req.query, "url").value_or(""));
  // Only towards the client that asks: anything else would let a page aim
  // this server's probes at a third party.
  if (url != ex->peer()) {
    host->Log(ex->peer() + " \"GET " + LogSafe(req.target) + "\" 403 route target");
    return ex->Respond(403, "text/plain", "traces go only to the requesting client\n");
  }
  if (!traces.Room(ex->peer(), kMaxTraces, kMaxTracesPerClient))
    return ex->Respond(503, "text/plain", "too many traces\n", {{"Retry-After", "5"}});
  const int pph = QueryNumber(req.query, "pph", 4, route::kMaxPingsPerHop);
  const int pt = QueryNumber(req.query, "pt", 2000, engine::kMaxRouteTimeoutMs);
  const int nt = QueryNumber(req.query, "nt", 2000, engine::kMaxRouteTimeoutMs);
  const int nhr = QueryNumber(req.query, "nhr", 4, engine::kMaxRouteNullHops);
  const bool binary = RawQueryValue(req.query, "scramble").value_or("") == "1";
  engine::RouteTestHandle* handle = nullptr;
  if (engine::CreateRouteTest(&handle, nullptr, url.c_str(), "", pph, pt, nt, nhr, 0) != 0 ||
      engine::StartRouteTest(handle, 0) != 0) {
    if (handle != nullptr) engine::DestroyRouteTest(handle);
    return ex->Respond(503, "text/plain", "trace could not start\n");
  }
  std::string peer = ex->peer();
  std::string log_prefix = peer + " \"GET " + LogSafe(req.target) + "\" ";
  HttpExchange::Taken taken = ex->TakeOver();
  std::make_shared<TraceSession>(*this, std::move(taken.socket), std::move(peer),
                                 std::move(log_prefix), handle, binary, url)
      ->Start();
}

}  // namespace ombrel::testserver
