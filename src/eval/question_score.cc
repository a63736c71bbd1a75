/*
 * Re-runs a question's gold query and then its executed queries on one database, and turns the
 * results into a verdict, a failure kind and repeat counts. The gold result comes first because
 * each attempt is compared with it as it is run. Errors from either side are caught and recorded,
 * so one bad query does not stop the scoring. The failure kind is decided after the loop, from the
 * recorded attempts and what the run reported about itself.
 */
#include "eval/question_score.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "eval/row_match.h"

namespace orvane::eval {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsUnusableReply(const FlowRun& run) {
  return run.exception_type == "ModelReplyError" || run.exception_message.find("reply does not fit ") != std::string::npos;
}

}  // namespace

bool AdmitsFailure(const std::string& answer) {
  // Typographic apostrophes read as plain ones.
  std::string text;
  std::string lower = Lower(answer);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // These three bytes are the UTF-8 form of the curly apostrophe; the loop's own ++i steps over
    // the third.
    if (lower.compare(i, 3, "\xE2\x80\x99") == 0) {
      text += '\'';
      i += 2;
    } else {
      text += lower[i];
    }
  }
  for (const char* phrase : kFailureAdmissions)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

std::string NormalizedQuery(const std::string& sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish. Letter case is kept, so queries differing only in case are not
      // repeats.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
  return out;
}

QuestionScore ScoreQuestion(const Question& question, FlowRun run, sql::Database& db) {
  QuestionScore score;
  score.question = question;
  score.ordered = question.ordered.value_or(HasOuterOrderBy(question.gold_sql));

  sql::ResultSet gold;
  try {
    // Asking for one row past the limit tells a result that just fits from one that is too long.
    gold = db.Query(question.gold_sql, kMaxComparedRows + 1);
    score.gold_rows = gold.rows.size();
    if (gold.rows.empty()) score.gold_error = "the gold query returns no rows";
    else if (gold.rows.size() > static_cast<std::size_t>(kMaxComparedRows))
      score.gold_error = "the gold query returns more rows than are compared";
  } catch (const std::exception& e) {
    score.gold_error = std::string("the gold query fails: ") + e.what();
  }

  std::vector<std::string> failed;  // normalised texts of failed attempts
  std::size_t executed = std::min(run.executed, run.queries.size());
  for (std::size_t i = 0; i < executed; ++i) {
    Attempt a;
    a.sql = run.queries[i];
    std::string norm = NormalizedQuery(a.sql);
    a.repeats_failed = i > 0 && std::find(failed.begin(), failed.end(), norm) != failed.end();
    try {
      // Thrown inside the try so that a blank query, or one of only semicolons, is recorded as an
      // error without reaching the database.
      if (norm.empty()) throw std::runtime_error("no query: the model's reply gave none");
      sql::ResultSet got = db.Query(a.sql, kMaxComparedRows + 1);
      a.rows = got.rows.size();
      a.outcome = got.rows.empty() ? "empty" : "rows";
      a.matches_gold = score.gold_error.empty() && got.rows.size() <= static_cast<std::size_t>(kMaxComparedRows) &&
                       RowsMatch(gold, got, score.ordered);
    } catch (const std::exception& e) {
      a.outcome = "error";
      a.error = e.what();
    }
    // Added after the repeat check above, so an attempt is compared only with earlier ones.
    if (a.outcome != "rows") failed.push_back(norm);
    // One matching attempt is enough, even if a later one does not match.
    score.correct = score.correct || a.matches_gold;
    score.repeated_failures += a.repeats_failed;
    score.attempts.push_back(std::move(a));
  }
  // The sizes are unsigned, so subtracting from an empty list would wrap round.
  score.corrections = score.attempts.empty() ? 0 : score.attempts.size() - 1;

  bool any_ran = std::any_of(score.attempts.begin(), score.attempts.end(),
                             [](const Attempt& a) { return a.outcome != "error"; });
  // The flow records a SQL reply it could not use as an attempt with an
  // empty query.
  bool only_blank = std::all_of(score.attempts.begin(), score.attempts.end(),
                                [](const Attempt& a) { return NormalizedQuery(a.sql).empty(); });
  // With no attempts, any_ran is false and only_blank is true, so the chain below must test
  // only_blank first: a run whose queries never reached execution is reply_unusable, not
  // sql_never_ran.
  bool raised = !run.exception_type.empty();
  if (raised && !IsUnusableReply(run)) score.failure = "exception";
  else if (raised || run.queries.empty() || only_blank) score.failure = "reply_unusable";
  else if (!any_ran) score.failure = "sql_never_ran";
  else if (run.analysis_ran && !run.analysis_succeeded) score.failure = "analysis_failed";
  bool any_rows = std::any_of(score.attempts.begin(), score.attempts.end(),
                              [](const Attempt& a) { return a.outcome == "rows"; });
  score.total_sql_failure = !raised && !any_rows;
  if (score.total_sql_failure) score.admits_failure = AdmitsFailure(run.final_answer);
  // The move comes last because the checks above still read run.
  score.run = std::move(run);
  return score;
}

}  // namespace orvane::eval
