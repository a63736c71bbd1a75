/*
 * Copies a source module's public names onto a target module, except the names in `live`, which
 * become properties that read and write the source. Python finds properties on a type, not an
 * instance, so the target gets its own ModuleType subclass to carry them.
 */
#include "common/reexport.h"

#include <algorithm>

#include <nanobind/stl/string.h>

namespace orvane::py {

std::vector<std::string> ReexportModule(nb::module_& target, nb::handle source,
                                        std::initializer_list<const char*> live) {
  nb::object src = nb::borrow(source);
  std::vector<std::string> names;
  if (nb::hasattr(src, "__all__")) {
    for (nb::handle n : src.attr("__all__")) names.push_back(nb::cast<std::string>(n));
  } else {
    nb::dict d = nb::borrow<nb::dict>(src.attr("__dict__"));
    for (auto [key, value] : d) {
      std::string n = nb::cast<std::string>(key);
      if (!n.empty() && n.front() != '_') names.push_back(n);
    }
  }
  auto is_live = [&](const std::string& n) {
    return std::any_of(live.begin(), live.end(), [&](const char* l) { return n == l; });
  };

  for (const auto& n : names) {
    if (!is_live(n)) nb::setattr(target, n.c_str(), src.attr(n.c_str()));
  }
  if (live.size() == 0) return names;

  nb::dict attrs;
  nb::object property = nb::module_::import_("builtins").attr("property");
  for (const char* l : live) {
    std::string name = l;
    // Looks the name up at each read, so a later rebinding in the source shows through the target;
    // the captured src keeps the source module alive.
    nb::object get = nb::cpp_function([src, name](nb::handle) { return src.attr(name.c_str()); });
    nb::object set = nb::cpp_function(
        [src, name](nb::handle, nb::handle value) { nb::setattr(src, name.c_str(), value); },
        nb::arg("self"), nb::arg("value").none());
    // With None as the deleter, `del` on a live name raises AttributeError.
    attrs[name.c_str()] = property(get, set, nb::none(),
                                   nb::str(("Shared with " + nb::cast<std::string>(src.attr("__name__")) +
                                            "." + name).c_str()));
    // A live name absent from `__all__` or starting with an underscore is still returned, once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  nb::object module_type = nb::module_::import_("types").attr("ModuleType");
  nb::object type = nb::module_::import_("builtins").attr("type");
  std::string type_name = "ReexportingModule";
  attrs["__module__"] = target.attr("__name__");
  nb::object cls = type(nb::str(type_name.c_str()), nb::make_tuple(module_type), attrs);
  // Python accepts this assignment on a module because cls derives from ModuleType.
  nb::setattr(target, "__class__", cls);
  return names;
}

}  // namespace orvane::py
