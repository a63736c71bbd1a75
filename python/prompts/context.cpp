// orvaneai.prompts.context: the user's context text and custom
// instructions, persisted in "context.json" in the working directory, or
// in the shared store ORVANE_CONTEXT_URL names (store/context_backend.h).
// The module's own attributes (values, context_prompt, ...) are what hosts
// see; every change is also handed to the core, whose current texts the
// answer step reads on each run.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/host_cancel.h"
#include "common/console.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "store/context_backend.h"
#include "store/context_store.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

constexpr const char* kLogger = "orvaneai.prompts.context";

// The module object, kept for the life of the process.
nb::handle& ModuleHandle() {
  static nb::handle m;
  return m;
}

nb::handle Module() { return ModuleHandle(); }

std::string FilePath() { return nb::cast<std::string>(nb::str(Module().attr("FILE_PATH"))); }

void SyncCore() {
  auto text = [](const char* name) {
    nb::object v = Module().attr(name);
    return PyUnicode_Check(v.ptr()) ? nb::cast<std::string>(v) : std::string();
  };
  store::SetCurrentContext({text("context_prompt"), text("custom_instructions")});
}

nb::object ReadValues() {
  store::ContextFile file;
  std::string path = FilePath();
  std::string where;
  {
    orvane::py::HostWait wait;
    auto backend = store::OpenContextBackend(path);
    where = backend->Describe();
    file = backend->Read();
  }
  switch (file.source) {
    case store::ContextFile::Source::kFile:
      return ToDict(file.values);
    case store::ContextFile::Source::kUnusable:
      Log(kLogger, LogLevel::kWarning,
          "ignoring " + where + " (" + file.problem + "); using the default context and instructions");
      [[fallthrough]];
    case store::ContextFile::Source::kMissing:
      break;
  }
  // The defaults map itself, so every holder sees later changes to it.
  return Module().attr("default_values");
}

void WriteValues(nb::handle values) {
  Map map = ToMap(values, "values");
  std::string path = FilePath();
  orvane::py::HostWait wait;
  store::OpenContextBackend(path)->Write(map);
}

void SetText(const char* name, nb::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw TypeError(std::string(name) + " must be a str, not " +
                    nb::cast<std::string>(nb::type_name(text.type())));
  Module().attr(name) = text;
  nb::object values = Module().attr("values");
  values[name] = text;
  SyncCore();
  // The file takes this one member: what other processes stored in it
  // meanwhile stays, and a file that was unusable at load is kept aside
  // rather than replaced by the defaults.
  Map fallback = ToMap(values, "values");
  std::string value = nb::cast<std::string>(text);
  std::string path = FilePath();
  orvane::py::HostWait wait;
  store::OpenContextBackend(path)->Update(name, Value(std::move(value)), fallback);
}

}  // namespace
}  // namespace orvane::py

NB_MODULE(context, m) {
  using namespace orvane::py;
  InitModule(m);
  ModuleHandle() = m.inc_ref();

  m.attr("FILE_PATH") = orvane::store::kContextFile;
  nb::dict defaults;
  defaults["context_prompt"] = "";
  defaults["custom_instructions"] = "";
  m.attr("default_values") = defaults;

  m.def("read_values", &ReadValues,
        "The stored map: parsed from FILE_PATH, or default_values itself when the file is "
        "missing or unusable.");
  m.def("write_values", &WriteValues, nb::arg("values"),
        "Replaces FILE_PATH with values as one JSON line.");
  m.def("set_context", [](nb::handle t) { SetText("context_prompt", t); }, nb::arg("new_context"));
  m.def("set_instructions", [](nb::handle t) { SetText("custom_instructions", t); },
        nb::arg("new_instructions"));
  m.def("instruct_agent",
        [](nb::handle context, nb::handle instructions) {
          SetText("context_prompt", context);
          SetText("custom_instructions", instructions);
        },
        nb::arg("context"), nb::arg("instructions"));
  m.def("check_instructions", [] {
    nb::dict out;
    out["context_prompt"] = Module().attr("context_prompt");
    out["custom_instructions"] = Module().attr("custom_instructions");
    return out;
  });

  nb::object values = ReadValues();
  m.attr("values") = values;
  m.attr("context_prompt") = values["context_prompt"];
  m.attr("custom_instructions") = values["custom_instructions"];
  SyncCore();
}
