/*
 * Deletes code fence markers from a copy of an answer and trims white space at both ends. Trimming
 * decodes UTF-8 code points from the front and then from the back, so the bytes in between are not
 * examined.
 */
#include "utils/answer_text.h"

namespace orvane::utils {
namespace {

bool IsSpace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point that starts at `pos`; its byte length goes to *len
// (1 for a byte that starts no valid sequence, which is never a space).
char32_t DecodeAt(std::string_view s, std::size_t pos, std::size_t* len) {
  unsigned char b = static_cast<unsigned char>(s[pos]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || pos + n > s.size()) {
    *len = 1;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For E3 80 80, n is 3 and the mask 0x0F, leaving 3;
  // two shifts by 6 give 0x3000, a space.
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    unsigned char cb = static_cast<unsigned char>(s[pos + i]);
    if ((cb & 0xC0) != 0x80) {
      *len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  *len = n;
  return c;
}

// The marker must not be empty, or pos would never advance.
void RemoveAll(std::string& text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(marker, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    pos = hit + marker.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string_view StripPythonWhitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!IsSpace(DecodeAt(s, begin, &len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len;
    char32_t c = DecodeAt(s, start, &len);
    // The decoded sequence must end exactly at end; a malformed tail stops the trimming.
    if (start + len != end || !IsSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string CleanJsonFences(std::string_view text) {
  std::string out(text);
  // The longer marker goes first; otherwise removing "```" would leave "json" behind.
  RemoveAll(out, "```json");
  RemoveAll(out, "```");
  // The view points into out, so it is copied before out is destroyed.
  return std::string(StripPythonWhitespace(out));
}

}  // namespace orvane::utils
