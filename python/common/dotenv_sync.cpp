/*
 * Copies variables from a .env load into os.environ, a snapshot that Python does not refresh after
 * C-level changes.
 */
#include "common/dotenv_sync.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace orvane::py {

void MirrorIntoOsEnviron(const settings::DotEnvLoad& load) {
  nb::object environ = nb::module_::import_("os").attr("environ");
  for (const auto& e : load.set) {
    nb::str key(e.key.data(), e.key.size());
    // A key already in os.environ keeps its value there.
    if (!nb::cast<bool>(environ.attr("__contains__")(key)))
      environ[key] = nb::str(e.value.data(), e.value.size());
  }
}

void LoadDotEnvIntoProcess() { MirrorIntoOsEnviron(settings::LoadDotEnv()); }

}  // namespace orvane::py
