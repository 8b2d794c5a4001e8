/*
 * Tests for the policy record types. `Resolution` is read from ON FAIL text, printed as a label or
 * debug text, ordered, and round-tripped through JSON with strict checks on the JSON form.
 * `PolicyParseError` is checked in its display and debug forms, and `TextMap` is checked as a map
 * that keeps insertion order. `PolicyIr` is checked against exact pretty-printed JSON, both alone
 * and in a list, and its copies must not share state.
 */
#include "quorvel-core/policy/policy_record.h"

#include <gtest/gtest.h>

#include "policy/printers.h"

namespace quorvel::policy {
namespace {

// `failure_text` is the trimmed input the error must carry; it is unused when `expected` is set.
struct ParseCase {
  std::string text;
  std::optional<Resolution> expected;  // nothing: InvalidResolution(failure_text)
  std::string failure_text;
};

// Surrounding whitespace is trimmed, multibyte and vertical-tab whitespace included. Bare words
// match in any case. UDF and RELATION UDF must be all upper or all lower case, with single spaces
// between keyword words; a tab, or two spaces between RELATION and UDF, fails. Spaces after the
// keyword are dropped, but the name keeps inner spaces. "UDF RELATION UDF f" reads as UDF with the
// rest as its name, and whitespace-only text fails with an empty text.
TEST(Resolution, ParseTable) {
  const std::vector<ParseCase> cases = {
      {"  kill \t", Resolution::kill(), ""},
      {"Kill", Resolution::kill(), ""},
      {"KILL", Resolution::kill(), ""},
      {"remove", Resolution::remove(), ""},
      {"ui", Resolution::ui(), ""},
      {"REMOVE ALL", std::nullopt, "REMOVE ALL"},
      {"UDF my_fn", Resolution::udf("my_fn"), ""},
      {"udf   my_fn ", Resolution::udf("my_fn"), ""},
      {"udf  F", Resolution::udf("F"), ""},
      {"UDF my fn", Resolution::udf("my fn"), ""},
      {"Udf my_fn", std::nullopt, "Udf my_fn"},
      {"UDF", std::nullopt, "UDF"},
      {"UDF\tf", std::nullopt, "UDF\tf"},
      {"RELATION UDF check_batch", Resolution::relation_udf("check_batch"), ""},
      {"relation udf check_batch", Resolution::relation_udf("check_batch"), ""},
      {"Relation Udf x", std::nullopt, "Relation Udf x"},
      {"RELATION  UDF x", std::nullopt, "RELATION  UDF x"},
      {"RELATION UDF", std::nullopt, "RELATION UDF"},
      {"UDF RELATION UDF f", Resolution::udf("RELATION UDF f"), ""},
      {"", std::nullopt, ""},
      {" \xC2\xA0\v ", std::nullopt, ""},
      {"\xE2\x80\x83KILL\xE3\x80\x80", Resolution::kill(), ""},
  };
  for (const auto& c : cases) {
    auto r = Resolution::parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), PolicyParseError::invalid_resolution(c.failure_text)) << c.text;
    }
  }
}

// Whitespace-only input trims to nothing, so the message ends in the colon and a blank.
TEST(Resolution, EmptyTextMessageEndsInBlank) {
  auto r = Resolution::parse("   ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid resolution: ");
}

// Labels are upper case and parse back to the same value. Extra spaces after UDF are lost, so "udf
// F" prints as "UDF F".
TEST(Resolution, LabelsParseBack) {
  const std::vector<std::pair<Resolution, std::string>> cases = {
      {Resolution::remove(), "REMOVE"},
      {Resolution::kill(), "KILL"},
      {Resolution::udf("myFn"), "UDF myFn"},
      {Resolution::relation_udf("check batch"), "RELATION UDF check batch"},
      {Resolution::ui(), "UI"},
  };
  for (const auto& [value, label] : cases) {
    EXPECT_EQ(value.as_label(), label);
    auto back = Resolution::parse(label);
    ASSERT_TRUE(back.ok()) << label;
    EXPECT_EQ(back.value(), value);
  }
  EXPECT_EQ(Resolution::parse("udf  F").value().as_label(), "UDF F");
}

