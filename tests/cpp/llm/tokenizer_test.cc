#include "llm/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"

namespace orvane::llm {
namespace {

std::string Base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(buffer >> bits) & 63];
    }
  }
  if (bits) out += abc[(buffer << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// Every byte as a token (ranks 0..255), then the given merges in rank order.
std::string Table(const std::vector<std::string>& merges) {
  std::string t;
  for (int b = 0; b < 256; ++b) t += Base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  for (std::size_t i = 0; i < merges.size(); ++i) t += Base64(merges[i]) + " " + std::to_string(256 + i) + "\n";
  return t;
}

TEST(BpeTokenizer, MergesTheLowestRankedPairFirst) {
  struct Case {
    std::vector<std::string> merges;
    const char* text;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {{"ab", "bc"}, "abc", {256, 'c'}},
      {{"bc", "ab"}, "abc", {'a', 256}},
      // merged parts merge again; a whole piece that is a token is one token
      {{"ab", "cd", "abcd"}, "abcd", {258}},
      {{"ab", "cd", "abcd"}, "abcde", {258, 'e'}},
      // the leftmost of equal pairs first: "aaa" -> "aa" "a"
      {{"aa"}, "aaa", {256, 'a'}},
      // pieces are merged apart: " ab" is a piece of its own, "b a" never merges across pieces
      {{"ab", " ab"}, "ab ab", {256, 257}},
      {{"b a"}, "ab ab", {'a', 'b', ' ', 'a', 'b'}},
  };
  for (const auto& c : cases) {
    BpeTokenizer t(Table(c.merges), TokenizerFamily::kO200k);
    EXPECT_EQ(t.Encode(c.text), c.want) << c.text;
    EXPECT_EQ(t.Count(c.text), c.want.size()) << c.text;
  }
}

TEST(BpeTokenizer, EncodesAnyBytesAndRejectsABadTable) {
  BpeTokenizer t(Table({}), TokenizerFamily::kCl100k);
  std::string odd = "caf\xc3\xa9 \xff\xfe\n\n  x";
  EXPECT_EQ(t.Count(odd), odd.size());  // bytes only: one token each
  EXPECT_EQ(t.Count(""), 0u);
  EXPECT_THROW(BpeTokenizer("YQ== 0\nnot a line\n", TokenizerFamily::kO200k), ValueError);
  EXPECT_THROW(BpeTokenizer("YQ== 0\n", TokenizerFamily::kO200k), ValueError);  // bytes missing
  EXPECT_THROW(BpeTokenizer::FromFile("/nonexistent/o200k.tiktoken", TokenizerFamily::kO200k), ValueError);
}

TEST(CountTokens, UsesTheTableInUseElseFourBytes) {
  auto path = std::filesystem::temp_directory_path() / ("orvane_tok_" + std::to_string(::getpid()) + ".tiktoken");
  std::ofstream(path) << Table({"he", "ll", "hell", "hello"});
  SetTokenizerTableFile(path.string());
  EXPECT_EQ(TokenizerTableFile(), path.string());
  EXPECT_EQ(CountTokens("hello"), 1u);
  EXPECT_THROW(SetTokenizerTableFile("/nonexistent/table"), ValueError);
  EXPECT_EQ(CountTokens("hello"), 1u) << "a failed load keeps the table in use";
  SetTokenizerTableFile("");
  EXPECT_EQ(CountTokens("hello"), 2u);
  EXPECT_EQ(TokenizerTableFile(), "");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane::llm
