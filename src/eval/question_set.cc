/*
 * Parses question files into Question records and builds the database URL for each one.
 * LoadQuestions reads the bytes and hands them to ParseQuestions, which picks the format from the
 * first non-blank character and passes each object to FromEntry. Each layer adds its own place to
 * the error text: the path, then the line or list position, then the member at fault.
 */
#include "eval/question_set.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace orvane::eval {
namespace {

using Json = nlohmann::json;

Question FromEntry(const Json& entry, std::size_t position, const std::string& where) {
  if (!entry.is_object()) throw ValueError(where + ": expected a JSON object");
  // Null counts as missing. A required text made only of blanks is refused, but an accepted value
  // is returned untrimmed.
  auto text = [&](const char* key, bool required) -> std::string {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
      if (required) throw ValueError(where + ": \"" + key + "\" is missing");
      return "";
    }
    if (!it->is_string()) throw ValueError(where + ": \"" + key + "\" must be a string");
    std::string value = it->get<std::string>();
    if (required && value.find_first_not_of(" \t\r\n") == std::string::npos)
      throw ValueError(where + ": \"" + key + "\" is empty");
    return value;
  };
  Question q;
  q.question = text("question", true);
  q.gold_sql = text("gold_sql", true);
  q.db = text("db", false);
  // The position serves as the id unless the entry gives its own below; ids are not checked for
  // duplicates.
  q.id = std::to_string(position);
  if (auto it = entry.find("id"); it != entry.end() && !it->is_null()) {
    if (it->is_string()) q.id = it->get<std::string>();
    else if (it->is_number_integer()) q.id = std::to_string(it->get<long long>());
    else throw ValueError(where + ": \"id\" must be a string or an integer");
  }
  if (auto it = entry.find("ordered"); it != entry.end() && !it->is_null()) {
    if (!it->is_boolean()) throw ValueError(where + ": \"ordered\" must be true or false");
    q.ordered = it->get<bool>();
  }
  return q;
}

Json ParseOne(std::string_view text, const std::string& where) {
  // With exceptions turned off, the parser returns a discarded value on bad input, which becomes a
  // ValueError carrying the place.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ValueError(where + ": not valid JSON");
  return j;
}

}  // namespace

std::vector<Question> ParseQuestions(std::string_view text) {
  std::vector<Question> out;
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) throw ValueError("the question file is empty");
  if (text[start] == '[') {
    Json list = ParseOne(text, "the question list");
    if (!list.is_array()) throw ValueError("the question list: not valid JSON");
    for (std::size_t i = 0; i < list.size(); ++i)
      out.push_back(FromEntry(list[i], i + 1, "question " + std::to_string(i + 1)));
  } else {
    std::size_t line_no = 0, pos = 0;
    // A text ending in a newline gives one last empty line, which is skipped; the loop ends
    // because pos becomes size + 1.
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      ++line_no;
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
        std::string where = "line " + std::to_string(line_no);
        out.push_back(FromEntry(ParseOne(line, where), out.size() + 1, where));
      }
      pos = end + 1;
    }
  }
  // Reached by an empty list, "[]".
  if (out.empty()) throw ValueError("the question file holds no questions");
  return out;
}

std::vector<Question> LoadQuestions(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError(path + ": cannot be read");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  try {
    return ParseQuestions(buffer.str());
  } catch (const ValueError& e) {
    throw ValueError(path + ": " + e.what());
  }
}

std::string DatabaseUrlFor(const std::string& url_template, const Question& question) {
  static constexpr std::string_view kPlaceholder = "{db}";
  // Without the placeholder the question's db is neither used nor checked.
  if (url_template.find(kPlaceholder) == std::string::npos) return url_template;
  const std::string& name = question.db;
  if (name.empty())
    throw ValueError("question " + question.id + " names no \"db\", but the database URL has {db} in it");
  if (name.find_first_of("/?#@:% \t\r\n\\") != std::string::npos || name.find("..") != std::string::npos)
    throw ValueError("question " + question.id + ": \"db\" must be a plain database name, not '" + name + "'");
  std::string url;
  std::size_t pos = 0;
  // The search runs over the template, not the result, so inserted names are not scanned again.
  // With the name shop, "a/{db}/{db}.db" grows to "a/shop", then "a/shop/shop", and the return
  // adds the tail ".db".
  for (std::size_t hit; (hit = url_template.find(kPlaceholder, pos)) != std::string::npos;
       pos = hit + kPlaceholder.size())
    url += url_template.substr(pos, hit - pos) + name;
  return url + url_template.substr(pos);
}

}  // namespace orvane::eval
