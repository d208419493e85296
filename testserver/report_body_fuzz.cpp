// Report bodies come straight from the network; whatever they hold, parsing
// must end without a crash, and a body it takes must keep every field's text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "testserver/report_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = ombrel::testserver::ParseReportBody(body);
  if (parsed) {
    size_t text = 0;
    for (const auto& [name, value] : parsed->fields) text += name.size() + value.size();
    // Decoding never makes text longer than what came in.
    if (text > size) std::abort();
    if (parsed->test_id && *parsed->test_id <= 0) std::abort();
  }
  return 0;
}
