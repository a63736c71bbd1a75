#include "common/module_parts.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvane::py {
namespace {

// This file is linked into every module separately (static library), so
// each module has its own list.
std::vector<std::pair<int, BindFn>>& Parts() {
  static std::vector<std::pair<int, BindFn>> parts;
  return parts;
}

}  // namespace

ModulePart::ModulePart(int order, BindFn bind) { Parts().emplace_back(order, bind); }

void BindRegisteredParts(nb::module_& m) {
  auto parts = Parts();
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, bind] : parts) bind(m);
}

}  // namespace orvane::py
