// Clean-up of a chat model's answer text.
#pragma once

#include <string>
#include <string_view>

namespace orvane::utils {

// Removes every "```json" (exact case) wherever it stands, then every
// remaining "```", then the white space at both ends (what Python's
// str.strip() removes, Unicode spaces included). Nothing else changes.
std::string CleanJsonFences(std::string_view text);

// The text without leading and trailing white space as Python's str.isspace
// defines it. The text is UTF-8.
std::string_view StripPythonWhitespace(std::string_view text);

}  // namespace orvane::utils
