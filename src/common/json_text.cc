/*
 * Converts between Value trees, JSON text and nlohmann documents. ParseJson parses text to a
 * document under the nesting limit, then walks it recursively into a Value, so the limit also
 * bounds that walk. In the other direction Dump appends to one string with Python's spacing and
 * ASCII-only escapes, while ValueToJson builds a document. Both write tuples as arrays, so a tuple
 * comes back as a list, and both throw TypeError for a value with no JSON form.
 */
#include "common/json_text.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json_parse.h"
#include "common/python_repr.h"

namespace orvane {

void AppendJsonControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
}

namespace {

void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  auto hex = [&](unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c < 0x20) AppendJsonControlEscape(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // A byte that cannot start a sequence, or a sequence cut off by the end, becomes U+FFFD and
    // only one byte is skipped, so text ending in E2 82 gives two replacements.
    if (len == 1 || i + len > s.size()) {
      hex(0xFFFD);
      ++i;
      continue;
    }
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      hex(0xD800 + (cp >> 10));
      hex(0xDC00 + (cp & 0x3FF));
    } else {
      hex(cp);
    }
  }
  out += '"';
}

void Dump(std::string& out, const Value& v) {
  if (v.is_none()) {
    out += "null";
  } else if (auto* b = v.get_if<bool>()) {
    out += *b ? "true" : "false";
  } else if (auto* i = v.get_if<std::int64_t>()) {
    out += std::to_string(*i);
  } else if (auto* d = v.get_if<double>()) {
    // Standard JSON has no form for these; the words are the ones Python's json module writes, and
    // strict parsers refuse them.
    if (std::isnan(*d)) out += "NaN";
    else if (std::isinf(*d)) out += *d > 0 ? "Infinity" : "-Infinity";
    else out += PythonFloatRepr(*d);
  } else if (auto* s = v.get_if<std::string>()) {
    AppendEscaped(out, *s);
  } else if (v.is_list() || v.is_tuple()) {
    const auto& items = v.is_list() ? *v.get_if<List>() : v.get_if<Tuple>()->items;
    out += '[';
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out += ", ";
      Dump(out, items[k]);
    }
    out += ']';
  } else if (auto* m = v.get_if<Map>()) {
    out += '{';
    bool first = true;
    for (const auto& [key, val] : *m) {
      if (!first) out += ", ";
      first = false;
      AppendEscaped(out, key);
      out += ": ";
      Dump(out, val);
    }
    out += '}';
  } else {
    throw TypeError("Object of type " + std::string(v.TypeName()) + " is not JSON serializable");
  }
}

Value FromJson(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value();
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      // Values keep 64-bit signed integers; a larger one becomes a float
      // (its magnitude kept) rather than wrapping to a negative number.
      auto u = j.get<std::uint64_t>();
      // The parser reports non-negative integers as unsigned, so a plain 5 passes here and becomes
      // a signed integer, while 9223372036854775808, one past the maximum, becomes a float.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      List out;
      for (const auto& e : j) out.push_back(FromJson(e));
      return Value(std::move(out));
    }
    case nlohmann::ordered_json::value_t::object: {
      // A parsed object's keys are distinct already.
      std::vector<Map::Item> items;
      items.reserve(j.size());
      for (const auto& [k, e] : j.items()) items.emplace_back(k, FromJson(e));
      return Value(Map::FromDistinctKeys(std::move(items)));
    }
    // Binary and discarded values become the same empty Value as null.
    default: return Value();
  }
}

}  // namespace

Value ValueFromJson(const nlohmann::ordered_json& json) { return FromJson(json); }

nlohmann::ordered_json ValueToJson(const Value& v) {
  using J = nlohmann::ordered_json;
  if (v.is_none()) return nullptr;
  if (auto* b = v.get_if<bool>()) return *b;
  if (auto* i = v.get_if<std::int64_t>()) return *i;
  // NaN and infinity stay doubles in the document. nlohmann's own dump writes them as null, unlike
  // Dump above.
  if (auto* d = v.get_if<double>()) return *d;
  if (auto* s = v.get_if<std::string>()) return *s;
  if (v.is_list() || v.is_tuple()) {
    const auto& items = v.is_list() ? *v.get_if<List>() : v.get_if<Tuple>()->items;
    J out = J::array();
    for (const auto& e : items) out.push_back(ValueToJson(e));
    return out;
  }
  if (auto* m = v.get_if<Map>()) {
    J out = J::object();
    for (const auto& [k, e] : *m) out[k] = ValueToJson(e);
    return out;
  }
  throw TypeError("Object of type " + std::string(v.TypeName()) + " is not JSON serializable");
}

std::string DumpJsonPythonStyle(const Value& value) {
  std::string out;
  Dump(out, value);
  return out;
}

Value ParseJson(std::string_view text, std::string_view what) {
  // The bounded, linear parse; its problem names the byte but never quotes
  // the text, which may carry a key.
  std::string problem;
  nlohmann::ordered_json j = ParseJsonOrDiscarded(text, &problem);
  if (j.is_discarded()) {
    std::string message = std::string(what) + " is not valid JSON (" + problem + ")";
    // Depth refusals are recognised by how the reason begins, so this prefix must match the text
    // Builder::Open writes. Changing one alone would turn JsonDepthError into a plain ValueError.
    if (problem.rfind("nested deeper", 0) == 0) throw JsonDepthError(message);
    throw ValueError(message);
  }
  return FromJson(j);
}

}  // namespace orvane
