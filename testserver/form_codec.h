#pragma once

// Query strings and form texts as the agent writes and reads them: the agent's
// own codec, so both ends read the same bytes the same way.

#include "base/form_codec.h"

namespace ombrel::testserver {

using base::Field;
using base::FormEncode;
using base::ParseQuery;
using base::RawQueryValue;
// '+' is a space, "%41" is 'A'; a '%' without two hex digits stays as it is.
inline std::string UrlDecode(std::string_view text) {
  return base::FormDecode(text);
}

}  // namespace ombrel::testserver
