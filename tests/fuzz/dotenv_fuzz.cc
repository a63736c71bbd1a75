// .env text: any bytes parse; every value taken is text Python's str and
// the environment can hold (UTF-8, no NUL), and skipped lines are numbered
// within the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "settings/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<int> bad;
  auto entries = orvane::settings::ParseDotEnv(text, &bad);
  for (const auto& e : entries) {
    if (e.key.empty() || e.value.find('\0') != std::string::npos || !orvane::IsValidUtf8(e.value))
      __builtin_trap();
  }
  int lines = 1;
  for (char c : text) lines += c == '\n';
  for (int line : bad)
    if (line < 1 || line > lines) __builtin_trap();
  return 0;
}
