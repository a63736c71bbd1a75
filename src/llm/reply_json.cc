#include "llm/reply_json.h"

#include <algorithm>

#include "common/json_parse.h"
#include "common/json_text.h"

namespace orvane::llm {

std::string EscapeRawControlCharacters(std::string_view text, std::size_t* depth) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  bool escaped = false;  // the previous byte inside a string was a backslash
  std::size_t level = 0, deepest = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++level);
      } else if ((c == ']' || c == '}') && level > 0) {
        --level;
      }
      out.push_back(ch);
      continue;
    }
    if (escaped) {
      // The byte after a backslash is the escape's own; a raw control
      // character there stays invalid, as it is for the lenient peers.
      escaped = false;
      out.push_back(ch);
      continue;
    }
    if (c == '\\') {
      escaped = true;
      out.push_back(ch);
    } else if (c == '"') {
      in_string = false;
      out.push_back(ch);
    } else if (c < 0x20) {
      AppendJsonControlEscape(out, c);
    } else {
      out.push_back(ch);
    }
  }
  if (depth) *depth = deepest;
  return out;
}

nlohmann::ordered_json ParseReplyJson(std::string_view text, std::string* problem) {
  std::size_t depth = 0;
  std::string escaped = EscapeRawControlCharacters(text, &depth);
  if (depth > kMaxReplyJsonDepth) {
    if (problem) *problem = "it nests deeper than " + std::to_string(kMaxReplyJsonDepth) + " levels";
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  // The shared parse: linear in the members (the ordered map's own insert
  // searches every member before it), with the parser's message for the
  // model to read when it is asked again.
  return ParseJsonOrDiscarded(escaped, problem, kMaxReplyJsonDepth, /*parser_message=*/true);
}

}  // namespace orvane::llm
