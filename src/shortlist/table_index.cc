/*
 * Builds a full-text index with one document per table and ranks tables against a question. The
 * constructor splits names into words, collects keys and sample values, and inserts a row whose
 * rowid is the table's position in names_ plus one; Rank turns the question into an FTS5 query and
 * maps the rowids back to names. Table entries and reverse foreign keys are kept beside the SQLite
 * data for Find and ReferencedBy. After construction nothing in the index changes, and a mutex
 * guards the one connection that searches share.
 */
#include "shortlist/table_index.h"

#include <sqlite3.h>

#include <cctype>
#include <set>
#include <unordered_set>

#include "common/errors.h"
#include "common/python_repr.h"

namespace orvane::shortlist {
namespace {

// Weights of the five document columns in bm25(): name, columns, keys,
// comments, sample values.
constexpr const char* kRankQuery =
    "SELECT rowid FROM doc WHERE doc MATCH ?1 ORDER BY bm25(doc, 10.0, 4.0, 1.5, 2.0, 1.0) LIMIT ?2";
// The longest sample value kept in a document (bytes); longer texts are
// prose whose words would drown the table's own.
constexpr std::size_t kValueMaxBytes = 60;

// Words so common in questions that they say nothing about a table.
const std::unordered_set<std::string>& StopWords() {
  // Entries must be lower case, since MatchQuery lowers a word before it looks here. The lone "s"
  // and "t" are what an apostrophe splits off, as in "what's" and "don't".
  static const std::unordered_set<std::string> words = {
      "a",    "an",   "the",  "of",    "in",   "on",    "at",   "for",  "to",    "and",  "or",   "is",
      "are",  "was",  "were", "be",    "how",  "what",  "which", "who", "whom",  "whose", "when", "where",
      "why",  "me",   "all",  "each",  "every", "with", "by",   "from", "that",  "this", "these", "those",
      "do",   "does", "did",  "we",    "i",    "you",   "they", "it",   "its",   "their", "there", "have",
      "has",  "had",  "show", "list",  "give", "find",  "return", "tell", "please", "than", "as",  "any",
      "s",    "t",    "can",  "could", "would", "should", "will", "not", "no",    "also", "them", "our",
      "my",   "your", "his",  "her",   "about", "into", "over", "under", "between", "per", "whats"};
  return words;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters; counting them as word bytes keeps such
// a character in one piece.
bool WordByte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

void Check(int rc, sqlite3* db, const char* what) {
  // sqlite3_step reports success as ROW or DONE, the other calls as OK, so one helper serves them
  // all.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw Error(std::string("the table index could not ") + what + ": " + sqlite3_errmsg(db));
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  // When this throws, the destructor does not run, but a failed prepare leaves stmt null, so there
  // is nothing to finalize.
  Statement(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, "prepare"); }
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string IdentifierWords(std::string_view name) {
  std::string out;
  auto push_break = [&] {
    // Together with the trim at the end, this rules out leading, double and trailing blanks.
    // MatchQuery relies on that when it splits the result.
    if (!out.empty() && out.back() != ' ') out += ' ';
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!WordByte(c)) {
      push_break();
      continue;
    }
    if (i > 0) {
      unsigned char p = static_cast<unsigned char>(name[i - 1]);
      bool lower_to_upper = std::islower(p) && std::isupper(c);
      // In a run of capitals the last one belongs to the next word. For "HTTPServer2" the break
      // comes before S, since P and S are upper case and e is lower case; the step from r to 2 is
      // then a digit edge, giving "http server 2".
      bool acronym_end = std::isupper(p) && std::isupper(c) && i + 1 < name.size() &&
                         std::islower(static_cast<unsigned char>(name[i + 1]));
      bool digit_edge = (std::isdigit(p) != 0) != (std::isdigit(c) != 0) && p < 0x80 && c < 0x80 && WordByte(p);
      if (lower_to_upper || acronym_end || digit_edge) push_break();
    }
    out += c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string MatchQuery(std::string_view question) {
  // Each word as written (sample values such as "K7Q-2291" are indexed so)
  // and the parts it splits into as an identifier ("customerId").
  std::set<std::string> seen;
  std::string out;
  auto add = [&](const std::string& w) {
    // The insert into seen comes last, so a word is recorded only when it is really added, and its
    // second occurrence is dropped.
    if (w.empty() || StopWords().count(w) || !seen.insert(w).second) return;
    if (!out.empty()) out += " OR ";
    // The quotes make FTS5 take the word as text, so a question holding NOT or NEAR cannot act as
    // query syntax.
    out += '"' + w + '"';  // a word holds no quote
  };
  std::size_t i = 0;
  while (i < question.size()) {
    while (i < question.size() && !WordByte(static_cast<unsigned char>(question[i]))) ++i;
    std::size_t start = i;
    while (i < question.size() && WordByte(static_cast<unsigned char>(question[i]))) ++i;
    if (start == i) continue;
    std::string_view raw = question.substr(start, i - start);
    std::string lower;
    for (char c : raw) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Worked through, "list customerId" drops list as a stop word, adds "customerid" here and then
    // its parts "customer" and "id", all joined with OR.
    add(lower);
    std::string parts = IdentifierWords(raw);
    for (std::size_t p = 0; p < parts.size();) {
      std::size_t end = parts.find(' ', p);
      if (end == std::string::npos) end = parts.size();
      std::string part = parts.substr(p, end - p);
      // A lone letter split off a code ("K7Q") matches everything.
      if (part.size() > 1 || std::isdigit(static_cast<unsigned char>(part[0]))) add(part);
      p = end + 1;
    }
  }
  return out;
}

TableIndex::TableIndex(const std::vector<sql::TableInfo>& tables,
                       const std::map<std::string, sql::ResultSet>& samples, int values_per_column,
                       const std::map<std::string, std::string>& comments) {
  Check(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db_, "open");
  // The destructor does not run for a constructor that throws, so the handler below closes the
  // connection. insert lives inside the try block and is finalized before that, as sqlite3_close
  // needs.
  try {
    Check(sqlite3_exec(db_,
                       "CREATE VIRTUAL TABLE doc USING fts5(name, columns, keys, comments, vals, "
                       "tokenize = 'porter unicode61 remove_diacritics 2')",
                       nullptr, nullptr, nullptr),
          db_, "create its table (is FTS5 compiled into SQLite?)");
    // One transaction around the inserts spares a commit per table.
    Check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    Statement insert(db_,
                     "INSERT INTO doc(rowid, name, columns, keys, comments, vals) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto& t : tables) {
      // The name goes in before the row is bound, so names_.size() is this table's rowid: the
      // first table gets 1, and Rank reads names_[0] for it.
      names_.push_back(t.name);
      tables_.emplace(t.name, t);
      std::vector<std::string> columns, keys, values;
      // The type's words are searchable as well: customerId of type varchar(20) is indexed as
      // "customer id varchar 20".
      for (const auto& c : t.columns) columns.push_back(IdentifierWords(c.name) + " " + IdentifierWords(c.type));
      for (const auto& k : t.primary_key) keys.push_back(IdentifierWords(k));
      for (const auto& fk : t.foreign_keys) {
        keys.push_back(IdentifierWords(fk.ref_table));
        // One entry per foreign key, so a table with two keys to the same target is listed twice.
        // The target need not be in the index itself.
        referenced_by_[fk.ref_table].push_back(t.name);
      }
      if (auto it = samples.find(t.name); it != samples.end() && values_per_column > 0) {
        const sql::ResultSet& rs = it->second;
        for (std::size_t c = 0; c < rs.columns.size(); ++c) {
          std::set<std::string> distinct;
          for (const auto& row : rs.rows) {
            if (c >= row.size() || row[c].is_none()) continue;
            std::string v = PythonStr(row[c]);
            if (v.empty() || v.size() > kValueMaxBytes) continue;
            // The size test comes before the insert, so the set stops at values_per_column and the
            // values kept are the first distinct ones in row order.
            if (distinct.size() < static_cast<std::size_t>(values_per_column) && distinct.insert(v).second)
              values.push_back(v);
          }
        }
      }
      std::string name = IdentifierWords(t.name);
      // The tokenizer treats the commas as separators, so they add no terms.
      std::string cols = Join(columns, " , ");
      std::string key = Join(keys, " , ");
      std::string vals = Join(values, " , ");
      sqlite3_bind_int64(insert.stmt, 1, static_cast<sqlite3_int64>(names_.size()));
      // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on these loop
      // locals.
      sqlite3_bind_text(insert.stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert.stmt, 3, cols.data(), static_cast<int>(cols.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert.stmt, 4, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      auto comment = comments.find(t.name);
      if (comment != comments.end())
        sqlite3_bind_text(insert.stmt, 5, comment->second.data(), static_cast<int>(comment->second.size()),
                          SQLITE_TRANSIENT);
      else
        sqlite3_bind_text(insert.stmt, 5, "", 0, SQLITE_STATIC);
      sqlite3_bind_text(insert.stmt, 6, vals.data(), static_cast<int>(vals.size()), SQLITE_TRANSIENT);
      Check(sqlite3_step(insert.stmt), db_, "add a table");
      // Parameters can be bound again only after a reset, so the next table depends on this.
      sqlite3_reset(insert.stmt);
    }
    Check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

TableIndex::~TableIndex() { sqlite3_close(db_); }

std::vector<std::string> TableIndex::Rank(std::string_view question, std::size_t limit) const {
  std::vector<std::string> out;
  std::string query = MatchQuery(question);
  if (query.empty() || limit == 0) return out;
  // The connection was opened with SQLITE_OPEN_NOMUTEX, so this lock is what keeps two searches
  // apart. select is declared after it and is therefore finalized while the lock is still held.
  std::lock_guard lock(mu_);
  // bm25() gives better matches smaller numbers, so the query's ascending order puts the best
  // table first.
  Statement select(db_, kRankQuery);
  sqlite3_bind_text(select.stmt, 1, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(select.stmt, 2, static_cast<sqlite3_int64>(limit));
  while (true) {
    int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_DONE) break;
    Check(rc, db_, "search");
    sqlite3_int64 id = sqlite3_column_int64(select.stmt, 0);
    // Turns the 1-based rowid back into a position in names_.
    if (id >= 1 && static_cast<std::size_t>(id) <= names_.size()) out.push_back(names_[static_cast<std::size_t>(id - 1)]);
  }
  return out;
}

const sql::TableInfo* TableIndex::Find(const std::string& name) const {
  auto it = tables_.find(name);
  // The pointer leads into tables_, so it is valid for as long as the index is.
  return it == tables_.end() ? nullptr : &it->second;
}

const std::vector<std::string>& TableIndex::ReferencedBy(const std::string& name) const {
  // A static empty list lets the method return a reference for an unknown name too.
  static const std::vector<std::string> none;
  auto it = referenced_by_.find(name);
  return it == referenced_by_.end() ? none : it->second;
}

}  // namespace orvane::shortlist