// Names are quoted, and quote, backslash and newline are escaped.
TEST(Resolution, DebugTexts) {
  EXPECT_EQ(Resolution::remove().debug(), "Remove");
  EXPECT_EQ(Resolution::kill().debug(), "Kill");
  EXPECT_EQ(Resolution::ui().debug(), "Ui");
  EXPECT_EQ(Resolution::udf("f").debug(), "Udf(\"f\")");
  EXPECT_EQ(Resolution::relation_udf("a\"b\\c\n").debug(), "RelationUdf(\"a\\\"b\\\\c\\n\")");
}

// Variant order decides before the name does, so a "z" name in an earlier variant is still less
// than an "a" name in a later one.
TEST(Resolution, VariantOrder) {
  EXPECT_LT(Resolution::remove(), Resolution::kill());
  EXPECT_LT(Resolution::kill(), Resolution::udf("a"));
  EXPECT_LT(Resolution::udf("z"), Resolution::relation_udf("a"));
  EXPECT_LT(Resolution::relation_udf("z"), Resolution::ui());
  EXPECT_TRUE(Resolution::remove().is_remove());
  EXPECT_TRUE(Resolution::kill().is_kill());
}

// Variants without data are bare strings; those with a name are objects pretty-printed with
// two-space indent.
TEST(Resolution, JsonForms) {
  EXPECT_EQ(resolution_to_json(Resolution::remove()), "\"Remove\"");
  EXPECT_EQ(resolution_to_json(Resolution::kill()), "\"Kill\"");
  EXPECT_EQ(resolution_to_json(Resolution::ui()), "\"Ui\"");
  EXPECT_EQ(resolution_to_json(Resolution::udf("f")), "{\n  \"Udf\": \"f\"\n}");
  EXPECT_EQ(resolution_to_json(Resolution::relation_udf("g")), "{\n  \"RelationUdf\": \"g\"\n}");
}

// Whitespace around the value is accepted, and data-free variants may also be written as objects
// with a null value. Names are kept untrimmed. JSON escapes are decoded to UTF-8, a surrogate pair
// becoming one four-byte sequence.
TEST(Resolution, DeserializeAcceptTable) {
  const std::vector<std::pair<std::string, Resolution>> cases = {
      {"\"Remove\"", Resolution::remove()},
      {" \n\"Kill\"\t", Resolution::kill()},
      {"\"Ui\"", Resolution::ui()},
      {"{\"Remove\": null}", Resolution::remove()},
      {"{ \"Kill\" : null }", Resolution::kill()},
      {"{\"Ui\":null}", Resolution::ui()},
      {"{\"Udf\": \"  my fn \"}", Resolution::udf("  my fn ")},
      {"{\"RelationUdf\": \"batch\"}", Resolution::relation_udf("batch")},
      {"{\"Udf\": \"a\\\"b\\u00e4\\ud83d\\ude00\"}", Resolution::udf("a\"b\xC3\xA4\xF0\x9F\x98\x80")},
      {resolution_to_json(Resolution::udf("x\ny")), Resolution::udf("x\ny")},
  };
  for (const auto& [text, expected] : cases) {
    auto r = resolution_from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), expected) << text;
  }
}

