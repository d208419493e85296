// The capacity test's exchanges with the server's capacity port: server
// information, the downstream stream, the upstream stream and the download of
// its results. Everything the server sends is untrusted: fields are read only
// within the datagram, counts only limit what is read, and slots are written
// only inside the stream's own packet records.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <span>
#include <thread>

#include "engine/capacity/capacity_handle.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/speed/analysis.h"
#include "platform/clock.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {

namespace {

namespace cw = protocol::capacity;

// What ReceiveServerPacket hands back: the type (0 for nothing) and the
// datagram.
struct Received {
  uint16_t type = 0;
  size_t length = 0;
  uint32_t sequence = 0;
  cw::Cookie cookie{};  // kReturnCookie
};

const char* Host(const CapacityHandle* h) {
  return h->server->host.c_str();
}

int64_t Now() {
  return EngineClock().NowMs();
}

bool Terminated(const CapacityHandle* h) {
  return h->Terminate.load() != 0;
}

// Sleeps ms in short steps, ending early on a terminate.
void SleepUnlessTerminated(CapacityHandle* h, int ms) {
  const int64_t end = Now() + ms;
  for (int64_t left = ms; left > 0 && !Terminated(h); left = end - Now()) {
    EngineClock().SleepMs(std::min<int64_t>(left, kReceiveSliceMs));
  }
}

bool SendDatagram(CapacityHandle* h, std::span<const uint8_t> d) {
  if (!h->socket) return false;
  return h->socket->socket.Send(d.data(), d.size()) == static_cast<long>(d.size());
}

void LogPacketError(CapacityHandle* h, uint16_t type) {
  LogPrintf("Error processing packet type %04x. Last error = %u\n", type,
            h->server_error_code.load());
}

// Applies a result page to the stream: totals, page count and the entries
// that belong to the stream's packets.
void ApplyResultPage(CapacityHandle* h, std::span<const uint8_t> d, int* page_count) {
  const auto page = cw::ParseUpstreamResultPage(d);
  if (!page) {
    LogPrintf("Out Of Data Error processing upload page (Len = %d)\n", static_cast<int>(d.size()));
    return;
  }
  *page_count = page->page_count;
  // A loss outside 0..100 % is no loss figure at all.
  h->stream.loss = std::clamp<int32_t>(page->loss, 0, 10000);
  h->stream.elapsed_ms = static_cast<uint32_t>(page->elapsed_ms);
  h->stream.bytes = static_cast<uint32_t>(page->bytes);
  if (page->page_count == 0 || h->packet_records.empty()) return;
  const uint64_t slots = std::min<uint64_t>(h->tot_pkts, h->packet_records.size());
  cw::ForEachResultEntry(d, *page, [&](uint64_t slot, cw::ResultEntry e) {
    if (slot < slots) h->packet_records[slot] = {e.ms, e.bytes};
  });
}

// Waits up to timeout_ms for one datagram from the server and reads it.
Received ReceiveServerPacket(CapacityHandle* h, int timeout_ms, uint8_t* buffer,
                             int* page_count = nullptr) {
  Received r;
  if (!h->socket) return r;
  const int64_t end = Now() + timeout_ms;
  for (;;) {
    if (Terminated(h)) return r;
    const int64_t left = end - Now();
    if (left <= 0) return r;
    const int slice = static_cast<int>(std::min<int64_t>(left, kReceiveSliceMs));
    if (WaitReadable(h->socket->fd(), 0, slice * 1000) != 1) continue;
    const long n = h->socket->socket.Recv(buffer, kDatagramBuffer);
    if (n < 0) continue;  // nothing after all, or the port refused: keep waiting
    r.length = static_cast<size_t>(n);
    break;
  }
  if (r.length > kDatagramBuffer - 10) LogText("Too much data read\n");
  const std::span<const uint8_t> d(buffer, r.length);
  const auto header = cw::ParseHeader(d);
  if (!header) {
    LogPacketError(h, r.length >= 2 ? cw::detail::Get16(buffer) : 0);
    return Received{};
  }
  r.type = header->type;
  switch (header->type) {
    case cw::kDownstreamData:
      if (auto data = cw::ParseDownstreamData(d)) {
        r.sequence = data->sequence;
      } else {
        r.sequence = UINT32_MAX;  // no sequence number: counted, not recorded
      }
      return r;
    case cw::kServerError: {
      h->stream.server_error = true;
      const uint32_t code = cw::ParseServerError(d).value_or(0);
      h->server_error_code.store(code);
      LogPrintf("server error: %04x, %d\n", header->type, static_cast<int>(code));
      if (code == cw::kErrorAddressBudget) {
        LogText("Server refused: this address has used its share of the server for now\n");
      }
      return r;
    }
    case cw::kReturnCookie: {
      const auto cookie = cw::ParseReturnCookie(d);
      if (!cookie || header->id != h->stream_id) break;
      r.cookie = *cookie;
      return r;
    }
    case cw::kServerInfo: {
      const auto info = cw::ParseServerInfo(d);
      if (!info || info->id != h->stream_id) break;
      h->token = info->token;
      h->max_transfer = static_cast<uint32_t>(info->max_transfer);
      h->max_bandwidth = static_cast<uint32_t>(info->max_bandwidth);
      h->max_packet_rate = info->max_packet_rate;
      LogPrintf(
          " MaxTransfer   = %d bytes\n MaxBandwidth  = %u bytes per second\n"
          " MaxPacketRate = %d pps\n",
          static_cast<int>(h->max_transfer), h->max_bandwidth,
          static_cast<int>(h->max_packet_rate));
      return r;
    }
    case cw::kBeginUpstreamAck: {
      const auto key = cw::ParseBeginUpstreamAck(d);
      if (!key) break;
      h->upstream_key = *key;
      return r;
    }
    case cw::kUpstreamResultPage:
      if (page_count != nullptr) ApplyResultPage(h, d, page_count);
      return r;
    default:
      break;
  }
  LogPacketError(h, header->type);
  return Received{};
}

bool SendUpstreamStream(CapacityHandle* h) {
  std::vector<uint8_t> datagram(static_cast<size_t>(h->packet_size));
  cw::EncodeUpstreamData({h->stream_id, h->token, h->upstream_key, 0}, datagram);
  const uint32_t pps = std::max<uint32_t>(1, h->pkts_per_sec);
  const int64_t give_up_us = int64_t{2} * h->max_stream_time * 1000;
  bool record = h->record_send_lags;
  h->send_lags_us.clear();
  if (record) {
    try {
      h->send_lags_us.reserve(h->tot_pkts);
    } catch (const std::bad_alloc&) {
      record = false;  // the stream matters more than its figures
    }
  }
  platform::UseFineTimerSlack();
  uint32_t sent = 0;
  const int64_t start = platform::NowUs();
  bool ok = true;
  while (sent < h->tot_pkts) {
    if (Terminated(h)) {
      ok = false;
      break;
    }
    if (platform::NowUs() - start > give_up_us) break;
    // Sleep to the packet's own time on the clock, in steps that let a
    // terminate through: spinning or yielding until then costs a core, and on
    // a busy machine a yield can hand the core away for a whole time slice.
    // A packet that is already late goes at once, so the rate holds.
    const int64_t due = static_cast<int64_t>(uint64_t{sent} * 1'000'000 / pps);
    if (!platform::SleepTowardUs(start + due, kPacingStepUs)) continue;
    const int64_t now = platform::NowUs() - start;
    cw::SetUpstreamSequence(datagram, sent);
    if (SendDatagram(h, datagram)) {
      ++sent;
      if (record) {
        h->send_lags_us.push_back(static_cast<int32_t>(std::min<int64_t>(now - due, INT32_MAX)));
      }
    } else {
      std::this_thread::yield();  // the socket is full: the same packet again
    }
  }
  const int took = static_cast<int>((platform::NowUs() - start) / 1000);
  LogPrintf("%d packets sent in %dms\n", static_cast<int>(sent), took);
  if (sent < h->tot_pkts) {
    LogPrintf("%d packets discarded at %ums\n", static_cast<int>(h->tot_pkts - sent),
              static_cast<unsigned>(took));
  }
  return ok;
}

}  // namespace

