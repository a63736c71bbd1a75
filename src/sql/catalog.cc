/*
 * Reads a schema's tables, columns, primary keys and foreign keys into one Catalog, with a loader
 * per dialect that LoadCatalog chooses. The loaders share a pattern: list the table names, create
 * an entry for each, then attach column and key rows to those entries. Rows for a table outside
 * that list are dropped, so names and tables stay in step. Multi-column keys arrive as several
 * rows, or as number lists from PostgreSQL, and are put together here in key order. SampleQuery is
 * separate and just builds the text of a row-sampling query.
 */
#include "sql/catalog.h"

#include <algorithm>
#include <unordered_map>

#include "common/python_repr.h"
#include "sql/connection.h"

namespace orvane::sql::internal {
namespace {

std::string Literal(const std::string& s, bool backslash_escapes = false) {
  return sql::CatalogTextLiteral(s, backslash_escapes);
}

std::string Text(const Value& v) {
  // Text passes through unchanged, NULL becomes an empty text, and other values are written the
  // way Python's str() would.
  if (auto* s = v.get_if<std::string>()) return *s;
  if (v.is_none()) return "";
  return PythonStr(v);
}

// Text(v), moving the text out of the value when it holds one.
std::string Take(Value& v) {
  // The cell is left without its text, so a row's cell may be taken once only.
  if (auto* s = v.get_if<std::string>()) return std::move(*s);
  return Text(v);
}

bool Truthy(const Value& v) {
  // Flags can arrive as text, depending on the server: "t" or "YES" is true, while "f" and "NO"
  // are false although they are not empty.
  if (auto* s = v.get_if<std::string>()) return *s == "YES" || *s == "1" || *s == "t" || *s == "true";
  return v.Truthy();
}

// Splits "{a,b}" or "a,b" lists of names from the catalogue.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  std::string body = s;
  // Drops the outer braces of a PostgreSQL array. The text {id,"a,b"} becomes id,"a,b" and ends as
  // two names, id and a,b, because the comma inside quotes does not split.
  if (!body.empty() && body.front() == '{') body = body.substr(1, body.size() - 2);
  bool quoted = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      // Inside quotes a doubled quote stands for one quote character; a single one ends the quoted
      // part.
      if (quoted && i + 1 < body.size() && body[i + 1] == '"') {
        cur += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == '\\' && quoted && i + 1 < body.size()) {
      // A backslash inside quotes takes the next character literally, so an escaped quote does not
      // end the name.
      cur += body[++i];
    } else if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last name has no comma after it and is added here. An empty body, from {} or an empty
  // text, gives no names at all.
  if (!body.empty()) out.push_back(cur);
  return out;
}

// "{1,3}" (an int2vector or int2[] as text) -> {1, 3}.
std::vector<int> ParseIntArray(const std::string& s) {
  std::vector<int> out;
  int v = 0;
  bool any = false;
  for (char c : s) {
    // Whatever is not a digit ends a number, so braces, commas and blanks all work as separators:
    // {2,13} gives 2 at the comma and 13 at the closing brace.
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      any = true;
    } else if (any) {
      out.push_back(v);
      v = 0;
      any = false;
    }
  }
  // Text without a closing brace, such as "1 3", still has its last number pending here.
  if (any) out.push_back(v);
  return out;
}

