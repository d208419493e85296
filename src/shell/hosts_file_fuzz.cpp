// Any hosts text: the mappings are found without reading past the text, and
// an added block keeps the original bytes and makes both mappings present.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/hosts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FindLoopbackEntries(text, kLoopbackHostName);
  const auto updated = AddLoopbackEntries(text, kLoopbackHostName);
  if (updated) {
    if (updated->compare(0, text.size(), text) != 0) std::abort();
    const LoopbackEntries after = FindLoopbackEntries(*updated, kLoopbackHostName);
    if (!after.ipv4 || !after.ipv6) std::abort();
  }
  return 0;
}
