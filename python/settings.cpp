// orvaneai.settings: the Azure OpenAI deployment records AzureOpenAIChat35
// and AzureOpenAIChat4. Importing the module loads the .env file (without
// overriding variables already set) and captures the eight CHAT_* variables
// once as the records' defaults.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "common/convert.h"
#include "common/core_object.h"
#include "common/errors.h"
#include "common/dotenv_sync.h"
#include "common/module_support.h"
#include "settings/azure_deployment.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

using settings::AzureDeployment;
using settings::kAzureDeploymentFields;

// One bound type per record; both hold the same four fields.
template <int kTag>
struct Record {
  // The tag makes Record<35> and Record<4> separate C++ types, which lets each be bound as its own
  // Python class.
  AzureDeployment d;
  static const char* Name() { return kTag == 35 ? "AzureOpenAIChat35" : "AzureOpenAIChat4"; }
  static const AzureDeployment& Defaults() {
    const auto& c = settings::CaptureDefaultsOnce();
    return kTag == 35 ? c.chat35 : c.chat4;
  }
};

std::string TypeNameOf(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// None becomes nullopt, while an empty str stays a set value. The constructor and the property
// setters both convert through here, so they reject wrong types with the same message.
std::optional<std::string> FieldValue(nb::handle v, std::string_view field) {
  if (v.is_none()) return std::nullopt;
  if (!PyUnicode_Check(v.ptr()))
    throw TypeError(std::string(field) + " must be a str or None, not " + TypeNameOf(v));
  return nb::cast<std::string>(v);
}

nb::object ToPy(const std::optional<std::string>& v) {
  return v ? nb::object(nb::str(v->data(), v->size())) : nb::none();
}

template <class R>
void BindRecord(nb::module_& m) {
  // The lambdas below capture this string by value because Python calls them long after BindRecord
  // has returned.
  const std::string cls_name = R::Name();
  nb::class_<R> cls(m, R::Name(),
                    "Settings of one Azure OpenAI chat-model deployment. Fields left out take "
                    "the defaults read from the environment when the module loaded.");
  cls.def(
      "__init__",
      [cls_name](R* self, nb::args args, nb::kwargs kwargs) {
        // Work on a copy, so the captured defaults stay as they were for later records. An
        // argument given as None still replaces its default and leaves the field unset.
        AzureDeployment d = R::Defaults();
        // This check has to come before the loop, which uses i as an index into
        // kAzureDeploymentFields.
        if (args.size() > kAzureDeploymentFields.size()) {
          throw TypeError(cls_name + "() takes at most 4 positional arguments (" +
                          std::to_string(args.size()) + " given)");
        }
        for (std::size_t i = 0; i < args.size(); ++i)
          *d.Field(kAzureDeploymentFields[i]) = FieldValue(args[i], kAzureDeploymentFields[i]);
        for (auto [k, v] : kwargs) {
          std::string key = nb::cast<std::string>(k);
          // An unknown name is refused first, then one already filled by position: with two
          // positional arguments, fields 0 and 1 are taken, so a keyword naming field 1 raises
          // TypeError.
          auto* field = d.Field(key);
          if (!field) throw TypeError(cls_name + "() got an unexpected keyword argument '" + key + "'");
          for (std::size_t i = 0; i < args.size(); ++i)
            if (kAzureDeploymentFields[i] == key)
              throw TypeError(cls_name + "() got multiple values for argument '" + key + "'");
          *field = FieldValue(v, key);
        }
        // nanobind passes __init__ storage that holds no object yet, hence placement new. It comes
        // last, so an argument error is thrown before any record exists.
        new (self) R{std::move(d)};
      },
      nb::sig("def __init__(self, azure_endpoint: str | None = ..., api_key: str | None = ..., "
              "api_version: str | None = ..., azure_deployment: str | None = ...) -> None"));
  for (std::string_view f : kAzureDeploymentFields) {
    // An owned copy gives def_prop_rw a terminated string and gives both lambdas a name of their
    // own. They dereference Field(name) unchecked, which relies on Field knowing each listed name.
    std::string name(f);
    // FieldValue runs before the assignment, so a value of the wrong type raises TypeError and the
    // field keeps its old value.
    cls.def_prop_rw(
        name.c_str(), [name](const R& r) { return ToPy(*r.d.Field(name)); },
        [name](R& r, nb::handle v) { *r.d.Field(name) = FieldValue(v, name); });
  }
  // Readable as a name-to-value map: dict(record), {**record}, record["api_key"].
  cls.def("keys", [](const R&) {
       nb::list out;
       for (auto f : kAzureDeploymentFields) out.append(nb::str(f.data(), f.size()));
       return out;
     })
      .def("__getitem__",
           [](const R& r, const std::string& key) {
             const auto* field = r.d.Field(key);
             // Only an unknown name raises KeyError; a known field that is unset reads as None.
             if (!field) throw KeyError(key);
             return ToPy(*field);
           })
      .def("__iter__", [](nb::handle self) { return nb::iter(self.attr("keys")()); })
      .def("__len__", [](const R&) { return kAzureDeploymentFields.size(); })
      .def("__contains__", [](const R& r, nb::handle key) {
        // The type check comes first so that a key such as 5 answers False instead of failing in
        // the cast.
        return PyUnicode_Check(key.ptr()) && r.d.Field(nb::cast<std::string>(key)) != nullptr;
      })
      .def("to_dict", [](const R& r) { return ToDict(r.d.ToMap()); },
           "The four fields as a dict, in field order.")
      .def("__eq__", [](const R& a, nb::handle b) {
        R* other = nullptr;
        // The two record classes are distinct types, so an AzureOpenAIChat35 never equals an
        // AzureOpenAIChat4, even with the same four values.
        return nb::try_cast<R*>(b, other) && other && a.d == other->d;
      })
      // The key never appears in a repr: it would end up in logs and tracebacks.
      .def("__repr__", [cls_name](const R& r) {
        std::string out = cls_name + "(";
        for (std::size_t i = 0; i < kAzureDeploymentFields.size(); ++i) {
          auto f = kAzureDeploymentFields[i];
          const auto& v = *r.d.Field(f);
          if (i) out += ", ";
          out += std::string(f) + "=";
          // The None test precedes the masking, so a repr still tells an unset key (api_key=None)
          // from a set one (api_key='***').
          if (!v) out += "None";
          else if (f == "api_key") out += "'***'";
          else out += nb::cast<std::string>(nb::repr(nb::str(v->data(), v->size())));
        }
        return out + ")";
      })
      // Other modules take the record's core settings through the capsule
      // protocol (common/core_object.h), kind "azure_deployment".
      .def("__orvane_core__", [](const R& r, const std::string& kind) -> nb::object {
        if (kind != "azure_deployment") return nb::none();
        // The capsule gets its own copy of the settings; setting a field on the record afterwards
        // does not change a capsule already handed out.
        return MakeCoreCapsule(std::make_shared<AzureDeployment>(r.d), "azure_deployment");
      });
  // Records compare by value and their fields can be set, so a hash could change while a record
  // sits in a dict or set. None makes them unhashable.
  cls.attr("__hash__") = nb::none();
}

}  // namespace
}  // namespace orvane::py

NB_MODULE(settings, m) {
  orvane::py::InitModule(m);
  const auto& captured = orvane::settings::CaptureDefaultsOnce();
  // Python's os.environ is filled once, when os is first imported, and does not follow later
  // changes to the process environment by itself.
  orvane::py::MirrorIntoOsEnviron(captured.dotenv);
  orvane::py::BindRecord<orvane::py::Record<35>>(m);
  orvane::py::BindRecord<orvane::py::Record<4>>(m);
}
