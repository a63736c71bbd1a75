// orvaneai.function_calling.base: the relevant-table step as a forced
// function call whose schema comes from prompt/relevant_table.yaml beside
// this module.
#include <dlfcn.h>

#include <cerrno>
#include <filesystem>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/host_cancel.h"
#include "common/console.h"
#include "common/convert.h"
#include "common/core_callable.h"
#include "common/core_object.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "graph/state_view.h"
#include "picker/relevant_table_picker.h"
#include "picker/yaml_data.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

std::string TypeName(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

// The tool definition file by its absolute path: found wherever the host's
// working directory is.
const std::string& ToolFile() {
  // dladdr on this function's own address gives the path of the shared object that holds it, so
  // /x/fc/base.so leads to /x/fc/prompt/relevant_table.yaml. The path is made absolute once, on
  // the first call, which happens while the module is being imported; a later change of working
  // directory therefore cannot alter it.
  static const std::string path = [] {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&ToolFile), &info);
    std::filesystem::path so = std::filesystem::absolute(info.dli_fname ? info.dli_fname : "");
    return (so.parent_path() / "prompt" / "relevant_table.yaml").string();
  }();
  return path;
}

std::string RelativeToolPath() {
  return nb::cast<std::string>(nb::module_::import_("os.path").attr("relpath")(ToolFile()));
}

// os.fspath lets callers pass a str or a path object and raises TypeError for things such as an
// int.
nb::object LoadYaml(nb::handle file_path) {
  std::string path = nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(file_path));
  if (!std::filesystem::exists(path)) {
    // Built with errno, message and file name, so that Python code finds e.errno and e.filename
    // filled in, as after a failed open().
    nb::object error = nb::handle(PyExc_FileNotFoundError)(ENOENT, "No such file or directory", path);
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw nb::python_error();
  }
  Value data;
  {
    // The wait covers only the C++ parsing. ToPython creates Python objects, so it stays outside
    // this block, and data is declared before it.
    orvane::py::HostWait wait;
    data = picker::LoadYamlFile(path);
  }
  return ToPython(data);
}

// A record that offers a core deployment is copied directly. Any other object is read attribute by
// attribute and must have every field in kAzureDeploymentFields; a None value leaves its field
// unset, and other values are stored as their str().
settings::AzureDeployment DeploymentFrom(nb::handle config) {
  if (auto core = CoreObjectFrom<settings::AzureDeployment>(config, "azure_deployment")) return *core;
  settings::AzureDeployment d;
  for (auto field : settings::kAzureDeploymentFields) {
    std::string name(field);
    if (!nb::hasattr(config, name.c_str()))
      throw TypeError("config must be a deployment settings record (AzureOpenAIChat35), not " + TypeName(config));
    nb::object v = config.attr(name.c_str());
    if (!v.is_none()) *d.Field(field) = nb::cast<std::string>(nb::str(v));
  }
  return d;
}

// The core picker does the work. The client and the schema tool are Python objects kept for hosts
// to read as attributes; the core is built without them, so replacing them here would not change
// what it calls.
struct PyRelevantTablePicker {
  std::shared_ptr<picker::RelevantTablePicker> core;
  nb::object client, schema_info_tool;

  // The step captures the shared core, not this struct, so it stays valid after the Python picker
  // is gone and holds no Python references.
  std::shared_ptr<graph::StepFn> AsStep() const {
    auto c = core;
    return std::make_shared<graph::StepFn>([c](graph::StateView& s) { return c->InvokeAsStep(s); });
  }
};

// A picker over an OpenAI-compatible service given as
// {"base_url": ..., "api_key": ..., "model": ...}.
PyRelevantTablePicker OpenAICompatiblePicker(nb::dict service, nb::handle db,
                                             std::shared_ptr<sql::Database> core_db) {
  // A missing key and a None value give the same ValueError, which names the key. Other values go
  // through str(), and an empty string is let through.
  auto text = [&](const char* key) {
    if (!service.contains(key) || nb::object(service[key]).is_none())
      throw ValueError(std::string("the OpenAI-compatible service settings lack \"") + key + "\"");
    return nb::cast<std::string>(nb::str(service[key]));
  };
  llm::ServiceSettings s;
  s.kind = llm::ServiceKind::kOpenAI;
  s.base_url = text("base_url");
  s.api_key = text("api_key");
  std::string model = text("model");
  auto core = std::make_shared<picker::RelevantTablePicker>(s, model, std::move(core_db), ToolFile());
  nb::object client = nb::module_::import_("orvaneai.query_flow.flow_nodes")
                          .attr("OpenAIChatCompletionsClient")(nb::arg("api_key") = s.api_key,
                                                               nb::arg("base_url") = s.base_url,
                                                               nb::arg("timeout") = picker::kPickerTimeoutSeconds);
  nb::object tool = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("SchemaInfoTool")(db);
  return PyRelevantTablePicker{core, client, tool};
}

