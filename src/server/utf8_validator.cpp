#include "server/utf8_validator.h"

namespace ombrel::server {

bool Utf8Validator::Feed(std::string_view bytes) {
  if (failed_) return false;
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (need_ > 0) {
      if (b < lower_ || b > upper_) {
        failed_ = true;
        return false;
      }
      lower_ = 0x80;
      upper_ = 0xBF;
      --need_;
      continue;
    }
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) lower_ = 0xA0;  // overlong below U+0800
      if (b == 0xED) upper_ = 0x9F;  // surrogates U+D800..DFFF
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) lower_ = 0x90;  // overlong below U+10000
      if (b == 0xF4) upper_ = 0x8F;  // past U+10FFFF
    } else {
      // Continuation bytes without a lead, C0/C1 (always overlong), F5..FF.
      failed_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace ombrel::server