// Variant names are case-sensitive, and named variants need an object with a string. Wrong
// payloads, extra keys, trailing content, arrays, null, empty and truncated texts all fail.
TEST(Resolution, DeserializeRejectTable) {
  const std::vector<std::string> cases = {
      "\"kill\"",
      "\"REMOVE\"",
      "\"Udf\"",
      "\"RelationUdf\"",
      "{\"Udf\": 5}",
      "{\"Udf\": null}",
      "{\"udf\": \"f\"}",
      "{\"Remove\": 1}",
      "{\"Kill\": \"x\"}",
      "{\"Udf\": \"f\", \"Kill\": null}",
      "{}",
      "\"Remove\" x",
      "\"Remove\"\"Kill\"",
      "[\"Remove\"]",
      "null",
      "",
      "{\"Udf\": \"f\"",
      "\"Kill",
  };
  for (const auto& text : cases) {
    auto r = resolution_from_json(text);
    EXPECT_FALSE(r.ok()) << text;
  }
  auto unknown = resolution_from_json("\n  \"Delete\"");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(),
            "unknown variant `Delete`, expected one of `Remove`, `Kill`, `Udf`, `RelationUdf`, `Ui` at line 2 column 3");
}

// Display gives a readable sentence; debug gives the variant name with its escaped, quoted
// argument.
TEST(PolicyParseError, DisplayAndDebug) {
  EXPECT_EQ(PolicyParseError::empty().to_string(), "policy text is empty");
  EXPECT_EQ(PolicyParseError::missing_clause("ON FAIL").to_string(), "missing required clause: ON FAIL");
  EXPECT_EQ(PolicyParseError::invalid_resolution("X").to_string(), "invalid resolution: X");
  EXPECT_EQ(PolicyParseError::invalid_syntax("expected on_fail_clause").to_string(),
            "invalid policy syntax: expected on_fail_clause");
  EXPECT_EQ(PolicyParseError::empty().debug(), "Empty");
  EXPECT_EQ(PolicyParseError::missing_clause("CONSTRAINT").debug(), "MissingClause(\"CONSTRAINT\")");
  EXPECT_EQ(PolicyParseError::invalid_resolution("a\"b").debug(), "InvalidResolution(\"a\\\"b\")");
  EXPECT_EQ(PolicyParseError::invalid_syntax("m").debug(), "InvalidSyntax(\"m\")");
}