Catalog Postgres(Database& db, const std::string& schema) {
  std::string ns = schema.empty() ? "current_schema()" : Literal(schema);
  // Three set-wise queries in one round trip: tables, columns, keys. Key
  // columns come as attribute numbers, named from the column list here;
  // only references into another schema are named by the server. Tables
  // and columns come unsorted: LoadCatalog sorts the names, and each
  // table's columns are put in order here, which costs less than the
  // server sorting every column of the schema by table name.
  std::vector<std::string> q = {
      // The privilege test looks each relation up again; OFFSET 0 keeps it
      // to the schema's relations (the planner would test every relation
      // in the database before joining the schema).
      "SELECT t.relname FROM (SELECT c.oid, c.relname FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = " + ns + " AND c.relkind IN ('r','v','m','f','p') OFFSET 0) t "
      "WHERE pg_catalog.has_table_privilege(t.oid, 'SELECT')",
      "SELECT c.relname, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, a.attnum "
      "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = " + ns + " AND c.relkind IN ('r','v','m','f','p') AND a.attnum > 0 "
      "AND NOT a.attisdropped",
      "SELECT c.relname, k.contype, k.conkey::text, rc.relname, k.confkey::text, "
      "CASE WHEN k.contype = 'f' AND rc.relnamespace <> c.relnamespace THEN "
      "ARRAY(SELECT a.attname FROM unnest(k.confkey) WITH ORDINALITY u(n, i) "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n ORDER BY u.i)::text END "
      "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "LEFT JOIN pg_catalog.pg_class rc ON rc.oid = k.confrelid "
      "WHERE n.nspname = " + ns + " AND k.contype IN ('p','f') ORDER BY c.relname, k.contype DESC, k.conname"};
  // The results come back by position: rs[0] tables, rs[1] columns, rs[2] keys. A change to the
  // order of q must be matched below.
  auto rs = db.QueryBatch(q);
  Catalog cat;
  for (auto& r : rs[0].rows) cat.names.push_back(Take(r[0]));
  // Creating the entries up front means a table without columns or keys is still in the catalogue,
  // and the later loops can use find() to leave out relations that are not listed.
  for (const auto& name : cat.names) cat.tables[name].name = name;
  // Every relation of the schema, readable or not (a foreign key may name
  // the columns of a table the login cannot read), with its columns by
  // attribute number. A table's rows mostly come together, so the last
  // table's entry is kept at hand.
  using Numbered = std::vector<std::pair<int, ColumnInfo>>;
  std::unordered_map<std::string, Numbered> columns;
  // Points at a value inside the unordered_map. That stays valid when the map grows, because
  // rehashing does not move its elements.
  Numbered* current = nullptr;
  std::string current_table;
  for (auto& r : rs[1].rows) {
    std::string table = Take(r[0]);
    if (!current || table != current_table) {
      current = &columns[table];
      // The move must follow the lookup above, which still needs the text of table.
      current_table = std::move(table);
    }
    int number = r[4].is_int() ? static_cast<int>(r[4].AsInt()) : 0;
    current->push_back({number, ColumnInfo{Take(r[1]), Take(r[2]), Truthy(r[3])}});
  }
  auto by_number = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Sorting by attribute number serves two readers: the binary search in names_of and the final
  // copy, which should give the columns in table order. The check skips the sort for lists that
  // are in order already.
  for (auto& [table, list] : columns)
    if (!std::is_sorted(list.begin(), list.end(), by_number)) std::sort(list.begin(), list.end(), by_number);
  auto names_of = [&](const std::string& table, const std::string& keys) {
    std::vector<std::string> out;
    auto found = columns.find(table);
    for (int k : ParseIntArray(keys)) {
      const ColumnInfo* col = nullptr;
      if (found != columns.end()) {
        auto& list = found->second;
        // Attribute numbers have gaps once a column is dropped (1, 3, 4 after dropping 2), so a
        // number cannot be used as an index and is searched for.
        auto at = std::lower_bound(list.begin(), list.end(), k, [](const auto& e, int n) { return e.first < n; });
        if (at != list.end() && at->first == k) col = &at->second;
      }
      // The key's own order is kept: with 1 = id and 2 = region, the text {2,1} gives region, id.
      // A number without a column is written as digits, so the two column lists of a foreign key
      // still line up.
      out.push_back(col ? col->name : std::to_string(k));
    }
    return out;
  };
  for (const auto& r : rs[2].rows) {
    std::string table = Text(r[0]);
    auto it = cat.tables.find(table);
    if (it == cat.tables.end()) continue;
    if (Text(r[1]) == "p") {
      it->second.primary_key = names_of(table, Text(r[2]));
    } else {
      // The server names the columns only for a table in another schema, as the second query
      // covers this schema alone. A NULL here means the numbers in r[4] can be looked up in
      // columns.
      std::vector<std::string> ref_cols =
          r[5].is_none() ? names_of(Text(r[3]), Text(r[4])) : SplitList(Text(r[5]));
      it->second.foreign_keys.push_back({names_of(table, Text(r[2])), Text(r[3]), std::move(ref_cols)});
    }
  }
  // Must stay after the key loop: the columns are moved out here, and names_of would find empty
  // names afterwards.
  for (auto& [table, list] : columns) {
    auto it = cat.tables.find(table);
    if (it == cat.tables.end()) continue;
    it->second.columns.reserve(list.size());
    for (auto& [number, col] : list) it->second.columns.push_back(std::move(col));
  }
  return cat;
}

