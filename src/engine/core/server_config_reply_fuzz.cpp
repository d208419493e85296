// Arbitrary configuration, capability and ticket replies through their parsers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/server_config.h"
#include "protocol/server_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ombrel::engine::CServerConfig config;
  ombrel::engine::ParseServerConfigReply(text, &config);
  constexpr size_t kPlugins = ombrel::protocol::server::kPluginNames.size();
  if (config.plugins >> kPlugins) std::abort();
  // What the reply leaves for the test kinds stays within its bounds.
  const auto& kept = config.values;
  if (kept.entries.size() > kept.kMaxEntries) std::abort();
  for (const auto& [key, value] : kept.entries) {
    if (key.size() > kept.kMaxKey || value.size() > kept.kMaxValue) std::abort();
  }

  uint16_t major = 0;
  uint16_t minor = 0;
  char suffix = 0;
  ombrel::engine::ParseServerVersion(text, &major, &minor, &suffix);

  ombrel::engine::ParseAcmCaps(text);
  if (ombrel::engine::ParsePluginList(text) >> kPlugins) std::abort();
  int delay = ombrel::engine::ParseTicketReply(text);
  if (text.find("max") != std::string_view::npos && delay != -1) std::abort();
  return 0;
}
