// orvaneai.coderunner: the analysis environment (a virtual environment that
// pip installs modules into) and the tool that runs Python code in this
// module's own namespace.
//
// The module's dict is the single source of truth for its state: every
// function reads `env_path` and `python_executable`, and calls its sibling
// operations, through the dict at call time, so code run by execute_code or
// a host that rebinds one of those names changes what later calls do.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/child_process.h"
#include "analysis/module_installer.h"
#include "analysis/virtual_environment.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/host_cancel.h"
#include "common/module_support.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace analysis = orvane::analysis;
using orvane::py::WithoutGil;

// The module's namespace; kept alive for the life of the process.
nb::dict& Namespace() {
  static nb::dict* ns = new nb::dict();
  return *ns;
}

std::string TypeName(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// A path object (str, bytes, os.PathLike) as the bytes the OS sees; str
// paths are encoded as os.fsencode does, so undecodable file names survive.
std::string FsPath(nb::handle obj, const char* what) {
  if (obj.is_none()) {
    throw orvane::TypeError(std::string(what) + " is None: a path (str, bytes or os.PathLike) is needed");
  }
  PyObject* fspath = PyOS_FSPath(obj.ptr());
  if (!fspath) {
    PyErr_Clear();
    throw orvane::TypeError(std::string(what) + " must be a path (str, bytes or os.PathLike), not " +
                            TypeName(obj));
  }
  nb::object path = nb::steal(fspath);
  if (PyUnicode_Check(path.ptr())) path = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!path.is_valid()) throw nb::python_error();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(path.ptr(), &data, &size) != 0) throw nb::python_error();
  return std::string(data, size);
}

nb::object FsString(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

std::vector<std::string> ModuleNames(nb::handle names) {
  if (PyUnicode_Check(names.ptr()) || PyBytes_Check(names.ptr())) {
    throw orvane::TypeError("module names must be given as a list of names, not a single " +
                            TypeName(names));
  }
  if (!PyIter_Check(names.ptr()) && !nb::hasattr(names, "__iter__")) {
    throw orvane::TypeError("module names must be given as a list of names, not " + TypeName(names));
  }
  std::vector<std::string> out;
  for (nb::handle name : names) {
    if (!PyUnicode_Check(name.ptr())) {
      throw orvane::TypeError("a module name must be a str, not " + TypeName(name));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!data) throw nb::python_error();
    out.emplace_back(data, size);
  }
  return out;
}

// Children write straight to the process's descriptors; flushing first
// keeps what Python has buffered ahead of their output.
void FlushHostStreams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) continue;
    PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();
    }
  }
}

// Runs body with the GIL released and the host's cancel token installed: a
// signal that interrupts the wait runs Python's handlers; if one raises
// (Ctrl-C), the child is stopped and that exception is raised here.
template <typename Body>
void RunWithoutGil(Body&& body) {
  FlushHostStreams();
  WithoutGil(body);
}

// The current value of a state name; None when it is unbound.
nb::object StateValue(const char* name) {
  PyObject* value = PyDict_GetItemString(Namespace().ptr(), name);  // borrowed
  return value ? nb::borrow(value) : nb::none();
}

// Calls a sibling operation by its current binding in the namespace.
nb::object CallByName(const char* name, nb::handle arg = nb::handle()) {
  nb::object fn = nb::borrow(PyDict_GetItemString(Namespace().ptr(), name));
  if (!fn.is_valid()) throw orvane::Error(std::string("coderunner has no '") + name + "'");
  return arg.is_valid() ? fn(arg) : fn();
}

void EnsureVirtualEnvironment() {
  std::string env_path = FsPath(StateValue("env_path"), "env_path");
  PyObject* executable = PySys_GetObject("executable");  // borrowed
  std::string host = executable && executable != Py_None ? FsPath(executable, "sys.executable") : "";
  analysis::EnsureOutcome outcome;
  RunWithoutGil([&] { outcome = analysis::EnsureVirtualEnvironment(env_path, host); });
  Namespace()["python_executable"] = FsString(outcome.python_executable);
  if (outcome.created) CallByName("install_defaults");
}

