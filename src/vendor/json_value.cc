#include "vendor/json_value.h"

#include <nlohmann/json.hpp>

#include <string>

#include "common/errors.h"
#include "common/json_parse.h"

namespace orvane::vendor {
namespace {

using Json = nlohmann::ordered_json;

Value FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& item : j) out.push_back(FromJson(item));
      return Value(std::move(out));
    }
    case Json::value_t::object: {
      // A parsed object's keys are distinct already.
      std::vector<Map::Item> items;
      items.reserve(j.size());
      for (const auto& [k, e] : j.items()) items.emplace_back(k, FromJson(e));
      return Value(Map::FromDistinctKeys(std::move(items)));
    }
    default:
      throw ValueError("unsupported JSON value");
  }
}

}  // namespace

Value ParseJson(std::string_view text) {
  std::string problem;
  Json j = ParseJsonOrDiscarded(text, &problem);
  if (j.is_discarded()) throw ValueError("reply body is not valid JSON (" + problem + ")");
  return FromJson(j);
}

}  // namespace orvane::vendor
