// A name server's answer is whatever the network brings: any bytes must give
// no name or a printable one, without reading past the message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/reverse_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes are the query's id, the rest the answer.
  if (size < 2) return 0;
  const auto id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string name = ombrel::platform::PtrAnswerName(data + 2, size - 2, id);
  for (const char c : name) {
    const bool printable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '\\';
    if (!printable) std::abort();
  }
  return 0;
}
