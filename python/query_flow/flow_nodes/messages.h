// Chat messages at the Python boundary, shared by the parts of flow_nodes.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

#include "llm/chat_model.h"

namespace orvane::py {

namespace nb = nanobind;

// A model's input as chat messages: one text (a single user message) or a
// sequence whose items are Message objects, objects with `role` and
// `content`, dicts with "role" and "content", or (role, content) pairs.
// Roles "human" and "ai" read as "user" and "assistant". TypeError /
// ValueError name the offending item.
std::vector<llm::Message> MessagesFromPython(nb::handle input);

}  // namespace orvane::py
