// `worker`: a task-queue worker for orvaneai.tasks. Celery's own command
// line takes every option after the word (--pool, --concurrency, ...);
// orvaneai.tasks.run_worker adds this package's defaults.
#include <nanobind/nanobind.h>

#include "cli/command.h"

namespace orvane::py::cli {
namespace {

nb::object AddParser(nb::handle subparsers) {
  nb::object worker = subparsers.attr("add_parser")(
      "worker", nb::arg("help") = "run a task-queue worker (needs the distributed extra)",
      nb::arg("description") =
          "Runs a Celery worker for orvaneai.tasks. Every further option goes to Celery's worker "
          "(default: --pool=threads --concurrency=8 --loglevel=INFO). Settings: ORVANE_BROKER_URL, "
          "ORVANE_RESULT_BACKEND, ORVANE_DATABASES, ORVANE_USER_KEYS, ORVANE_API_KEY and the model variables; "
          "see docs/scaling.md.");
  worker.attr("set_defaults")(nb::arg("passthrough") = nb::list());
  return worker;
}

int Run(nb::handle args) {
  nb::module_ tasks = nb::module_::import_("orvaneai.tasks");
  return nb::cast<int>(tasks.attr("run_worker")(args.attr("passthrough")));
}

const CliCommand kWorker("worker", 40, &AddParser, &Run);

}  // namespace
}  // namespace orvane::py::cli
