/*
 * Turns the scores of evaluated questions into totals, a JSON report, progress lines and a
 * terminal table. Summarize() comes first: ReportJson() and TerminalTable() take its result and
 * expect it to stem from the same scores. Verdict() supplies the word that all three outputs show
 * for a question, and Shown() fits free text into one line. A question with a gold_error counts as
 * asked but not as scored, so it does not affect accuracy. RedactUrl() stands apart and masks the
 * password in a URL.
 */
#include "eval/eval_report.h"

#include <algorithm>
#include <cstdio>

namespace orvane::eval {
namespace {

using Json = nlohmann::ordered_json;

// Works on its own copy, since sorting reorders it. {5, 1, 3} gives 3; {4, 1, 3, 2} gives (2 + 3)
// / 2 = 2.5; an empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The order of the tests matters: a failed run shows its failure even when the gold query failed
// too, and an unscored question is not called wrong.
std::string Verdict(const QuestionScore& s) {
  if (!s.failure.empty()) return s.failure;
  if (!s.gold_error.empty()) return "unscored";
  return s.correct ? "ok" : "wrong";
}

// Each line break or tab becomes one space, so the text stays on one line and keeps its length.
// The limit counts bytes, with the three dots included.
std::string Shown(const std::string& text) {
  std::string one;
  for (char c : text) one += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  if (one.size() <= kShownQuestionChars) return one;
  // one[cut] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's first byte: with a two-byte letter at cut - 1 and cut, the whole letter goes.
  std::size_t cut = kShownQuestionChars - 3;
  while (cut > 0 && (static_cast<unsigned char>(one[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return one.substr(0, cut) + "...";
}

// Cuts the result at 511 bytes, so callers append question text outside it. The arguments must
// match the format exactly; a std::string has to be passed as c_str().
std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// An unknown value is written as null, so that a reader can tell it from a real 0.
Json OptionalNumber(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

EvalSummary Summarize(const std::vector<QuestionScore>& scores) {
  EvalSummary s;
  // Each known kind starts at 0, so the report lists kinds that did not occur and the at() lookup
  // in TerminalTable() finds its key.
  for (const char* kind : kFailureKinds) s.failures[kind] = 0;
  std::vector<double> attempts, calls, prompt, completion, seconds;
  for (const auto& q : scores) {
    ++s.questions;
    if (q.gold_error.empty()) {
      ++s.scored;
      // Counted only among scored questions, so correct never exceeds scored.
      s.correct += q.correct;
    }
    if (!q.failure.empty()) ++s.failures[q.failure];
    s.total_sql_failures += q.total_sql_failure;
    // An absent answer to whether the failure was admitted counts as not admitted.
    s.admitted_failures += q.admits_failure.value_or(false);
    s.attempts += q.attempts.size();
    s.corrections += q.corrections;
    s.repeated_failures += q.repeated_failures;
    s.chat_calls += q.run.chat_calls;
    s.prompt_tokens += q.run.prompt_tokens;
    s.completion_tokens += q.run.completion_tokens;
    // Stays absent until some question has a cost, then sums the known ones: 0.02, absent and 0.03
    // give 0.05.
    if (q.run.cost) s.cost = s.cost.value_or(0) + *q.run.cost;
    s.seconds += q.run.seconds;
    attempts.push_back(static_cast<double>(q.attempts.size()));
    calls.push_back(static_cast<double>(q.run.chat_calls));
    prompt.push_back(static_cast<double>(q.run.prompt_tokens));
    completion.push_back(static_cast<double>(q.run.completion_tokens));
    seconds.push_back(q.run.seconds);
  }
  // Left absent when nothing was scored, which avoids dividing by zero. With 5 questions, 4 scored
  // and 3 correct it is 3 / 4 = 0.75.
  if (s.scored) s.accuracy = static_cast<double>(s.correct) / static_cast<double>(s.scored);
  // Filled by position, so the order here decides which figure each member receives.
  s.median = {Median(attempts), Median(calls), Median(prompt), Median(completion), Median(seconds)};
  return s;
}

Json QuestionJson(const QuestionScore& s) {
  Json attempts = Json::array();
  for (const auto& a : s.attempts) {
    Json j = {{"sql", a.sql}, {"outcome", a.outcome}, {"rows", a.rows}, {"matches_gold", a.matches_gold},
              {"repeats_failed", a.repeats_failed}};
    // The key is present only when there is an error text, unlike the question's own "failure" and
    // "gold_error", which are written as null.
    if (!a.error.empty()) j["error"] = a.error;
    attempts.push_back(std::move(j));
  }
  // The ordered JSON type keeps keys in the order written here. "sql_attempts" counts the score's
  // own list, not the local array of the same name that is moved into "attempts".
  Json j = {{"id", s.question.id},
            {"question", s.question.question},
            {"db", s.question.db},
            {"gold_sql", s.question.gold_sql},
            {"ordered", s.ordered},
            {"gold_rows", s.gold_rows},
            {"gold_error", s.gold_error.empty() ? Json(nullptr) : Json(s.gold_error)},
            {"verdict", Verdict(s)},
            {"correct", s.correct},
            {"failure", s.failure.empty() ? Json(nullptr) : Json(s.failure)},
            {"total_sql_failure", s.total_sql_failure},
            {"admits_failure", s.admits_failure ? Json(*s.admits_failure) : Json(nullptr)},
            {"sql_attempts", s.attempts.size()},
            {"corrections", s.corrections},
            {"repeated_failed_queries", s.repeated_failures},
            {"attempts", std::move(attempts)},
            {"final_answer", s.run.final_answer},
            {"analysis_ran", s.run.analysis_ran},
            {"analysis_succeeded", s.run.analysis_succeeded},
            {"exception", s.run.exception_type.empty()
                              ? Json(nullptr)
                              : Json{{"type", s.run.exception_type}, {"message", s.run.exception_message}}},
            {"chat_calls", s.run.chat_calls},
            {"prompt_tokens", s.run.prompt_tokens},
            {"completion_tokens", s.run.completion_tokens},
            {"cost", OptionalNumber(s.run.cost)},
            {"seconds", s.run.seconds}};
  return j;
}

Json ReportJson(const EvalSetting& setting, const std::vector<QuestionScore>& scores, const EvalSummary& s) {
  Json failures = Json::object();
  for (const auto& [kind, n] : s.failures) failures[kind] = n;
  Json summary = {{"questions", s.questions},
                  {"scored", s.scored},
                  {"correct", s.correct},
                  {"execution_accuracy", OptionalNumber(s.accuracy)},
                  {"failures", std::move(failures)},
                  {"total_sql_failures", s.total_sql_failures},
                  {"admitted_failures", s.admitted_failures},
                  {"sql_attempts", s.attempts},
                  {"corrections", s.corrections},
                  {"repeated_failed_queries", s.repeated_failures},
                  {"chat_calls", s.chat_calls},
                  {"prompt_tokens", s.prompt_tokens},
                  {"completion_tokens", s.completion_tokens},
                  {"cost", OptionalNumber(s.cost)},
                  {"seconds", s.seconds},
                  {"median", {{"sql_attempts", s.median.attempts},
                              {"chat_calls", s.median.chat_calls},
                              {"prompt_tokens", s.median.prompt_tokens},
                              {"completion_tokens", s.median.completion_tokens},
                              {"seconds", s.median.seconds}}}};
  // Created as an array so that an empty run gives [] and not null.
  Json questions = Json::array();
  for (const auto& q : scores) questions.push_back(QuestionJson(q));
  return {{"questions_file", setting.questions_file},
          {"database", setting.database},
          {"model", setting.model},
          {"summary", std::move(summary)},
          {"questions", std::move(questions)}};
}

std::string ProgressLine(std::size_t index, std::size_t count, const QuestionScore& s) {
  // Prompt tokens are aligned right and completion tokens left, so the plus signs of successive
  // lines stand under each other while the numbers fit their widths.
  return Format("[%zu/%zu] %-15s %2zu sql %3lld calls %7lld+%-5lld tok %7.1f s  ", index, count, Verdict(s).c_str(),
                s.attempts.size(), static_cast<long long>(s.run.chat_calls),
                static_cast<long long>(s.run.prompt_tokens), static_cast<long long>(s.run.completion_tokens),
                s.run.seconds) +
         Shown(s.question.question);
}

std::string TerminalTable(const std::vector<QuestionScore>& scores, const EvalSummary& s) {
  std::string out = Format("%-12s %-15s %4s %5s %5s %8s %6s %8s  %s\n", "id", "verdict", "sql", "fix", "calls",
                           "prompt", "compl", "seconds", "question");
  // An id is flattened by Shown() and then cut to 12 bytes, the width of its column. The temporary
  // strings behind c_str() live until the whole expression has been evaluated.
  for (const auto& q : scores)
    out += Format("%-12s %-15s %4zu %5zu %5lld %8lld %6lld %8.1f  ", Shown(q.question.id).substr(0, 12).c_str(),
                  Verdict(q).c_str(), q.attempts.size(), q.corrections, static_cast<long long>(q.run.chat_calls),
                  static_cast<long long>(q.run.prompt_tokens), static_cast<long long>(q.run.completion_tokens),
                  q.run.seconds) +
           Shown(q.question.question) + "\n";
  // Accuracy is a fraction, so it is scaled for display: 3 of 4 prints as "3/4 = 75.0%".
  out += s.accuracy ? Format("execution accuracy: %zu/%zu = %.1f%%", s.correct, s.scored, 100 * *s.accuracy)
                    : std::string("execution accuracy: no question could be scored");
  if (s.questions > s.scored) out += Format(" (%zu unscored: the gold query gave no rows)", s.questions - s.scored);
  out += "\nfailures:";
  // Follows the order of kFailureKinds, zeros included. A kind outside that list would appear in
  // the JSON report but not here.
  for (const char* kind : kFailureKinds) out += Format(" %s %zu", kind, s.failures.at(kind));
  out += Format("\ntotal SQL failures: %zu, their answers admitting it: %zu\n", s.total_sql_failures,
                s.admitted_failures);
  out += Format("SQL attempts %zu, corrections %zu, repeating a failed query %zu\n", s.attempts, s.corrections,
                s.repeated_failures);
  // The inner Format() result is a temporary that lasts until the outer call has returned, so the
  // pointer taken from it stays valid.
  out += Format("chat calls %lld, tokens %lld prompt + %lld completion, cost %s, %.1f s\n",
                static_cast<long long>(s.chat_calls), static_cast<long long>(s.prompt_tokens),
                static_cast<long long>(s.completion_tokens),
                s.cost ? Format("%.4f", *s.cost).c_str() : "unknown (no price for the model)", s.seconds);
  // With an even number of questions a median can fall on a half, hence one decimal for attempts
  // and calls; token counts are rounded to whole numbers.
  out += Format("median per question: %.1f SQL attempts, %.1f calls, %.0f prompt + %.0f completion tokens, %.1f s\n",
                s.median.attempts, s.median.chat_calls, s.median.prompt_tokens, s.median.completion_tokens,
                s.median.seconds);
  return out;
}

// Masks what stands between the first ':' and the last '@' of the part before the path:
// "app:pw@db:3306" becomes "app:***@db:3306". A URL without a scheme, user part or password is
// returned unchanged.
std::string RedactUrl(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t end = url.find('/', start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' is taken because a password may itself contain one; the search stays within the
  // authority, so an '@' in the path doesn't count.
  std::size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  std::size_t colon = authority.find(':');
  // A colon after the '@' belongs to the port, as in "app@db:3306", so there is no password to
  // mask.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

}  // namespace orvane::eval