Catalog MySQL(Database& db, const std::string& schema) {
  std::string ns = schema.empty() ? "DATABASE()" : Literal(schema, true);
  std::vector<std::string> q = {
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + ns + " ORDER BY 1",
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = " + ns + " ORDER BY TABLE_NAME, ORDINAL_POSITION",
      "SELECT TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
      "FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = " + ns +
      " AND (CONSTRAINT_NAME = 'PRIMARY' OR REFERENCED_TABLE_NAME IS NOT NULL) "
      "ORDER BY TABLE_NAME, CONSTRAINT_NAME = 'PRIMARY' DESC, CONSTRAINT_NAME, ORDINAL_POSITION"};
  // As in the PostgreSQL loader, the results are read by their position in q.
  auto rs = db.QueryBatch(q);
  Catalog cat;
  for (const auto& r : rs[0].rows) cat.names.push_back(Text(r[0]));
  for (const auto& name : cat.names) cat.tables[name].name = name;
  for (const auto& r : rs[1].rows) {
    auto it = cat.tables.find(Text(r[0]));
    // Using find() instead of operator[] avoids creating a table entry that has no counterpart in
    // cat.names.
    if (it == cat.tables.end()) continue;
    it->second.columns.push_back({Text(r[1]), Text(r[2]), Text(r[3]) == "NO"});
  }
  std::string last_table, last_constraint;
  for (const auto& r : rs[2].rows) {
    auto it = cat.tables.find(Text(r[0]));
    if (it == cat.tables.end()) continue;
    std::string cons = Text(r[1]);
    // MySQL gives every primary key the constraint name PRIMARY. The query orders its rows by
    // position, so appending builds the key in the right order.
    if (cons == "PRIMARY") {
      it->second.primary_key.push_back(Text(r[2]));
      continue;
    }
    // One row holds one column pair, and the query's ordering puts the rows of a constraint
    // together. A new key starts when table or constraint changes: two rows of fk_a with columns x
    // and y become one key on (x, y). The table is compared too, so that equal constraint names on
    // two tables are not merged.
    if (Text(r[0]) != last_table || cons != last_constraint)
      it->second.foreign_keys.push_back({{}, Text(r[3]), {}});
    auto& fk = it->second.foreign_keys.back();
    fk.columns.push_back(Text(r[2]));
    fk.ref_columns.push_back(Text(r[4]));
    last_table = Text(r[0]);
    last_constraint = cons;
  }
  return cat;
}

Catalog SQLite(Database& db) {
  auto names = db.Query(
      "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  auto cols = db.Query(
      "SELECT m.name, p.name, p.type, p.\"notnull\", p.pk FROM sqlite_master m "
      "JOIN pragma_table_info(m.name) p WHERE m.type IN ('table','view') AND m.name NOT LIKE 'sqlite_%' "
      "ORDER BY m.name, p.cid");
  auto fks = db.Query(
      "SELECT m.name, f.id, f.\"from\", f.\"table\", f.\"to\" FROM sqlite_master m "
      "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' "
      "ORDER BY m.name, f.id, f.seq");
  Catalog cat;
  for (const auto& r : names.rows) cat.names.push_back(Text(r[0]));
  for (const auto& name : cat.names) cat.tables[name].name = name;
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> pks;
  for (const auto& r : cols.rows) {
    auto it = cat.tables.find(Text(r[0]));
    if (it == cat.tables.end()) continue;
    it->second.columns.push_back({Text(r[1]), Text(r[2]), r[3].Truthy()});
    // pk is the 1-based place of a column in the primary key and 0 for a column outside it. The
    // rows come in column order, which may differ from key order, so the pairs are collected
    // first.
    if (auto* pk = r[4].get_if<std::int64_t>(); pk && *pk > 0) pks[Text(r[0])].push_back({*pk, Text(r[1])});
  }
  for (auto& [t, list] : pks) {
    // Sorts by place in the key: for PRIMARY KEY (b, a) the rows give a = 2 and b = 1, and the
    // result is b, a.
    std::sort(list.begin(), list.end());
    for (auto& [i, c] : list) cat.tables[t].primary_key.push_back(c);
  }
  std::string last_table;
  std::int64_t last_id = -1;
  for (const auto& r : fks.rows) {
    auto it = cat.tables.find(Text(r[0]));
    if (it == cat.tables.end()) continue;
    std::int64_t id = r[1].is_int() ? r[1].AsInt() : 0;
    // The id numbers restart in each table, so the table has to be compared as well; otherwise key
    // 0 of one table could run into key 0 of the next.
    if (Text(r[0]) != last_table || id != last_id) it->second.foreign_keys.push_back({{}, Text(r[3]), {}});
    it->second.foreign_keys.back().columns.push_back(Text(r[2]));
    it->second.foreign_keys.back().ref_columns.push_back(Text(r[4]));
    last_table = Text(r[0]);
    last_id = id;
  }
  return cat;
}

