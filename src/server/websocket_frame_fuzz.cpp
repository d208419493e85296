// Drives the client frame parser the way a session does: bytes arrive in
// chunks into one fixed receive buffer and are parsed after every chunk. The
// first input byte picks the chunk size. Also checks that every server frame
// announces exactly the length it carries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/websocket_frame.h"

using namespace ombrel::server;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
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

  std::vector<uint8_t> buffer(kSessionBufferSize, 0);
  size_t used = 0;
  MessageAssembly assembly;
  size_t delivered = 0;
  for (size_t pos = 0; pos < size;) {
    const size_t room = buffer.size() - used - 1;
    if (room < 1) break;  // the session would end here
    const size_t n = std::min({chunk, size - pos, room});
    std::memcpy(buffer.data() + used, data + pos, n);
    used += n;
    buffer[used] = 0;
    pos += n;
    ParseStatus status = ParseFrames(buffer.data(), &used, kMaxClientFrame, &assembly,
                                     [&](int opcode, std::string_view payload) {
                                       Check(opcode >= 0 && opcode <= 15);
                                       Check(payload.size() <= kMaxAssembledMessage);
                                       delivered += payload.size();
                                       return opcode != kOpClose;
                                     });
    Check(used < buffer.size());
    Check(assembly.data.size() <= kMaxAssembledMessage);
    if (status == ParseStatus::kFrameTooLarge || status == ParseStatus::kMessageTooLarge ||
        status == ParseStatus::kStopped)
      break;
  }
  CheckServerFrame(data, std::min<size_t>(size, 70000));
  return 0;
}
