/*
 * Turns JSON text into an ordered document through parser events, so depth is checked as each
 * container opens, before it is stored. Both entry points hand a fresh Builder to sax_parse; a
 * handler that returns false ends the parse and leaves the reason in the Builder. The entry point
 * then moves the root out or reports that reason, one by exception and the other by a discarded
 * value. The default depth limit can be replaced through the environment.
 */
#include "common/json_parse.h"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document from parser events, keeping an explicit stack of the
// open containers (so building never recurses) and refusing to open one
// past the limit.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return Put(Json(nullptr)); }
  bool boolean(bool b) override { return Put(Json(b)); }
  bool number_integer(number_integer_t n) override { return Put(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return Put(Json(n)); }
  bool number_float(number_float_t d, const string_t&) override { return Put(Json(d)); }
  bool string(string_t& s) override { return Put(Json(std::move(s))); }
  bool binary(binary_t& b) override { return Put(Json::binary(std::move(b))); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    // Held until the value arrives, when Place uses it. Keys of a nested object may then overwrite
    // it, since the parent's member is already stored.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // The position goes into problem_, while the parser's wording, which can quote the input, goes
    // only into message_, so callers choose which to expose.
    problem_ = "error at byte " + std::to_string(position);
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string what = e.what();
    std::size_t tag_end = what.find("] ");
    message_ = tag_end == std::string::npos ? what : what.substr(tag_end + 2);
    return false;
  }

  Json& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  const std::string& problem() const { return problem_; }
  const std::string& message() const { return message_; }

 private:
  struct Open_ {
    Json* json;
    std::unordered_map<std::string, std::size_t> keys;  // objects only
  };

  bool Open(Json container) {
    // Counts the containers already open, so a limit of 2 accepts [[1]] and refuses the third
    // bracket of [[[1]]]. Scalars do not count.
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      problem_ = "nested deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    Json* slot = Place(std::move(container));
    open_.push_back({slot, {}});
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  bool Put(Json value) {
    Place(std::move(value));
    return true;
  }

  // Stores value in the innermost open container (or as the root) and
  // returns where it lives. Pointers to open containers stay valid: a
  // container only grows while it is the innermost one.
  Json* Place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open_& top = open_.back();
    if (top.json->is_array()) {
      auto& items = top.json->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = top.json->get_ref<Json::object_t&>();
    // Maps each key to its position in members. In {"a":1,"b":2,"a":3} the second "a" finds
    // position 0 and 3 replaces 1, giving {"a":3,"b":2}. try_emplace copies key_, which leaves it
    // intact for the move below.
    auto [it, fresh] = top.keys.try_emplace(key_, members.size());
    if (!fresh) {
      Json& existing = (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      existing = std::move(value);
      return &existing;
    }
    // Appends through the underlying vector, bypassing ordered_map's own linear duplicate search,
    // which the keys index replaces.
    members.Container::emplace_back(std::move(key_), std::move(value));
    return &members.Container::back().second;
  }

  std::size_t max_depth_;
  Json root_;
  std::vector<Open_> open_;
  std::string key_;
  bool too_deep_ = false;
  std::string problem_;
  std::string message_;
};

}  // namespace

std::size_t JsonMaxDepth() {
  static const std::size_t limit = [] {
    const char* text = std::getenv(kJsonMaxDepthVariable);
    if (text && *text) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(text, &end, 10);
      // The whole text must be a number above zero: "64" gives 64, while "64k" and "0" fall back
      // to the default. strtoull would wrap "-1" to a huge value, hence the test of the first
      // character.
      if (end && *end == '\0' && n > 0 && text[0] != '-') return static_cast<std::size_t>(n);
    }
    return kDefaultJsonMaxDepth;
  }();
  return limit;
}

nlohmann::ordered_json ParseJsonDocument(std::string_view text, std::size_t max_depth) {
  Builder builder(max_depth);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  std::string problem = "invalid JSON: " + (builder.problem().empty() ? "malformed" : builder.problem());
  if (builder.too_deep()) throw JsonDepthError(problem);
  throw ValueError(problem);
}

nlohmann::ordered_json ParseJsonOrDiscarded(std::string_view text, std::string* problem, std::size_t max_depth,
                                            bool parser_message) {
  Builder builder(max_depth);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  // A depth refusal raises no parse_error event, so message() is empty then and problem() is used
  // even with parser_message set.
  if (problem) {
    *problem = parser_message && !builder.message().empty() ? builder.message()
               : builder.problem().empty()                  ? "malformed"
                                                            : builder.problem();
  }
  return Json(Json::value_t::discarded);
}

}  // namespace orvane
