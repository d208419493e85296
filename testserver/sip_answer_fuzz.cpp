// A SIP datagram comes from anyone, under any source address: whatever it
// holds, answering must end without a crash and, before any digest (which
// nobody can forge without the nonce sent to the real address), never send
// more bytes than came in, so the port cannot be used to amplify.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/voip_wire.h"
#include "testserver/sip_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ts = ombrel::testserver;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  ombrel::protocol::voip::SipReader reader;
  reader.Feed(datagram);
  reader.FinishDatagram();
  const auto m = reader.Next();
  if (!m) return 0;
  const ts::SipOrigin udp{true, "192.0.2.1:5060", "192.0.2.2:5060", size};
  for (bool auth : {false, true}) {
    ts::SipResponder responder(auth);
    const std::string answer = responder.Answer(*m, udp, 0);
    if (answer.size() > size) std::abort();
    // Whatever is answered is itself a message the reader takes whole.
    if (!answer.empty()) {
      ombrel::protocol::voip::SipReader again;
      again.Feed(answer);
      if (!again.Next()) std::abort();
    }
  }
  return 0;
}
