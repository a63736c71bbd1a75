/*
 * Turns .env text into key/value pairs and puts them into the process environment. LoadDotEnv
 * finds the file by walking up from the current directory, reads it whole, has the parser split it
 * into entries and bad line numbers, logs the bad ones and sets the variables that are still
 * missing. The parser is one cursor over the text: its helpers advance a shared position and line
 * counter, and Parse puts both back when a line turns out malformed.
 */
#include "settings/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/console.h"
#include "common/utf8.h"

namespace orvane::settings {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsKeyStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }

class DotEnvParser {
 public:
  DotEnvParser(std::string_view text, std::vector<int>* bad) : s_(text), bad_(bad) {}

  std::vector<DotEnvEntry> Parse() {
    std::vector<DotEnvEntry> out;
    while (i_ < s_.size()) {
      int line = line_;
      start_line_ = line;
      std::size_t line_start = i_;
      if (!ParseLine(out)) {
        if (bad_) bad_->push_back(line);
        i_ = line_start;
        line_ = line;
        SkipToNextLine();
      }
    }
    return out;
  }

 private:
  void SkipBlanks() { while (i_ < s_.size() && IsBlank(s_[i_])) ++i_; }
  // Counting '\r' as a line end keeps it off an unquoted value in a CRLF file; SkipToNextLine then
  // runs on to the '\n'.
  bool AtLineEnd() const { return i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r'; }
  void SkipToNextLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) ++i_;
    ++line_;
  }
  // After a value: blanks, an optional comment, then the line end.
  bool FinishLine() {
    SkipBlanks();
    if (i_ < s_.size() && s_[i_] == '#') {
      while (!AtLineEnd()) ++i_;
    }
    if (!AtLineEnd()) return false;
    SkipToNextLine();
    return true;
  }

  bool ParseLine(std::vector<DotEnvEntry>& out) {
    SkipBlanks();
    if (AtLineEnd() || s_[i_] == '#') return FinishLine();
    // The blank is part of the prefix, so "export=1" still defines a key named export.
    if (s_.substr(i_, 7) == "export " || s_.substr(i_, 7) == "export\t") {
      i_ += 7;
      SkipBlanks();
    }
    if (i_ >= s_.size() || !IsKeyStart(s_[i_])) return false;
    std::size_t k = i_;
    while (i_ < s_.size() && IsKeyChar(s_[i_])) ++i_;
    std::string key(s_.substr(k, i_ - k));
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != '=') return false;
    ++i_;
    SkipBlanks();
    std::string value;
    if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
      char quote = s_[i_++];
      bool closed = false;
      int lines_inside = 0;
      while (i_ < s_.size()) {
        char c = s_[i_++];
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\n') ++lines_inside;
        // An escape takes two characters at once, so \" never reaches the closing-quote test
        // above. An unknown one keeps its backslash: "C:\dir" stays C:\dir.
        if (quote == '"' && c == '\\' && i_ < s_.size()) {
          char e = s_[i_++];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case '\'': value += '\''; break;
            default: value += '\\'; value += e; break;
          }
          continue;
        }
        value += c;
      }
      if (!closed) return false;
      line_ += lines_inside;
    } else {
      std::size_t v = i_;
      while (!AtLineEnd()) {
        // A '#' starts a comment only after a blank inside the value: a#b is kept whole, while "a
        // #b" gives a.
        if (s_[i_] == '#' && i_ > v && IsBlank(s_[i_ - 1])) break;
        ++i_;
      }
      std::string_view raw = s_.substr(v, i_ - v);
      while (!raw.empty() && IsBlank(raw.back())) raw.remove_suffix(1);
      value = std::string(raw);
    }
    // Text after a closing quote, as in KEY="a" b, fails here and makes the line malformed.
    if (!FinishLine()) return false;
    // The environment cannot hold a NUL, and Python's os.environ cannot
    // hold text that is not UTF-8: such a line is skipped like a malformed
    // one rather than cut short or failing the import.
    // The whole assignment (all its lines) is passed over.
    if (value.find('\0') != std::string::npos || !IsValidUtf8(value)) {
      // FinishLine has already moved line_ on, hence start_line_. Returning true stops Parse from
      // rewinding into the value's inner lines.
      if (bad_) bad_->push_back(start_line_);
      return true;
    }
    out.push_back({std::move(key), std::move(value)});
    return true;
  }

  std::string_view s_;
  std::vector<int>* bad_;
  std::size_t i_ = 0;
  int line_ = 1;
  int start_line_ = 1;  // where the assignment being read starts
};

}  // namespace

std::vector<DotEnvEntry> ParseDotEnv(std::string_view text, std::vector<int>* bad_lines) {
  return DotEnvParser(text, bad_lines).Parse();
}

std::optional<std::filesystem::path> FindDotEnv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  for (;;) {
    std::filesystem::path candidate = dir / kDotEnvFileName;
    // An error here reads as "not a regular file", so the search goes on with the parent.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The root is its own parent, which ends the loop.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

DotEnvLoad LoadDotEnv() {
  DotEnvLoad result;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return result;
  result.path = FindDotEnv(cwd);
  if (!result.path) return result;
  std::ifstream in(*result.path, std::ios::binary);
  if (!in) {
    Log(kSettingsLogger, LogLevel::kWarning, "could not read " + result.path->string());
    return result;
  }
  std::stringstream buf;
  // An empty file sets failbit on buf, but str() still gives an empty text and so no entries.
  buf << in.rdbuf();
  std::vector<int> bad;
  // The temporary text lives until this statement ends, which is enough because the entries own
  // their strings.
  std::vector<DotEnvEntry> entries = ParseDotEnv(buf.str(), &bad);
  for (int line : bad) {
    Log(kSettingsLogger, LogLevel::kWarning,
        result.path->string() + ": line " + std::to_string(line) + " is not KEY=value with a UTF-8 value; skipped");
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    auto& e = entries[k];
    // A key given twice takes its last value.
    bool later = false;
    for (std::size_t j = k + 1; j < entries.size() && !later; ++j) later = entries[j].key == e.key;
    if (later) continue;
    // setenv with overwrite 0 also reports success for a variable that exists; this test keeps
    // such a variable out of result.set.
    if (std::getenv(e.key.c_str()) != nullptr) continue;
    // Moving e out does no harm to the duplicate search, which looks only at entries after k.
    if (::setenv(e.key.c_str(), e.value.c_str(), /*overwrite=*/0) == 0) result.set.push_back(std::move(e));
  }
  return result;
}

}  // namespace orvane::settings
