// How a Python object hands its core object to another extension module.
// Modules do not share bound C++ types; instead an object that wraps a core
// object answers `__orvane_core__(kind)` with a capsule holding a
// std::shared_ptr of that kind ("step", "router", "chat_model", "sql_database").
// The receiving module takes its own reference from the capsule.
//
// The capsule's name says the kind; its pointer is a CoreCapsule that also
// names the C++ type it holds, so a capsule made elsewhere (another library,
// ctypes) or for another type is refused instead of being cast blindly.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include <nanobind/nanobind.h>

namespace orvane::py {

namespace nb = nanobind;

// What a core capsule points to. The layout is fixed (no template) so that
// the receiver can check it before trusting the object.
struct CoreCapsule {
  static constexpr std::uint64_t kMagic = 0x6f7276616e65636fULL;
  std::uint64_t magic = kMagic;
  // typeid(T).name() of the held type: the same text in every module.
  const char* type_name = nullptr;
  std::shared_ptr<void> object;
};

template <class T>
nb::capsule MakeCoreCapsule(std::shared_ptr<T> object, const char* kind) {
  auto* holder = new CoreCapsule{CoreCapsule::kMagic, typeid(T).name(), std::move(object)};
  return nb::capsule(holder, kind, [](void* p) noexcept { delete static_cast<CoreCapsule*>(p); });
}

// The core object of `obj` of the given kind, or nullptr when obj does not
// wrap one (no __orvane_core__, None for this kind, or a capsule that is not
// a core capsule of exactly type T).
template <class T>
std::shared_ptr<T> CoreObjectFrom(nb::handle obj, const char* kind) {
  PyObject* method = PyObject_GetAttrString(obj.ptr(), "__orvane_core__");
  if (!method) {
    PyErr_Clear();
    return nullptr;
  }
  nb::object m = nb::steal(method);
  nb::object cap = m(kind);
  if (cap.is_none() || !PyCapsule_IsValid(cap.ptr(), kind)) return nullptr;
  auto* holder = static_cast<CoreCapsule*>(PyCapsule_GetPointer(cap.ptr(), kind));
  if (!holder || holder->magic != CoreCapsule::kMagic || !holder->type_name ||
      std::strcmp(holder->type_name, typeid(T).name()) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  return std::static_pointer_cast<T>(holder->object);
}

}  // namespace orvane::py
