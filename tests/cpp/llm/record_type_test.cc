/*
 * Checks that a RecordType describes its fields as a JSON schema and reads a model's reply text
 * into a Map by the same declaration. Most tests share SqlRecord(), which mixes fields with and
 * without defaults. JsonSchema() tells the model what to send, and ParseText() fills gaps from the
 * defaults or throws an error naming the misfit. Faulty declarations are refused on construction.
 */
#include "llm/record_type.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace orvane::llm {
namespace {

RecordType SqlRecord() {
  return RecordType("SQLQueryInput",
                    {{"query", FieldType::kText, "The query", std::nullopt},
                     {"tables", FieldType::kTextList, "Tables", std::nullopt},
                     {"ok", FieldType::kBoolean, "Fine?", Value(false)},
                     {"note", FieldType::kOptionalText, "A note", Value()}});
}

TEST(RecordType, SchemaKeepsFieldOrderAndRequiresFieldsWithoutDefault) {
  auto schema = SqlRecord().JsonSchema();
  std::vector<std::string> names;
  // ordered_json iterates in insertion order, so this sees the order in which the schema was
  // written.
  for (const auto& [k, v] : schema["properties"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"query", "tables", "ok", "note"}));
  EXPECT_EQ(schema["required"], nlohmann::ordered_json::array({"query", "tables"}));
  EXPECT_EQ(schema["properties"]["tables"]["items"]["type"], "string");
  EXPECT_EQ(schema["properties"]["query"]["description"], "The query");
  auto strict = SqlRecord().JsonSchema(true);
  // The strict form lists all four fields as required, even the two with defaults.
  EXPECT_EQ(strict["required"].size(), 4u);
  EXPECT_EQ(strict["additionalProperties"], false);
}

TEST(RecordType, ParseFillsDefaultsAndIgnoresExtraMembers) {
  // The reply swaps the two required fields, omits the optional ones and adds an unknown member.
  Map m = SqlRecord().ParseText(R"({"tables": ["a", "b"], "query": "SELECT 1", "extra": 3})");
  EXPECT_EQ(m.At("query"), Value("SELECT 1"));
  EXPECT_EQ(m.At("tables"), Value(List{Value("a"), Value("b")}));
  EXPECT_EQ(m.At("ok"), Value(false));
  EXPECT_TRUE(m.At("note").is_none());
  EXPECT_FALSE(m.Contains("extra"));
  EXPECT_EQ(m.begin()->first, "query");  // declaration order, not reply order
}

TEST(RecordType, MisfitsNameTheField) {
  struct Case {
    const char* reply;
    const char* expected;
  } cases[] = {
      {R"({"tables": []})", "field 'query' is missing"},
      {R"({"query": 1, "tables": []})", "field 'query' must be text, got number"},
      {R"({"query": "q", "tables": [1]})", "field 'tables' item 0 must be text"},
      {R"({"query": "q", "tables": [], "ok": "yes"})", "field 'ok' must be boolean, got string"},
      {R"({"query": "q", "tables": [], "note": false})", "field 'note' must be optional text"},
      {R"("text")", "expected a JSON object"},
      {R"({"query": )", "not valid JSON"},
  };
  for (const auto& c : cases) {
    try {
      SqlRecord().ParseText(c.reply);
      ADD_FAILURE() << "no error for " << c.reply;
    } catch (const ValueError& e) {
      std::string what = e.what();
      // Both parts are checked: the record's name, and then what was wrong with which field.
      EXPECT_NE(what.find("reply does not fit SQLQueryInput"), std::string::npos) << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
  }
}

TEST(RecordType, RejectsBadDeclarations) {
  // In turn: a repeated field name, a name starting with a digit, a default of the wrong type,
  // which is a TypeError, and a record without fields.
  EXPECT_THROW(RecordType("R", {{"a", FieldType::kText, "", {}}, {"a", FieldType::kText, "", {}}}), ValueError);
  EXPECT_THROW(RecordType("R", {{"1a", FieldType::kText, "", {}}}), ValueError);
  EXPECT_THROW(RecordType("R", {{"a", FieldType::kBoolean, "", Value("x")}}), TypeError);
  EXPECT_THROW(RecordType("R", {}), ValueError);
  EXPECT_THROW(ParseFieldType("integer"), ValueError);
  EXPECT_EQ(ParseFieldType("list of texts"), FieldType::kTextList);
}

}  // namespace
}  // namespace orvane::llm
