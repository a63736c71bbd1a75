// Checks on YAML text before the YAML library reads it. The library parses
// recursively (deep nesting overflows the stack) and loops for ever on a
// ',' where a block node is expected (", a"), so such text must never reach
// it. The scan is a light tokenizer: it skips comments, quoted scalars and
// block scalars, and measures nesting by indentation, "- " entries and
// [...] / {...} brackets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::picker {

struct YamlLimits {
  std::size_t max_bytes = 1u << 20;   // the whole file
  std::size_t max_depth = 64;         // nested collections
  std::size_t max_nodes = 100'000;    // values after aliases are expanded
};

// Throws ValueError naming source when text is larger or nested deeper
// than the limits, or holds a ',' outside a flow collection where a node
// would start.
void CheckYamlText(std::string_view text, const std::string& source, const YamlLimits& limits);

}  // namespace orvane::picker