int OpenStreamSocket(CapacityHandle* h) {
  // Each exchange has identifiers of its own.
  h->stream_id.first = static_cast<uint32_t>(rand());
  h->stream_id.second = static_cast<uint32_t>(Now()) * static_cast<uint32_t>(rand());
  h->socket.reset();
  EngineSocket* s = CreateUdpSocket(Host(h), h->port, 0);
  if (s == nullptr) {
    LogText("Failed to create UDP socket\n");
    return kErrSocketOpen;
  }
  h->socket.reset(s);
  // Room for the bursts of a fast downstream stream; a smaller buffer would
  // count the agent's own drops as the line's loss.
  s->socket.SetReceiveBufferSize(kSocketReceiveBuffer);
  // Bound to the server: datagrams from anyone else never reach the test.
  if (s->socket.Connect(s->remote) != 0 || SetSocketBlocking(s, 1) != 1) {
    h->socket.reset();
    LogText("Failed to create UDP socket\n");
    return kErrSocketOpen;
  }
  return kErrNone;
}

int RequestServerInfo(CapacityHandle* h) {
  LogPrintf("\nGetting Configuration of server '%s'\n", Host(h));
  PublishState(h, kStateConnecting);
  if (GetServerConfig(h->server.get()) == 0) {
    LogPrintf("Failed getting configuration of server '%s'\n", Host(h));
    return kErrServerUnreachable;
  }
  PublishState(h, kStateWaitingForServer);
  h->port = ServerConfigPort(*h->server, std::string(protocol::server::kCapacityGroup) +
                                             std::string(protocol::server::kKeyCapacityPort));
  LogPrintf("Starting capacity test to port %d\n", h->port);
  if (TicketsOff() == 0 &&
      GetServerTicket(h->server.get(), &h->ticket_delay, &h->ticket_start, &h->Terminate) == 0) {
    LogPrintf("\nServer '%s' busy\n", Host(h));
    return kErrServerBusy;
  }
  // A server without a capacity port has no capacity service.
  if (h->port != 0) {
    uint8_t buffer[kDatagramBuffer];
    for (int attempt = 1; attempt <= kRequestAttempts && !Terminated(h); ++attempt) {
      if (OpenStreamSocket(h) == kErrNone) {
        LogPrintf("Requesting capacity test server info from %s:%d\n", Host(h), h->port);
        // The server tells its limits only to a request that echoes its
        // return cookie; the first request, carrying none, brings it. A
        // server without cookies answers the first one.
        cw::Cookie cookie{};
        Received r;
        for (int ask = 0; ask < 2 && !Terminated(h); ++ask) {
          SendDatagram(h, cw::EncodeServerInfoRequest(h->stream_id, cookie));
          r = ReceiveServerPacket(h, kServerInfoWaitMs, buffer);
          if (r.type != cw::kReturnCookie) break;
          cookie = r.cookie;
        }
        h->socket.reset();
        if (r.type == cw::kServerInfo) return kErrNone;
        if (r.type == cw::kServerError && h->server_error_code.load() == cw::kErrorAddressBudget) {
          return kErrServerBusy;
        }
      }
      LogPrintf("No response. %s\n", attempt < kRequestAttempts ? "Retrying..." : "");
    }
  }
  LogText("Failed to obtain capacity test server info\n");
  return kErrServerUnreachable;
}

