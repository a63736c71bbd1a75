// Reading the JSON a chat model writes (function-call arguments, JSON
// content) as leniently as the common client libraries do: control
// characters written raw inside strings (a literal line break in a code
// string, a tab) are taken as the characters they are, the way Python's
// json.loads(..., strict=False) takes them. Everything else is plain JSON.
//
// The reading is linear in the text and bounded in nesting depth, so a
// reply made of deep brackets gets a clear problem, never a deep recursion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::llm {

// Deeper nesting than this in a model's JSON is refused: no record the
// system asks for nests more than a few levels.
inline constexpr std::size_t kMaxReplyJsonDepth = 128;

// The text with every raw control character (below U+0020) inside a JSON
// string replaced by its escape ("\n", "\t", "\u001f", ...). Bytes outside
// strings, escapes already written and all other bytes are kept as they
// are. The nesting depth of arrays and objects outside strings is measured
// on the way; *depth receives the largest.
std::string EscapeRawControlCharacters(std::string_view text, std::size_t* depth = nullptr);

// The parsed value, or a discarded value with *problem saying why (the
// parser's message, or the nesting limit).
nlohmann::ordered_json ParseReplyJson(std::string_view text, std::string* problem);

}  // namespace orvane::llm
