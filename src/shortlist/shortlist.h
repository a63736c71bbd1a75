// The table shortlist: what the table picker and the question rewrite see
// of a database whose schema is too large to show whole.
//
// Contract:
// - Below the budget nothing changes. When the schema text of all tables
//   (what the picker would send) counts at most
//   DatabaseSettings::shortlist_token_budget tokens (llm::CountTokens), or
//   the budget is 0, ShortlistFor() returns nullopt and the caller sends
//   exactly what it sent before.
// - Above it, ShortlistFor() returns a subset of `candidates` (the state's
//   table list), in the candidates' own order: the shortlist_size tables
//   that rank best for the question in the lexical index (table_index.h),
//   then the tables joined by a foreign key, in either direction, to the
//   first shortlist_join_hits of them, at most shortlist_join_max of those.
//   When no word of the question occurs in the index, the tables that most
//   others reference stand in for the ranking, so the model still sees a
//   bounded list.
// - The index and the token count of the full schema are built once per
//   handle and cached with its schema cache (Database::StoreDerived): a
//   Refresh() or an expired catalogue rebuilds them on the next question.
//
// Thread-safe; blocks on the database while the index is built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/database.h"

namespace orvane::shortlist {

class TableIndex;

// What is cached per handle.
struct ShortlistState {
  std::size_t full_schema_tokens = 0;
  std::shared_ptr<const TableIndex> index;  // null when under the budget
};

// Builds (or takes from the handle's cache) the state above.
std::shared_ptr<const ShortlistState> StateFor(const std::shared_ptr<sql::Database>& db);

// The shortlist for a question, or nullopt when the full schema fits the
// budget (see the contract above).
std::optional<std::vector<std::string>> ShortlistFor(const std::shared_ptr<sql::Database>& db,
                                                     std::string_view question,
                                                     const std::vector<std::string>& candidates);

// The selection itself over a built index (no budget check).
std::vector<std::string> SelectTables(const TableIndex& index, std::string_view question,
                                      const std::vector<std::string>& candidates,
                                      const sql::DatabaseSettings& settings);

}  // namespace orvane::shortlist
