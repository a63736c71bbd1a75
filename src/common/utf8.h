// Checking text before it crosses into Python, whose str() accepts only
// well-formed UTF-8.
#pragma once

#include <string_view>

namespace orvane {

// True when text is well-formed UTF-8 as Python's strict decoder reads it:
// no overlong forms, no surrogate code points, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace orvane