void InitializeEnvironment(nb::handle env_path_param) {
  Namespace()["env_path"] = env_path_param;
  CallByName("ensure_virtual_environment");
}

void InstallDefaults() {
  nb::list names;
  for (std::string_view n : analysis::kDefaultModules) names.append(nb::str(n.data(), n.size()));
  CallByName("safe_install_modules", names);
}

void SafeInstallModules(nb::handle module_names) {
  try {
    CallByName("install_dependencies", module_names);
    orvane::PrintLine(analysis::kInstallationSuccessful);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string message = nb::cast<std::string>(nb::str(e.value()));
    orvane::PrintLine(std::string(analysis::kInstallationFailedPrefix) + message);
  }
}

void InstallDependencies(nb::handle dependencies) {
  std::optional<std::string> interpreter;
  nb::object executable = StateValue("python_executable");
  if (!executable.is_none()) interpreter = FsPath(executable, "python_executable");
  std::vector<std::string> names = ModuleNames(dependencies);
  RunWithoutGil([&] { analysis::InstallModules(interpreter, names); });
}

// Puts the saved sys.stdout back however the code's run ends.
class StdoutSwap {
 public:
  explicit StdoutSwap(nb::handle replacement) {
    PyObject* current = PySys_GetObject("stdout");  // borrowed, may be null
    if (current) saved_ = nb::borrow(current);
    if (PySys_SetObject("stdout", replacement.ptr()) != 0) throw nb::python_error();
  }
  ~StdoutSwap() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PySys_SetObject("stdout", saved_.is_valid() ? saved_.ptr() : nullptr) != 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  StdoutSwap(const StdoutSwap&) = delete;
  StdoutSwap& operator=(const StdoutSwap&) = delete;

 private:
  nb::object saved_;
};

nb::object ExecuteCode(nb::handle code) {
  static nb::object* parse = new nb::object(nb::module_::import_("ast").attr("parse"));
  static nb::object* string_io = new nb::object(nb::module_::import_("io").attr("StringIO"));
  static nb::object* compile = new nb::object(nb::module_::import_("builtins").attr("compile"));

  // A syntax error surfaces here, before standard output is touched.
  nb::object tree = (*parse)(code);
  nb::object buffer = (*string_io)();
  StdoutSwap swap(buffer);
  nb::object compiled = (*compile)(tree, "<ast>", "exec");
  nb::dict& ns = Namespace();
  PyObject* result = PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr());
  if (!result) throw nb::python_error();
  Py_DECREF(result);
  return buffer.attr("getvalue")();
}

}  // namespace

NB_MODULE(coderunner, m) {
  orvane::py::InitModule(m);
  Namespace() = nb::borrow<nb::dict>(m.attr("__dict__"));
  // Code run here sees the builtins as it would in a module of its own.
  m.attr("__builtins__") = nb::borrow(PyEval_GetBuiltins());

  // The standard modules the namespace offers to code run by execute_code.
  for (const char* name : {"ast", "os", "subprocess", "sys", "tempfile", "venv"}) {
    m.attr(name) = nb::module_::import_(name);
  }
  m.attr("StringIO") = nb::module_::import_("io").attr("StringIO");

  m.attr("env_path") = nb::none();
  m.attr("python_executable") = nb::none();

  m.def("initialize_environment", &InitializeEnvironment, "env_path_param"_a.none(),
        "Store the path in env_path and make sure a virtual environment exists there.");
  m.def("ensure_virtual_environment", &EnsureVirtualEnvironment,
        "Create a virtual environment at env_path unless something exists there, set\n"
        "python_executable to its interpreter, and stock a new one with the default modules.");
  m.def("install_defaults", &InstallDefaults,
        "Install the default analysis modules with safe_install_modules.");
  m.def("safe_install_modules", &SafeInstallModules, "module_names"_a.none(),
        "Install the modules with install_dependencies and print the outcome; never raises\n"
        "for a failed installation.");
  m.def("install_dependencies", &InstallDependencies, "dependencies"_a.none(),
        "Run the environment's pip once per module, in order; raise if any install failed.");
  m.def("execute_code", &ExecuteCode, "code"_a.none(),
        "Run Python code in this module's namespace and return what it printed.");
}
