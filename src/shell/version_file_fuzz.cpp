// Any version file: it is read without going past its end, and what it says
// is either nothing (the version stays unknown) or a version it really names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/app_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ServerVersion v;
  ParseVersionFile(text, "ombrel", &v);
  if (v.revision != 0 &&
      !((v.revision >= 'a' && v.revision <= 'z') || (v.revision >= 'A' && v.revision <= 'Z')))
    std::abort();
  AppNameFromPath(text);
  return 0;
}
