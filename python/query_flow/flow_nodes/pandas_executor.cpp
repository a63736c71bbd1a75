// PandasExecutor: the analysis-execution step. The code runs in a confined
// child of a warm worker interpreter, never in the host; the binding only
// tells the core which interpreter and worker script to use.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>

#include "analysis/sandbox/code_runner.h"
#include "analysis/sandbox/worker_pool.h"
#include "common/host_cancel.h"
#include "common/core_callable.h"
#include "common/module_parts.h"
#include "flow/pandas_executor.h"

namespace orvane::py {
namespace {

namespace sandbox = analysis::sandbox;

// Offers Python an analysis step whose settings are checked once, at construction. The constructor
// fills one shared config, checks the limits, asks the host interpreter for its paths, warms a
// worker with those options and then builds the step from the same config. The limit properties
// and sandbox_info read that config back, so they report what the step was built with. Argument
// checks come before the worker pool is touched, so a refused value raises without a worker being
// requested.
struct PandasExecutor {
  nb::object model;
  std::shared_ptr<flow::PandasExecutorConfig> config;
  std::shared_ptr<graph::StepFn> step;

  // Shares ownership, so a holder of the step keeps it alive after this Python object is gone.
  std::shared_ptr<graph::StepFn> AsStep() const { return step; }
};

// The worker script ships beside this module; the worker is started with
// the host's own interpreter so the same packages (a venv's too) import.
sandbox::WorkerOptions HostWorkerOptions(const std::string& isolation) {
  // The whole function talks to Python objects, so it needs the GIL and has to run outside any
  // wait scope.
  nb::module_ os = nb::module_::import_("os");
  nb::module_ sys = nb::module_::import_("sys");
  // Gives the module's own path: a file in /x/flow_nodes makes the script
  // /x/flow_nodes/analysis_worker.py.
  nb::object here = nb::module_::import_("orvaneai.query_flow.flow_nodes").attr("__file__");
  sandbox::WorkerOptions options;
  options.interpreter = nb::cast<std::string>(sys.attr("executable"));
  // An embedded Python may not know its own path and then leave this empty; failing here gives a
  // readable error instead of a failed process start.
  if (options.interpreter.empty())
    throw ValueError("PandasExecutor needs sys.executable to start its worker interpreter");
  options.script = nb::cast<std::string>(
      os.attr("path").attr("join")(os.attr("path").attr("dirname")(here), "analysis_worker.py"));
  // The worker starts with -s and a private HOME: pass on the host's own
  // PYTHONPATH and, when the host uses it, its user site directory.
  std::string python_path = nb::cast<std::string>(os.attr("environ").attr("get")("PYTHONPATH", ""));
  nb::module_ site = nb::module_::import_("site");
  // ENABLE_USER_SITE may be True, False or None. Going through nb::bool_ applies Python truth
  // rules, so None counts as off, where a direct cast to bool would refuse it.
  if (nb::cast<bool>(nb::bool_(site.attr("ENABLE_USER_SITE")))) {
    nb::object user_site = site.attr("getusersitepackages")();
    // The directory is added when the host really imports from it and it exists. With PYTHONPATH
    // "/a" and user site "/u" the result is "/a:/u"; with no PYTHONPATH it is "/u", without an
    // empty entry in front.
    if (nb::cast<bool>(sys.attr("path").attr("__contains__")(user_site)) &&
        nb::cast<bool>(os.attr("path").attr("isdir")(user_site)))
      python_path += (python_path.empty() ? "" : ":") + nb::cast<std::string>(user_site);
  }
  options.python_path = python_path;
  options.isolation = isolation;
  return options;
}

// Returns v unchanged so that it can wrap an assignment; 0 passes, and name tells the caller which
// argument was refused.
std::int64_t Bytes(std::int64_t v, const char* name) {
  if (v < 0) throw ValueError(std::string(name) + " must be 0 or more bytes");
  return v;
}

void Bind(nb::module_& m) {
  nb::class_<PandasExecutor> cls(m, "PandasExecutor");
  cls.def(
         "__init__",
         [](PandasExecutor* self, nb::object model, double wall_time_limit,
            std::int64_t cpu_time_limit, std::int64_t memory_limit, std::int64_t output_limit,
            std::int64_t file_size_limit, std::string isolation, std::int64_t process_limit,
            double idle_limit) {
           // The config is completed before the placement new below, so an exception on the way
           // leaves no half-built object behind.
           auto config = std::make_shared<flow::PandasExecutorConfig>();
           config->limits.wall_seconds = wall_time_limit;
           config->limits.cpu_seconds = cpu_time_limit;
           config->limits.memory_bytes = Bytes(memory_limit, "memory_limit");
           config->limits.output_bytes = Bytes(output_limit, "output_limit");
           config->limits.file_size_bytes = Bytes(file_size_limit, "file_size_limit");
           config->limits.process_limit = process_limit;
           // Wall time, CPU time and the process limit have had no check so far; this call sees
           // them together with the sizes that passed Bytes.
           sandbox::ValidateLimits(config->limits);
           config->worker = HostWorkerOptions(isolation);
           // NaN compares false with everything, so the test for negative values alone would let
           // it through; isfinite refuses it and infinity as well.
           if (!std::isfinite(idle_limit) || idle_limit < 0)
             throw ValueError("idle_limit must be a number of seconds, 0 or more");
           config->worker.idle_seconds = idle_limit;
           {
             // The worker warms up while the flow's earlier steps run.
             orvane::py::HostWait wait;
             // The pool receives the worker options here, so each of them, idle_seconds included,
             // has to be set before this call.
             sandbox::WorkerPool::Shared().Prewarm(config->worker);
           }
           // config is copied, not moved: braced initialisers are evaluated left to right, so a
           // move here would leave it null for MakePandasExecutorStep.
           new (self) PandasExecutor{std::move(model), config,
                                     std::make_shared<graph::StepFn>(
                                         flow::MakePandasExecutorStep(config))};
         },
         nb::arg("model").none(), nb::kw_only(), nb::arg("wall_time_limit") = 60.0,
         nb::arg("cpu_time_limit") = 60, nb::arg("memory_limit") = std::int64_t{4} << 30,
         nb::arg("output_limit") = std::int64_t{1} << 20,
         nb::arg("file_size_limit") = std::int64_t{1} << 30, nb::arg("isolation") = "auto",
         nb::arg("process_limit") = 256, nb::arg("idle_limit") = 3600.0)
      .def_rw("model", &PandasExecutor::model)
      .def_prop_ro("wall_time_limit",
                   [](const PandasExecutor& s) { return s.config->limits.wall_seconds; })
      .def_prop_ro("cpu_time_limit",
                   [](const PandasExecutor& s) { return s.config->limits.cpu_seconds; })
      .def_prop_ro("memory_limit",
                   [](const PandasExecutor& s) { return s.config->limits.memory_bytes; })
      .def_prop_ro("output_limit",
                   [](const PandasExecutor& s) { return s.config->limits.output_bytes; })
      .def_prop_ro("file_size_limit",
                   [](const PandasExecutor& s) { return s.config->limits.file_size_bytes; })
      .def_prop_ro("idle_limit",
                   [](const PandasExecutor& s) { return s.config->worker.idle_seconds; })
      .def_prop_ro("process_limit",
                   [](const PandasExecutor& s) { return s.config->limits.process_limit; })
      .def(
          "sandbox_info",
          [](const PandasExecutor& s) {
            // Declared outside the block so that the result outlives the wait; the Python dict and
            // lists are built after the wait scope has closed.
            sandbox::WorkerInfo info;
            {
              orvane::py::HostWait wait;
              info = sandbox::ProbeWorker(s.config->worker);
            }
            nb::dict d;
            d["isolation"] = sandbox::IsolationName(info.isolation);
            d["seccomp"] = info.seccomp;
            d["landlock_abi"] = info.landlock_abi;
            nb::list modules;
            for (const auto& name : info.modules) modules.append(nb::str(name.c_str()));
            d["modules"] = modules;
            nb::list missing;
            for (const auto& what : info.missing) missing.append(nb::str(what.c_str()));
            d["missing_guards"] = missing;
            return d;
          },
          "How the worker is confined here: wrapper level, seccomp, Landlock ABI.");
  AddStepMethods(cls);
}

// Bind is local to this file and reached through this constant alone, so removing it would leave
// the class unbound.
const ModulePart kPart(60, &Bind);

}  // namespace
}  // namespace orvane::py
