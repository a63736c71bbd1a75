// Scoring one question: what the flow did (a FlowRun the caller read off
// the flow's final state and its own counters) measured against the gold
// query on the same database.
//
// The executed queries are the flow's generated queries that reached the
// execution step (the first `executed` of them, in order). Each is run
// again here, read-only, to get its rows, so the comparison sees values
// rather than the text the flow showed the model; one that fails again
// counts as an error, one without rows as empty.
//
// Per question:
// - correct: the gold query ran and returned rows, and some executed query
//   returned the same rows (row_match.h). A gold query that fails or
//   returns no rows makes the question unscored ("gold_error"), since no
//   answer could be shown right.
// - failure: the first that applies of
//     "exception"       the run raised (other than an unusable reply),
//     "reply_unusable"  a model reply could not be used (a ModelReplyError,
//                       or an error saying the reply does not fit its
//                       record), or no attempt carried a query (the flow
//                       records an unusable SQL reply as an empty one),
//     "sql_never_ran"   no executed query ran without an error,
//     "analysis_failed" the analysis code ran and failed at the end,
//   or "" for none. A wrong but running query is not a failure kind: it
//   shows in `correct`.
// - total SQL failure: the run did not raise and no executed query
//   returned rows (none at all included): the flow counts an empty result
//   as a failed attempt and gives up the same way. Then admits_failure
//   says whether the final answer says it found nothing (it contains one
//   of kFailureAdmissions, compared case-insensitively), else it is unset.
// - attempts: executed queries (an empty one counts as an error); corrections: attempts after the first;
//   repeated_failures: corrections whose text equals an earlier failed
//   attempt's (error or no rows), compared after trimming, collapsing
//   blank runs and dropping a trailing ';'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eval/question_set.h"
#include "sql/database.h"

namespace orvane::eval {

inline constexpr const char* kFailureAdmissions[] = {
    "could not", "couldn't", "cannot", "can't", "unable", "not able", "failed", "failure", "error",
    "no data", "no result", "not possible", "sorry", "apolog", "not available", "did not return",
    "didn't return", "no rows", "not find", "no information", "no matching", "none found",
    "no records"};

// The longest list of rows kept per query when re-running it; beyond it
// the query's rows count as not matching.
inline constexpr long kMaxComparedRows = 100000;

// What the caller read off one run of the flow.
struct FlowRun {
  std::vector<std::string> queries;  // generated_sql_query, in order
  std::size_t executed = 0;          // how many of them reached execution
  std::string final_answer;
  bool analysis_ran = false;
  bool analysis_succeeded = false;
  std::string exception_type;  // "" when the run did not raise
  std::string exception_message;
  std::int64_t chat_calls = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::optional<double> cost;  // unset when the model's price is unknown
  double seconds = 0;
};

struct Attempt {
  std::string sql;
  std::string outcome;  // "rows", "empty" or "error"
  std::string error;    // the engine's message for "error"
  std::size_t rows = 0;
  bool matches_gold = false;
  bool repeats_failed = false;
};

struct QuestionScore {
  Question question;
  bool ordered = false;
  std::string gold_error;  // why the question is unscored; "" when scored
  std::size_t gold_rows = 0;
  bool correct = false;
  std::string failure;
  bool total_sql_failure = false;
  std::optional<bool> admits_failure;
  std::vector<Attempt> attempts;
  std::size_t corrections = 0;
  std::size_t repeated_failures = 0;
  FlowRun run;
};

// Whether the text owns up to not having an answer (kFailureAdmissions).
bool AdmitsFailure(const std::string& answer);

// The text queries compare by for repeats.
std::string NormalizedQuery(const std::string& sql);

// Runs the gold query and the executed queries on db. Blocks on the
// database; never throws for a query's own failure (that is recorded).
QuestionScore ScoreQuestion(const Question& question, FlowRun run, sql::Database& db);

}  // namespace orvane::eval
