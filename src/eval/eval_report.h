// The eval command's report: totals over the scored questions, the JSON
// report file, the short table for the terminal and the progress line
// printed as each question finishes.
//
// Totals: questions, scored questions (gold query returned rows), correct
// ones and execution accuracy (correct / scored; unset with none scored),
// failures by kind (question_score.h), total SQL failures and how many of
// their answers admit it, SQL attempts, corrections, corrections repeating
// a failed query, chat calls, prompt and completion tokens, cost (unset
// when no question's price was known), wall seconds; and medians per
// question of attempts, chat calls, prompt tokens, completion tokens and
// seconds (over all questions, scored or not; the mean of the middle two
// for an even count).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eval/question_score.h"

namespace orvane::eval {

inline constexpr const char* kFailureKinds[] = {"reply_unusable", "sql_never_ran", "analysis_failed", "exception"};

// The widest question text shown in the terminal table and progress lines.
inline constexpr std::size_t kShownQuestionChars = 48;

struct Medians {
  double attempts = 0, chat_calls = 0, prompt_tokens = 0, completion_tokens = 0, seconds = 0;
};

struct EvalSummary {
  std::size_t questions = 0;
  std::size_t scored = 0;
  std::size_t correct = 0;
  std::optional<double> accuracy;
  std::map<std::string, std::size_t> failures;  // every kind of kFailureKinds, 0 included
  std::size_t total_sql_failures = 0;
  std::size_t admitted_failures = 0;
  std::size_t attempts = 0;
  std::size_t corrections = 0;
  std::size_t repeated_failures = 0;
  std::int64_t chat_calls = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::optional<double> cost;
  double seconds = 0;
  Medians median;
};

EvalSummary Summarize(const std::vector<QuestionScore>& scores);

// Where the run came from, for the report's head.
struct EvalSetting {
  std::string questions_file;
  std::string database;  // the URL template with any password left out
  std::string model;
};

nlohmann::ordered_json QuestionJson(const QuestionScore& score);
nlohmann::ordered_json ReportJson(const EvalSetting& setting, const std::vector<QuestionScore>& scores,
                                  const EvalSummary& summary);

// "[3/30] ok     2 sql  5 calls  1830+120 tok   12.4 s  How many ..." :
// position, verdict (ok, wrong, unscored, or the failure kind), numbers.
std::string ProgressLine(std::size_t index, std::size_t count, const QuestionScore& score);

// One line per question and a totals block; lines end in '\n'.
std::string TerminalTable(const std::vector<QuestionScore>& scores, const EvalSummary& summary);

// A URL with the password of its user part replaced by "***".
std::string RedactUrl(const std::string& url);

}  // namespace orvane::eval
