#include "quorvel-core/policy/policy_text.h"

#include <gtest/gtest.h>

namespace quorvel::policy {
namespace {

TEST(CollapsePolicyWhitespace, OutsideQuotesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\xC2\xA0 ", ""},
      {"  CONSTRAINT\tx  >\n1 ", "CONSTRAINT x > 1"},
      {"a\xE3\x80\x80\xE2\x80\x83" "b\v\fc", "a b c"},
      {"status = 'ON  HOLD'", "status = 'ON  HOLD'"},
      {"s = 'it''s  \n x'  AND  y", "s = 'it''s  \n x' AND y"},
      {"\"Order  Items\"\"\t x\".a   =  1", "\"Order  Items\"\"\t x\".a = 1"},
      {"x = 'unclosed   a  b", "x = 'unclosed a b"},
      {"x = \"unclosed   a", "x = \"unclosed a"},
      {"a'b  c'd", "a'b  c'd"},
      {"'a'  '  b'", "'a' '  b'"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(collapse_policy_whitespace(input), expected) << input;
}

TEST(SplitTopLevelCommas, Pieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_top_level_commas(""), V{});
  EXPECT_EQ(split_top_level_commas("  "), V{});
  EXPECT_EQ(split_top_level_commas("a, b ,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_top_level_commas("a,"), (V{"a"}));
  EXPECT_EQ(split_top_level_commas("a,, b"), (V{"a", "", "b"}));
  EXPECT_EQ(split_top_level_commas(",a"), (V{"", "a"}));
  EXPECT_EQ(split_top_level_commas("(SELECT a, b FROM t) q, d"), (V{"(SELECT a, b FROM t) q", "d"}));
  EXPECT_EQ(split_top_level_commas("'x,y', z"), (V{"'x", "y'", "z"}));
  EXPECT_EQ(split_top_level_commas(")) a, b"), (V{")) a", "b"}));
  EXPECT_EQ(split_top_level_commas("(a, b"), (V{"(a, b"}));
  EXPECT_EQ(split_top_level_commas("\xC2\xA0" "a\xC2\xA0,\xE3\x80\x80"), (V{"a"}));
}

TEST(ParseTableAliasTokens, Forms) {
  using T = std::vector<std::string_view>;
  auto ok = [](const T& tokens) { return parse_table_alias_tokens(tokens, "source").value(); };
  EXPECT_EQ(ok({"orders"}), std::make_pair(std::string("orders"), std::optional<std::string>()));
  EXPECT_EQ(ok({"orders", "o"}), std::make_pair(std::string("orders"), std::optional<std::string>("o")));
  EXPECT_EQ(ok({"orders", "AS"}), std::make_pair(std::string("orders"), std::optional<std::string>("AS")));
  EXPECT_EQ(ok({"orders", "As", "O"}), std::make_pair(std::string("orders"), std::optional<std::string>("O")));
  EXPECT_EQ(parse_table_alias_tokens({}, "source").error(), PolicyParseError::invalid_syntax("source entry must be non-empty"));
  EXPECT_EQ(parse_table_alias_tokens({"a", "b", "c"}, "dimension").error(),
            PolicyParseError::invalid_syntax("invalid dimension entry: a b c"));
  EXPECT_EQ(parse_table_alias_tokens({"a", "as", "b", "c"}, "source").error(),
            PolicyParseError::invalid_syntax("invalid source entry: a as b c"));
}

TEST(BlankToNone, Cases) {
  EXPECT_EQ(blank_to_none(""), std::nullopt);
  EXPECT_EQ(blank_to_none(" \xC2\xA0 "), std::nullopt);
  EXPECT_EQ(blank_to_none("none"), std::nullopt);
  EXPECT_EQ(blank_to_none("NoNe"), std::nullopt);
  EXPECT_EQ(blank_to_none(" none"), std::optional<std::string>(" none"));
  EXPECT_EQ(blank_to_none("None AS n"), std::optional<std::string>("None AS n"));
  EXPECT_EQ(blank_to_none(" x "), std::optional<std::string>(" x "));
  EXPECT_EQ(parse_table_reference(" t\xC2\xA0"), "t");
}

ParsedSources sources(std::vector<std::string> s, std::vector<std::string> required, TextMap aliases) {
  return ParsedSources{std::move(s), std::move(required), std::move(aliases)};
}

TEST(ParseSources, Table) {
  struct Case {
    std::string text;
    std::optional<ParsedSources> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", sources({}, {}, {}), ""},
      {"  ", sources({}, {}, {}), ""},
      {"NONE", sources({}, {}, {}), ""},
      {" none ", sources({}, {}, {}), ""},
      {"orders o, required customers AS c",
       sources({"orders", "customers"}, {"customers"}, {{"o", "orders"}, {"c", "customers"}}), ""},
      {"Customers AS C", sources({"Customers"}, {}, {{"c", "Customers"}}), ""},
      {"orders REQUIRED o, items Required", sources({"orders", "items"}, {"orders", "items"}, {{"o", "orders"}}), ""},
      {"orders required required", sources({"orders"}, {"orders"}, {}), ""},
      {"orders,", sources({"orders"}, {}, {}), ""},
      {"orders AS", sources({"orders"}, {}, {{"as", "orders"}}), ""},
      {"a x, b x", sources({"a", "b"}, {}, {{"x", "b"}}), ""},
      {"orders, ORDERS", {}, "duplicate source table 'ORDERS' in sources list"},
      {"sales.orders, \"Sales\".Orders", {}, "duplicate source table '\"Sales\".Orders' in sources list"},
      {"orders,,items", {}, "source entry must be non-empty"},
      {"required", {}, "source entry must be non-empty"},
      {"a b c", {}, "invalid source entry: a b c"},
      {",", {}, "source entry must be non-empty"},
  };
  for (const auto& c : cases) {
    auto r = parse_sources(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), *c.expected) << c.text;
      // The aliases keep the order the list gave them.
      std::vector<TextMap::Entry> got(r->source_aliases.begin(), r->source_aliases.end());
      std::vector<TextMap::Entry> want(c.expected->source_aliases.begin(), c.expected->source_aliases.end());
      EXPECT_EQ(got, want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), PolicyParseError::invalid_syntax(c.error)) << c.text;
    }
  }
}

TEST(NormalizePolicySources, JoinAndSplitAgain) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalize_policy_sources({}).value(), V{});
  EXPECT_EQ(normalize_policy_sources({"a, b"}).value(), (V{"a", "b"}));
  EXPECT_EQ(normalize_policy_sources({"orders o", "required items"}).value(), (V{"orders", "items"}));
  EXPECT_EQ(normalize_policy_sources({"none"}).value(), V{});
  // "none" empties the list only as the whole joined text.
  EXPECT_EQ(normalize_policy_sources({"none", "a"}).value(), (V{"none", "a"}));
  EXPECT_EQ(normalize_policy_sources({"a", "A"}).error(),
            PolicyParseError::invalid_syntax("duplicate source table 'A' in sources list"));
  EXPECT_EQ(normalize_policy_source_aliases({"orders AS O"}).value(), (TextMap{{"o", "orders"}}));
  EXPECT_TRUE(normalize_policy_source_aliases({}).value().empty());
}

}  // namespace
}  // namespace quorvel::policy
