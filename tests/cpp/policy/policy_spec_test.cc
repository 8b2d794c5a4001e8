/*
 * Tests `read_policy_specs`, which reads policy records from JSON text, and `policy_specs_to_ir`,
 * which turns them into policy IR. Reading takes a JSON array whose elements are either objects
 * keyed by field name or eleven-element arrays in field order. It copies every text exactly as
 * written and leaves unset optional fields at their defaults. Its errors end with a line and
 * column. Conversion then parses each `on_fail` text into a `Resolution` and stops at the first
 * one it cannot parse, so it only ever sees records that already read cleanly.
 */
#include "quorvel-core/policy/policy_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::policy {
namespace {

// Reports the input and error text on failure and returns an empty vector, so a caller's size
// assertion fails instead of `value()` being taken from an error.
std::vector<PolicySpec> read_ok(std::string_view text) {
  auto specs = read_policy_specs(text);
  EXPECT_TRUE(specs.ok()) << text << " -> " << (specs.ok() ? "" : specs.error().text());
  return specs.ok() ? std::move(specs).value() : std::vector<PolicySpec>{};
}

// Returns an empty string when reading unexpectedly succeeds, so the caller's text checks fail
// rather than reading an error that is not there.
std::string read_error(std::string_view text) {
  auto specs = read_policy_specs(text);
  EXPECT_FALSE(specs.ok()) << text;
  return specs.ok() ? std::string() : specs.error().text();
}

// Only the three required fields are given; comparing against a default `PolicySpec` with just
// those set shows every other field keeps its default.
TEST(PolicySpecReadTest, MinimalRecordTakesDefaults) {
  const auto specs = read_ok(R"js([{"sources": ["orders"], "constraint": "count(*) > 5", "on_fail": "REMOVE"}])js");
  ASSERT_EQ(specs.size(), 1u);
  PolicySpec expected;
  expected.sources = {"orders"};
  expected.constraint = "count(*) > 5";
  expected.on_fail = "REMOVE";
  EXPECT_EQ(specs[0], expected);
  EXPECT_TRUE(specs[0].required_sources.empty());
  EXPECT_TRUE(specs[0].dimension_aliases.empty());
  EXPECT_FALSE(specs[0].sink.has_value());
  EXPECT_FALSE(specs[0].description.has_value());
}

// Nothing is trimmed, case-folded or deduplicated at this stage: `" Orders "` and `"orders"` both
// stay, `"dim"` stays twice, and `on_fail` keeps its blanks.
TEST(PolicySpecReadTest, EveryFieldCopiedAsWritten) {
  const auto specs = read_ok(R"js([{
    "sources": [" Orders ", "orders", "c"], "required_sources": ["c"], "dimensions": ["dim", "dim"],
    "dimension_aliases": {"D": "dim", "x": "1", "x": "2"}, "dimension_queries": {"q": "(SELECT 1)"},
    "sink": "Results", "sink_alias": "R", "source_aliases": {"O": " Orders "},
    "constraint": "  COUNT(DISTINCT orders.id) > 5 ", "on_fail": " kill ", "description": "d"
  }])js");
  ASSERT_EQ(specs.size(), 1u);
  const PolicySpec& s = specs[0];
  EXPECT_EQ(s.sources, (std::vector<std::string>{" Orders ", "orders", "c"}));
  EXPECT_EQ(s.required_sources, (std::vector<std::string>{"c"}));
  EXPECT_EQ(s.dimensions, (std::vector<std::string>{"dim", "dim"}));
  // A key given twice in a map keeps its later value.
  EXPECT_EQ(s.dimension_aliases, (TextMap{{"D", "dim"}, {"x", "2"}}));
  EXPECT_EQ(s.dimension_queries, (TextMap{{"q", "(SELECT 1)"}}));
  EXPECT_EQ(s.sink, "Results");
  EXPECT_EQ(s.sink_alias, "R");
  EXPECT_EQ(s.source_aliases, (TextMap{{"O", " Orders "}}));
  EXPECT_EQ(s.constraint, "  COUNT(DISTINCT orders.id) > 5 ");
  EXPECT_EQ(s.on_fail, " kill ");
  EXPECT_EQ(s.description, "d");
}

