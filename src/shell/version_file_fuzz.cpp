// Any version file: it is read without going past its end, and what it says
// is either nothing (the version stays unknown) or a version it really names.
// Without the private half of the key nothing passes as a signed statement.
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
  // A key whose private half was thrown away.
  static constexpr std::string_view kKey =
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAHewMOtA138bjwCnvujNnAR1XHio0CER1QLcCMVISSFo=\n"
      "-----END PUBLIC KEY-----\n";
  VersionStatement statement;
  if (ReadVersionStatement(text, kKey, &statement) == StatementCheck::kSigned) std::abort();
  return 0;
}