// Reassigning "b" replaces its value in place, so it stays first. `find` gives null for a missing
// key, and equality ignores order.
TEST(TextMap, InsertionOrderAndReplacement) {
  TextMap m;
  m.insert_or_assign("b", "1");
  m.insert_or_assign("a", "2");
  m.insert_or_assign("b", "3");
  ASSERT_EQ(m.size(), 2u);
  std::vector<TextMap::Entry> entries(m.begin(), m.end());
  EXPECT_EQ(entries, (std::vector<TextMap::Entry>{{"b", "3"}, {"a", "2"}}));
  EXPECT_EQ(*m.find("a"), "2");
  EXPECT_EQ(m.find("c"), nullptr);
  EXPECT_EQ(m, (TextMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_NE(m, (TextMap{{"a", "2"}, {"b", "4"}}));
}

// Only the required constraint and resolution are set; every other field keeps its default.
PolicyIr minimal_policy() {
  PolicyIr::Zvk p;
  p.constraint = "count(*) >= 5";
  p.on_fail = Resolution::remove();
  return PolicyIr{std::move(p)};
}

// Every field is written in a fixed order, with empty collections as [] or {} and absent values as
// null.
TEST(PolicyIrJson, MinimalPolicyGolden) {
  EXPECT_EQ(minimal_policy().to_json(),
            "{\n"
            "  \"Zvk\": {\n"
            "    \"sources\": [],\n"
            "    \"required_sources\": [],\n"
            "    \"dimension_tables\": [],\n"
            "    \"dimension_aliases\": {},\n"
            "    \"dimension_queries\": {},\n"
            "    \"sink\": null,\n"
            "    \"sink_alias\": null,\n"
            "    \"source_aliases\": {},\n"
            "    \"constraint\": \"count(*) >= 5\",\n"
            "    \"on_fail\": \"Remove\",\n"
            "    \"description\": null\n"
            "  }\n"
            "}");
}

// Strings hold a tab, quotes, a newline and non-ASCII bytes to exercise escaping. Map entries are
// inserted as r before d and o before c, and the golden text keeps that order.
PolicyIr udf_policy() {
  PolicyIr::Zvk p;
  p.sources = {"orders", "Customers"};
  p.required_sources = {"Customers"};
  p.dimension_tables = {"dim_date"};
  p.dimension_aliases.insert_or_assign("r", "R");
  p.dimension_aliases.insert_or_assign("d", "dim_date");
  p.dimension_queries.insert_or_assign("r", "(SELECT id, region FROM regions)");
  p.sink = "results";
  p.sink_alias = "R";
  p.source_aliases.insert_or_assign("o", "orders");
  p.source_aliases.insert_or_assign("c", "Customers");
  p.constraint = "sum(o.amount) > 10 AND o.note <> 'tab\there \xC3\xA4'";
  p.on_fail = Resolution::udf("check_\"row\"");
  p.description = "line1\nline2";
  return PolicyIr{std::move(p)};
}

// Tab, quotes and newline are escaped, while the non-ASCII bytes appear unescaped.
constexpr const char* kUdfPolicyJson =
    "{\n"
    "  \"Zvk\": {\n"
    "    \"sources\": [\n"
    "      \"orders\",\n"
    "      \"Customers\"\n"
    "    ],\n"
    "    \"required_sources\": [\n"
    "      \"Customers\"\n"
    "    ],\n"
    "    \"dimension_tables\": [\n"
    "      \"dim_date\"\n"
    "    ],\n"
    "    \"dimension_aliases\": {\n"
    "      \"r\": \"R\",\n"
    "      \"d\": \"dim_date\"\n"
    "    },\n"
    "    \"dimension_queries\": {\n"
    "      \"r\": \"(SELECT id, region FROM regions)\"\n"
    "    },\n"
    "    \"sink\": \"results\",\n"
    "    \"sink_alias\": \"R\",\n"
    "    \"source_aliases\": {\n"
    "      \"o\": \"orders\",\n"
    "      \"c\": \"Customers\"\n"
    "    },\n"
    "    \"constraint\": \"sum(o.amount) > 10 AND o.note <> 'tab\\there \xC3\xA4'\",\n"
    "    \"on_fail\": {\n"
    "      \"Udf\": \"check_\\\"row\\\"\"\n"
    "    },\n"
    "    \"description\": \"line1\\nline2\"\n"
    "  }\n"
    "}";

TEST(PolicyIrJson, UdfPolicyGolden) { EXPECT_EQ(udf_policy().to_json(), kUdfPolicyJson); }

// An empty list prints as "[]". Otherwise each policy is indented one level deeper than alone, and
// elements are split by a comma and a newline.
TEST(PolicyIrJson, ListOfPolicies) {
  EXPECT_EQ(policies_to_json({}), "[]");
  PolicyIr::Zvk k;
  k.constraint = "x";
  k.on_fail = Resolution::kill();
  const std::string listed = policies_to_json({PolicyIr{k}, PolicyIr{k}});
  const std::string one =
      "{\n"
      "    \"Zvk\": {\n"
      "      \"sources\": [],\n"
      "      \"required_sources\": [],\n"
      "      \"dimension_tables\": [],\n"
      "      \"dimension_aliases\": {},\n"
      "      \"dimension_queries\": {},\n"
      "      \"sink\": null,\n"
      "      \"sink_alias\": null,\n"
      "      \"source_aliases\": {},\n"
      "      \"constraint\": \"x\",\n"
      "      \"on_fail\": \"Kill\",\n"
      "      \"description\": null\n"
      "    }\n"
      "  }";
  EXPECT_EQ(listed, "[\n  " + one + ",\n  " + one + "\n]");
}

// Changing the copy's vector and map leaves the original equal to a fresh build, so copies own
// their data.
TEST(PolicyIr, CopiesAreIndependent) {
  PolicyIr a = udf_policy();
  PolicyIr b = a;
  b.zvk().sources.push_back("extra");
  b.zvk().source_aliases.insert_or_assign("o", "other");
  EXPECT_EQ(a, udf_policy());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvel::policy
