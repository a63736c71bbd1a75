// The comments a schema's authors wrote on tables and columns (PostgreSQL
// COMMENT ON, MySQL COMMENT '...', SQL Server MS_Description), read in one
// set-wise query for the shortlist's index. SQLite has none.
#pragma once

#include <map>
#include <string>

#include "sql/database.h"

namespace orvane::shortlist {

// Per table name, its comment and its columns' comments ("column: text"),
// one per line. Best effort: comments only help the ranking, so a database
// that refuses the query (permissions, an engine without the views) gives
// an empty map.
std::map<std::string, std::string> CatalogComments(sql::Database& db);

}  // namespace orvane::shortlist