// SQL Server (and other engines behind ODBC): the standard information
// schema, which SQL Server, PostgreSQL and MariaDB all offer.
Catalog InformationSchema(Database& db, const std::string& schema) {
  std::string ns = schema.empty() ? "SCHEMA_NAME()" : Literal(schema);
  auto names = db.Query("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = " + ns +
                        " ORDER BY TABLE_NAME");
  auto cols = db.Query(
      "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, "
      "NUMERIC_PRECISION, NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = " + ns +
      " ORDER BY TABLE_NAME, ORDINAL_POSITION");
  // The LEFT JOINs are needed for primary keys, which have no row in REFERENTIAL_CONSTRAINTS and
  // would vanish with an inner join.
  auto keys = db.Query(
      "SELECT k.TABLE_NAME, k.CONSTRAINT_NAME, t.CONSTRAINT_TYPE, k.COLUMN_NAME, "
      "u.TABLE_NAME, u.COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE k "
      "JOIN INFORMATION_SCHEMA.TABLE_CONSTRAINTS t ON t.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
      "AND t.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND t.TABLE_NAME = k.TABLE_NAME "
      "LEFT JOIN INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
      "AND r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA "
      "LEFT JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE u ON u.CONSTRAINT_NAME = r.UNIQUE_CONSTRAINT_NAME "
      "AND u.CONSTRAINT_SCHEMA = r.UNIQUE_CONSTRAINT_SCHEMA AND u.ORDINAL_POSITION = k.ORDINAL_POSITION "
      "WHERE k.TABLE_SCHEMA = " + ns + " AND t.CONSTRAINT_TYPE IN ('PRIMARY KEY', 'FOREIGN KEY') "
      "ORDER BY k.TABLE_NAME, t.CONSTRAINT_TYPE DESC, k.CONSTRAINT_NAME, k.ORDINAL_POSITION");
  Catalog cat;
  for (const auto& r : names.rows) cat.names.push_back(Text(r[0]));
  for (const auto& name : cat.names) cat.tables[name].name = name;
  for (const auto& r : cols.rows) {
    auto it = cat.tables.find(Text(r[0]));
    if (it == cat.tables.end()) continue;
    std::string type = Text(r[2]);
    // The length is added to the type unless it is -1, which SQL Server reports for (max):
    // nvarchar with 50 gives nvarchar(50), and with -1 stays nvarchar. Decimals take precision and
    // scale instead, as in decimal(10,2).
    if (!r[4].is_none() && Text(r[4]) != "-1") type += "(" + Text(r[4]) + ")";
    else if ((type == "decimal" || type == "numeric") && !r[5].is_none())
      type += "(" + Text(r[5]) + "," + Text(r[6]) + ")";
    it->second.columns.push_back({Text(r[1]), type, Text(r[3]) == "NO"});
  }
  std::string last_table, last_constraint;
  for (const auto& r : keys.rows) {
    auto it = cat.tables.find(Text(r[0]));
    if (it == cat.tables.end()) continue;
    if (Text(r[2]) == "PRIMARY KEY") {
      it->second.primary_key.push_back(Text(r[3]));
      continue;
    }
    // Same grouping as in the MySQL loader, and it likewise depends on the ORDER BY keeping a
    // constraint's rows adjacent.
    if (Text(r[0]) != last_table || Text(r[1]) != last_constraint)
      it->second.foreign_keys.push_back({{}, Text(r[4]), {}});
    it->second.foreign_keys.back().columns.push_back(Text(r[3]));
    it->second.foreign_keys.back().ref_columns.push_back(Text(r[5]));
    last_table = Text(r[0]);
    last_constraint = Text(r[1]);
  }
  return cat;
}

}  // namespace

Catalog LoadCatalog(Database& db, Dialect dialect, const std::string& schema) {
  Catalog cat;
  switch (dialect) {
    case Dialect::kPostgreSQL: cat = Postgres(db, schema); break;
    case Dialect::kMySQL: cat = MySQL(db, schema); break;
    case Dialect::kSQLite: cat = SQLite(db); break;
    case Dialect::kMsSQL: cat = InformationSchema(db, schema); break;
  }
  // A byte-wise sort here gives the same order for every dialect, whatever the server's collation.
  // The PostgreSQL query relies on it, as it returns the names unsorted.
  std::sort(cat.names.begin(), cat.names.end());
  return cat;
}

std::string SampleQuery(Dialect dialect, const std::string& quoted_table, int n) {
  // SQL Server has no LIMIT and takes the count before the column list: n = 3 gives SELECT TOP 3 *
  // FROM the table. The name is inserted as it is, so the caller must have quoted it. No order is
  // set, so which rows come back is up to the server.
  if (dialect == Dialect::kMsSQL) return "SELECT TOP " + std::to_string(n) + " * FROM " + quoted_table;
  return "SELECT * FROM " + quoted_table + " LIMIT " + std::to_string(n);
}

}  // namespace orvane::sql::internal
