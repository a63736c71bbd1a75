// A module whose bindings are split over several files (python/<pkg>/<module>/*.cpp)
// collects them here: each part file registers its bind function with a
// static ModulePart, and the module's init calls BindRegisteredParts once.
// Parts bind in ascending order, so a part may use types an earlier one bound.
#pragma once

#include <nanobind/nanobind.h>

namespace orvane::py {

namespace nb = nanobind;

using BindFn = void (*)(nb::module_& m);

struct ModulePart {
  ModulePart(int order, BindFn bind);
};

void BindRegisteredParts(nb::module_& m);

}  // namespace orvane::py
