// The analysis-code generation steps and the answer step as Python classes
// over core steps, their output records, and the context map read at load.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/host_cancel.h"
#include "common/convert.h"
#include "common/core_callable.h"
#include "common/module_parts.h"
#include "flow/answer_generation.h"
#include "flow/output_records.h"
#include "flow/pandas_generation.h"
#include "query_flow/flow_nodes/flow_steps.h"
#include "template/text_template.h"

namespace orvane::py {
namespace {

// A borrowed handle kept for the constructors below, which look up module attributes when a step
// is built rather than when the module loads. Bind must fill it before that. Being a plain handle,
// it holds no reference and releases nothing at exit.
nb::handle& Module() {
  static nb::handle m;
  return m;
}

// The length goes along with the pointer, so a prompt with a NUL character inside is not cut
// short.
nb::object PromptToPython(const flow::AnalysisPrompt& prompt) {
  if (auto* text = std::get_if<std::string>(&prompt)) return nb::str(text->c_str(), text->size());
  return nb::cast(std::get<std::vector<llm::Message>>(prompt));
}

// Shared body of the generate_prompt methods: Python state to Map, f on the Map, prompt back to
// Python. The view points at the local Map, so f must not keep the view beyond the call.
template <class F>
nb::object OnDict(nb::handle state, F&& f) {
  Map values = ToMap(state, "state");
  graph::MapStateView view(&values, nullptr);
  flow::AnalysisPrompt out;
  {
    // The inner block ends the wait before PromptToPython builds Python objects; f itself must
    // work on core data and leave Python alone.
    orvane::py::HostWait wait;
    out = f(view);
  }
  return PromptToPython(out);
}

// PromptTemplate is looked up when a step is constructed, so it need not be bound yet when Bind
// runs.
nb::object CorrectionTemplate() {
  return Module().attr("PromptTemplate").attr("from_template")(std::string(flow::kPandasCorrectionText));
}

// The core does the work; the Python objects beside it exist to be read as attributes. The
// constructor fills the members by position, so their order here must match the braces in
// __init__.
struct PyPandasGenerator {
  std::shared_ptr<flow::PandasGenerator> core;
  nb::object model, template_, correction_template;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

// Here template_ holds the correction template, as this step has no prompt for writing fresh code.
struct PyPandasCorrection {
  std::shared_ptr<flow::PandasCorrection> core;
  nb::object model, template_;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

struct PyGenerateResponse {
  std::shared_ptr<flow::GenerateResponse> core;
  nb::object model;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

void Bind(nb::module_& m) {
  Module() = m;
  m.attr("PythonCodeInput") = RecordTypeObject(m, flow::PythonCodeInput());
  m.attr("GenerationOutput") = RecordTypeObject(m, flow::GenerationOutput());
  // What the context store held when this module loaded; the answer step
  // itself reads the store's current texts on every run.
  m.attr("current_values") = nb::module_::import_("orvaneai.prompts.context").attr("read_values")();

  {
    nb::class_<PyPandasGenerator> cls(m, "PandasGenerator",
                                      "Has the model write analysis code, or correct code that failed.");
    cls.def("__init__",
            [](PyPandasGenerator* self, nb::handle model) {
              // Braces evaluate left to right, so a model that CoreChatModel rejects fails before
              // any template is built.
              new (self) PyPandasGenerator{std::make_shared<flow::PandasGenerator>(CoreChatModel(model)),
                                           BindRecord(Module(), model, "PythonCodeInput"),
                                           PythonChatTemplate(Module(), flow::PandasGenerator::MakeTemplate()),
                                           CorrectionTemplate()};
            },
            nb::arg("model").none())
        .def_ro("model", &PyPandasGenerator::model)
        .def_ro("template", &PyPandasGenerator::template_)
        .def_ro("correction_template", &PyPandasGenerator::correction_template)
        .def("generate_prompt", [](const PyPandasGenerator& s, nb::handle state) {
          return OnDict(state, [&](graph::StateView& v) { return s.core->GeneratePrompt(v); });
        }, nb::arg("state"));
    AddStepMethods(cls);
  }
  {
    nb::class_<PyPandasCorrection> cls(m, "PandasCorrection", "Has the model correct analysis code that failed.");
    cls.def("__init__",
            [](PyPandasCorrection* self, nb::handle model) {
              new (self) PyPandasCorrection{std::make_shared<flow::PandasCorrection>(CoreChatModel(model)),
                                            BindRecord(Module(), model, "PythonCodeInput"), CorrectionTemplate()};
            },
            nb::arg("model").none())
        .def_ro("model", &PyPandasCorrection::model)
        .def_ro("template", &PyPandasCorrection::template_)
        .def("generate_prompt", [](const PyPandasCorrection& s, nb::handle state) {
          // The result is wrapped as an AnalysisPrompt because OnDict converts that one type for
          // both steps.
          return OnDict(state, [&](graph::StateView& v) { return flow::AnalysisPrompt(s.core->GeneratePrompt(v)); });
        }, nb::arg("state"));
    AddStepMethods(cls);
  }
  {
    nb::class_<PyGenerateResponse> cls(m, "GenerateResponse", "Has the model phrase the final answer.");
    cls.def("__init__",
            [](PyGenerateResponse* self, nb::handle model) {
              new (self) PyGenerateResponse{std::make_shared<flow::GenerateResponse>(CoreChatModel(model)),
                                            BindRecord(Module(), model, "GenerationOutput")};
            },
            nb::arg("model").none())
        .def_ro("model", &PyGenerateResponse::model)
        .def_static("compose_prompt", [](nb::handle state) {
          // Static, so a prompt can be inspected without a model. The context is fetched anew on
          // each call, and therefore follows changes made after loading.
          Map values = ToMap(state, "state");
          graph::MapStateView view(&values, nullptr);
          return flow::GenerateResponse::ComposePrompt(view, store::CurrentContext());
        }, nb::arg("state"), "The prompt the step would send for this state and the current context.");
    AddStepMethods(cls);
  }
}

// Constructing this object at load time registers Bind; no code here calls Bind directly.
const ModulePart kPart(55, &Bind);

}  // namespace
}  // namespace orvane::py
