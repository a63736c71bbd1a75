// JSON text to core values, keeping the order of object members. Internal
// to src/vendor/.
#pragma once

#include <string_view>

#include "common/value.h"

namespace orvane::vendor {

// Parses one JSON document. Objects become Maps (member order kept), arrays
// Lists, integers that fit int64 ints, other numbers floats. Throws
// ValueError on malformed text; the message gives the byte position but
// never quotes the text, since a reply may carry keys.
Value ParseJson(std::string_view text);

}  // namespace orvane::vendor
