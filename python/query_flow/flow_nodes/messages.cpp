// Message: one chat message, what templates produce and models take.
#include "query_flow/flow_nodes/messages.h"

#include <nanobind/stl/string.h>

#include <string>

#include "common/errors.h"
#include "common/module_parts.h"
#include "common/python_repr.h"

namespace orvane::py {
namespace {

// Converts what Python callers pass as messages into core llm::Message values, and binds that type
// as Message. MessagesFromPython settles the outer shape and hands each item with its index to
// OneMessage, which relies on TextOf for type checks and NormalRole for role names. Roles are
// checked only during this conversion: constructing a Message or setting its role accepts any
// string.
std::string TypeName(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// Matching is case-sensitive: "human" becomes "user" and "ai" becomes "assistant", but "User" is
// rejected. The index in the error counts from zero.
std::string NormalRole(std::string role, std::size_t index) {
  if (role == "human") return "user";
  if (role == "ai") return "assistant";
  if (role == "system" || role == "user" || role == "assistant" || role == "developer") return role;
  throw ValueError("message " + std::to_string(index) + ": unknown role '" + role +
                   "' (use \"system\", \"user\" or \"assistant\")");
}

std::string TextOf(nb::handle obj, std::size_t index, const char* what) {
  // Checked before the cast so that None or a list as content gives an error naming the message
  // and the part at fault.
  if (!nb::isinstance<nb::str>(obj)) {
    throw TypeError("message " + std::to_string(index) + ": " + what + " must be str, not " + TypeName(obj));
  }
  return nb::cast<std::string>(obj);
}

llm::Message OneMessage(nb::handle item, std::size_t i) {
  if (nb::isinstance<llm::Message>(item)) {
    // Works on a copy, so normalising the role leaves the caller's object unchanged.
    llm::Message m = nb::cast<llm::Message>(item);
    m.role = NormalRole(m.role, i);
    return m;
  }
  if (nb::isinstance<nb::dict>(item)) {
    nb::dict d = nb::borrow<nb::dict>(item);
    if (!d.contains("role") || !d.contains("content")) {
      throw ValueError("message " + std::to_string(i) + ": a dict needs 'role' and 'content'");
    }
    return {NormalRole(TextOf(d["role"], i, "role"), i), TextOf(d["content"], i, "content")};
  }
  // A str is neither tuple nor list, so a two-character text is not mistaken for a pair.
  if (nb::isinstance<nb::tuple>(item) || nb::isinstance<nb::list>(item)) {
    if (nb::len(item) != 2) {
      throw ValueError("message " + std::to_string(i) + ": a pair must be (role, content)");
    }
    return {NormalRole(TextOf(item[0], i, "role"), i), TextOf(item[1], i, "content")};
  }
  if (nb::hasattr(item, "role") && nb::hasattr(item, "content")) {
    return {NormalRole(TextOf(item.attr("role"), i, "role"), i), TextOf(item.attr("content"), i, "content")};
  }
  throw TypeError("message " + std::to_string(i) + ": expected a Message, a dict or a (role, content) pair, not " +
                  TypeName(item));
}

void BindMessages(nb::module_& m) {
  nb::class_<llm::Message>(m, "Message", "One chat message: a role and its text content.")
      .def(
          "__init__",
          [](llm::Message* self, std::string role, std::string content) {
            new (self) llm::Message{std::move(role), std::move(content)};
          },
          nb::arg("role"), nb::arg("content"))
      .def_rw("role", &llm::Message::role)
      .def_rw("content", &llm::Message::content)
      .def("__eq__",
           [](const llm::Message& a, nb::handle b) {
             if (!nb::isinstance<llm::Message>(b)) return false;
             const auto& o = nb::cast<const llm::Message&>(b);
             // Compares roles as stored, so "human" and "user" differ here although conversion
             // treats them alike.
             return a.role == o.role && a.content == o.content;
           })
      .def("__repr__", [](const llm::Message& msg) {
        return "Message(role=" + PythonStringRepr(msg.role) + ", content=" + PythonStringRepr(msg.content) + ")";
      });
}

ModulePart part(5, &BindMessages);

}  // namespace

std::vector<llm::Message> MessagesFromPython(nb::handle input) {
  if (nb::isinstance<nb::str>(input)) return {{"user", nb::cast<std::string>(input)}};
  if (nb::isinstance<llm::Message>(input)) return {OneMessage(input, 0)};
  // An outer tuple is a sequence of messages, not a pair: ("user", "hi") fails at message 0
  // because "user" is a bare str. A single dict must also be wrapped in a list. An empty list
  // yields no messages.
  if (!nb::isinstance<nb::list>(input) && !nb::isinstance<nb::tuple>(input)) {
    throw TypeError("expected a text or a list of messages, not " + TypeName(input));
  }
  std::vector<llm::Message> out;
  std::size_t i = 0;
  for (nb::handle item : input) out.push_back(OneMessage(item, i++));
  return out;
}

}  // namespace orvane::py