int32_t ReceiveDownstream(CapacityHandle* h) {
  h->mode = StreamMode::kDownstream;
  const auto request = cw::Encode(cw::BeginDownstream{
      h->stream_id, h->token, static_cast<uint32_t>(h->packet_size), h->tot_pkts, h->pkts_per_sec});
  LogPrintf("Begin downstream test: PktsPerSec=%d, TotPkts=%d, PktSz=%d\n",
            static_cast<int>(h->pkts_per_sec), static_cast<int>(h->tot_pkts), h->packet_size);
  uint8_t buffer[kDatagramBuffer];
  bool got_data = false;
  uint32_t packets = 0;
  int64_t first = 0;
  int64_t last = 0;
  for (int sends = 0;;) {
    if (got_data) break;
    if (Terminated(h) || sends == kRequestAttempts) {
      LogText("Downstream test: no response from server\n\n");
      break;
    }
    SendDatagram(h, request);
    const int64_t send_time = Now();
    ++sends;
    int wait = kDownstreamFirstWaitMs;
    // However the server keeps sending, the reception ends in bounded time.
    const int64_t give_up = send_time + kDownstreamFirstWaitMs + 2 * int64_t{h->max_stream_time};
    for (;;) {
      const int64_t left = give_up - Now();
      if (left <= 0) break;
      const Received r =
          ReceiveServerPacket(h, static_cast<int>(std::min<int64_t>(wait, left)), buffer);
      if (r.type == cw::kDownstreamData) {
        // Whatever bytes 2-9 hold: the format leaves them to the server, and
        // an earlier stream's late packets went to a socket of their own.
        const int64_t now = Now();
        if (!got_data) {
          LogText("Downstream test: started ok\n");
          first = now;
          wait = kDownstreamNextWaitMs;
          got_data = true;
        }
        if (r.sequence < h->tot_pkts && r.sequence < h->packet_records.size()) {
          h->packet_records[r.sequence] = {static_cast<uint32_t>(now - send_time),
                                           static_cast<uint32_t>(r.length)};
        }
        h->stream.bytes += static_cast<uint32_t>(r.length);
        last = now;
        ++packets;
        continue;
      }
      if (r.type == 0 && !got_data && !Terminated(h)) {
        LogPrintf("Downstream test: no response from server. %s\n",
                  sends < kRequestAttempts ? "Retrying..." : "");
      }
      break;
    }
  }
  if (Terminated(h)) return 0;
  h->stream.elapsed_ms = got_data ? static_cast<uint32_t>(last - first) : 0;
  if (h->tot_pkts > 0) {
    h->stream.loss = static_cast<int32_t>(
        RoundDiv(h->tot_pkts - std::min(packets, h->tot_pkts), 10000, h->tot_pkts));
    h->stream.valid = true;
  }
  return h->stream.loss;
}

