// Message templates of flow_nodes: PromptTemplate (one text),
// SystemMessageTemplate / UserMessageTemplate (one message of a role) and
// ChatPromptTemplate (a message list). Rendering returns core messages,
// which nanobind hands back as the Message class bound in this module.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "common/module_parts.h"
#include "llm/chat_model.h"
#include "template/chat_template.h"
#include "template/text_template.h"

namespace orvane::py {
namespace {

using namespace nb::literals;

// Turns template text and Python values into rendered text or chat messages. Construction goes
// through MakeText; rendering gathers a positional dict and keywords in RenderValues, which
// converts each value with TemplateValue and hands the resulting map to the core template. The
// role templates share one base type, so FromMessages can accept them with a single cast, next to
// plain (role, text) pairs. Wrappers hold their core template by value, so a chat template has its
// own copies of the messages it was made from.
struct PyPromptTemplate {
  tmpl::TextTemplate t;
};
struct PyMessageTemplate {
  tmpl::MessageTemplate t;
};
// The two role types add no data. They exist so that nanobind can give each its own Python class,
// and copying one into the base type loses nothing but that class.
struct PySystemMessageTemplate : PyMessageTemplate {};
struct PyUserMessageTemplate : PyMessageTemplate {};
struct PyChatPromptTemplate {
  tmpl::ChatTemplate t;
};

// Py_TYPE returns a borrowed reference, hence the plain handle, which does not release it. The
// result is the bare name, such as "dict", without a module.
std::string PyTypeName(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// A value's text form is what str() gives. Values the core has no type for
// are taken as their str() text, except one-shot iterators (a zip of pairs,
// a generator), which are taken as the list of their items so that a for
// loop can walk them; str() of an iterator would say nothing useful.
Value TemplateValue(nb::handle obj, const std::string& name) {
  // TypeError is the one exception swallowed here, as the sign that the core has no matching type;
  // other errors propagate.
  try {
    return ToValue(obj, name);
  } catch (const TypeError&) {
  }
  // PyIter_Check asks for __next__, so an object that merely has __iter__ does not enter this
  // branch and becomes its str() text.
  if (PyIter_Check(obj.ptr())) {
    List items;
    // Walking the iterator uses it up: a zip of two pairs renders as two items, and the same zip
    // object passed to a second render gives an empty list. Items go through ToValue directly, so
    // an item of an unsupported type raises TypeError instead of turning into text.
    for (nb::handle item : nb::borrow<nb::iterable>(obj)) items.push_back(ToValue(item, name));
    return Value(std::move(items));
  }
  return Value(nb::cast<std::string>(nb::str(obj)));
}

// The values of one render: a dict given by position, then keyword values
// (a keyword wins over a dict entry of the same name).
Map RenderValues(const nb::args& args, const nb::kwargs& kwargs) {
  // Taking the dict through *args leaves its name free for templates: format(values=3) fills a
  // placeholder called values.
  if (args.size() > 1)
    throw TypeError("takes at most one dict of values by position (" + std::to_string(args.size()) +
                    " given)");
  nb::handle values = args.size() ? args[0] : nb::none();
  Map out;
  // Both loops below use this, so dict entries and keywords get the same check and conversion.
  // Keywords are str already; a dict such as {1: "x"} is what the check refuses.
  auto add = [&](nb::handle key, nb::handle val) {
    if (!PyUnicode_Check(key.ptr()))
      throw TypeError("template values: names must be str, not " + PyTypeName(key));
    std::string k = nb::cast<std::string>(key);
    out.Set(k, TemplateValue(val, k));
  };
  // An explicit None counts the same as no argument.
  if (!values.is_none()) {
    if (!PyDict_Check(values.ptr()))
      throw TypeError("template values must be a dict, not " + PyTypeName(values));
    for (auto [k, v] : nb::borrow<nb::dict>(values)) add(k, v);
  }
  // Runs after the dict so that the later Set wins: format({"x": 1}, x=2) renders 2.
  for (auto [k, v] : kwargs) add(k, v);
  return out;
}

// The format name is parsed when the template is built, so an unknown one shows up there and not
// at the first render.
tmpl::TextTemplate MakeText(const std::string& text, const std::string& format) {
  return tmpl::TextTemplate(text, tmpl::ParseTemplateFormat(format));
}

// Python's own repr quotes the source, which escapes quotes and line breaks, and the explicit
// length keeps text after a NUL. "Hi {name}" in brace syntax gives PromptTemplate(template='Hi
// {name}', template_format='f-string'). The MessageTemplate repr relies on the result starting
// with cls and "(".
std::string Repr(const char* cls, const tmpl::TextTemplate& t) {
  std::string src = nb::cast<std::string>(nb::repr(nb::str(t.source().data(), t.source().size())));
  return std::string(cls) + "(template=" + src + ", template_format='" +
         std::string(tmpl::TemplateFormatName(t.format())) + "')";
}

tmpl::ChatTemplate FromMessages(nb::handle messages) {
  // A str is iterable too and would otherwise be walked character by character, so it is refused
  // first.
  if (PyUnicode_Check(messages.ptr()) || !PyObject_HasAttrString(messages.ptr(), "__iter__"))
    throw TypeError("from_messages takes a list of messages, not " + PyTypeName(messages));
  std::vector<tmpl::MessageTemplate> out;
  std::size_t index = 0;
  for (nb::handle item : nb::borrow<nb::iterable>(messages)) {
    // Counted before any check, so the first message is number 1 in the error text.
    ++index;
    PyMessageTemplate* role_template = nullptr;
    // nanobind can turn None into a null pointer and call that a success, so None is excluded up
    // front and the pointer is tested again. Objects of the derived role classes pass, since the
    // cast targets their base.
    if (!item.is_none() && nb::try_cast<PyMessageTemplate*>(item, role_template) && role_template) {
      out.push_back(role_template->t);
      continue;
    }
    PyObject* p = item.ptr();
    // The tuple or list test comes first, so a two-letter str is not mistaken for a pair and the
    // size is asked of real sequences.
    bool pair = (PyTuple_Check(p) || PyList_Check(p)) && PySequence_Size(p) == 2;
    if (pair) {
      nb::object role = nb::borrow(item)[0], text = nb::borrow(item)[1];
      // A pair with a part that is not a str falls through to the TypeError below, which names the
      // type of the whole item.
      if (PyUnicode_Check(role.ptr()) && PyUnicode_Check(text.ptr())) {
        // No format is passed, so a pair is read in the default brace syntax; Jinja2 text has to
        // come as a role template.
        out.emplace_back(nb::cast<std::string>(role), tmpl::TextTemplate(nb::cast<std::string>(text)));
        continue;
      }
    }
    throw TypeError("from_messages: message " + std::to_string(index) +
                    " must be a (role, text) pair of str or a role template made by from_template, not " +
                    PyTypeName(item));
  }
  // An empty iterable is not refused here and arrives as an empty vector.
  return tmpl::ChatTemplate(std::move(out));
}

// Role must be an aggregate deriving from PyMessageTemplate: the outer braces below fill Role, the
// inner ones its base. Format, the properties and the repr are inherited from the MessageTemplate
// binding.
template <class Role>
void BindRoleTemplate(nb::module_& m, const char* name, std::string_view role) {
  nb::class_<Role, PyMessageTemplate>(m, name)
      .def_static(
          "from_template",
          [role](const std::string& text, const std::string& template_format) {
            // The lambda holds a string_view and copies it into a string on each call, so role
            // must refer to text that lives as long as the module.
            return Role{{tmpl::MessageTemplate(std::string(role), MakeText(text, template_format))}};
          },
          "template"_a, "template_format"_a = std::string(tmpl::kBraceFormatName),
          "A message template of this role from one text template ('f-string' or 'jinja2' syntax).");
}

void BindTemplates(nb::module_& m) {
  // The message class is bound by the chat-model part of this module; this
  // stand-in only serves a build that lacks that part.
  if (!nb::type<llm::Message>().is_valid()) {
    // nanobind keeps one Python class per C++ type, so this runs just when none is registered yet.
    nb::class_<llm::Message>(m, "Message")
        .def(nb::init<std::string, std::string>(), "role"_a, "content"_a)
        .def_rw("role", &llm::Message::role)
        .def_rw("content", &llm::Message::content)
        .def("__eq__", [](const llm::Message& a, const llm::Message& b) {
          return a.role == b.role && a.content == b.content;
        })
        .def("__repr__", [](const llm::Message& msg) {
          return "Message(role=" + nb::cast<std::string>(nb::repr(nb::str(msg.role.c_str()))) +
                 ", content=" + nb::cast<std::string>(nb::repr(nb::str(msg.content.data(), msg.content.size()))) + ")";
        });
  }

  nb::class_<PyPromptTemplate>(m, "PromptTemplate",
                               "One text template: brace placeholders ('f-string') or Jinja2 syntax.")
      .def("__init__",
           [](PyPromptTemplate* self, const std::string& text, const std::string& template_format) {
             // The text is parsed before the object is constructed in nanobind's storage, so a
             // template error leaves nothing to destroy.
             new (self) PyPromptTemplate{MakeText(text, template_format)};
           },
           "template"_a, "template_format"_a = std::string(tmpl::kBraceFormatName))
      .def_static(
          "from_template",
          [](const std::string& text, const std::string& template_format) {
            return PyPromptTemplate{MakeText(text, template_format)};
          },
          "template"_a, "template_format"_a = std::string(tmpl::kBraceFormatName))
      .def(
          "format",
          [](const PyPromptTemplate& self, const nb::args& args, const nb::kwargs& kwargs) {
            return self.t.Render(RenderValues(args, kwargs));
          },
          nb::sig("def format(self, values: dict | None = None, /, **kwargs) -> str"),
          "The rendered text. Values come from the dict given by position and from keywords.")
      .def_prop_ro("template", [](const PyPromptTemplate& self) { return self.t.source(); })
      .def_prop_ro("template_format",
                   [](const PyPromptTemplate& self) { return std::string(tmpl::TemplateFormatName(self.t.format())); })
      .def("__repr__", [](const PyPromptTemplate& self) { return Repr("PromptTemplate", self.t); });

  nb::class_<PyMessageTemplate>(m, "MessageTemplate", "A text template for one message of a role.")
      .def("__init__",
           [](PyMessageTemplate* self, const std::string& role, const std::string& text,
              const std::string& template_format) {
             new (self) PyMessageTemplate{tmpl::MessageTemplate(role, MakeText(text, template_format))};
           },
           "role"_a, "template"_a, "template_format"_a = std::string(tmpl::kBraceFormatName))
      .def(
          "format",
          [](const PyMessageTemplate& self, const nb::args& args, const nb::kwargs& kwargs) {
            // The role is copied as it stands and the text alone is rendered: role "user" with "Hi
            // {name}" and name="Ann" gives a user message "Hi Ann".
            return llm::Message{self.t.role, self.t.text.Render(RenderValues(args, kwargs))};
          },
          nb::sig("def format(self, values: dict | None = None, /, **kwargs) -> Message"),
          "The rendered message.")
      .def_prop_ro("role", [](const PyMessageTemplate& self) { return self.t.role; })
      .def_prop_ro("template", [](const PyMessageTemplate& self) { return self.t.text.source(); })
      .def_prop_ro("template_format", [](const PyMessageTemplate& self) {
        return std::string(tmpl::TemplateFormatName(self.t.text.format()));
      })
      .def("__repr__", [](nb::handle self) {
        // Takes the Python object instead of the C++ reference to learn its actual class, so a
        // derived role template prints its own name.
        const auto& t = nb::cast<const PyMessageTemplate&>(self).t;
        std::string cls = nb::cast<std::string>(self.type().attr("__name__"));
        std::string r = Repr(cls.c_str(), t.text);
        // Inserts right after the opening parenthesis: "UserMessageTemplate" has 19 characters,
        // the parenthesis sits at index 19 and the role goes in at 20.
        return r.insert(cls.size() + 1, "role='" + t.role + "', ");
      });
  // The base class has to be bound before these two, because nanobind looks it up when a derived
  // class is registered.
  BindRoleTemplate<PySystemMessageTemplate>(m, "SystemMessageTemplate", tmpl::kSystemRole);
  BindRoleTemplate<PyUserMessageTemplate>(m, "UserMessageTemplate", tmpl::kUserRole);

  nb::class_<PyChatPromptTemplate>(m, "ChatPromptTemplate", "An ordered list of message templates.")
      .def_static(
          "from_messages", [](nb::handle messages) { return PyChatPromptTemplate{FromMessages(messages)}; },
          "messages"_a,
          "From (role, text) pairs (brace syntax; roles 'system', 'user', 'assistant') and role templates.")
      .def(
          "format_messages",
          [](const PyChatPromptTemplate& self, const nb::args& args, const nb::kwargs& kwargs) {
            // The values are converted once for the whole list, so an iterator is expanded a
            // single time and each message sees the same items.
            return self.t.FormatMessages(RenderValues(args, kwargs));
          },
          nb::sig("def format_messages(self, values: dict | None = None, /, **kwargs) -> list[Message]"),
          "Every message rendered in order, as new Message objects the caller may change.")
      .def_prop_ro("messages",
                   [](const PyChatPromptTemplate& self) {
                     // Built anew on each access from copies, so changing the list leaves the
                     // template alone. Items come back as MessageTemplate, even those given as a
                     // system or user template.
                     std::vector<PyMessageTemplate> out;
                     for (const auto& mt : self.t.messages()) out.push_back(PyMessageTemplate{mt});
                     return out;
                   })
      .def("__len__", [](const PyChatPromptTemplate& self) { return self.t.messages().size(); });
}

const ModulePart kPart(10, &BindTemplates);

}  // namespace
}  // namespace orvane::py
