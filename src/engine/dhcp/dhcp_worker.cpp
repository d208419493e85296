// The DHCP test's worker: the DISCOVERs, the waits for an offer, and the
// report.

#include <algorithm>
#include <array>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/target_gate.h"
#include "engine/dhcp/dhcp_handle.h"
#include "engine/dhcp/dhcp_report.h"
#include "protocol/dhcp_wire.h"

namespace ombrel::engine {

namespace {

namespace wire = protocol::dhcp;

// The longest single wait for a datagram: Terminate is seen within it.
constexpr int kReceiveSliceMs = 1000;
constexpr int kFailedReadPauseMs = 100;

bool Terminated(const DhcpTestHandle* h) {
  return h->Terminate.load() != 0;
}

// Reads one answer whose transaction id matched; true when it is the offer.
bool TakeAnswer(DhcpTestHandle* h, std::span<const uint8_t> answer) {
  LogText("DHCP response received\n");
  wire::OfferReading r = wire::ReadOffer(answer);
  using V = wire::OfferReading::Verdict;
  switch (r.verdict) {
    case V::kTooShort:
      LogText("DHCP response too short - ignored\n");
      return false;
    case V::kBadCookie:
      LogText("Bad DHCP cookie\n");
      return false;
    case V::kMalformed:
      LogText("DHCP response has an option running past its end - ignored\n");
      return false;
    case V::kNotAnOffer:
    case V::kOffer:
      break;
  }
  for (const wire::OptionSeen& o : r.options) LogPrintf("Option %d length %d\n", o.code, o.length);
  if (r.verdict != V::kOffer) {
    LogText("DHCP response is not an offer - ignored\n");
    return false;
  }
  h->offer_received = true;
  h->offered_address = r.offered_address;
  h->received_text = std::move(r.received_text);
  LogText(r.offered_address != 0 ? "Offered IP Address received\n" : "No IP address offered\n");
  return true;
}

}  // namespace

int RunDhcpExchange(DhcpTestHandle* h) {
  const uint32_t xid = static_cast<uint32_t>(EngineClock().NowMs()) + wire::kXidBase;
  DhcpLinkOpening opening = h->open_link({h->interface_name, xid, h->requested_codes});
  if (!opening.link) {
    LogPrintf("%s\n", opening.failure_text.c_str());
    LogText("Failed to create udp socket\n");
    h->failure_text = opening.failure_text;
    return opening.error != 0 ? opening.error : kErrSocketOpen;
  }
  LogPrintf("Interface %s, hardware address %s\n", opening.interface_name.c_str(),
            platform::FormatMacAddress(opening.mac).c_str());
  const std::vector<uint8_t> discover = wire::BuildDiscover(xid, opening.mac, h->requested_codes);
  h->progress.store(1);

  const int64_t wait_ms = int64_t{h->wait_seconds} * 1000;
  const int64_t whole_ms = std::max<int64_t>(1, wait_ms * h->attempts);
  std::array<uint8_t, wire::kAnswerBufferLength> buffer{};
  bool offered = false;
  for (int attempt = 0; attempt < h->attempts && !offered && !Terminated(h); ++attempt) {
    int error = 0;
    const long sent = opening.link->Broadcast(discover, &error);
    if (sent != static_cast<long>(discover.size())) {
      LogErrorCode("Send failed", error);
      break;
    }
    LogText("DHCP discover sent - waiting for offer...\n");
    const int64_t sent_at = EngineClock().NowMs();
    // Answers that are not ours leave the deadline where it is.
    for (int64_t now = sent_at; now - sent_at < wait_ms && !Terminated(h);
         now = EngineClock().NowMs()) {
      h->progress.store(
          static_cast<int32_t>(std::min<int64_t>(100, (now - sent_at) * 100 / whole_ms)));
      const int slice =
          static_cast<int>(std::min<int64_t>(kReceiveSliceMs, wait_ms - (now - sent_at)));
      const long n = opening.link->Receive(buffer, slice);
      if (n < 0) {
        // A link that fails at once would otherwise spin until the deadline.
        EngineClock().SleepMs(std::min(slice, kFailedReadPauseMs));
        continue;
      }
      if (n == 0) continue;
      const std::span<const uint8_t> answer(buffer.data(), static_cast<size_t>(n));
      if (!wire::AnswerMatches(answer, xid)) {
        LogText("DHCP response not for us\n");
        continue;
      }
      if (TakeAnswer(h, answer)) {
        h->progress.store(95);
        offered = true;
        break;
      }
    }
  }
  LogText(offered ? "\nDHCP test complete\n" : "\nDHCP server not detected\n");
  h->progress.store(100);
  return kErrNone;
}

void DhcpTestWorker(DhcpTestHandle* h) {
  PublishState(h, kStateTesting);
  LogText("\nStarting DHCP Test\n");
  if (h->requested_text) LogPrintf("Requesting options %s\n", h->requested_text->c_str());
  // A discover goes to every device on the user's network: only a run
  // allowed the local network sends one.
  static const platform::SockAddr kDiscoverTo =
      *platform::SockAddr::Parse("255.255.255.255", wire::kServerPort);
  const int error = Terminated(h)                 ? kErrNone
                    : !TargetAllowed(kDiscoverTo) ? kErrForbidden
                                                  : RunDhcpExchange(h);
  if (error != kErrNone) {
    // The report goes before the failure shows, so a caller that destroys
    // the handle at State 8 does not wait for it.
    if (error == kErrSocketOpen && h->server) {
      PostErrorReport(h->server.get(), kDhcpErrorReportType, kDhcpBindFailureIndex, "DHCPServer");
    }
    FailHandle(h, error);
  } else if (Terminated(h)) {
    PublishState(h, kStateTerminated);
  } else {
    if (h->server) {
      PublishState(h, kStateSendingReport);
      PostDhcpReport(h);
    }
    h->HasResults.store(1);
    PublishState(h, kStateComplete);
  }
  EndThreadLog();
  h->Busy.store(0);
}

}  // namespace ombrel::engine
