// How a Python object hands its core object to another extension module.
// Modules do not share bound C++ types; instead an object that wraps a core
// object answers `__orvane_core__(kind)` with a capsule holding a
// std::shared_ptr of that kind ("step", "router", "chat_model", "sql_database").
// The receiving module takes its own reference from the capsule.
#pragma once

#include <memory>
#include <string>

#include <nanobind/nanobind.h>

namespace orvane::py {

namespace nb = nanobind;

template <class T>
nb::capsule MakeCoreCapsule(std::shared_ptr<T> object, const char* kind) {
  auto* holder = new std::shared_ptr<T>(std::move(object));
  return nb::capsule(holder, kind, [](void* p) noexcept {
    delete static_cast<std::shared_ptr<T>*>(p);
  });
}

// The core object of `obj` of the given kind, or nullptr when obj does not
// wrap one. T must be the type the capsule was made with.
template <class T>
std::shared_ptr<T> CoreObjectFrom(nb::handle obj, const char* kind) {
  PyObject* method = PyObject_GetAttrString(obj.ptr(), "__orvane_core__");
  if (!method) {
    PyErr_Clear();
    return nullptr;
  }
  nb::object m = nb::steal(method);
  nb::object cap = m(kind);
  if (cap.is_none()) return nullptr;
  void* p = PyCapsule_GetPointer(cap.ptr(), kind);
  if (!p) {
    PyErr_Clear();
    return nullptr;
  }
  return *static_cast<std::shared_ptr<T>*>(p);
}

}  // namespace orvane::py
