// Token counts of a byte-pair-encoding tokenizer, from the ranked token
// table of a model family (the "base64-token rank" lines of a .tiktoken
// file, plain or gzip-compressed).
//
// A text is cut into pieces by the family's pre-tokenising pattern (PCRE2,
// Unicode properties), each piece is looked up whole and otherwise merged
// pair by pair, always the pair of lowest rank first, as the family's own
// encoder does. Special tokens are not recognised: every text is ordinary
// text, which is what a prompt's budget needs.
//
// CountTokens() is what every budget uses: the tokenizer in use when one is
// configured, else the fallback estimate of four bytes per token. Which
// table is in use comes from SetTokenizerTableFile() or, before that, on
// the first count, from the environment variable ORVANE_TOKENIZER_TABLE
// (the path of the table) or else the default file
// (SetDefaultTokenizerTableFile; the binding names one when an installed
// package ships it). The family is taken from the file name: "cl100k" in
// it means cl100k, anything else o200k. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::llm {

enum class TokenizerFamily { kO200k, kCl100k };

class BpeTokenizer {
 public:
  // Reads the table; ValueError when the file is unreadable or a line is
  // malformed.
  static std::shared_ptr<const BpeTokenizer> FromFile(const std::string& path, TokenizerFamily family);
  // Builds from table text (the file's content, decompressed).
  BpeTokenizer(std::string_view table_text, TokenizerFamily family);
  ~BpeTokenizer();
  BpeTokenizer(const BpeTokenizer&) = delete;
  BpeTokenizer& operator=(const BpeTokenizer&) = delete;

  std::vector<std::uint32_t> Encode(std::string_view text) const;
  std::size_t Count(std::string_view text) const;
  std::size_t vocabulary_size() const { return ranks_.size(); }

 private:
  void EncodePiece(std::string_view piece, std::vector<std::uint32_t>& out) const;
  std::unordered_map<std::string, std::uint32_t> ranks_;
  struct Pattern;
  std::unique_ptr<Pattern> pattern_;
};

// The family a table file name suggests ("cl100k" in it: cl100k).
TokenizerFamily FamilyOfTableFile(const std::string& path);

// Sets the table in use (empty path: none, counts fall back to the
// estimate). ValueError when the file cannot be read; the previous table
// stays in use then.
void SetTokenizerTableFile(const std::string& path);
// The file read on the first count when nothing else names one.
void SetDefaultTokenizerTableFile(std::string path);
// The path of the table in use ("" when none).
std::string TokenizerTableFile();
// The tokenizer in use, or null when none is configured or it failed to
// load (logged once as a warning).
std::shared_ptr<const BpeTokenizer> CurrentTokenizer();

// Four bytes per token, rounded up: the estimate when no table is there.
inline std::size_t EstimateTokensByBytes(std::string_view text) { return (text.size() + 3) / 4; }
// Tokens of text by the tokenizer in use, else the estimate.
std::size_t CountTokens(std::string_view text);

}  // namespace orvane::llm
