/*
 * Writes lines to Python's standard error, trims text to a byte budget, and replaces interpreter
 * state for the life of a guard object. Apart from CutText, the code here needs the GIL.
 */
#include "cli/console_io.h"

namespace orvane::py::cli {

void PrintError(const std::string& line) {
  std::string text = line + "\n";
  // Invalid UTF-8 becomes U+FFFD instead of raising, so a damaged message still prints.
  nb::object s = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!s.is_valid()) throw nb::python_error();
  nb::module_::import_("sys").attr("stderr").attr("write")(s);
}

std::string CutText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // A UTF-8 continuation byte is 10xxxxxx: back off to the start of the
  // character the budget ends inside.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // With max_bytes 2, "aé" (3 bytes) backs off from 2 to 1 and gives "a ..."; the suffix is
  // outside the budget.
  return std::string(text.substr(0, end)) + " ...";
}

StdoutSilenced::StdoutSilenced() : sys_(nb::module_::import_("sys")) {
  saved_ = sys_.attr("stdout");
  sys_.attr("stdout") = nb::module_::import_("io").attr("StringIO")();
}

StdoutSilenced::~StdoutSilenced() {
  // Runs during unwinding too: keep any pending Python error intact.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (PySys_SetObject("stdout", saved_.ptr()) != 0) PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

UsageScope::UsageScope() {
  scope_ = nb::module_::import_("orvaneai.query_flow.flow_nodes").attr("usage_scope")();
  counter_ = scope_.attr("__enter__")();
}

UsageScope::~UsageScope() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  try {
    // The three None arguments report a normal exit, even while a C++ exception unwinds.
    scope_.attr("__exit__")(nb::none(), nb::none(), nb::none());
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("orvaneai: leaving the usage scope");
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace orvane::py::cli
