#pragma once

#include <cstdint>
#include <string_view>

namespace ombrel::server {

// Checks text as it arrives, in pieces that may split a character anywhere:
// a text message must be UTF-8 as a whole, and a fragment that can no longer
// begin valid text fails the message at once rather than at its end.
class Utf8Validator {
 public:
  // False once the bytes so far cannot begin valid UTF-8, whatever follows:
  // overlong forms, surrogates and code points above U+10FFFF included.
  bool Feed(std::string_view bytes);
  // Whether the bytes so far are valid and end on a whole character.
  bool Complete() const { return !failed_ && need_ == 0; }
  void Reset() { *this = Utf8Validator(); }

 private:
  int need_ = 0;  // continuation bytes the current character still needs
  // Range of the next continuation byte; narrower than 80..BF right after
  // the lead bytes whose second byte rules out overlong forms, surrogates
  // and values past U+10FFFF.
  uint8_t lower_ = 0x80;
  uint8_t upper_ = 0xBF;
  bool failed_ = false;
};

}  // namespace ombrel::server
