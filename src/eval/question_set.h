// Question files for the eval command, and the database each question uses.
//
// A question file is either JSON lines (one object per non-blank line) or
// one JSON list of objects. Each object has "question" and "gold_sql"
// (non-empty strings) and may have "db" (the database it is asked about,
// a name substituted into the --db URL), "id" (a string or number naming
// it in the report; default: its 1-based position) and "ordered" (true or
// false: whether the order of the gold rows is part of the answer; default:
// decided from the gold query, see row_match.h). Other members are kept
// out of the way: ignored.
//
// A malformed file is refused whole, with the line (JSON lines) or the
// position in the list of the first bad entry, so nothing half-loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::eval {

struct Question {
  std::string id;
  std::string question;
  std::string gold_sql;
  std::string db;  // "" when the file names none
  std::optional<bool> ordered;
};

// Throws ValueError naming the entry and what is wrong with it.
std::vector<Question> ParseQuestions(std::string_view text);
// Reads the file; ValueError when it cannot be read or parsed (the message
// starts with the path).
std::vector<Question> LoadQuestions(const std::string& path);

// The database URL for a question: every "{db}" in url_template replaced
// by the question's db. A template without "{db}" is used as it is for
// every question. ValueError when the template has "{db}" and the
// question names no database, or when the name carries characters that
// could reach beyond one name in a URL ('/', '?', '#', '@', ':', '%',
// blanks, "..").
std::string DatabaseUrlFor(const std::string& url_template, const Question& question);

}  // namespace orvane::eval
