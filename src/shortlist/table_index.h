// The lexical index a table shortlist is drawn from.
//
// One document per table: its name (split into words: "OrderItems" and
// "order_items" both read "order items"), its column names and types, its
// key relations, its comments and those of its columns, and a few distinct
// sample values per column. The documents live in an in-memory SQLite FTS5
// table with the porter stemmer, so "customers" finds a table named
// customer; a question ranks them with bm25(), the table name weighing
// most, then column names, comments, keys and sample values.
//
// Built once from the catalogue and kept as long as the catalogue is (see
// shortlist.h). Thread-safe: searches on one index are serialised.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "sql/database.h"

struct sqlite3;

namespace orvane::shortlist {

class TableIndex {
 public:
  // samples: rows per table name (tables without rows are indexed without
  // values); values_per_column: distinct values kept per column; comments:
  // per table name, the comment text of the table and its columns.
  TableIndex(const std::vector<sql::TableInfo>& tables, const std::map<std::string, sql::ResultSet>& samples,
             int values_per_column, const std::map<std::string, std::string>& comments = {});
  ~TableIndex();
  TableIndex(const TableIndex&) = delete;
  TableIndex& operator=(const TableIndex&) = delete;

  // Up to `limit` table names in order of relevance to the question; empty
  // when no word of the question occurs in any document.
  std::vector<std::string> Rank(std::string_view question, std::size_t limit) const;

  // The catalogue entry of a table the index was built from, or null.
  const sql::TableInfo* Find(const std::string& name) const;
  // Tables that reference `name` by a foreign key (the reverse direction of
  // TableInfo::foreign_keys), in catalogue order.
  const std::vector<std::string>& ReferencedBy(const std::string& name) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  sqlite3* db_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // rowid - 1 -> name
  std::map<std::string, sql::TableInfo> tables_;
  std::map<std::string, std::vector<std::string>> referenced_by_;
};

// The words an identifier is made of, lower-cased and blank-separated:
// "OrderItems" -> "order items", "order_items" -> "order items",
// "HTTPServer2" -> "http server 2".
std::string IdentifierWords(std::string_view name);

// The FTS5 query of a question: each word (letters and digits) as a quoted
// term, OR-ed; "" when the question has no word.
std::string MatchQuery(std::string_view question);

}  // namespace orvane::shortlist
