// Whether a query's rows are the gold query's rows.
//
// Rows match when both results have the same number of columns and the
// same rows as multisets, column order ignored: each row is compared as the
// multiset of its cells, so `SELECT name, id` matches `SELECT id, name`.
// (A row whose cells are the same values in another arrangement also
// matches; with named, typed columns this leniency does not change a
// verdict in practice.) Column names never count: aliases are free.
//
// Ordered questions: when the gold query's outermost statement ends in
// ORDER BY (one outside every parenthesis: not in a subquery or a window),
// or the question says "ordered": true, the order of rows is part of the
// answer and rows must match position by position; "ordered": false turns
// this off for a gold query whose ORDER BY only breaks ties.
//
// Cells compare by value, not by how an engine types them: integers,
// booleans (as 0/1), exact decimals and floats compare as numbers (integral
// values exactly; others rounded to kSignificantDigits significant digits,
// so PostgreSQL's numeric average equals SQLite's float); dates and times
// compare as their ISO text, so a PostgreSQL date equals the same date that
// SQLite keeps as text; NULL equals only NULL.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"
#include "sql/connection.h"

namespace orvane::eval {

inline constexpr int kSignificantDigits = 6;

// Whether the outermost statement has an ORDER BY clause (strings, quoted
// names and comments are skipped).
bool HasOuterOrderBy(std::string_view sql);

// The cell's comparison key (equal keys: equal cells).
std::string CellKey(const Value& cell);

bool RowsMatch(const sql::ResultSet& gold, const sql::ResultSet& got, bool ordered);

}  // namespace orvane::eval
