// Drives the client frame receiver the way a session does: bytes arrive in
// reads of a size the first input byte picks. The events must be the same as
// when the bytes arrive at once, nothing follows a close or a failure, no
// message passes its limit, and every text message delivered is UTF-8. Also
// checks that every server frame announces exactly the length it carries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/utf8_validator.h"
#include "server/websocket_frame.h"

using namespace ombrel::server;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Seen {
  FrameEvent::Kind kind;
  int opcode;
  std::string payload;
  int code;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Receive(const uint8_t* data, size_t size, size_t chunk, size_t max_message) {
  FrameReceiver receiver(max_message);
  std::vector<Seen> seen;
  bool ended = false;
  for (size_t pos = 0; pos < size; pos += chunk) {
    receiver.Feed(data + pos, std::min(chunk, size - pos), [&](const FrameEvent& e) {
      Check(!ended);
      ended = e.kind == FrameEvent::Kind::kClose || e.kind == FrameEvent::Kind::kFail;
      if (e.kind == FrameEvent::Kind::kMessage) {
        Check(e.payload.size() <= max_message);
        Check(e.opcode == kOpText || e.opcode == kOpBinary);
        Utf8Validator v;
        if (e.opcode == kOpText) Check(v.Feed(e.payload) && v.Complete());
      }
      if (e.kind == FrameEvent::Kind::kPing || e.kind == FrameEvent::Kind::kPong)
        Check(e.payload.size() <= 125);
      if (e.kind == FrameEvent::Kind::kClose) Check(e.code == 0 || IsValidCloseCode(e.code));
      if (e.kind == FrameEvent::Kind::kFail) Check(e.code == 1002 || e.code == 1007 || e.code == 1009);
      seen.push_back({e.kind, e.opcode, std::string(e.payload), e.code});
    });
    Check(receiver.done() == ended);
    Check(receiver.pending_bytes() <= max_message);
  }
  return seen;
}

void CheckServerFrame(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  for (int opcode : {kOpText, kOpBinary}) {
    const std::string f = EncodeServerFrame(opcode, payload);
    Check(f.size() >= 2 && static_cast<uint8_t>(f[0]) == (0x80 | opcode));
    uint64_t n = static_cast<uint8_t>(f[1]);
    size_t header = 2;
    Check(n < 128);  // never masked
    if (n == 126) {
      n = (uint64_t{static_cast<uint8_t>(f[2])} << 8) | static_cast<uint8_t>(f[3]);
      header = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | static_cast<uint8_t>(f[i]);
      header = 10;
    }
    Check(n == f.size() - header);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  // A small limit too, so that the fuzzer reaches it.
  for (const size_t max_message : {kMaxAssembledMessage, size_t{300}}) {
    const std::vector<Seen> whole = Receive(data, size, size + 1, max_message);
    Check(Receive(data, size, chunk, max_message) == whole);
  }
  CheckServerFrame(data, std::min<size_t>(size, 70000));
  return 0;
}