int32_t SendBeginUpstreamPacket(CapacityHandle* h) {
  h->mode = h->final_stream ? StreamMode::kUpstreamFinal : StreamMode::kUpstreamPretest;
  LogPrintf("Begin upstream test: PktsPerSec=%d, TotPkts=%d, PktSz=%d\n",
            static_cast<int>(h->pkts_per_sec), static_cast<int>(h->tot_pkts), h->packet_size);
  const auto request =
      cw::Encode(cw::BeginUpstream{h->stream_id, h->token, static_cast<uint32_t>(h->packet_size),
                                   h->tot_pkts, h->final_stream, h->pkts_per_sec});
  uint8_t buffer[kDatagramBuffer];
  bool acked = false;
  for (int attempt = 1; attempt <= kRequestAttempts && !Terminated(h); ++attempt) {
    SendDatagram(h, request);
    Received r;
    const int64_t until = Now() + kUpstreamAckWaitMs;
    for (;;) {
      // Other packets do not extend the wait.
      r = ReceiveServerPacket(h, static_cast<int>(std::max<int64_t>(0, until - Now())), buffer);
      if (r.type == 0 || r.type == cw::kBeginUpstreamAck || r.type == cw::kServerError) break;
      LogPrintf("SendBeginUpstreamPacket: ignoring packet type %04x\n", r.type);
    }
    if (r.type == cw::kBeginUpstreamAck) {
      LogText("SendBeginUpstreamPacket: OK\n");
      acked = true;
      break;
    }
    if (r.type == cw::kServerError) break;  // refused: asking again changes nothing
    LogPrintf("SendBeginUpstreamPacket: no response [retries=%s]\n",
              attempt < kRequestAttempts ? "Retrying" : "Giving up");
  }
  if (!acked) {
    LogText("SendBeginUpstreamPacket: failed\n");
    LogText("Upstream test: no response from server\n\n");
    return 0;
  }
  LogText("begin packet ok, sending upstream...\n");
  if (!SendUpstreamStream(h) || Terminated(h)) return 0;
  LogText("Sending upstream complete, downloading results...\n");
  SleepUnlessTerminated(h, 1000);
  int page_count = 1;
  for (int page = 0; page < page_count; ++page) {
    bool got = false;
    for (int attempt = 0; attempt < kResultAttempts && !got; ++attempt) {
      if (attempt > 0) SleepUnlessTerminated(h, 1000);
      if (Terminated(h)) return 0;
      SendDatagram(h, cw::Encode(cw::RequestUpstreamResult{h->stream_id, h->token, h->upstream_key,
                                                           static_cast<uint8_t>(page)}));
      const int64_t until = Now() + kResultWaitMs;
      for (;;) {
        const Received r = ReceiveServerPacket(
            h, static_cast<int>(std::max<int64_t>(0, until - Now())), buffer, &page_count);
        if (r.type == cw::kUpstreamResultPage) {
          got = true;
          break;
        }
        if (r.type == 0) {
          LogText("SendRequestUpstreamResult: no response\n");
          break;
        }
        LogPrintf("SendRequestUpstreamResult: ignoring packet type %04x\n", r.type);
      }
    }
    if (!got) {
      LogText("Failed to downloaded results\n");
      return 0;
    }
  }
  h->stream.valid = true;
  LogText("Results downloaded ok\n");
  return h->stream.loss;
}

}  // namespace ombrel::engine
