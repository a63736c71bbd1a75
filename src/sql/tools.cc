#include "sql/tools.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common/python_repr.h"
#include "sql/errors.h"
#include "sql/sample_read.h"

namespace orvane::sql {
namespace {

std::string Trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string JoinNames(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// Appends a sample value as str() shows it, cut to max characters (code
// points). Text values are appended from where they are, without a copy.
void AppendSampleValue(std::string& out, const Value& v, int max_chars) {
  std::string converted;
  const std::string* s = v.get_if<std::string>();
  if (!s) {
    converted = PythonStr(v);
    s = &converted;
  }
  int count = 0;
  for (std::size_t i = 0; i < s->size(); ++i) {
    if ((static_cast<unsigned char>((*s)[i]) & 0xC0) != 0x80) {
      if (count == max_chars) {
        out.append(*s, 0, i);
        return;
      }
      ++count;
    }
  }
  out += *s;
}

void AppendJoined(std::string& out, const std::vector<std::string>& names, const char* sep) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
}

void AppendCreateTable(std::string& out, const TableInfo& t) {
  out += "CREATE TABLE ";
  out += t.name;
  out += " (\n";
  bool first = true;
  auto line = [&] {
    out += first ? "\t" : ", \n\t";
    first = false;
  };
  for (const auto& c : t.columns) {
    line();
    out += c.name;
    out += ' ';
    out += c.type;
    if (c.not_null) out += " NOT NULL";
  }
  if (!t.primary_key.empty()) {
    line();
    out += "PRIMARY KEY (";
    AppendJoined(out, t.primary_key, ", ");
    out += ')';
  }
  for (const auto& fk : t.foreign_keys) {
    line();
    out += "FOREIGN KEY(";
    AppendJoined(out, fk.columns, ", ");
    out += ") REFERENCES ";
    out += fk.ref_table;
    out += " (";
    AppendJoined(out, fk.ref_columns, ", ");
    out += ')';
  }
  out += "\n)";
}

}  // namespace

std::vector<std::string> SplitTableNames(const std::string& text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string name = Trim(std::string_view(text).substr(start, comma == std::string::npos ? text.npos : comma - start));
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '`' || name.front() == '\'') &&
        name.back() == name.front())
      name = name.substr(1, name.size() - 2);
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string StripSqlWrapping(const std::string& text) {
  std::string s = Trim(text);
  // <sql_query> ... </sql_query>: the inside of the first pair.
  auto lower = Lower(s);
  auto open = lower.find("<sql_query>");
  if (open != std::string::npos) {
    auto body = open + std::string_view("<sql_query>").size();
    auto close = lower.find("</sql_query>", body);
    s = Trim(std::string_view(s).substr(body, close == std::string::npos ? s.npos : close - body));
  }
  // ```sql ... ``` (or a bare fence) opening a line: the inside of the
  // first fence. Backticks inside the SQL text itself stay.
  std::size_t fence = std::string::npos;
  for (std::size_t at = s.find("```"); at != std::string::npos; at = s.find("```", at + 3)) {
    if (at == 0 || s[at - 1] == '\n') {
      fence = at;
      break;
    }
  }
  if (fence != std::string::npos) {
    auto line_end = s.find('\n', fence);
    if (line_end != std::string::npos) {
      auto close = s.find("```", line_end);
      s = Trim(std::string_view(s).substr(line_end + 1, close == std::string::npos ? s.npos : close - line_end - 1));
    } else {
      // One-line fence: ```SELECT 1```
      auto close = s.find("```", fence + 3);
      std::string inner = s.substr(fence + 3, close == std::string::npos ? s.npos : close - fence - 3);
      if (Lower(inner).rfind("sql", 0) == 0 && inner.size() > 3 && std::isspace(static_cast<unsigned char>(inner[3])))
        inner = inner.substr(3);
      s = Trim(inner);
    }
  }
  return s;
}

std::string SchemaText(const std::vector<TableInfo>& tables, const std::map<std::string, ResultSet>* samples,
                       int sample_rows, int value_max_chars) {
  std::string out;
  const std::string rows_from = "\n\n/*\n" + std::to_string(sample_rows) + " rows from ";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& t = tables[i];
    if (i) out += "\n\n";
    AppendCreateTable(out, t);
    if (!samples) continue;
    auto it = samples->find(t.name);
    if (it == samples->end()) continue;
    const ResultSet& rs = it->second;
    out += rows_from;
    out += t.name;
    out += " table:\n";
    AppendJoined(out, rs.columns, "\t");
    for (const auto& row : rs.rows) {
      out += '\n';
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) out += '\t';
        AppendSampleValue(out, row[c], value_max_chars);
      }
    }
    out += "\n*/";
  }
  return out;
}