// An empty array, even with blanks and newlines around it, reads as zero records and is not an
// error.
TEST(PolicySpecReadTest, AcceptedShapes) {
  EXPECT_TRUE(read_ok("[]").empty());
  EXPECT_TRUE(read_ok(" \n[ ]\t\n").empty());
  // Unknown keys are skipped whatever their value; null is accepted for the optional texts.
  const auto specs = read_ok(R"js([{"id": {"a": [1, null]}, "name": 3, "sources": [], "constraint": "c",
                                  "on_fail": "UI", "sink": null, "sink_alias": null, "description": null}])js");
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_FALSE(specs[0].sink.has_value());
  // Array form: every field present.
  const auto full = read_ok(R"js([[["s"], ["s"], ["d"], {}, {}, "k", null, {"a": "s"}, "c", "KILL", "why"]])js");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].sink, "k");
  EXPECT_EQ(full[0].source_aliases, (TextMap{{"a", "s"}}));
  EXPECT_EQ(full[0].description, "why");
  // Two records keep their order.
  const auto two = read_ok(R"js([{"sources": ["a"], "constraint": "c", "on_fail": "KILL"},
                               {"sources": ["b"], "constraint": "c", "on_fail": "KILL"}])js");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].sources[0], "a");
  EXPECT_EQ(two[1].sources[0], "b");
}

// Lets one table check many malformed inputs by the stable part of their message, ignoring the
// position.
struct Rejected {
  const char* json;
  const char* message;  // the text before " at line "
};

// Field names are case-sensitive, so `"Sources"` is skipped as unknown and `sources` counts as
// missing. A record key given twice is rejected, unlike a repeated key inside a map. The array
// form must have exactly eleven elements.
TEST(PolicySpecReadTest, RejectedRecordsNameTheProblem) {
  const std::vector<Rejected> cases = {
      {R"js([{"constraint": "c", "on_fail": "KILL"}])js", "missing field `sources`"},
      {R"js([{"sources": []}])js", "missing field `constraint`"},
      {R"js([{"sources": [], "constraint": "c"}])js", "missing field `on_fail`"},
      {R"js([{"Sources": ["a"], "constraint": "c", "on_fail": "KILL"}])js", "missing field `sources`"},
      {R"js([{"sources": [], "sources": [], "constraint": "c", "on_fail": "KILL"}])js", "duplicate field `sources`"},
      {R"js([{"sources": [], "constraint": "c", "on_fail": "KILL", "sink": "a", "sink": "b"}])js",
       "duplicate field `sink`"},
      {R"js([[["a"], [], []]])js", "invalid length 5, expected struct PolicySpec with 11 elements"},
      {R"js([[]])js", "invalid length 0, expected struct PolicySpec with 11 elements"},
      {R"js([[["a"], [], [], {}, {}, null, null, {}, "c"]])js",
       "invalid length 9, expected struct PolicySpec with 11 elements"},
  };
  for (const Rejected& c : cases) {
    const std::string error = read_error(c.json);
    // When the text has no `" at line "`, `find` returns npos and `substr` keeps the whole
    // message, so the comparison still fails clearly.
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.message) << c.json;
  }
}

