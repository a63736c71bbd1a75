// The fixed instruction text that the answer step puts into its prompt.
// Its wording is part of the system's behaviour; edit nothing in it.
#pragma once

#include <string_view>

namespace orvane::prompts {

extern const std::string_view kFinalNodePrompt;  // final_node_prompt

}  // namespace orvane::prompts