// The state is turned into a C++ Map before the wait, because the picker must not touch Python
// objects while the GIL is released. The view points into values, which therefore has to outlive
// the Invoke call.
nb::dict Invoke(const PyRelevantTablePicker& self, nb::handle state) {
  if (!PyDict_Check(state.ptr()))
    throw TypeError("invoke() takes the flow state as a dict, not " + TypeName(state));
  Map values = ToMap(state, "state");
  graph::MapStateView view(&values, nullptr);
  Map args;
  {
    orvane::py::HostWait wait;
    args = self.core->Invoke(view);
  }
  return ToDict(args);
}

nb::object GetTools(const PyRelevantTablePicker& self, nb::handle names) {
  if (!PyList_Check(names.ptr()))
    throw TypeError("get_tools() takes the table names as a list of str, not " + TypeName(names));
  std::vector<std::string> list;
  // Names are checked one by one so that the error gives the type of the offending element:
  // ["orders", 3] is refused with "found int". An empty list passes the checks and goes to the
  // core.
  for (nb::handle n : names) {
    if (!PyUnicode_Check(n.ptr()))
      throw TypeError("get_tools() takes the table names as a list of str; found " + TypeName(n));
    list.push_back(nb::cast<std::string>(n));
  }
  Value tools;
  {
    orvane::py::HostWait wait;
    tools = self.core->GetTools(list);
  }
  return ToPython(tools);
}

}  // namespace
}  // namespace orvane::py

NB_MODULE(base, m) {
  using namespace orvane::py;
  InitModule(m);

  m.def("get_relevant_tables_path", &RelativeToolPath,
        "The tool definition file's path, relative to the current working directory.");
  m.def("load_yaml", &LoadYaml, nb::arg("file_path"),
        "The value of the file's single YAML document, as plain data only.");
  // The file is read again on each call, so a caller may change the returned list without
  // affecting anyone else.
  m.def("get_tool_revant_tables", [] {
    nb::list tools;
    tools.append(LoadYaml(nb::str(ToolFile().c_str())));
    return tools;
  }, "A fresh copy of the tool definition, as a one-element list.");

  nb::class_<PyRelevantTablePicker> cls(m, "RelevantTablePicker",
                                        "Picks the relevant tables by a forced function call.");
  cls.def("__init__",
          [](PyRelevantTablePicker* self, nb::handle config, nb::handle db) {
            // The db check comes first, so a wrong db is reported even when config is wrong too.
            // The type of config then selects the service: a dict means an OpenAI-compatible
            // server, anything else must be an Azure deployment record. nanobind passes self as
            // raw storage, hence the placement new, which comes after every step that can throw.
            auto core_db = CoreObjectFrom<orvane::sql::Database>(db, "sql_database");
            if (!core_db) throw orvane::TypeError("db must be a CustomSQLDatabase, not " + TypeName(db));
            if (PyDict_Check(config.ptr())) {
              new (self) PyRelevantTablePicker(OpenAICompatiblePicker(nb::borrow<nb::dict>(config), db, core_db));
              return;
            }
            auto deployment = DeploymentFrom(config);
            auto core = std::make_shared<orvane::picker::RelevantTablePicker>(deployment, core_db, ToolFile());
            nb::object client = nb::module_::import_("orvaneai.query_flow.flow_nodes")
                                    .attr("AzureChatCompletionsClient")(
                                        nb::arg("azure_endpoint") = *deployment.azure_endpoint,
                                        nb::arg("api_key") = *deployment.api_key,
                                        nb::arg("api_version") = *deployment.api_version,
                                        nb::arg("azure_deployment") = *deployment.azure_deployment,
                                        nb::arg("timeout") = orvane::picker::kPickerTimeoutSeconds);
            nb::object tool = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("SchemaInfoTool")(db);
            new (self) PyRelevantTablePicker{core, client, tool};
          },
          nb::arg("config").none(), nb::arg("db").none())
      .def_ro("client", &PyRelevantTablePicker::client)
      .def_ro("schema_info_tool", &PyRelevantTablePicker::schema_info_tool)
      .def_prop_ro("model_name", [](const PyRelevantTablePicker& s) { return s.core->model_name(); })
      .def("get_tools", &GetTools, nb::arg("table_names_from_db").none())
      .def("invoke", [](const PyRelevantTablePicker& s, nb::handle state, nb::kwargs) { return Invoke(s, state); },
           nb::arg("state").none(), nb::arg("kwargs"))
      .def("__orvane_core__", [](const PyRelevantTablePicker& s, const std::string& kind) -> nb::object {
        // Each request wraps the same core in a new step. Other kinds give None instead of
        // raising.
        if (kind == "step") return MakeCoreCapsule(s.AsStep(), "step");
        return nb::none();
      });

  // This attribute keeps the value from import time, while get_relevant_tables_path() follows the
  // working directory. With the module in /srv/app/fc and a start in /srv, both give
  // app/fc/prompt/relevant_table.yaml; after a change to /srv/app the function gives
  // fc/prompt/relevant_table.yaml and the attribute stays as it was.
  std::string path = RelativeToolPath();
  m.attr("RELEVANT_TABLES_PATH") = path;
  orvane::PrintLine("using yaml in : " + path);
}