std::string CompactSchemaText(const std::vector<TableInfo>& tables, int budget_tokens) {
  std::string out;
  // Counted line by line: a line's tokens never merge across its newline.
  std::size_t budget = static_cast<std::size_t>(budget_tokens), used = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& t = tables[i];
    std::string line = t.name + "(";
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      const auto& col = t.columns[c];
      if (c) line += ", ";
      line += col.name + " " + col.type;
      if (std::find(t.primary_key.begin(), t.primary_key.end(), col.name) != t.primary_key.end()) line += " PK";
      for (const auto& fk : t.foreign_keys) {
        auto pos = std::find(fk.columns.begin(), fk.columns.end(), col.name);
        if (pos != fk.columns.end())
          line += " FK->" + fk.ref_table + "." + fk.ref_columns[pos - fk.columns.begin()];
      }
    }
    line += ")";
    std::string note = "\n(" + std::to_string(tables.size() - i) +
                       " more tables not shown: the schema text reached its size budget)";
    std::size_t line_tokens = EstimateTokens(line) + 1;
    if (used + line_tokens + EstimateTokens(note) > budget) {
      out += note.substr(out.empty() ? 1 : 0);
      return out;
    }
    if (!out.empty()) out += "\n";
    out += line;
    used += line_tokens;
  }
  return out;
}

std::string TableListTool::Run() { return JoinNames(db_->TableNames(), ", "); }

std::string SchemaInfoTool::Run(const std::string& table_names) {
  std::vector<std::string> wanted = SplitTableNames(table_names);
  // On a cold catalogue, the extra connections of a large sample read open
  // while the catalogue is read; unused, they close when this returns.
  std::unique_ptr<internal::SampleConnections> early = db_->OpenSampleConnections(wanted);
  std::vector<std::string> known = db_->TableNames();
  std::unordered_set<std::string_view> known_set(known.begin(), known.end());
  std::vector<std::string> resolved, missing;
  for (const auto& name : wanted) {
    if (known_set.count(name)) {
      resolved.push_back(name);
      continue;
    }
    // Models often change the case of a name; accept a unique match.
    std::string lw = Lower(name);
    std::vector<std::string> matches;
    for (const auto& k : known)
      if (Lower(k) == lw) matches.push_back(k);
    if (matches.size() == 1) resolved.push_back(matches[0]);
    else missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string set;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i) set += ", ";
      set += PythonStringRepr(missing[i]);
    }
    return "Error: table_names {" + set + "} not found in database";
  }
  std::string key;
  for (const auto& n : resolved) key += n + '\n';
  if (auto cached = db_->CachedSchemaText(key)) return *cached;
  std::string text = Describe(resolved, early.get());
  db_->StoreSchemaText(key, text);
  return text;
}

std::string SchemaInfoTool::Describe(const std::vector<std::string>& resolved,
                                     internal::SampleConnections* early) {
  std::vector<TableInfo> tables = db_->Tables(resolved);
  const DatabaseSettings& s = db_->settings();
  std::size_t budget = static_cast<std::size_t>(s.schema_token_budget);
  std::string ddl = SchemaText(tables, nullptr, 0, s.sample_value_max_chars);
  if (EstimateTokens(ddl) > budget) return CompactSchemaText(tables, s.schema_token_budget);
  if (s.sample_rows_in_table_info <= 0) return ddl;
  auto samples = db_->SampleRows(resolved, early);
  std::string full = SchemaText(tables, &samples, s.sample_rows_in_table_info, s.sample_value_max_chars);
  if (EstimateTokens(full) > budget) return ddl;
  return full;
}

std::string QueryCheckerTool::Run(const std::string& query) {
  std::string sql = StripSqlWrapping(query);
  std::string error;
  try {
    db_->Check(sql);
    return sql;
  } catch (const DatabaseError& e) {
    error = e.what();
  }
  if (!llm_) throw DatabaseError(error);
  std::string dialect = db_->dialect_name();
  std::vector<llm::Message> messages = {
      {"system", "You are an expert in " + dialect +
                     " SQL. You correct queries that the database rejected, keeping what they are meant "
                     "to answer."},
      {"user", "The " + dialect + " database rejected this query.\n\nQuery:\n" + sql +
                   "\n\nDatabase error:\n" + error +
                   "\n\nWrite the corrected query. Reply with the SQL query only, inside "
                   "<sql_query></sql_query> tags."}};
  return StripSqlWrapping(llm_->Invoke(messages));
}

}  // namespace orvane::sql
