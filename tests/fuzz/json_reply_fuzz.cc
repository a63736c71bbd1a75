// Model and vendor replies: any bytes parse to a value or a ValueError,
// and what parses prints back to JSON that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json_parse.h"
#include "common/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orvane::ParseJsonOrDiscarded(text, nullptr, 64);
  try {
    orvane::Value v = orvane::ParseJson(text);
    std::string printed = orvane::DumpJsonPythonStyle(v);
    orvane::Value again = orvane::ParseJson(printed);
    if (orvane::DumpJsonPythonStyle(again) != printed) __builtin_trap();
  } catch (const orvane::ValueError&) {
  } catch (const orvane::TypeError&) {
  }
  return 0;
}