// Whatever the kind of failure, wrong type, null for a list, a required text or a map, trailing
// text, truncation, extra elements or empty input, the message must carry a line-1 position.
TEST(PolicySpecReadTest, TypeAndSyntaxErrorsCarryLineAndColumn) {
  const std::vector<const char*> cases = {
      R"js({"sources": []})js",                                                     // not an array
      R"js([1])js",                                                                 // not a record
      R"js([{"sources": null, "constraint": "c", "on_fail": "KILL"}])js",           // null list
      R"js([{"sources": ["a"], "constraint": null, "on_fail": "KILL"}])js",         // null required text
      R"js([{"sources": ["a"], "constraint": "c", "on_fail": "KILL", "sink": 3}])js",  // number for a text
      R"js([{"sources": ["a"], "constraint": "c", "on_fail": "KILL", "source_aliases": null}])js",
      R"js([{"sources": ["a"], "constraint": "c", "on_fail": "KILL"}] x)js",        // trailing text
      R"js([{"sources": ["a"], "constraint": "c", "on_fail": "KILL"})js",           // unterminated
      R"js([[["s"], [], [], {}, {}, null, null, {}, "c", "KILL", null, 12]])js",   // twelve elements
      "",
  };
  for (const char* json : cases) {
    const std::string error = read_error(json);
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << json << " -> " << error;
  }
  // `"[1]"` fails before any field is read, so the message names the element's type instead of a
  // field.
  EXPECT_EQ(read_error("[1]").substr(0, read_error("[1]").find(" at line ")),
            "invalid type: integer `1`, expected struct PolicySpec");
  // The position is that of the second record, on its own line.
  const std::string error = read_error("[{\"sources\": [], \"constraint\": \"c\", \"on_fail\": \"KILL\"},\n"
                                       "  {\"constraint\": \"c\", \"on_fail\": \"KILL\"}]");
  // `rfind` with start 0 checks only that the message begins with this text, whatever column
  // follows.
  EXPECT_EQ(error.rfind("missing field `sources` at line 2 column ", 0), 0u) << error;
}

// Conversion renames `dimensions` to `dimension_tables`. It parses `on_fail` after trimming and
// collapsing blanks: `" udf  Fix "` becomes `udf("Fix")` and `"relation udf r"` becomes
// `relation_udf("r")`. An absent `sink_alias` stays absent.
TEST(PolicySpecConvertTest, RecordsBecomePolicies) {
  auto specs = read_ok(R"js([{"sources": ["a"], "required_sources": ["a"], "dimensions": ["d"],
                            "dimension_aliases": {"x": "d"}, "sink": "s", "source_aliases": {"y": "a"},
                            "constraint": "count(*) > 1", "on_fail": " udf  Fix ", "description": "t"},
                           [["b"], [], [], {}, {}, null, null, {}, "c", "relation udf r", null]])js");
  auto policies = policy_specs_to_ir(std::move(specs));
  ASSERT_TRUE(policies.ok());
  ASSERT_EQ(policies->size(), 2u);
  const PolicyIr::Zvk& first = (*policies)[0].zvk();
  EXPECT_EQ(first.sources, (std::vector<std::string>{"a"}));
  EXPECT_EQ(first.required_sources, (std::vector<std::string>{"a"}));
  EXPECT_EQ(first.dimension_tables, (std::vector<std::string>{"d"}));
  EXPECT_EQ(first.dimension_aliases, (TextMap{{"x", "d"}}));
  EXPECT_EQ(first.sink, "s");
  EXPECT_FALSE(first.sink_alias.has_value());
  EXPECT_EQ(first.source_aliases, (TextMap{{"y", "a"}}));
  EXPECT_EQ(first.constraint, "count(*) > 1");
  EXPECT_EQ(first.on_fail, Resolution::udf("Fix"));
  EXPECT_EQ(first.description, "t");
  EXPECT_EQ((*policies)[1].zvk().on_fail, Resolution::relation_udf("r"));
}

// The first record converts and the third is never parsed; the whole call fails with the second
// record's text, formatted as `"invalid resolution: explode"`.
TEST(PolicySpecConvertTest, FirstBadOnFailFailsTheWholeList) {
  auto specs = read_ok(R"js([{"sources": ["a"], "constraint": "c", "on_fail": "KILL"},
                           {"sources": ["b"], "constraint": "c", "on_fail": "explode"},
                           {"sources": ["c"], "constraint": "c", "on_fail": "never read"}])js");
  auto policies = policy_specs_to_ir(std::move(specs));
  ASSERT_FALSE(policies.ok());
  EXPECT_EQ(policies.error(), PolicyParseError::invalid_resolution("explode"));
  EXPECT_EQ(policies.error().to_string(), "invalid resolution: explode");
}

// An empty input list is a success with no policies, not an error.
TEST(PolicySpecConvertTest, EmptyListConvertsToNothing) {
  auto policies = policy_specs_to_ir({});
  ASSERT_TRUE(policies.ok());
  EXPECT_TRUE(policies->empty());
}

}  // namespace
}  // namespace quorvel::policy
