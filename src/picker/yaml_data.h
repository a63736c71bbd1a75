// Reading YAML as plain data only: maps, lists, texts, numbers, booleans
// and nulls. Tags that would construct objects are refused.
#pragma once

#include <string>

#include "common/value.h"

namespace orvane::picker {

// The value of the file's single document. Plain scalars resolve as in
// YAML's core schema (null, true/false, integers, floats); quoted scalars
// stay texts. Throws Error naming the file for an unreadable or malformed
// file, ValueError for a tag other than the standard ones and for text past
// the limits of picker/yaml_guard.h (size, nesting, values after aliases).
Value LoadYamlFile(const std::string& path);
Value ParseYaml(const std::string& text, const std::string& source = "<text>");

}  // namespace orvane::picker
