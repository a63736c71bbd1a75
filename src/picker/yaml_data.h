// Reading YAML as plain data only: maps, lists, texts, numbers, booleans
// and nulls. Tags that would construct objects are refused.
//
// The text is read by an event parser (no recursion, no node graph) into
// values built on an explicit stack, so hostile text ends in an error, not
// a crash or a hang: nesting, size and the values that aliases expand to
// are bounded by YamlLimits; an alias must name an anchor whose node is
// complete (so "&a [*a]" is refused, not expanded for ever).
#pragma once

#include <cstddef>
#include <string>

#include "common/value.h"

namespace orvane::picker {

struct YamlLimits {
  std::size_t max_bytes = 1u << 20;  // the whole text
  std::size_t max_depth = 64;        // nested collections
  std::size_t max_nodes = 100'000;   // values, counting what aliases expand to
};

// The value of the text's single document. Plain scalars resolve as in
// YAML's core schema (null, true/false, integers, floats); quoted scalars
// stay texts. Throws Error naming the file for an unreadable or malformed
// file, ValueError for a tag other than the standard ones, a key that is
// not a text, more than one document, or text past the limits.
Value LoadYamlFile(const std::string& path);
Value ParseYaml(const std::string& text, const std::string& source = "<text>",
                const YamlLimits& limits = YamlLimits());

}  // namespace orvane::picker
