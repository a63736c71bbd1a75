// Parsing JSON that comes from outside the process: model and vendor
// replies, files a user or another tool wrote. Every such parse goes
// through here so two guarantees hold everywhere:
//   - nesting is bounded: a document nested deeper than the limit is
//     refused (JsonDepthError) before anything recursive walks it, so a
//     reply of 20,000 nested brackets cannot overflow the stack of the
//     conversions, printers and destructors that follow;
//   - time is linear in the text: object members are appended with a hash
//     index for duplicate keys instead of the ordered map's linear search.
// Duplicate keys keep their first position and take the last value, as
// Python's json module does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace orvane {

// The nesting limit when ORVANE_JSON_MAX_DEPTH is not set. Python's json
// module stops near 1,000 (its recursion limit); no reply or file this
// system reads needs more than a few levels.
inline constexpr std::size_t kDefaultJsonMaxDepth = 512;
inline constexpr const char* kJsonMaxDepthVariable = "ORVANE_JSON_MAX_DEPTH";

// The limit in force: ORVANE_JSON_MAX_DEPTH when it holds a positive
// integer (read once per process), else kDefaultJsonMaxDepth.
std::size_t JsonMaxDepth();

// A document nested deeper than the limit.
class JsonDepthError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Parses one document (trailing text other than blanks is an error).
// Throws JsonDepthError past max_depth nested arrays/objects, ValueError
// with the parser's position on malformed text; neither message quotes
// the text, which may carry secrets.
nlohmann::ordered_json ParseJsonDocument(std::string_view text, std::size_t max_depth = JsonMaxDepth());

// The same without exceptions, for callers that treat any unusable text
// alike: a discarded value (is_discarded()) on malformed or too deep text,
// with the reason in *problem when given.
// With parser_message, *problem is the parser's own description ("parse
// error at line 1, column 9: syntax error ... last read: '...'"), which
// quotes the text near the fault: for text whose author should see it (a
// model being asked again), never for replies that may carry secrets.
nlohmann::ordered_json ParseJsonOrDiscarded(std::string_view text, std::string* problem = nullptr,
                                            std::size_t max_depth = JsonMaxDepth(),
                                            bool parser_message = false);

}  // namespace orvane
