// orvaneai.api: the client of the vendor web service for hosts. Importing
// it sets up the process log at information level and quiets the HTTP
// client's per-request lines.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/convert.h"
#include "common/errors.h"
#include "common/dotenv_sync.h"
#include "common/host_cancel.h"
#include "common/module_support.h"
#include "vendor/client_transport.h"
#include "vendor/vendor_client.h"
#include "vendor/vendor_settings.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

using vendor::ClientTransport;
using vendor::VendorClient;
using vendor::VendorSettings;

// Both repr and str return this fixed text, so printing or logging a handler shows neither the
// user's key nor the service URL.
constexpr const char* kHandlerText = "OrvaneAPIHandler Instance";

// Runs one client call with the GIL released under the host's cancel token
// and turns its result into a Python value (None for nothing).
template <class Call>
nb::object RunReleased(Call call) {
  // The callable runs without the GIL, so it must not touch a Python object; its C++ result
  // becomes a Python value only after WithoutGil has returned and the GIL is held again.
  std::optional<Value> result = WithoutGil(call);
  return result ? ToPython(*result) : nb::none();
}

// State behind the Python class. The settings are read once, at construction, so a later change of
// the environment does not reach an existing handler; assigning main_url changes that one handler
// only.
struct OrvaneAPIHandler {
  std::string orvane_api_key;
  VendorSettings settings;
};

// Python's bool is a subclass of int, so PyLong_Check alone would let True through as 1 token.
// With the second test, True raises "tokens must be an integer, got bool", and a float such as
// 12.0 is refused as well.
std::int64_t TokensArgument(nb::handle tokens) {
  if (!PyLong_Check(tokens.ptr()) || PyBool_Check(tokens.ptr())) {
    throw TypeError("tokens must be an integer, got " +
                    nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(tokens.ptr())).attr("__name__")));
  }
  return ToValue(tokens, "tokens").AsInt("tokens");
}

// An int is as good as a float here, so a cost of 0 is accepted and becomes 0.0. A bool or None
// raises TypeError; run_agent avoids the None case by reporting only when both tokens and cost are
// known.
double CostArgument(nb::handle cost) {
  PyObject* p = cost.ptr();
  if (PyBool_Check(p) || !(PyLong_Check(p) || PyFloat_Check(p))) {
    throw TypeError("total_cost must be a number, got " +
                    nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(p)).attr("__name__")));
  }
  return PyFloat_AsDouble(p);
}

// basicConfig does nothing when the root logger already has handlers, so a host that configured
// logging before the import keeps its own level and format. The transport's logger is raised to
// WARNING in either case.
void ConfigureProcessLog() {
  nb::module_ logging = nb::module_::import_("logging");
  logging.attr("basicConfig")(nb::arg("level") = logging.attr("INFO"));
  logging.attr("getLogger")(ClientTransport::kLoggerName).attr("setLevel")(logging.attr("WARNING"));
}

}  // namespace
}  // namespace orvane::py

NB_MODULE(api, m) {
  using namespace orvane::py;
  using orvane::vendor::UsageReport;
  InitModule(m);
  // main_url and the time-outs may come from a .env file.
  LoadDotEnvIntoProcess();
  ConfigureProcessLog();

  nb::class_<OrvaneAPIHandler>(m, "OrvaneAPIHandler",
                               "Holds the user's key and the vendor service's base URL "
                               "(ORVANE_MAIN_URL) and fetches provisioned model settings.")
      .def(
          "__init__",
          [](OrvaneAPIHandler* self, std::string orvane_api_key) {
            // nanobind hands __init__ uninitialised storage, so the object is built in place with
            // placement new; a plain assignment would write to strings that were never
            // constructed.
            new (self) OrvaneAPIHandler{std::move(orvane_api_key), VendorSettings::FromEnvironment()};
          },
          nb::arg("orvane_api_key"))
      .def_rw("orvane_api_key", &OrvaneAPIHandler::orvane_api_key)
      .def_prop_rw(
          "main_url", [](const OrvaneAPIHandler& h) { return h.settings.main_url; },
          [](OrvaneAPIHandler& h, const std::string& url) {
            // The assignment happens only after CheckMainUrl has returned, so a URL it rejects by
            // throwing leaves the previous one in force.
            h.settings.main_url = orvane::vendor::CheckMainUrl(url, "main_url");
          })
      .def("__repr__", [](const OrvaneAPIHandler&) { return kHandlerText; })
      .def("__str__", [](const OrvaneAPIHandler&) { return kHandlerText; })
      .def(
          "get_openai_data",
          [](const OrvaneAPIHandler& h) {
            // Copied while the GIL is still held: another Python thread may assign main_url during
            // the request, and the released call must not read a string that is being replaced.
            orvane::vendor::VendorSettings settings = h.settings;
            // Each call builds its own transport inside the released section, so concurrent calls
            // from several threads share none.
            return RunReleased([&] {
              ClientTransport transport;
              return VendorClient(settings, transport).GetOpenAIData();
            });
          },
          "The first chat-model settings record the vendor provisions, or None.")
      .def(
          "get_azure_openai_data",
          [](const OrvaneAPIHandler& h) {
            // Copied before the release for the same reason as in get_openai_data.
            orvane::vendor::VendorSettings settings = h.settings;
            return RunReleased([&] {
              ClientTransport transport;
              return VendorClient(settings, transport).GetAzureOpenAIData();
            });
          },
          "The first Azure OpenAI deployment record the vendor provisions, or None.");

  m.def(
      "send_user_question",
      [](std::string orvane_api_key, std::string query, nb::handle tokens, nb::handle total_cost) {
        // All reading of Python objects ends here, before the GIL is released. A bad tokens or
        // total_cost raises at this point, so no request goes out for it.
        UsageReport report{std::move(orvane_api_key), std::move(query), TokensArgument(tokens),
                           CostArgument(total_cost)};
        // Read afresh on every call, unlike in a handler: an environment change applies to the
        // next report, while a main_url assigned on a handler has no effect here.
        VendorSettings settings = VendorSettings::FromEnvironment();
        return RunReleased([&] {
          ClientTransport transport;
          return VendorClient(settings, transport).SendUserQuestion(report);
        });
      },
      nb::arg("orvane_api_key"), nb::arg("query"), nb::arg("tokens"), nb::arg("total_cost"),
      "Reports one answered question with its usage; the parsed reply when the "
      "service accepted it (status 201), else None.");
}
