// The tool definition file: any bytes load as plain data or fail with an
// Error, within the size, depth and alias limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "picker/yaml_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    orvane::picker::ParseYaml(text, "fuzz.yaml");
  } catch (const orvane::Error&) {
  }
  return 0;
}
