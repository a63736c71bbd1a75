// Re-exporting one module's public names from another, as
// `from source import *` would, but with live forwarding for module state:
// a name listed as live is not copied (a copy would go stale when the
// source rebinds it); reading or assigning it on the target reads or
// assigns the source module's own attribute.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace orvane::py {

namespace nb = nanobind;

// Copies every public name of `source` (its __all__, else every name not
// beginning with "_") into `target`, and makes each name in `live` a
// property of target's module type that forwards to source. Returns the
// names re-exported (live ones included), for the caller's __all__.
// Call once, during target's init, before target defines names of its own
// that should take precedence.
std::vector<std::string> ReexportModule(nb::module_& target, nb::handle source,
                                        std::initializer_list<const char*> live);

}  // namespace orvane::py
