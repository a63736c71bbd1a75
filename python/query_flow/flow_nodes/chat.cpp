// The chat-model service as Python sees it: Azure and OpenAI chat models,
// output record types for structured calls, the usage-counting scope and
// the raw chat-completions client. Every network wait runs without the GIL.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/convert.h"
#include "common/core_object.h"
#include "common/errors.h"
#include "common/host_cancel.h"
#include "common/module_parts.h"
#include "common/python_repr.h"
#include "llm/chat_completions.h"
#include "llm/completions_chat_model.h"
#include "llm/record_type.h"
#include "llm/usage.h"
#include "query_flow/flow_nodes/messages.h"

namespace orvane::py {
namespace {

using json = nlohmann::ordered_json;

// Gives the bare class name for error messages, such as "dict", without the module it comes from.
std::string TypeName(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// Python data -> JSON, for request members given by callers.
json ToJson(nb::handle obj, const std::string& what) {
  // The tests run from specific to general, and containers recurse with the same what, so an error
  // deep inside a nested value still names the argument the caller passed.
  if (obj.is_none()) return nullptr;
  // Must come before the int test: Python's bool is a subclass of int, and True would otherwise be
  // sent as 1.
  if (nb::isinstance<nb::bool_>(obj)) return nb::cast<bool>(obj);
  // An int beyond the signed 64-bit range fails the cast and raises instead of wrapping round.
  if (nb::isinstance<nb::int_>(obj)) return nb::cast<std::int64_t>(obj);
  if (nb::isinstance<nb::float_>(obj)) return nb::cast<double>(obj);
  if (nb::isinstance<nb::str>(obj)) return nb::cast<std::string>(obj);
  // Messages may be mixed with plain dicts in one list; both end up as JSON objects with role and
  // content.
  if (nb::isinstance<llm::Message>(obj)) {
    const auto& m = nb::cast<const llm::Message&>(obj);
    return {{"role", m.role}, {"content", m.content}};
  }
  if (nb::isinstance<nb::list>(obj) || nb::isinstance<nb::tuple>(obj)) {
    // Starting from an explicit array makes an empty list go out as [] and not as null; the object
    // below does the same for an empty dict.
    json a = json::array();
    for (nb::handle item : obj) a.push_back(ToJson(item, what));
    return a;
  }
  if (nb::isinstance<nb::dict>(obj)) {
    json o = json::object();
    for (auto [k, v] : nb::borrow<nb::dict>(obj)) {
      // JSON member names are texts, so {1: "a"} raises here rather than being turned silently
      // into {"1": "a"}.
      if (!nb::isinstance<nb::str>(k)) throw TypeError(what + ": map keys must be str, not " + TypeName(k));
      std::string key = nb::cast<std::string>(k);
      // The ordered JSON type keeps members in the order in which the dict yields them.
      o[key] = ToJson(v, what);
    }
    return o;
  }
  throw TypeError(what + ": cannot send a value of type " + TypeName(obj));
}

// JSON -> Python; objects become namespaces with attribute access.
nb::object ToNamespaceTree(const json& j) {
  // Leaked on purpose: a static object would be released after the interpreter ends.
  static nb::handle ns = nb::object(nb::module_::import_("types").attr("SimpleNamespace")).release();
  // Works depth first: children become Python objects before the namespace that holds them. For
  // example, {"usage": {"total_tokens": 12}} can be read as reply.usage.total_tokens, giving 12.
  switch (j.type()) {
    case json::value_t::null: return nb::none();
    case json::value_t::boolean: return nb::bool_(j.get<bool>());
    case json::value_t::number_integer: return nb::int_(j.get<std::int64_t>());
    // The JSON library keeps non-negative parsed integers as unsigned, so this branch is the usual
    // one for counts, and values above the signed 64-bit maximum stay exact.
    case json::value_t::number_unsigned: return nb::int_(j.get<std::uint64_t>());
    case json::value_t::number_float: return nb::float_(j.get<double>());
    case json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      return nb::str(s.data(), s.size());
    }
    case json::value_t::array: {
      nb::list l;
      for (const auto& item : j) l.append(ToNamespaceTree(item));
      return l;
    }
    case json::value_t::object: {
      nb::dict d;
      for (const auto& [k, v] : j.items()) d[nb::str(k.data(), k.size())] = ToNamespaceTree(v);
      // The dict is spread as keyword arguments, so its keys turn into attribute names. A key that
      // is no valid identifier can still be reached with getattr.
      return ns(**d);
    }
    default: return nb::none();
  }
}

// ---- output records ------------------------------------------------------

struct PyField {
  // Held by value and copied into each record type built from it, so one Field can serve several
  // types.
  llm::FieldSpec spec;
};

struct PyRecordType {
  // Shared and const: records made from the type point at the same object, which stays alive for
  // them after the Python RecordType is gone.
  std::shared_ptr<const llm::RecordType> type;
};

struct PyRecord {
  // Supplies the name for repr, comparison and error texts, and is handed out again by
  // record_type.
  std::shared_ptr<const llm::RecordType> type;
  Map values;
};

// Accepts a type name or a Python type. The class str is not itself an instance of str, so it
// passes the first test and is matched by identity below.
llm::FieldType FieldTypeFromPython(nb::handle t) {
  if (nb::isinstance<nb::str>(t)) return llm::ParseFieldType(nb::cast<std::string>(t));
  if (t.is(reinterpret_cast<PyObject*>(&PyUnicode_Type))) return llm::FieldType::kText;
  if (t.is(reinterpret_cast<PyObject*>(&PyBool_Type))) return llm::FieldType::kBoolean;
  nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  // list[str] makes a new object each time it is written, so generic types are compared by
  // equality and not by identity. typing.List[str] does not equal list[str], hence the two
  // comparisons.
  nb::object list_str = nb::handle(reinterpret_cast<PyObject*>(&PyList_Type))[str_type];
  nb::module_ typing = nb::module_::import_("typing");
  if (t.equal(list_str) || t.equal(typing.attr("List")[str_type])) return llm::FieldType::kTextList;
  // Union[str, None] compares equal to Optional[str] and is accepted too.
  if (t.equal(typing.attr("Optional")[str_type])) return llm::FieldType::kOptionalText;
  throw TypeError("field type must be str, bool, list[str], Optional[str] or one of \"text\", \"boolean\", "
                  "\"list of texts\", \"optional text\"; got " + nb::cast<std::string>(nb::repr(t)));
}

// Returns an invalid object for an absent name, which callers can tell from a field that is
// present and holds None. Each caller then raises the error that suits its access: AttributeError
// or KeyError.
nb::object RecordValue(const Map& values, std::string_view name) {
  const Value* v = values.Find(name);
  if (!v) return nb::object();
  return ToPython(*v);
}

// Builds a text of the form Name(a=..., b=...) in the order of the stored values; a record without
// values gives Name().
std::string RecordRepr(const PyRecord& r) {
  std::string out = r.type->name() + "(";
  bool first = true;
  for (const auto& [k, v] : r.values) {
    if (!first) out += ", ";
    first = false;
    out += k + "=" + PythonRepr(v);
  }
  return out + ")";
}

// ---- chat models -----------------------------------------------------------

struct PyChatModel {
  // Shared with capsules and structured models made from this object, so the core outlives the
  // Python wrapper where they still need it.
  std::shared_ptr<llm::CompletionsChatModel> core;
};
// The empty subclasses give nanobind two distinct C++ types, so each Python class can have its own
// constructor and repr while inheriting invoke and the properties from ChatModel.
struct PyAzureChatModel : PyChatModel {};
struct PyOpenAIChatModel : PyChatModel {};

// The two Python objects are kept so that the properties return the very objects the caller used.
// With a method override, core runs on a different core model from the one inside the model
// object.
struct PyStructuredChatModel {
  std::shared_ptr<llm::StructuredChatModel> core;
  nb::object record_type;
  nb::object model;
};

// Time limits not given here come from the environment, then the defaults
// (llm::ChatHttpSettings).
net::HttpClientSettings HttpSettings(std::optional<double> timeout, int max_retries, bool verify_tls,
                                     const std::optional<std::string>& ca_bundle,
                                     std::optional<double> connect_timeout = std::nullopt) {
  // Starts from the shared settings and overrides what the caller gave. A timeout of None keeps
  // the shared value, while max_retries and verify_tls are always taken from the arguments.
  net::HttpClientSettings h = llm::ChatHttpSettings();
  if (timeout) h.timeout_seconds = *timeout;
  if (connect_timeout) h.connect_timeout_seconds = *connect_timeout;
  h.max_retries = max_retries;
  h.verify_tls = verify_tls;
  if (ca_bundle) h.ca_bundle_path = *ca_bundle;
  // Checked after merging, so a value that did not come from the caller is tested too. Writing the
  // test as not greater than zero also rejects NaN, which a test for at most zero would let
  // through.
  if (!(h.timeout_seconds > 0)) throw ValueError("timeout must be a positive number of seconds");
  if (!(h.connect_timeout_seconds > 0)) throw ValueError("connect_timeout must be a positive number of seconds");
  // Zero is allowed.
  if (max_retries < 0) throw ValueError("max_retries must not be negative");
  return h;
}

// Applies the options common to both chat model classes. Both constructors call it before
// HttpSettings, so a bad option is reported ahead of a bad timeout.
void ApplyModelOptions(llm::ChatModelSettings& s, std::optional<std::int64_t> max_tokens,
                       std::optional<double> temperature, nb::handle model_kwargs,
                       const std::string& structured_output_method) {
  s.max_tokens = max_tokens;
  s.temperature = temperature;
  // None leaves the settings' own model_kwargs alone. The dict test is needed because ToJson would
  // accept a list or a number just as well.
  if (!model_kwargs.is_none()) {
    if (!nb::isinstance<nb::dict>(model_kwargs)) {
      throw TypeError("model_kwargs must be a dict, not " + TypeName(model_kwargs));
    }
    s.model_kwargs = ToJson(model_kwargs, "model_kwargs");
  }
  s.structured_output_method = llm::ParseStructuredOutputMethod(structured_output_method);
}

// A variable that is set but empty counts as unset, so the value_or fallbacks of the callers apply
// to it. The text is copied because the pointer from getenv may not survive later changes to the
// environment.
std::optional<std::string> EnvText(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return std::string(v);
  return std::nullopt;
}


// Returns plain dicts and lists, unlike ToNamespaceTree, and builds them anew on each read, so
// changing the result does not affect the model. Values show their JSON form: a tuple passed in
// comes back as a list.
nb::object ChatModelKwargsDict(const PyChatModel& m) {
  nb::dict d;
  for (const auto& [k, v] : m.core->settings().model_kwargs.items()) {
    nb::object value = nb::module_::import_("json").attr("loads")(v.dump());
    d[nb::str(k.data(), k.size())] = value;
  }
  return d;
}

// ---- usage scope -----------------------------------------------------------

struct PyUsageScope {
  // Shared with the core's open counters, so totals can still be read after the with block has
  // ended.
  std::shared_ptr<llm::UsageCounter> counter = std::make_shared<llm::UsageCounter>();
  // Stays true after exit, whereas open is true only between enter and exit; together they tell a
  // new scope, a running one and a finished one apart.
  bool entered = false;
  bool open = false;
  nb::object token;  // of the context variable below
};

// The open scopes also travel in a context variable, so that a worker
// thread running in a copy of the opener's context (as graph runners and
// contextvars.copy_context().run do) counts into exactly those scopes.
nb::handle g_scope_var;

// Fills the caller's optional, which must stay in scope while the request runs. It reads Python
// objects, so it has to be called with the GIL held, before the network wait begins.
void AttachContextUsage(std::optional<llm::UsageAttachment>& attachment) {
  // A thread that already has counters needs no attachment; adding one in the opener's own thread
  // would count the same call twice. The handle is also invalid until BindUsage has run.
  if (llm::ThreadHasUsageCounters() || !g_scope_var.is_valid()) return;
  nb::object scopes = g_scope_var.attr("get")();
  if (nb::len(scopes) == 0) return;
  llm::UsageCounters counters;
  for (nb::handle h : scopes) {
    const auto& scope = nb::cast<const PyUsageScope&>(h);
    // A copied context still lists scopes that have closed since the copy was made. With an open
    // outer scope and a closed inner one, just the outer counter is attached.
    if (scope.open) counters.push_back(scope.counter);
  }
  // If all listed scopes have closed, the optional stays empty and nothing is attached.
  if (!counters.empty()) attachment.emplace(std::move(counters));
}

// ---- raw completions -------------------------------------------------------

struct PyCompletionsClient {
  std::shared_ptr<llm::ChatCompletionsClient> core;
};
// Empty for the same reason as the chat model subclasses: separate constructors over shared
// properties.
struct PyAzureCompletionsClient : PyCompletionsClient {};
struct PyOpenAICompletionsClient : PyCompletionsClient {};
// Exists to make client.chat.completions.create work. Each level holds the core itself, so a
// stored completions object keeps working after the client object is dropped.
struct PyChatNamespace {
  std::shared_ptr<llm::ChatCompletionsClient> core;
};
struct PyCompletions {
  std::shared_ptr<llm::ChatCompletionsClient> core;
};

// The request members create() accepts. A name outside the set, such as stream, raises TypeError;
// the reply is handled as one complete JSON body. A new parameter must be added here before
// callers can use it.
const std::set<std::string>& CreateParameters() {
  static const std::set<std::string> names = {
      "model", "messages", "tools", "tool_choice", "temperature", "max_tokens", "top_p",
      "frequency_penalty", "presence_penalty", "stop", "response_format", "seed", "n", "user",
      "parallel_tool_calls"};
  return names;
}

// Turns the keyword arguments into a JSON body, sends it, fills in members the service omitted and
// returns the reply as nested namespaces. All argument checks come before the request, so a wrong
// call costs no network traffic.
nb::object CreateCompletion(const PyCompletions& self, nb::kwargs kwargs) {
  json body = json::object();
  std::optional<double> timeout;
  for (auto [k, v] : kwargs) {
    std::string key = nb::cast<std::string>(k);
    // Governs the HTTP call and is not part of the request, so it never enters the body. None
    // counts as not given.
    if (key == "timeout") {
      if (!v.is_none()) timeout = nb::cast<double>(v);
      continue;
    }
    if (!CreateParameters().count(key)) {
      throw TypeError("create() got an unexpected keyword argument '" + key + "'");
    }
    body[key] = ToJson(v, key);
  }
  // Checked by hand because the arguments arrive as free keywords, which Python cannot check
  // against a signature.
  for (const char* required : {"model", "messages"}) {
    if (!body.contains(required)) throw TypeError(std::string("create() is missing the argument '") + required + "'");
  }
  // A tuple of messages passes too, since ToJson has already made it an array; a bare text does
  // not.
  if (!body["messages"].is_array()) throw TypeError("messages must be a list of maps with 'role' and 'content'");
  // Declared outside the lambda so that the attachment lasts through the whole request.
  std::optional<llm::UsageAttachment> usage;
  AttachContextUsage(usage);
  // The body is pure JSON by now, so nothing inside the lambda touches Python while the GIL is
  // released.
  json reply = WithoutGil([&] { return self.core->Create(body, timeout); });
  // Members a reader may look at even when the service left them out.
  if (reply.contains("choices") && reply["choices"].is_array()) {
    for (auto& choice : reply["choices"]) {
      // Choices without a message object are passed over and returned as they came.
      if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) continue;
      auto& msg = choice["message"];
      // A namespace raises AttributeError for an absent member. Setting null means that
      // message.tool_calls reads as None on a plain text reply, so callers can test it directly.
      for (const char* k : {"content", "tool_calls", "refusal", "function_call"}) {
        if (!msg.contains(k)) msg[k] = nullptr;
      }
    }
  }
  // The same for the top level: a reply without usage gives reply.usage as None.
  for (const char* k : {"usage", "id", "model", "created", "system_fingerprint"}) {
    if (!reply.contains(k)) reply[k] = nullptr;
  }
  return ToNamespaceTree(reply);
}

// The error type of the chat service and the default price table.
void BindErrorsAndPrices(nb::module_& m) {
  // Derives from RuntimeError, so callers that catch RuntimeError also catch a chat service
  // failure.
  PyObject* chat_service_error = PyErr_NewExceptionWithDoc(
      "orvaneai.query_flow.flow_nodes.ChatServiceError",
      "The chat service answered with an error status or a body that is not a chat completion; "
      "`status_code` holds the HTTP status, `code` the service's error code (or None).",
      PyExc_RuntimeError, nullptr);
  // PyErr_NewExceptionWithDoc returns a new reference, and steal takes it over without adding
  // another; the module attribute then keeps the type alive.
  m.attr("ChatServiceError") = nb::steal(chat_service_error);
  PyObject* model_reply_error = PyErr_NewExceptionWithDoc(
      "orvaneai.query_flow.flow_nodes.ModelReplyError",
      "The model's reply came back but could not be used (invalid JSON, a missing field or one of the wrong "
      "type, another function called, cut off, no choices), also after it was asked again.",
      PyExc_ValueError, nullptr);
  // Derives from ValueError, which separates an unusable reply from a failed request.
  m.attr("ModelReplyError") = nb::steal(model_reply_error);
  // Raised for core ChatServiceErrors by the shared exception map (errors.cpp).
  // The package's price table is the default; ORVANE_MODEL_PRICES or
  // set_model_prices replace it.
  try {
    // The price file is found through the package's first directory. A Python error on the way is
    // reported as unraisable and does not stop the module from loading.
    nb::object pkg = nb::module_::import_("orvaneai.query_flow");
    std::string dir = nb::cast<std::string>(pkg.attr("__path__")[0]);
    llm::SetDefaultPriceTableFile(dir + "/model_prices.json");
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("orvaneai: locating model_prices.json");
  }
}

void BindField(nb::module_& m) {
  nb::class_<PyField>(m, "Field", "One field of an output record: name, type, description and optional default.")
      .def(
          "__init__",
          [](PyField* self, std::string name, nb::handle type, std::string description, nb::kwargs kw) {
            llm::FieldSpec spec{std::move(name), FieldTypeFromPython(type), std::move(description), std::nullopt};
            // The default arrives through free keywords so that leaving it out differs from
            // default=None: the latter makes has_default true. Any other keyword raises TypeError,
            // as a declared signature would.
            for (auto [k, v] : kw) {
              std::string key = nb::cast<std::string>(k);
              if (key != "default") throw TypeError("Field() got an unexpected keyword argument '" + key + "'");
              spec.default_value = ToValue(v, "default");
            }
            // nanobind provides raw storage, so the object is built in place. Doing this last
            // means that an error in the type or default leaves nothing half built.
            new (self) PyField{std::move(spec)};
          },
          nb::arg("name"), nb::arg("type"), nb::arg("description") = "", nb::arg("kwargs"))
      .def_prop_ro("name", [](const PyField& f) { return f.spec.name; })
      .def_prop_ro("type", [](const PyField& f) { return std::string(llm::FieldTypeName(f.spec.type)); })
      .def_prop_ro("description", [](const PyField& f) { return f.spec.description; })
      .def_prop_ro("has_default", [](const PyField& f) { return f.spec.default_value.has_value(); })
      .def_prop_ro("default", [](const PyField& f) -> nb::object {
        // Raising keeps a field without a default distinct from one whose default is None; test
        // has_default first.
        if (!f.spec.default_value) throw ValueError("field '" + f.spec.name + "' has no default");
        return ToPython(*f.spec.default_value);
      })
      .def("__repr__", [](const PyField& f) {
        std::string out = "Field(" + PythonStringRepr(f.spec.name) + ", " +
                          PythonStringRepr(llm::FieldTypeName(f.spec.type)) + ", " +
                          PythonStringRepr(f.spec.description);
        if (f.spec.default_value) out += ", default=" + PythonRepr(*f.spec.default_value);
        return out + ")";
      });
}

void BindRecordType(nb::module_& m) {
  nb::class_<PyRecordType>(m, "RecordType",
                           "An output record type for with_structured_output; calling it builds a record.")
      .def(
          "__init__",
          [](PyRecordType* self, std::string name, nb::handle fields, std::string description) {
            // Gathers the specs from Field objects and tuples, which may be mixed in one list, and
            // then builds a shared immutable type from them.
            std::vector<llm::FieldSpec> specs;
            // Tested before iterating, so a text, dict or generator gets this message rather than
            // an error about its first item.
            if (!nb::isinstance<nb::list>(fields) && !nb::isinstance<nb::tuple>(fields)) {
              throw TypeError("fields must be a list of Field, not " + TypeName(fields));
            }
            for (nb::handle f : fields) {
              if (nb::isinstance<PyField>(f)) {
                specs.push_back(nb::cast<const PyField&>(f).spec);
              } else if (nb::isinstance<nb::tuple>(f) && (nb::len(f) == 3 || nb::len(f) == 4)) {
                // For example, ("ok", "boolean", "Whether it worked", False) has length 4 and gets
                // the default False; without the last item the field has no default.
                llm::FieldSpec s{nb::cast<std::string>(f[0]), FieldTypeFromPython(f[1]),
                                 nb::cast<std::string>(f[2]), std::nullopt};
                if (nb::len(f) == 4) s.default_value = ToValue(f[3], "default");
                specs.push_back(std::move(s));
              } else {
                throw TypeError("fields must be Field objects or (name, type, description[, default]) tuples, not " +
                                TypeName(f));
              }
            }
            new (self) PyRecordType{std::make_shared<const llm::RecordType>(std::move(name), std::move(specs),
                                                                            std::move(description))};
          },
          nb::arg("name"), nb::arg("fields"), nb::arg("description") = "")
      .def_prop_ro("name", [](const PyRecordType& r) { return r.type->name(); })
      .def_prop_ro("description", [](const PyRecordType& r) { return r.type->description(); })
      .def_prop_ro("fields",
                   [](const PyRecordType& r) {
                     nb::list l;
                     // Each read makes new Field objects from copies, so editing the returned list
                     // does not alter the type.
                     for (const auto& f : r.type->fields()) l.append(nb::cast(PyField{f}));
                     return l;
                   })
      .def(
          "json_schema",
          [](const PyRecordType& r, bool strict) {
            // Going through json.loads gives ordinary dicts and lists that callers can print,
            // change or send on.
            return nb::module_::import_("json").attr("loads")(r.type->JsonSchema(strict).dump());
          },
          nb::arg("strict") = false)
      .def("__call__",
           [](const PyRecordType& r, nb::kwargs kw) {
             // Takes keywords only. Validate runs before the record exists, so values it rejects
             // never become a Record.
             return PyRecord{r.type, r.type->Validate(ToMap(kw, r.type->name()))};
           })
      .def("__repr__", [](const PyRecordType& r) { return "RecordType(" + PythonStringRepr(r.type->name()) + ")"; });
}

void BindRecord(nb::module_& m) {
  nb::class_<PyRecord>(m, "Record", "A filled output record; fields read as attributes or items.")
      .def("__getattr__",
           [](const PyRecord& r, const std::string& name) {
             // Python calls __getattr__ only after normal lookup fails. A field named like a
             // member of the class, such as to_dict, is therefore hidden here and must be read as
             // an item.
             nb::object v = RecordValue(r.values, name);
             if (!v.is_valid()) {
               // It has to be AttributeError: hasattr and getattr with a fallback depend on that
               // type.
               PyErr_SetString(PyExc_AttributeError, (r.type->name() + " has no field '" + name + "'").c_str());
               throw nb::python_error();
             }
             return v;
           })
      .def("__getitem__",
           [](const PyRecord& r, const std::string& name) {
             nb::object v = RecordValue(r.values, name);
             if (!v.is_valid()) throw KeyError(name);
             return v;
           })
      .def("__contains__", [](const PyRecord& r, const std::string& name) { return r.values.Contains(name); })
      .def_prop_ro("record_type", [](const PyRecord& r) { return PyRecordType{r.type}; })
      .def("to_dict", [](const PyRecord& r) { return ToDict(r.values); })
      .def("__eq__",
           [](const PyRecord& a, nb::handle b) {
             // Comparing with anything that is not a record gives False instead of raising. Types
             // are matched by name, so records from two separately built types of the same name
             // are equal when their values are.
             if (!nb::isinstance<PyRecord>(b)) return false;
             const auto& o = nb::cast<const PyRecord&>(b);
             return a.type->name() == o.type->name() && a.values == o.values;
           })
      .def("__repr__", &RecordRepr);
}

void BindChatModel(nb::module_& m) {
  nb::class_<PyChatModel>(m, "ChatModel", "A chat model over a chat-completions service.")
      .def(
          "invoke",
          [](const PyChatModel& self, nb::handle input, nb::kwargs) {
            // Input is converted while the GIL is still held. Other keyword arguments are accepted
            // but have no effect on the request.
            auto messages = MessagesFromPython(input);
            std::optional<llm::UsageAttachment> usage;
            AttachContextUsage(usage);
            // Only the core call runs without the GIL; the Message is built after it has been
            // taken back.
            std::string text = WithoutGil([&] { return self.core->Invoke(messages); });
            return llm::Message{"assistant", std::move(text)};
          },
          nb::arg("input"), nb::arg("kwargs"),
          "Sends a text (one user message) or a list of messages; returns the reply as a Message.")
      .def(
          "with_structured_output",
          [](PyChatModel& self, nb::handle record, std::optional<std::string> method) {
            if (!nb::isinstance<PyRecordType>(record)) {
              throw TypeError("with_structured_output expects a RecordType, not " + TypeName(record));
            }
            const auto& rt = nb::cast<const PyRecordType&>(record);
            // Without a method the structured model shares this model's core. With one it runs on
            // the model WithMethod returns, and self.core stays as it is.
            std::shared_ptr<llm::ChatModel> model = self.core;
            if (method) model = self.core->WithMethod(llm::ParseStructuredOutputMethod(*method));
            // nb::find returns the Python object that already wraps self rather than a copy, so
            // the model property gives back the same object with_structured_output was called on.
            return PyStructuredChatModel{std::make_shared<llm::StructuredChatModel>(model, *rt.type),
                                         nb::borrow(record), nb::find(&self)};
          },
          nb::arg("record"), nb::arg("method") = nb::none(),
          "A model bound to the record type; method \"function_calling\" or \"json_schema\" overrides the model's.")
      .def_prop_ro("model_name", [](const PyChatModel& s) { return s.core->settings().model; })
      .def_prop_ro("max_tokens", [](const PyChatModel& s) { return s.core->settings().max_tokens; })
      .def_prop_ro("temperature", [](const PyChatModel& s) { return s.core->settings().temperature; })
      .def_prop_ro("model_kwargs", &ChatModelKwargsDict)
      .def_prop_ro("timeout", [](const PyChatModel& s) { return s.core->settings().service.http.timeout_seconds; })
      .def_prop_ro("connect_timeout",
                   [](const PyChatModel& s) { return s.core->settings().service.http.connect_timeout_seconds; })
      .def_prop_ro("reply_retries", [](const PyChatModel& s) { return s.core->settings().reply_retries; })
      .def_prop_ro("max_retries", [](const PyChatModel& s) { return s.core->settings().service.http.max_retries; })
      .def_prop_ro("structured_output_method",
                   [](const PyChatModel& s) {
                     return std::string(llm::StructuredOutputMethodName(s.core->settings().structured_output_method));
                   })
      .def("__orvane_core__", [](const PyChatModel& s, const std::string& kind) -> nb::object {
        // Hands the core to other bindings under an agreed name. The core is passed as the base
        // type llm::ChatModel, and whoever unpacks the capsule must expect that type. An unknown
        // kind gives None, so a caller can probe without catching errors.
        if (kind == "chat_model") return MakeCoreCapsule<llm::ChatModel>(s.core, "chat_model");
        return nb::none();
      });
}

void BindAzureChatModel(nb::module_& m) {
  nb::class_<PyAzureChatModel, PyChatModel>(m, "AzureChatModel",
                                            "A chat model served by an Azure deployment.")
      .def(
          "__init__",
          [](PyAzureChatModel* self, std::string azure_endpoint, std::string api_key, std::string api_version,
             std::string azure_deployment, std::optional<std::int64_t> max_tokens, std::optional<double> temperature,
             nb::handle model_kwargs, std::optional<double> timeout, int max_retries, std::string structured_output_method,
             bool verify_tls, std::optional<std::string> ca_bundle, std::optional<double> connect_timeout,
             int reply_retries) {
            // The service settings come first and the options are laid over them; the model is
            // built last, from the finished settings.
            auto s = llm::AzureChatSettings(std::move(azure_endpoint), std::move(api_key), std::move(api_version),
                                            std::move(azure_deployment));
            ApplyModelOptions(s, max_tokens, temperature, model_kwargs, structured_output_method);
            // Replaces the whole http member, so anything to be kept there must be set after this
            // line.
            s.service.http = HttpSettings(timeout, max_retries, verify_tls, ca_bundle, connect_timeout);
            s.reply_retries = reply_retries;
            // The inner braces initialise the PyChatModel base, the outer ones the derived type.
            new (self) PyAzureChatModel{{std::make_shared<llm::CompletionsChatModel>(std::move(s))}};
          },
          nb::kw_only(), nb::arg("azure_endpoint"), nb::arg("api_key"), nb::arg("api_version"),
          nb::arg("azure_deployment"), nb::arg("max_tokens") = nb::none(), nb::arg("temperature") = nb::none(),
          nb::arg("model_kwargs") = nb::none(), nb::arg("timeout") = nb::none(), nb::arg("max_retries") = 2,
          nb::arg("structured_output_method") = "function_calling", nb::arg("verify_tls") = true,
          nb::arg("ca_bundle") = nb::none(), nb::arg("connect_timeout") = nb::none(),
          nb::arg("reply_retries") = llm::kDefaultReplyRetries)
      .def_prop_ro("azure_endpoint", [](const PyAzureChatModel& s) { return s.core->settings().service.base_url; })
      .def_prop_ro("api_version", [](const PyAzureChatModel& s) { return s.core->settings().service.api_version; })
      .def_prop_ro("azure_deployment", [](const PyAzureChatModel& s) { return s.core->settings().model; })
      .def("__repr__", [](const PyAzureChatModel& s) {
        // Shows the deployment alone; the endpoint and the API key stay out of printed objects.
        return "AzureChatModel(azure_deployment=" + PythonStringRepr(s.core->settings().model) + ")";
      });
}

void BindOpenAIChatModel(nb::module_& m) {
  nb::class_<PyOpenAIChatModel, PyChatModel>(m, "OpenAIChatModel",
                                             "A chat model served by OpenAI or an OpenAI-compatible server.")
      .def(
          "__init__",
          [](PyOpenAIChatModel* self, std::optional<std::string> openai_api_key, std::optional<std::string> model,
             std::optional<double> temperature, std::optional<std::int64_t> max_tokens, nb::handle model_kwargs,
             std::optional<std::string> base_url, std::optional<double> timeout, int max_retries,
             std::string structured_output_method, bool verify_tls, std::optional<std::string> ca_bundle,
             std::optional<double> connect_timeout, int reply_retries) {
            // An argument that is given wins even when it is empty: openai_api_key="" does not
            // fall back to the environment and raises on the next line.
            std::string key = openai_api_key ? *openai_api_key : EnvText("OPENAI_API_KEY").value_or("");
            if (key.empty()) throw ValueError("openai_api_key must be given (or set OPENAI_API_KEY)");
            // The binding lets model default to None, so its absence is reported here with a clear
            // message, after the key check.
            if (!model || model->empty()) throw ValueError("model must be given");
            std::string url = base_url ? *base_url : EnvText("OPENAI_BASE_URL").value_or("");
            auto s = llm::OpenAIChatSettings(std::move(key), *model, std::move(url));
            ApplyModelOptions(s, max_tokens, temperature, model_kwargs, structured_output_method);
            // As for Azure, this replaces the whole http member.
            s.service.http = HttpSettings(timeout, max_retries, verify_tls, ca_bundle, connect_timeout);
            s.reply_retries = reply_retries;
            new (self) PyOpenAIChatModel{{std::make_shared<llm::CompletionsChatModel>(std::move(s))}};
          },
          nb::kw_only(), nb::arg("openai_api_key") = nb::none(), nb::arg("model") = nb::none(),
          nb::arg("temperature") = nb::none(), nb::arg("max_tokens") = nb::none(),
          nb::arg("model_kwargs") = nb::none(), nb::arg("base_url") = nb::none(), nb::arg("timeout") = nb::none(),
          nb::arg("max_retries") = 2, nb::arg("structured_output_method") = "function_calling",
          nb::arg("verify_tls") = true, nb::arg("ca_bundle") = nb::none(), nb::arg("connect_timeout") = nb::none(),
          nb::arg("reply_retries") = llm::kDefaultReplyRetries)
      .def_prop_ro("model", [](const PyOpenAIChatModel& s) { return s.core->settings().model; })
      .def_prop_ro("base_url", [](const PyOpenAIChatModel& s) { return s.core->settings().service.base_url; })
      .def("__repr__", [](const PyOpenAIChatModel& s) {
        return "OpenAIChatModel(model=" + PythonStringRepr(s.core->settings().model) + ")";
      });
}

void BindStructuredChatModel(nb::module_& m) {
  nb::class_<PyStructuredChatModel>(m, "StructuredChatModel",
                                    "A chat model bound to an output record type; invoke returns a Record.")
      .def(
          "invoke",
          [](const PyStructuredChatModel& self, nb::handle input, nb::kwargs) {
            auto messages = MessagesFromPython(input);
            // Same order as in ChatModel.invoke: convert, attach the usage scopes, then wait
            // without the GIL.
            std::optional<llm::UsageAttachment> usage;
            AttachContextUsage(usage);
            Map values = WithoutGil([&] { return self.core->Invoke(messages); });
            // The record shares the type held by the caller's own RecordType object, so
            // result.record_type describes the same type that was bound.
            const auto& rt = nb::cast<const PyRecordType&>(self.record_type);
            return PyRecord{rt.type, std::move(values)};
          },
          nb::arg("input"), nb::arg("kwargs"))
      .def_prop_ro("record_type", [](const PyStructuredChatModel& s) { return s.record_type; })
      .def_prop_ro("model", [](const PyStructuredChatModel& s) { return s.model; })
      .def("__orvane_core__", [](const PyStructuredChatModel& s, const std::string& kind) -> nb::object {
        // Asked for a plain chat model, it gives the underlying model without the record binding;
        // the second kind gives the bound one.
        if (kind == "chat_model") return MakeCoreCapsule<llm::ChatModel>(s.core->model(), "chat_model");
        if (kind == "structured_chat_model") {
          return MakeCoreCapsule<llm::StructuredChatModel>(s.core, "structured_chat_model");
        }
        return nb::none();
      });
}

// Usage scopes and the price table.
void BindUsage(nb::module_& m) {
  // The reference is released into a bare handle, so no destructor touches Python after the
  // interpreter has ended. The empty tuple as default lets get() succeed in a context where no
  // scope was ever opened.
  g_scope_var = nb::object(nb::module_::import_("contextvars")
                               .attr("ContextVar")("orvaneai_usage_scopes", nb::arg("default") = nb::tuple()))
                    .release();
  nb::class_<PyUsageScope>(m, "UsageScope",
                           "Counts tokens and cost of every chat call while open (with-statement).")
      .def("__enter__",
           [](PyUsageScope& s) {
             // Also raised after the scope has closed, so the totals of one scope belong to a
             // single with block.
             if (s.entered) throw Error("a usage scope can be entered only once");
             s.entered = s.open = true;
             // Registers the scope in two places: with the core for calls on this thread, and
             // below in the context variable for workers that run in a copy of this context.
             llm::OpenUsageCounter(s.counter);
             nb::object self = nb::find(&s);
             // A new tuple is set instead of changing the old one, because copied contexts share
             // the old value. Entering B inside A turns (A,) into (A, B), and the reset on exit
             // brings back (A,).
             nb::list scopes(g_scope_var.attr("get")());
             scopes.append(self);
             s.token = g_scope_var.attr("set")(nb::tuple(scopes));
             return self;
           })
      .def(
          "__exit__",
          [](PyUsageScope& s, nb::args) {
            // The test keeps a repeated __exit__ from closing the counter twice.
            if (s.open) llm::CloseUsageCounter(s.counter);
            // This flag, not the context variable, is what stops counting through copied contexts,
            // which the reset below cannot reach.
            s.open = false;
            if (s.token.is_valid()) {
              try {
                // contextvars refuses a token made in another context, for instance when enter and
                // exit ran in different ones.
                g_scope_var.attr("reset")(s.token);
              } catch (nb::python_error&) {
                // Left in another context: the closed scope no longer counts anyway.
              }
              s.token = nb::object();
            }
            // A false result lets an exception from the with block carry on to the caller.
            return false;
          },
          nb::arg("args"))
      .def_prop_ro("total_tokens", [](const PyUsageScope& s) { return s.counter->Totals().total_tokens; })
      .def_prop_ro("prompt_tokens", [](const PyUsageScope& s) { return s.counter->Totals().prompt_tokens; })
      .def_prop_ro("completion_tokens", [](const PyUsageScope& s) { return s.counter->Totals().completion_tokens; })
      .def_prop_ro("successful_requests",
                   [](const PyUsageScope& s) { return s.counter->Totals().successful_requests; })
      .def_prop_ro("total_cost", [](const PyUsageScope& s) { return s.counter->Totals().total_cost; })
      .def_prop_ro(
          "steps",
          [](const PyUsageScope& s) {
            // Builds new dicts on each read, so the list is a snapshot and does not grow with
            // later calls.
            nb::list out;
            for (const auto& st : s.counter->Steps()) {
              nb::dict d;
              d["step"] = st.step;
              d["prompt_tokens"] = st.prompt_tokens;
              d["completion_tokens"] = st.completion_tokens;
              d["calls"] = st.calls;
              out.append(d);
            }
            return out;
          },
          "Tokens per step run, in order: dicts of step, prompt_tokens, completion_tokens, calls.")
      .def("__repr__", [](const PyUsageScope& s) {
        // Totals is called once so that both printed numbers come from the same reading.
        auto t = s.counter->Totals();
        return "UsageScope(total_tokens=" + std::to_string(t.total_tokens) +
               ", total_cost=" + PythonFloatRepr(t.total_cost) + ")";
      });

  // The scope returned is not yet open; counting starts with the with statement.
  m.def("usage_scope", [] { return PyUsageScope{}; },
        "A new usage-counting scope: `with usage_scope() as usage: ...`, then read usage.total_tokens and "
        "usage.total_cost.");

  m.def(
      "set_model_prices",
      [](nb::handle prices) {
        // Three forms are told apart by type: None restores the default, a dict is read as the
        // table itself, and anything else is taken as a path.
        if (prices.is_none()) {
          llm::ResetPriceTable();
        } else if (nb::isinstance<nb::dict>(prices)) {
          // ToJson rejects keys that are not str before the table is built, and the active table
          // is set only after FromJson has succeeded.
          llm::SetPriceTable(llm::PriceTable::FromJson(ToJson(prices, "prices")));
        } else {
          // os.fspath accepts texts and path objects and raises TypeError for other values, such
          // as a list.
          nb::object path = nb::module_::import_("os").attr("fspath")(prices);
          llm::SetPriceTable(llm::PriceTable::FromFile(nb::cast<std::string>(path)));
        }
      },
      nb::arg("prices").none(),
      "Replaces the model price table by a mapping or a JSON file of the same form; None restores the default.");
}

// The raw client and the namespaces it hands out (client.chat.completions).
void BindCompletionsClient(nb::module_& m) {
  // The GIL is released inside CreateCompletion, because its arguments and result are Python
  // objects that need it.
  nb::class_<PyCompletions>(m, "ChatCompletions").def("create", &CreateCompletion, nb::arg("kwargs"));
  nb::class_<PyChatNamespace>(m, "ChatNamespace")
      .def_prop_ro("completions", [](const PyChatNamespace& c) { return PyCompletions{c.core}; });

  // Has no constructor, so Python code creates one of the two subclasses below; it carries what
  // they have in common.
  nb::class_<PyCompletionsClient>(m, "ChatCompletionsClient", "A raw chat-completions client.")
      .def_prop_ro("chat", [](const PyCompletionsClient& c) { return PyChatNamespace{c.core}; })
      .def_prop_ro("timeout", [](const PyCompletionsClient& c) { return c.core->settings().http.timeout_seconds; })
      .def_prop_ro("max_retries", [](const PyCompletionsClient& c) { return c.core->settings().http.max_retries; });
}

void BindAzureCompletionsClient(nb::module_& m) {
  nb::class_<PyAzureCompletionsClient, PyCompletionsClient>(m, "AzureChatCompletionsClient")
      .def(
          "__init__",
          [](PyAzureCompletionsClient* self, std::string azure_endpoint, std::string api_key, std::string api_version,
             std::optional<std::string> azure_deployment, double timeout, int max_retries, bool verify_tls,
             std::optional<std::string> ca_bundle) {
            llm::ServiceSettings s;
            s.kind = llm::ServiceKind::kAzure;
            s.base_url = std::move(azure_endpoint);
            s.api_key = std::move(api_key);
            s.api_version = std::move(api_version);
            // The deployment is optional here, unlike in AzureChatModel; None is stored as an
            // empty text.
            s.deployment = azure_deployment.value_or("");
            // The request timeout is always passed, 240 seconds unless the caller changes it, so
            // the shared default does not apply to it. The connect timeout is not passed and does
            // come from the shared settings.
            s.http = HttpSettings(timeout, max_retries, verify_tls, ca_bundle);
            new (self) PyAzureCompletionsClient{{std::make_shared<llm::ChatCompletionsClient>(std::move(s))}};
          },
          nb::kw_only(), nb::arg("azure_endpoint"), nb::arg("api_key"), nb::arg("api_version"),
          nb::arg("azure_deployment") = nb::none(), nb::arg("timeout") = 240.0, nb::arg("max_retries") = 2,
          nb::arg("verify_tls") = true, nb::arg("ca_bundle") = nb::none());
}

void BindOpenAICompletionsClient(nb::module_& m) {
  nb::class_<PyOpenAICompletionsClient, PyCompletionsClient>(m, "OpenAIChatCompletionsClient")
      .def(
          "__init__",
          [](PyOpenAICompletionsClient* self, std::optional<std::string> api_key, std::optional<std::string> base_url,
             double timeout, int max_retries, bool verify_tls, std::optional<std::string> ca_bundle) {
            llm::ServiceSettings s;
            s.kind = llm::ServiceKind::kOpenAI;
            // Argument first, then environment. A missing key raises nothing at this point, unlike
            // in OpenAIChatModel.
            s.api_key = api_key ? *api_key : EnvText("OPENAI_API_KEY").value_or("");
            // Three sources in turn: the argument, OPENAI_BASE_URL if it is not empty, then the
            // built-in default address.
            s.base_url = base_url ? *base_url : EnvText("OPENAI_BASE_URL").value_or(llm::kDefaultOpenAIBaseUrl);
            s.http = HttpSettings(timeout, max_retries, verify_tls, ca_bundle);
            new (self) PyOpenAICompletionsClient{{std::make_shared<llm::ChatCompletionsClient>(std::move(s))}};
          },
          nb::kw_only(), nb::arg("api_key") = nb::none(), nb::arg("base_url") = nb::none(),
          nb::arg("timeout") = 240.0, nb::arg("max_retries") = 2, nb::arg("verify_tls") = true,
          nb::arg("ca_bundle") = nb::none());
}

// The order matters where classes inherit: nanobind must know ChatModel and ChatCompletionsClient
// before the classes derived from them are bound.
void BindChat(nb::module_& m) {
  BindErrorsAndPrices(m);
  BindField(m);
  BindRecordType(m);
  BindRecord(m);
  BindChatModel(m);
  BindAzureChatModel(m);
  BindOpenAIChatModel(m);
  BindStructuredChatModel(m);
  BindUsage(m);
  BindCompletionsClient(m);
  BindAzureCompletionsClient(m);
  BindOpenAICompletionsClient(m);
}

// Registers BindChat when the library is loaded, in the same way as the other parts of the module.
ModulePart part(20, &BindChat);

}  // namespace
}  // namespace orvane::py
