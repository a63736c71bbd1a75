// What every extension module does at import: route the core's printed
// lines to the host's sys.stdout and its log records to Python's logging,
// and map core errors to Python exception types (one place, errors.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace orvane::py {

namespace nb = nanobind;

// Call first thing in NB_MODULE.
void InitModule(nb::module_& m);

// Registers the translator from core errors to Python exceptions.
void RegisterExceptionTranslators();

}  // namespace orvane::py
