/*
 * Counts and encodes text as byte-pair tokens from a rank table read from a plain or gzip file. A
 * regular expression cuts the text into pieces, and each piece is then merged from single bytes
 * upwards, lowest rank first. One process-wide tokenizer sits behind a mutex: it is set explicitly
 * or loaded at the first lookup, and callers share ownership, so replacing it does not disturb an
 * encoding in progress. Without a table, counts are estimated from the number of bytes.
 */
#include "llm/tokenizer.h"

// PCRE2 requires the code unit width to be defined before its header is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <zlib.h>

#include <limits>
#include <mutex>

#include "common/console.h"
#include "common/errors.h"

namespace orvane::llm {
namespace {

// Marks a pair that is not a token. The table reader refuses ranks this large, so no real rank can
// be mistaken for it.
constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// The pre-tokenising patterns of the two families.
constexpr const char* kO200kPattern =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|\\p{N}{1,3}"
    "| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*"
    "|\\s*[\\r\\n]+"
    "|\\s+(?!\\S)"
    "|\\s+";
// Digits are cut into groups of at most three, so "12345" gives "123" and "45". The possessive
// quantifiers (++ and ?+) never give back what they matched, so changing them can move piece
// boundaries.
constexpr const char* kCl100kPattern =
    "'(?i:[sdmt]|ll|ve|re)|[^\\r\\n\\p{L}\\p{N}]?+\\p{L}++|\\p{N}{1,3}+| ?[^\\s\\p{L}\\p{N}]++[\\r\\n]*+"
    "|\\s++$|\\s*[\\r\\n]|\\s+(?!\\S)|\\s";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each character adds 6 bits, and a byte leaves as soon as 8 are there. "IQ==" gives 8 and 16, so
// the buffer is 528 with 12 bits; 528 >> 4 is 33, the byte "!", and the 4 spare bits are dropped.
// Input that yields no byte counts as a failure, so the empty token never enters the table.
bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

// The result is the whole decompressed content in memory; the handle is closed on the error path
// too.
std::string ReadMaybeGzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");  // reads plain files unchanged
  if (!f) throw ValueError("cannot read the tokenizer table '" + path + "'");
  std::string out;
  char buf[1 << 16];
  while (true) {
    int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      gzclose(f);
      throw ValueError("cannot read the tokenizer table '" + path + "'");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(f);
  return out;
}

}  // namespace

struct BpeTokenizer::Pattern {
  pcre2_code* code = nullptr;
  ~Pattern() {
    if (code) pcre2_code_free(code);
  }
};

BpeTokenizer::BpeTokenizer(std::string_view table_text, TokenizerFamily family) : pattern_(new Pattern) {
  std::string token;
  std::size_t line_no = 0, pos = 0;
  while (pos < table_text.size()) {
    std::size_t end = table_text.find('\n', pos);
    if (end == std::string_view::npos) end = table_text.size();
    std::string_view line = table_text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // Tables with CRLF line ends are accepted; blank lines are skipped but still counted for the
    // error message.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t blank = line.find(' ');
    std::uint64_t rank = 0;
    bool ok = blank != std::string_view::npos && blank + 1 < line.size() && DecodeBase64(line.substr(0, blank), token);
    // The limit is tested after every digit, so rank is below 2^32 before each multiplication and
    // the 64-bit value cannot overflow, however many digits the line has.
    for (std::size_t i = blank + 1; ok && i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') ok = false;
      else rank = rank * 10 + static_cast<unsigned>(line[i] - '0');
      if (rank >= kNoRank) ok = false;
    }
    if (!ok) throw ValueError("line " + std::to_string(line_no) + " of the tokenizer table is not 'base64 rank'");
    ranks_.emplace(token, static_cast<std::uint32_t>(rank));
  }
  // Every single byte must be a token, or a text could not be encoded.
  for (int b = 0; b < 256; ++b)
    if (!ranks_.count(std::string(1, static_cast<char>(b))))
      throw ValueError("the tokenizer table lacks the single byte " + std::to_string(b));

  int error = 0;
  PCRE2_SIZE offset = 0;
  const char* pattern = family == TokenizerFamily::kCl100k ? kCl100kPattern : kO200kPattern;
  // UTF and UCP make the classes work on Unicode characters, DOLLAR_ENDONLY keeps $ from matching
  // before a final line break, and MATCH_INVALID_UTF lets matching go on around malformed bytes
  // instead of failing.
  pattern_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                                 &offset, nullptr);
  if (!pattern_->code) throw Error("the tokenizer's pattern does not compile (PCRE2 error " + std::to_string(error) + ")");
  pcre2_jit_compile(pattern_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is absent
}

// Defined here because Pattern is a complete type only in this file.
BpeTokenizer::~BpeTokenizer() = default;

std::shared_ptr<const BpeTokenizer> BpeTokenizer::FromFile(const std::string& path, TokenizerFamily family) {
  return std::make_shared<const BpeTokenizer>(ReadMaybeGzip(path), family);
}

// The piece must not be empty, as the part list starts from piece.size() - 1; Encode passes at
// least one byte each time. A single byte is always in the table, so merging starts only with two
// bytes or more.
void BpeTokenizer::EncodePiece(std::string_view piece, std::vector<std::uint32_t>& out) const {
  auto rank_of = [&](std::size_t a, std::size_t b) -> std::uint32_t {
    auto it = ranks_.find(std::string(piece.substr(a, b - a)));
    return it == ranks_.end() ? kNoRank : it->second;
  };
  if (auto it = ranks_.find(std::string(piece)); it != ranks_.end()) {
    out.push_back(it->second);
    return;
  }
  // parts[i] = (start of part i, rank of merging part i with part i+1).
  std::vector<std::pair<std::size_t, std::uint32_t>> parts;
  parts.reserve(piece.size() + 1);
  for (std::size_t i = 0; i + 1 < piece.size(); ++i) parts.emplace_back(i, rank_of(i, i + 2));
  // Two closing entries: the last byte has no right neighbour to merge with, and the end offset
  // lets the length of each part be read from the entry after it.
  parts.emplace_back(piece.size() - 1, kNoRank);
  parts.emplace_back(piece.size(), kNoRank);
  // Called before the absorbed entry is erased, which is why it looks three entries ahead: the
  // merged part covers two old entries, and its neighbour ends at the third.
  auto merged_rank = [&](std::size_t i) {
    return i + 3 < parts.size() ? rank_of(parts[i].first, parts[i + 3].first) : kNoRank;
  };
  // Take "abc" with "ab" ranked 300 and "bc" 280. The starts are 0, 1, 2, 3 and the best pair is
  // 280 at index 1; dropping start 2 leaves 0, 1, 3, the tokens "a" and "bc". "abc" itself is no
  // token, or the lookup above would have returned. On equal ranks the leftmost pair wins.
  while (true) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (parts[i].second < best) best = parts[i].second, at = i;
    if (best == kNoRank) break;
    if (at > 0) parts[at - 1].second = merged_rank(at - 1);
    parts[at].second = merged_rank(at);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = ranks_.find(std::string(piece.substr(parts[i].first, parts[i + 1].first - parts[i].first)));
    out.push_back(it->second);  // a part is a token by construction
  }
}

