// The query and form decoder reads texts straight from pages and agents: it
// must take any bytes, and encoding what it decoded must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/form_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = ombrel::base::FormDecode(text);
  if (decoded.size() > text.size()) std::abort();
  if (ombrel::base::FormDecode(ombrel::base::FormEncode(decoded)) != decoded) std::abort();
  if (ombrel::base::FormDecode(ombrel::base::FormEncode(text)) != text) std::abort();
  if (const auto fields = ombrel::base::ParseQuery(text, 64)) {
    for (const auto& [name, value] : *fields) {
      if (name.size() + value.size() > text.size()) std::abort();
      if (const auto raw = ombrel::base::RawQueryValue(text, name)) {
        if (raw->size() > text.size()) std::abort();
        (void)ombrel::base::LeadingDecimal(*raw, INT64_MIN, INT64_MAX);
      }
    }
  }
  const auto scan = ombrel::base::ScanDecimal(text, -1000, 1000);
  if (scan.value < -1000 || scan.value > 1000 || scan.end > text.size()) std::abort();
  return 0;
}
