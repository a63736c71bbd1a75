// Output records of structured chat calls: a record type lists typed fields;
// it turns into the JSON schema sent to the service and checks the reply
// against itself, naming the field that does not fit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/value.h"

namespace orvane::llm {

// A model's reply that came back but cannot be used: its JSON is invalid,
// a field is missing or of the wrong type, it calls another function, it
// was cut off, it has no choices. A ValueError (bad input, not a failed
// call); callers may ask the model again, showing it the problem.
class ReplyError : public ValueError {
 public:
  using ValueError::ValueError;
};

enum class FieldType {
  kText,          // a string
  kBoolean,       // true or false
  kTextList,      // a list of strings
  kOptionalText,  // a string or null
};

// "text", "boolean", "list of texts", "optional text".
std::string_view FieldTypeName(FieldType type);
// Accepts the names above and the short forms "str", "bool", "list[str]",
// "optional[str]"; ValueError otherwise.
FieldType ParseFieldType(std::string_view name);

struct FieldSpec {
  std::string name;
  FieldType type = FieldType::kText;
  std::string description;
  // Taken when the reply omits the field; must fit the type.
  std::optional<Value> default_value;
};

class RecordType {
 public:
  // Validates the declaration: the name and every field name are non-empty
  // identifiers, field names are unique, defaults fit their types. Throws
  // ValueError (TypeError for a default of the wrong type) naming the field.
  RecordType(std::string name, std::vector<FieldSpec> fields, std::string description = "");

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }

  // The parameters schema: an object with one property per field, each with
  // its type and description; fields without a default are required.
  // `strict` gives the form a strict JSON-schema response format demands:
  // every field required, no other properties.
  nlohmann::ordered_json JsonSchema(bool strict = false) const;

  // The record filled from a reply's JSON object, fields in declaration
  // order; omitted fields take their defaults, other members are ignored.
  // Throws ReplyError naming the record and the field when a field is
  // missing or of the wrong type, or when `reply` is not an object.
  Map Parse(const nlohmann::ordered_json& reply) const;
  // As Parse, from the JSON text the service sent, read leniently
  // (reply_json.h).
  Map ParseText(std::string_view json_text) const;

  // Checks a record given by a caller (e.g. built by hand) the same way.
  Map Validate(const Map& values) const;

 private:
  std::string name_;
  std::string description_;
  std::vector<FieldSpec> fields_;
};

}  // namespace orvane::llm
