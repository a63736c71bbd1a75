// The step that has the model write Python analysis code over the executed
// queries and their results, or correct code that failed.
#pragma once

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "common/value.h"
#include "flow/step_support.h"
#include "graph/state_view.h"
#include "llm/chat_model.h"
#include "template/chat_template.h"
#include "template/text_template.h"

namespace orvane::flow {

// The correction prompt (brace placeholders user_question, python_code,
// error; every line after the first starts with 12 blanks).
extern const std::string_view kPandasCorrectionText;

// A generation prompt is two messages, a correction prompt one text.
using AnalysisPrompt = std::variant<std::vector<llm::Message>, std::string>;

class PandasGenerator {
 public:
  explicit PandasGenerator(std::shared_ptr<llm::ChatModel> model);
  // "generation": the system and user templates (Jinja2) with the question
  // (the rewritten one when non-empty), the (query, result) pairs and the
  // save path. "correction": the correction text with the failing code and
  // its error. ValueError for any other prompt type.
  AnalysisPrompt GeneratePrompt(const graph::StateView& state) const;
  // pandas_code = the model's code. A reply that cannot be used gives
  // pandas_code = "" and reply_error = the problem (step_support.h).
  Map Invoke(graph::StateView& state);

  static tmpl::ChatTemplate MakeTemplate();

 protected:
  static std::string Question(const graph::StateView& state);
  static std::string Correction(const graph::StateView& state);
  Map Ask(const AnalysisPrompt& prompt) const;

 private:
  llm::StructuredChatModel model_;
  tmpl::ChatTemplate template_;
};

// The correction prompt alone, whatever the prompt type.
class PandasCorrection : public PandasGenerator {
 public:
  using PandasGenerator::PandasGenerator;
  std::string GeneratePrompt(const graph::StateView& state) const { return Correction(state); }
  Map Invoke(graph::StateView& state) {
    Map out = Ask(GeneratePrompt(state));
    if (!out.Contains(kReplyErrorKey)) ClearReplyProblem(state, out);
    return out;
  }
};

}  // namespace orvane::flow
