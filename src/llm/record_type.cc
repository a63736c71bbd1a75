/*
 * Holds a declared list of typed fields and uses that one list both to describe a record to the
 * model and to check what comes back. The constructor rejects a bad declaration, so the later
 * steps can rely on unique names and on defaults that fit. Reply text is first parsed leniently
 * and then matched field by field, with ReplyError for a misfit so that the caller can ask again.
 * Records built by callers take a separate path that throws TypeError and is stricter about
 * unknown names.
 */
#include "llm/record_type.h"

#include <cctype>
#include <set>

#include "common/errors.h"
#include "llm/reply_json.h"

namespace orvane::llm {
namespace {

// The unsigned char casts matter: the cctype functions are undefined for negative char values,
// which bytes above 127 can be.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

// Integers, unsigned integers and floats are separate kinds in the library; the default branch
// calls them all "number", since the messages need no finer distinction.
std::string_view JsonTypeName(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "boolean";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    default: return "number";
  }
}

// Whether a core value fits the type (for defaults and hand-built records).
bool ValueFits(const Value& v, FieldType type) {
  switch (type) {
    case FieldType::kText: return v.is_string();
    case FieldType::kBoolean: return v.is_bool();
    case FieldType::kOptionalText: return v.is_string() || v.is_none();
    // An empty list fits; otherwise one item that is not a string rejects the whole list.
    case FieldType::kTextList:
      if (!v.is_list()) return false;
      for (const auto& item : *v.get_if<List>()) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

std::string_view FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kText: return "text";
    case FieldType::kBoolean: return "boolean";
    case FieldType::kTextList: return "list of texts";
    case FieldType::kOptionalText: return "optional text";
  }
  return "?";
}

// Matching is exact, so case and spacing count: "Text" or "list [str]" is refused.
FieldType ParseFieldType(std::string_view name) {
  if (name == "text" || name == "str") return FieldType::kText;
  if (name == "boolean" || name == "bool") return FieldType::kBoolean;
  if (name == "list of texts" || name == "list[str]") return FieldType::kTextList;
  if (name == "optional text" || name == "optional[str]") return FieldType::kOptionalText;
  throw ValueError("unknown field type '" + std::string(name) +
                   "': use \"text\", \"boolean\", \"list of texts\" or \"optional text\"");
}

// The parameters are moved into the members before the body runs, so the checks and messages must
// use name_ and fields_, not the emptied parameters.
RecordType::RecordType(std::string name, std::vector<FieldSpec> fields, std::string description)
    : name_(std::move(name)), description_(std::move(description)), fields_(std::move(fields)) {
  // Function names the service accepts: letters, digits, '_' (and '-').
  if (!IsIdentifier(name_)) throw ValueError("record type name '" + name_ + "' is not an identifier");
  if (fields_.empty()) throw ValueError("record type " + name_ + " declares no fields");
  std::set<std::string> seen;
  for (const auto& f : fields_) {
    if (!IsIdentifier(f.name)) {
      throw ValueError("record type " + name_ + ": field name '" + f.name + "' is not an identifier");
    }
    if (!seen.insert(f.name).second) {
      throw ValueError("record type " + name_ + ": field '" + f.name + "' is declared twice");
    }
    // Checking defaults here lets Parse and Validate copy them later without another test.
    if (f.default_value && !ValueFits(*f.default_value, f.type)) {
      throw TypeError("record type " + name_ + ": default of field '" + f.name + "' is not " +
                      std::string(FieldTypeName(f.type)));
    }
  }
}

// For a field "code" without a default and a field "tags" with one, `required` is ["code"], but
// ["code", "tags"] when strict. The ordered JSON type keeps properties in declaration order, so
// the model sees the fields as they were declared.
nlohmann::ordered_json RecordType::JsonSchema(bool strict) const {
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  for (const auto& f : fields_) {
    nlohmann::ordered_json p;
    switch (f.type) {
      case FieldType::kText: p["type"] = "string"; break;
      case FieldType::kBoolean: p["type"] = "boolean"; break;
      case FieldType::kOptionalText:
        // Null is offered as a type of its own, so a model that must send every field can still
        // say there is no text.
        p["anyOf"] = nlohmann::ordered_json::array({{{"type", "string"}}, {{"type", "null"}}});
        break;
      case FieldType::kTextList:
        p["type"] = "array";
        p["items"] = {{"type", "string"}};
        break;
    }
    p["description"] = f.description;
    properties[f.name] = std::move(p);
    if (strict || !f.default_value) required.push_back(f.name);
  }
  nlohmann::ordered_json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  schema["required"] = std::move(required);
  if (strict) schema["additionalProperties"] = false;
  return schema;
}

// Values are never converted: the string "true" for a boolean field "ok" fails with "field 'ok'
// must be boolean, got string". The first misfit ends the check, so one error names one problem.
Map RecordType::Parse(const nlohmann::ordered_json& reply) const {
  if (!reply.is_object()) {
    throw ReplyError("reply does not fit " + name_ + ": expected a JSON object, got " +
                     std::string(JsonTypeName(reply)));
  }
  Map out;
  for (const auto& f : fields_) {
    auto it = reply.find(f.name);
    // Optional text means the value may be null, not that the field may be left out: without a
    // default, an omitted optional field is an error too.
    if (it == reply.end()) {
      if (f.default_value) {
        out.Set(f.name, *f.default_value);
        continue;
      }
      throw ReplyError("reply does not fit " + name_ + ": field '" + f.name + "' is missing");
    }
    const auto& j = *it;
    // Builds the error without throwing it, so each case decides when to throw and the message is
    // only put together on failure.
    auto wrong = [&] {
      return ReplyError("reply does not fit " + name_ + ": field '" + f.name + "' must be " +
                        std::string(FieldTypeName(f.type)) + ", got " + std::string(JsonTypeName(j)));
    };
    switch (f.type) {
      case FieldType::kText:
        if (!j.is_string()) throw wrong();
        out.Set(f.name, j.get<std::string>());
        break;
      case FieldType::kBoolean:
        if (!j.is_boolean()) throw wrong();
        out.Set(f.name, j.get<bool>());
        break;
      case FieldType::kOptionalText:
        // A null still gets an entry in the record, so the field is present whichever way it was
        // answered.
        if (j.is_null()) {
          out.Set(f.name, Value());
        } else if (j.is_string()) {
          out.Set(f.name, j.get<std::string>());
        } else {
          throw wrong();
        }
        break;
      case FieldType::kTextList: {
        if (!j.is_array()) throw wrong();
        List items;
        items.reserve(j.size());
        // The item number in the message counts from 0.
        for (std::size_t i = 0; i < j.size(); ++i) {
          if (!j[i].is_string()) {
            throw ReplyError("reply does not fit " + name_ + ": field '" + f.name + "' item " +
                             std::to_string(i) + " must be text, got " + std::string(JsonTypeName(j[i])));
          }
          items.emplace_back(j[i].get<std::string>());
        }
        out.Set(f.name, std::move(items));
        break;
      }
    }
  }
  return out;
}

Map RecordType::ParseText(std::string_view json_text) const {
  std::string problem;
  nlohmann::ordered_json j = ParseReplyJson(json_text, &problem);
  // A failed parse arrives as a discarded value, not an exception. It must be caught before Parse,
  // which would report it as "got number" and lose the parser's explanation.
  if (j.is_discarded()) throw ReplyError("reply does not fit " + name_ + ": it is not valid JSON (" + problem + ")");
  return Parse(j);
}

// Unlike Parse, a name the type does not declare is an error here, so a misspelt field is reported
// instead of silently replaced by its default. The result is a new map in declaration order,
// whatever the order of `values`.
Map RecordType::Validate(const Map& values) const {
  for (const auto& [key, value] : values) {
    bool known = false;
    for (const auto& f : fields_) known = known || f.name == key;
    if (!known) throw TypeError(name_ + " has no field '" + key + "'");
  }
  Map out;
  for (const auto& f : fields_) {
    const Value* v = values.Find(f.name);
    if (!v) {
      if (!f.default_value) throw TypeError(name_ + ": field '" + f.name + "' is missing");
      out.Set(f.name, *f.default_value);
    } else if (!ValueFits(*v, f.type)) {
      throw TypeError(name_ + ": field '" + f.name + "' must be " + std::string(FieldTypeName(f.type)) +
                      ", got " + std::string(v->TypeName()));
    } else {
      out.Set(f.name, *v);
    }
  }
  return out;
}

}  // namespace orvane::llm
