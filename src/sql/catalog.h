// Reading the catalogue of a database in a few set-wise queries (not one
// per table or column). Internal to the handle.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sql/database.h"

namespace orvane::sql::internal {

struct Catalog {
  std::vector<std::string> names;  // sorted
  std::map<std::string, TableInfo> tables;
};

Catalog LoadCatalog(Database& db, Dialect dialect, const std::string& schema);

// The statement that reads up to n rows of a table (name already quoted).
std::string SampleQuery(Dialect dialect, const std::string& quoted_table, int n);

}  // namespace orvane::sql::internal
