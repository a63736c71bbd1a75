// Database URLs: any text parses or fails with an Error, and the redacted
// form never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "sql/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    orvane::sql::ParseDatabaseUrl(text);
  } catch (const orvane::Error&) {
  }
  orvane::sql::RedactedUrl(text);
  return 0;
}
