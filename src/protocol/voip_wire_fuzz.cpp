// Stream datagrams, STUN answers and SIP messages all come from the network.
// The first byte picks the parser; every parser must refuse or give fields
// within the bounds the datagram and the reader's limits allow.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "protocol/voip_wire.h"

using namespace ombrel::protocol::voip;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const StunTransactionId kTxn = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::span<const uint8_t> d(data + 1, size - 1);
  switch (pick % 3) {
    case 0: {
      ParseHeader(d);
      ParseStartSend(d);
      ParseStartReceive(d);
      ParseUpData(d);
      ParseDownData(d);
      ParsePageRequest(d);
      ParseCookie(d);
      ParseRefused(d);
      if (CookieOf(d, kStartReceiveSize)) Check(d.size() >= kStartReceiveSize + kCookieSize);
      if (auto page = ParsePage(d)) {
        Check(page->values.size() <= page->words);
        Check(kPageHeader + page->words * 4 <= d.size());
      }
      break;
    }
    case 1: {
      ParseBindingRequest(d);
      ParseBindingSuccess(d, kTxn);
      break;
    }
    default: {
      const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
      SipReader reader;
      // Fed in two uneven parts, as a stream would bring it.
      const size_t cut = pick / 3 % (text.size() + 1);
      reader.Feed(text.substr(0, cut));
      reader.Feed(text.substr(cut));
      reader.FinishDatagram();
      while (auto m = reader.Next()) {
        Check(m->headers.size() <= kSipMaxHeaders);
        Check(m->body.size() <= kSipMaxBody);
        for (const auto& [name, value] : m->headers) {
          // A compact name is kept in its full form, so only each part is
          // held to the line's bound.
          Check(name.size() <= kSipMaxLine && value.size() <= kSipMaxLine);
          if (auto v = SipParam(value, "nonce")) Check(v->size() <= value.size());
        }
        Base64Decode(m->start_line);
      }
      break;
    }
  }
  return 0;
}
