// A dynamically typed value: what flows between steps, what a database row
// holds and what crosses the Python boundary. Maps keep insertion order,
// because the order of keys is visible (state keys, printed rows, JSON).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

class Value;

// An exact decimal number kept as the text the engine produced ("10.50").
struct Decimal {
  std::string text;
  bool operator==(const Decimal&) const = default;
};

struct Date {
  int year = 1, month = 1, day = 1;
  bool operator==(const Date&) const = default;
};

struct Time {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  // Offset from UTC in seconds when the value carries a time zone.
  std::optional<int> utc_offset_seconds;
  bool operator==(const Time&) const = default;
};

struct DateTime {
  Date date;
  Time time;
  bool operator==(const DateTime&) const = default;
};

struct TimeDelta {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  bool operator==(const TimeDelta&) const = default;
};

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using List = std::vector<Value>;

// A fixed-length sequence, printed with parentheses (a database row).
struct Tuple {
  std::vector<Value> items;
  bool operator==(const Tuple&) const;
};

// Insertion-ordered map from text to value. Lookups are linear: the maps
// here are small (state records, rows) and order matters more than speed.
class Map {
 public:
  using Item = std::pair<std::string, Value>;

  Map() = default;
  Map(std::initializer_list<Item> items);
  // Adopts items whose keys are known to be distinct (a parsed JSON object,
  // another map's items) without the per-key search Set does, so building
  // a map of n members costs n, not n squared.
  static Map FromDistinctKeys(std::vector<Item> items);

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Replaces the value of an existing key in place, or appends the key.
  void Set(std::string key, Value value);
  // The value under key; throws KeyError naming the key when it is absent.
  const Value& At(std::string_view key) const;
  bool Erase(std::string_view key);

  // Defined below Value: clang needs Value complete to instantiate them.
  std::size_t size() const;
  bool empty() const;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  bool operator==(const Map&) const;

 private:
  std::vector<Item> items_;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                               Decimal, Date, Time, DateTime, TimeDelta, List, Tuple, Map>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Decimal d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Time t) : v_(t) {}
  Value(DateTime t) : v_(t) {}
  Value(TimeDelta t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Tuple t) : v_(std::move(t)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_tuple() const { return std::holds_alternative<Tuple>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }

  template <class T>
  bool holds() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  // Typed accessors; each throws TypeError with `what` (a key or argument
  // name) and the type found when the value is of another type.
  bool AsBool(std::string_view what = "value") const;
  std::int64_t AsInt(std::string_view what = "value") const;
  double AsNumber(std::string_view what = "value") const;
  const std::string& AsString(std::string_view what = "value") const;
  const List& AsList(std::string_view what = "value") const;
  List& AsList(std::string_view what = "value");
  const Map& AsMap(std::string_view what = "value") const;
  Map& AsMap(std::string_view what = "value");

  // Python-style truthiness (None, False, 0, empty text or container are false).
  bool Truthy() const;
  // The Python type name of the value ("str", "int", "NoneType", ...).
  std::string_view TypeName() const;

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

inline std::size_t Map::size() const { return items_.size(); }
inline bool Map::empty() const { return items_.empty(); }

}  // namespace orvane
