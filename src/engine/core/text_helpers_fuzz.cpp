// Feeds arbitrary bytes to the engine's small text and packet parsers, which
// read text from servers, pages and the kernel: none may read or write out of
// bounds, and the fixed-buffer encoder must always terminate within its size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/byte_stream.h"
#include "engine/core/encoding.h"
#include "engine/core/wifi_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  uint32_t address = 0;
  ombrel::engine::ParseIPv4(text.c_str(), &address);
  ombrel::engine::ParseIPv4ToHost(text.c_str());

  std::vector<char> lines(text.begin(), text.end());
  lines.push_back('\0');
  char* cursor = lines.data();
  int remaining = static_cast<int>(size);
  while (ombrel::engine::SplitLine(&cursor, &remaining) != nullptr) {
  }
  std::string_view view = text;
  std::string_view line;
  while (ombrel::engine::SplitLine(&view, &line)) {
  }

  char out[64];
  size_t n = ombrel::engine::UrlEncode(out, size % sizeof(out) + 1, text);
  if (n > size % sizeof(out) || out[n] != '\0') std::abort();
  if (ombrel::engine::UrlEncode(text).size() < size) std::abort();

  int signal = 0, quality = 0;
  ombrel::engine::ParseWirelessStats(text);
  ombrel::engine::WifiInfoFromStats(text, &signal, &quality);

  ombrel::engine::ByteReader reader(data, size);
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  while (reader.ReadU8(&u8) && reader.ReadU16(&u16) && reader.ReadU32(&u32) &&
         reader.ReadU64(&u64)) {
  }
  return 0;
}
