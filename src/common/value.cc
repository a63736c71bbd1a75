/*
 * Implements the insertion-ordered Map and the checked access to a Value. Map keeps its items in a
 * vector, and Set and At both rely on Find, a search from the front. The typed accessors look into
 * the variant and hand a mismatch to WrongType, which throws, so they return only when the type
 * fits. Truthy and TypeName follow the list of types in Value::Storage and must change with it.
 */
#include "common/value.h"

#include "common/errors.h"

namespace orvane {

bool Tuple::operator==(const Tuple& other) const { return items == other.items; }

Map::Map(std::initializer_list<Item> items) {
  // Going through Set means a repeated key keeps its first position and takes the last value.
  for (const auto& item : items) Set(item.first, item.second);
}

// Nothing checks the keys: a repeated one would be stored twice, and Find would see only the
// first.
Map Map::FromDistinctKeys(std::vector<Item> items) {
  Map out;
  out.items_ = std::move(items);
  return out;
}

const Value* Map::Find(std::string_view key) const {
  for (const auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

// The pointer leads into the vector, so adding or erasing a key can leave it dangling.
Value* Map::Find(std::string_view key) {
  for (auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

void Map::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  items_.emplace_back(std::move(key), std::move(value));
}

const Value& Map::At(std::string_view key) const {
  if (const Value* v = Find(key)) return *v;
  throw KeyError(std::string(key));
}

bool Map::Erase(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      // Later items move up one place, which keeps the order of the rest.
      items_.erase(it);
      return true;
    }
  }
  return false;
}

// Order counts: maps with the same pairs in a different order are not equal.
bool Map::operator==(const Map& other) const { return items_ == other.items_; }

namespace {

// Being noreturn lets the accessors end with this call and no return after it.
[[noreturn]] void WrongType(std::string_view what, std::string_view expected, const Value& v) {
  throw TypeError(std::string(what) + " must be " + std::string(expected) + ", not " +
                  std::string(v.TypeName()));
}

}  // namespace

bool Value::AsBool(std::string_view what) const {
  if (auto* b = get_if<bool>()) return *b;
  WrongType(what, "a boolean", *this);
}

std::int64_t Value::AsInt(std::string_view what) const {
  // A bool is a separate alternative, so true is refused here, not read as 1.
  if (auto* i = get_if<std::int64_t>()) return *i;
  WrongType(what, "an integer", *this);
}

double Value::AsNumber(std::string_view what) const {
  // Integers are accepted as numbers, but beyond 2^53 the double may be rounded.
  if (auto* i = get_if<std::int64_t>()) return static_cast<double>(*i);
  if (auto* d = get_if<double>()) return *d;
  WrongType(what, "a number", *this);
}

const std::string& Value::AsString(std::string_view what) const {
  if (auto* s = get_if<std::string>()) return *s;
  WrongType(what, "a str", *this);
}

const List& Value::AsList(std::string_view what) const {
  if (auto* l = get_if<List>()) return *l;
  WrongType(what, "a list", *this);
}

List& Value::AsList(std::string_view what) {
  if (auto* l = get_if<List>()) return *l;
  WrongType(what, "a list", *this);
}

const Map& Value::AsMap(std::string_view what) const {
  if (auto* m = get_if<Map>()) return *m;
  WrongType(what, "a dict", *this);
}

Map& Value::AsMap(std::string_view what) {
  if (auto* m = get_if<Map>()) return *m;
  WrongType(what, "a dict", *this);
}

bool Value::Truthy() const {
  struct Visitor {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const Bytes& b) const { return !b.data.empty(); }
    bool operator()(const Decimal& d) const {
      for (char c : d.text)
        if (c >= '1' && c <= '9') return true;
      return false;
    }
    bool operator()(const Date&) const { return true; }
    bool operator()(const Time&) const { return true; }
    bool operator()(const DateTime&) const { return true; }
    bool operator()(const TimeDelta& t) const { return t.days || t.seconds || t.microseconds; }
    bool operator()(const List& l) const { return !l.empty(); }
    bool operator()(const Tuple& t) const { return !t.items.empty(); }
    bool operator()(const Map& m) const { return !m.empty(); }
  };
  return std::visit(Visitor{}, v_);
}

std::string_view Value::TypeName() const {
  // Indexed by the variant's position, so the names must stay in the order of Value::Storage.
  static constexpr std::string_view kNames[] = {
      "NoneType", "bool", "int", "float", "str", "bytes", "Decimal",
      "date", "time", "datetime", "timedelta", "list", "tuple", "dict"};
  return kNames[v_.index()];
}

}  // namespace orvane
