/*
 * Gathers the comments of tables and columns into one text per table. CommentQuery picks the SQL
 * for the dialect and gives it the same three result columns throughout, so CatalogComments can
 * fold the rows without knowing which server sent them.
 */
#include "shortlist/catalog_comments.h"

#include "common/python_repr.h"
#include "sql/connection.h"
#include "sql/errors.h"

namespace orvane::shortlist {
namespace {

std::string Literal(const std::string& s, bool backslash_escapes) {
  return sql::CatalogTextLiteral(s, backslash_escapes);
}

// (table, column or NULL, comment) rows of the handle's schema.
std::string CommentQuery(sql::Dialect dialect, const std::string& schema) {
  switch (dialect) {
    case sql::Dialect::kPostgreSQL: {
      std::string ns = schema.empty() ? "current_schema()" : Literal(schema, false);
      // An oid is unique only within one system catalogue, hence the classoid test. objsubid is 0
      // for the relation itself and the attribute number for a column, which separates the two
      // halves of the UNION.
      return "SELECT c.relname, NULL, d.description FROM pg_catalog.pg_description d "
             "JOIN pg_catalog.pg_class c ON c.oid = d.objoid AND d.classoid = 'pg_catalog.pg_class'::regclass "
             "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
             "WHERE d.objsubid = 0 AND n.nspname = " + ns +
             " UNION ALL "
             "SELECT c.relname, a.attname, d.description FROM pg_catalog.pg_description d "
             "JOIN pg_catalog.pg_class c ON c.oid = d.objoid AND d.classoid = 'pg_catalog.pg_class'::regclass "
             "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
             "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = d.objsubid "
             "WHERE d.objsubid > 0 AND n.nspname = " + ns;
    }
    case sql::Dialect::kMySQL: {
      // MySQL by default reads a backslash in a string literal as an escape, so the schema name
      // needs the other quoting mode.
      std::string ns = schema.empty() ? "DATABASE()" : Literal(schema, true);
      // A view's TABLE_COMMENT is the word VIEW, not a comment.
      return "SELECT TABLE_NAME, NULL, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + ns +
             " AND TABLE_TYPE = 'BASE TABLE' AND TABLE_COMMENT <> '' "
             "UNION ALL SELECT TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM information_schema.COLUMNS "
             "WHERE TABLE_SCHEMA = " + ns + " AND COLUMN_COMMENT <> ''";
    }
    case sql::Dialect::kMsSQL: {
      std::string ns = schema.empty() ? "SCHEMA_NAME()" : Literal(schema, false);
      // A property of the table itself has minor_id 0, so the LEFT JOIN leaves the column name
      // NULL, the mark of a table comment.
      return "SELECT o.name, c.name, CAST(p.value AS nvarchar(4000)) FROM sys.extended_properties p "
             "JOIN sys.objects o ON o.object_id = p.major_id "
             "LEFT JOIN sys.columns c ON c.object_id = p.major_id AND c.column_id = p.minor_id AND p.minor_id > 0 "
             "WHERE p.class = 1 AND p.name = 'MS_Description' AND SCHEMA_NAME(o.schema_id) = " + ns;
    }
    case sql::Dialect::kSQLite:
      break;
  }
  // Empty text makes CatalogComments return before it queries anything.
  return "";
}

}  // namespace

std::map<std::string, std::string> CatalogComments(sql::Database& db) {
  std::map<std::string, std::string> out;
  std::string query = CommentQuery(db.dialect(), db.settings().schema);
  if (query.empty()) return out;
  sql::ResultSet rs;
  try {
    rs = db.Query(query);
  } catch (const sql::DatabaseError&) {
    return out;
  }
  for (const auto& row : rs.rows) {
    if (row.size() < 3 || row[0].is_none() || row[2].is_none()) continue;
    // The first row of a table creates an empty text and later rows add lines: (orders, NULL,
    // Sales) then (orders, id, Key) give "Sales" and "id: Key". The queries set no order, so the
    // lines follow the server's.
    std::string& text = out[PythonStr(row[0])];
    if (!text.empty()) text += '\n';
    if (!row[1].is_none()) text += PythonStr(row[1]) + ": ";
    text += PythonStr(row[2]);
  }
  return out;
}

}  // namespace orvane::shortlist