// The pieces cover the text without gaps or overlaps, so the bytes of the tokens joined together
// give the text back.
std::vector<std::uint32_t> BpeTokenizer::Encode(std::string_view text) const {
  std::vector<std::uint32_t> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(pattern_->code, nullptr);
  if (!md) throw std::bad_alloc();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    int rc = pcre2_match(pattern_->code, subject, text.size(), pos, 0, md, nullptr);
    if (rc < 0) {
      // Nothing more matches (invalid UTF-8 only): the rest as one piece.
      EncodePiece(text.substr(pos), out);
      break;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::size_t start = ov[0], end = ov[1];
    if (start > pos) EncodePiece(text.substr(pos, start - pos), out);  // bytes the pattern skipped
    // An empty match would leave pos where it is and loop forever, so one byte is encoded and
    // passed over.
    if (end == start) {
      EncodePiece(text.substr(start, 1), out);
      end = start + 1;
    } else {
      EncodePiece(text.substr(start, end - start), out);
    }
    pos = end;
  }
  pcre2_match_data_free(md);
  return out;
}

std::size_t BpeTokenizer::Count(std::string_view text) const { return Encode(text).size(); }

// Only the file name counts: a directory called cl100k does not select that family, and a name
// without the marker means o200k.
TokenizerFamily FamilyOfTableFile(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.find("cl100k") != std::string::npos ? TokenizerFamily::kCl100k : TokenizerFamily::kO200k;
}

namespace {

std::mutex g_mu;
bool g_configured = false;
std::string g_default_file, g_file;
std::shared_ptr<const BpeTokenizer> g_tokenizer;

}  // namespace

// The table is loaded before the lock is taken, so a file that cannot be read throws and leaves
// the current tokenizer in place. An empty path switches to estimated counts and also stops the
// environment variable from being consulted later.
void SetTokenizerTableFile(const std::string& path) {
  std::shared_ptr<const BpeTokenizer> t;
  if (!path.empty()) t = BpeTokenizer::FromFile(path, FamilyOfTableFile(path));
  std::lock_guard<std::mutex> lock(g_mu);
  g_tokenizer = std::move(t);
  g_file = g_tokenizer ? path : "";
  g_configured = true;
}

// Takes effect only before the first lookup or explicit setting; after that the stored default is
// no longer read.
void SetDefaultTokenizerTableFile(std::string path) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_default_file = std::move(path);
}

std::string TokenizerTableFile() {
  // Triggers the first load so that g_file is settled. It must come before the lock, because
  // CurrentTokenizer takes the same non-recursive mutex.
  CurrentTokenizer();
  std::lock_guard<std::mutex> lock(g_mu);
  return g_file;
}

std::shared_ptr<const BpeTokenizer> CurrentTokenizer() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_configured) {
    // Set before the attempt, so a table that fails to load is warned about once and not tried
    // again on every count. The load runs under the lock, and other threads wait for its result.
    g_configured = true;
    const char* env = std::getenv("ORVANE_TOKENIZER_TABLE");
    std::string path = env && *env ? std::string(env) : g_default_file;
    if (!path.empty()) {
      try {
        g_tokenizer = BpeTokenizer::FromFile(path, FamilyOfTableFile(path));
        g_file = path;
      } catch (const std::exception& e) {
        Log("orvaneai", LogLevel::kWarning,
            std::string("token counts fall back to four bytes per token: ") + e.what());
      }
    }
  }
  return g_tokenizer;
}

std::size_t CountTokens(std::string_view text) {
  auto t = CurrentTokenizer();
  return t ? t->Count(text) : EstimateTokensByBytes(text);
}

}  // namespace orvane::llm
