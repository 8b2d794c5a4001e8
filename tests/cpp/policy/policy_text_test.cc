/*
 * Tests `parse_policy_text` and the helpers it is built from. Policy text is a run of clauses
 * (SOURCES, SINK, DIMENSIONS, CONSTRAINT, ON FAIL, DESCRIPTION). White space is collapsed outside
 * quoted text and comments. Source and dimension lists are split on top-level commas into
 * table-and-alias entries. Constraint and dimension subqueries are checked as SQL, and the ON FAIL
 * text becomes a `Resolution`. Errors come from a fixed order of steps, so when several parts are
 * bad only the earliest step's error is reported. The `normalize_policy_*` functions take list
 * fields, join them and parse them again with the same list parsers.
 */
#include "quorvel-core/policy/policy_text.h"

#include <gtest/gtest.h>

#include <random>

#include "policy/printers.h"
#include "quorvel-core/sql/expr.h"
#include "sql-syntax/printer.h"

namespace quorvel::policy {
namespace {

// Runs of white space, including the non-ASCII byte sequences in these cases, become one space,
// and both ends are trimmed. Text inside a closed single- or double-quoted literal is untouched,
// and a doubled quote stays inside its literal. A quote opens a literal even after a letter, as in
// `"a'b  c'd"`. An unclosed quote protects nothing, so the blanks after it still collapse.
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

// Dollar-quoted text (`$$…$$`, `$q$…$q$`) and `E'…'` strings with backslash escapes keep their
// inner blanks. They open only when closed and not preceded by a word character, and `$1` is not a
// dollar quote.
TEST(CollapsePolicyWhitespace, EscapeAndDollarStringsKeepTheirText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t.s  =  $$ON  HOLD$$", "t.s = $$ON  HOLD$$"},
      {"t.s = $q$a\t\tb$q$  AND  x", "t.s = $q$a\t\tb$q$ AND x"},
      {"t.s = E'it\\'s  on  hold'", "t.s = E'it\\'s  on  hold'"},
      {"t.s = e'a''  b'", "t.s = e'a''  b'"},
      // Unclosed, or inside a word, they open nothing.
      {"t.s = $$a  b", "t.s = $$a b"},
      {"t.s = E'a\\'  b", "t.s = E'a\\' b"},
      {"a$$  b$$", "a$$ b$$"},
      {"x = $1  AND  y", "x = $1 AND y"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(collapse_policy_whitespace(input), expected) << input;
  // Through the full parser, both protected literals reach the constraint with their double blanks
  // intact.
  auto r = parse_policy_text("SOURCES t CONSTRAINT t.s <> $$ON  HOLD$$ AND t.n <> E'a\\'  b' ON FAIL KILL");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->zvk().constraint, "t.s <> $$ON  HOLD$$ AND t.n <> E'a\\'  b'");
}

TEST(CollapsePolicyWhitespace, LineCommentStillEndsAtItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t.a > 5 -- minimum  size\n  AND t.b < 3", "t.a > 5 -- minimum  size\nAND t.b < 3"},
      {"t.a > 5 -- it's\r\n AND t.b = 'x  y'", "t.a > 5 -- it's\nAND t.b = 'x  y'"},
      {"t.a > 5 -- last  ", "t.a > 5 -- last  "},
      {"t.s = '--  x'  AND  y", "t.s = '--  x' AND y"},
      {"a - -b", "a - -b"},
      // A quote inside a comment pairs with nothing, so the literal after it keeps its blanks.
      {"t.a > 5 /* it's  */  AND t.b = 'x  y'", "t.a > 5 /* it's  */ AND t.b = 'x  y'"},
      {"t.a > 5 -- it's\n AND t.b = 'x  y'", "t.a > 5 -- it's\nAND t.b = 'x  y'"},
      {"t.a /* open  ", "t.a /* open"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(collapse_policy_whitespace(input), expected) << input;
    // Every expected output must also be a fixed point, so collapsing twice gives the same text.
    EXPECT_EQ(collapse_policy_whitespace(expected), expected) << input;
  }
  // The condition after the comment stays part of the constraint.
  auto r = parse_policy_text("SOURCES t CONSTRAINT t.a > 5 -- minimum\n   AND t.b < 3\nON FAIL REMOVE");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The newline after the comment is kept, so the SQL parser ends the comment there and still
  // reads `AND t.b < 3`; with the newline turned into a space, the rest of the condition would
  // become comment text.
  EXPECT_EQ(r->zvk().constraint, "t.a > 5 -- minimum\nAND t.b < 3");
  auto expr = sql::parse_projection_expr(r->zvk().constraint, sql::constraint_dialect());
  ASSERT_TRUE(expr.ok());
  EXPECT_EQ(sql_syntax::to_sql(expr.value()), "t.a > 5 AND t.b < 3");
}

// Builds 20000 random texts of 0 to 13 pieces (`rng() % 14`) from quote, comment, dollar and blank
// fragments. The fixed seed 11 makes a failure repeat. Each result must be unchanged by a second
// collapse.
TEST(CollapsePolicyWhitespace, StableOnRandomTexts) {
  const std::vector<std::string> pieces = {" ", "  ", "\t", "\n", "\xC2\xA0", "\v", "'", "''", "\"", "\"\"", "a", "ON",
                                           "FAIL", "(", ")", "--", "/*", "*/", "\r", "$$", "E'", "\\"};
  std::mt19937 rng(11);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    const int len = static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    const std::string once = collapse_policy_whitespace(text);
    ASSERT_EQ(collapse_policy_whitespace(once), once) << text;
  }
}

// Commas inside parentheses do not split, and pieces are trimmed. Blank input and a trailing empty
// piece vanish, while leading or inner empty pieces stay as `""`. Single quotes do not protect a
// comma (`"'x,y'"` splits), and stray `)` or an unclosed `(` are tolerated; the unclosed group
// swallows the rest.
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

// One token is a bare table. Two tokens are a table and an alias, even when the second is `"AS"`.
// Three need `AS` in the middle, in any case. The kind string only shapes the error message.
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

// Only blank text or exactly `"none"` in any case gives nullopt. Anything else is returned
// untouched, leading blank included, so `" none"` and `"None AS n"` survive.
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

// Builds an expected `ParsedSources` from tables, required tables and alias map, in that field
// order.
ParsedSources sources(std::vector<std::string> s, std::vector<std::string> required, TextMap aliases) {
  return ParsedSources{std::move(s), std::move(required), std::move(aliases)};
}

// A `required` keyword after the table, in any case and possibly repeated, marks it required.
// Alias keys are lower-cased (`"C"` becomes `"c"`), `"orders AS"` makes `"as"` an alias, and a
// reused alias keeps its later table. Duplicate tables match regardless of case and double quotes,
// and the error names the later spelling. A trailing comma is allowed, but an empty inner entry is
// not.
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

TEST(ParseSources, QuotedNamesStayWhole) {
  // A quoted table name holding a blank or a comma is one source, not a table "Order with
  // the alias Items" that no query ever reads.
  auto parsed = parse_sources("\"Order Items\" oi, [Line Items] AS li, `a,b` required, \"x\"\" y\"");
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  // Bracket, backtick and doubled-quote names each stay one token, and `required` still applies to
  // the backtick name.
  EXPECT_EQ(parsed.value(), sources({"\"Order Items\"", "[Line Items]", "`a,b`", "\"x\"\" y\""}, {"`a,b`"},
                                    {{"oi", "\"Order Items\""}, {"li", "[Line Items]"}}));
  // An unclosed quote is an ordinary character.
  EXPECT_EQ(parse_sources("\"Order Items").value(), sources({"\"Order"}, {}, {{"items", "\"Order"}}));
  // SINK uses the same quoting rules, splitting `"[Order Log] l"` into a whole name and an alias.
  auto policy = parse_policy_text("SOURCES \"Order Items\" SINK [Order Log] l CONSTRAINT count(*) > 1 ON FAIL REMOVE");
  ASSERT_TRUE(policy.ok()) << policy.error().to_string();
  EXPECT_EQ(policy->zvk().sources, (std::vector<std::string>{"\"Order Items\""}));
  EXPECT_EQ(policy->zvk().sink, std::optional<std::string>("[Order Log]"));
  EXPECT_EQ(policy->zvk().sink_alias, std::optional<std::string>("l"));
  EXPECT_EQ(split_top_level_commas("(SELECT 'a\"b'), \"c,d\""), (std::vector<std::string>{"(SELECT 'a\"b')", "\"c,d\""}));
}

// The fields are joined with commas and parsed as one sources list, so aliases and `required` are
// stripped from the names. `"a"` and `"A"` count as a duplicate. The alias variant returns the
// lower-cased alias map.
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

namespace quorvel::policy {
namespace {

// Builds an expected `ParsedDimensions` from plain tables, the alias map and the subquery map.
ParsedDimensions dims(std::vector<std::string> tables, TextMap aliases, TextMap queries) {
  return ParsedDimensions{std::move(tables), std::move(aliases), std::move(queries)};
}

// A parenthesised subquery needs an alias. Its lower-cased alias maps to the alias as written (`r`
// to `"R"`) and to the query text, and it never enters the table list. Plain tables may repeat
// here. With `AS`, words after the alias are ignored, but a second word without `AS` is rejected.
// An empty entry at the start or middle fails and quotes the whole list, while a trailing comma is
// allowed.
TEST(ParseDimensions, Table) {
  struct Case {
    std::string text;
    std::optional<ParsedDimensions> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", dims({}, {}, {}), ""},
      {"None", dims({}, {}, {}), ""},
      {"(SELECT id, region FROM regions) R, dim_date d",
       dims({"dim_date"}, {{"r", "R"}, {"d", "dim_date"}}, {{"r", "(SELECT id, region FROM regions)"}}), ""},
      {"(SELECT 1) AS q extra", dims({}, {{"q", "q"}}, {{"q", "(SELECT 1)"}}), ""},
      {"(SELECT (1)) AS Q", dims({}, {{"q", "Q"}}, {{"q", "(SELECT (1))"}}), ""},
      {"(SELECT 1)q", dims({}, {{"q", "q"}}, {{"q", "(SELECT 1)"}}), ""},
      {"dim, dim", dims({"dim", "dim"}, {}, {}), ""},
      {"dim_date AS D, regions", dims({"dim_date", "regions"}, {{"d", "dim_date"}}, {}), ""},
      {"a,", dims({"a"}, {}, {}), ""},
      {"(SELECT 1) q extra", {}, "invalid dimension alias: q extra"},
      {"(SELECT 1)", {}, "dimension subquery requires an alias"},
      {"(SELECT 1) AS", {}, "dimension subquery requires an alias"},
      {"(SELECT 1", {}, "unbalanced parentheses in dimension entry: (SELECT 1"},
      {"a, , b", {}, "invalid dimension list: a, , b"},
      {" ,a", {}, "invalid dimension list:  ,a"},
      {"a b c", {}, "invalid dimension entry: a b c"},
  };
  for (const auto& c : cases) {
    auto r = parse_dimensions(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), PolicyParseError::invalid_syntax(c.error)) << c.text;
    }
  }
}

// Unlike `parse_dimensions`, normalizing rejects repeated tables, ignoring case and quotes.
// Aliases come back keyed in lower case, and only subquery entries appear in the query map. The
// fields are joined with `", "`: `{"a,", ""}` becomes `"a,, "`, which holds an empty inner entry.
TEST(NormalizePolicyDimensions, Fields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalize_policy_dimensions({}).value(), V{});
  EXPECT_EQ(normalize_policy_dimensions({"a d", "(SELECT 1) q", "b"}).value(), (V{"a", "b"}));
  EXPECT_EQ(normalize_policy_dimensions({"dim", "dim"}).error(),
            PolicyParseError::invalid_syntax("Duplicate dimension table 'dim' in dimensions list"));
  EXPECT_EQ(normalize_policy_dimensions({"s.dim", "S.\"DIM\""}).error(),
            PolicyParseError::invalid_syntax("Duplicate dimension table 'S.\"DIM\"' in dimensions list"));
  EXPECT_EQ(normalize_policy_dimension_aliases({"a D", "(SELECT 1) Q"}).value(), (TextMap{{"d", "a"}, {"q", "Q"}}));
  EXPECT_EQ(normalize_policy_dimension_queries({"a D", "(SELECT 1) Q"}).value(), (TextMap{{"q", "(SELECT 1)"}}));
  EXPECT_TRUE(normalize_policy_dimension_queries({}).value().empty());
  EXPECT_EQ(normalize_policy_dimension_aliases({"a,", ""}).error(),
            PolicyParseError::invalid_syntax("invalid dimension list: a,, "));
}

// Builds an IR record with only the constraint and resolution set, so every other field holds its
// default.
PolicyIr::Zvk base(std::string constraint, Resolution on_fail) {
  PolicyIr::Zvk p;
  p.constraint = std::move(constraint);
  p.on_fail = std::move(on_fail);
  return p;
}

TEST(ParsePolicyText, Records) {
  {
    auto r = parse_policy_text("CONSTRAINT count(*) >= 5 ON FAIL REMOVE");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value(), PolicyIr{base("count(*) >= 5", Resolution::remove())});
  }
  {
    // Clauses may span lines and sit in any layout. Collapsing turns `"RELATION  UDF"` into a
    // valid resolution and joins the description into `"small groups"`. `UNIQUE o.customer_id` is
    // rewritten to `(COUNT(DISTINCT o.customer_id) = 1)`. The subquery alias `reg` maps to itself.
    auto r = parse_policy_text(
        "SOURCES orders o, required customers AS c\n"
        "SINK results AS R\n"
        "DIMENSIONS (SELECT id, region FROM regions) reg, dim_date d\n"
        "CONSTRAINT UNIQUE o.customer_id AND\tsum(o.amount) > 10\n"
        "ON FAIL RELATION  UDF check_batch\n"
        "DESCRIPTION  small\n\ngroups ");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    PolicyIr::Zvk want =
        base("(COUNT(DISTINCT o.customer_id) = 1) AND sum(o.amount) > 10", Resolution::relation_udf("check_batch"));
    want.sources = {"orders", "customers"};
    want.required_sources = {"customers"};
    want.source_aliases = {{"o", "orders"}, {"c", "customers"}};
    want.sink = "results";
    want.sink_alias = "R";
    want.dimension_tables = {"dim_date"};
    want.dimension_aliases = {{"reg", "reg"}, {"d", "dim_date"}};
    want.dimension_queries = {{"reg", "(SELECT id, region FROM regions)"}};
    want.description = "small groups";
    EXPECT_EQ(r.value(), PolicyIr{want});
  }
  {
    // White space inside quoted text is part of the policy.
    auto r = parse_policy_text("SOURCES t CONSTRAINT t.status <> 'ON  HOLD'  AND \"t\".\"a  b\" > 0 ON FAIL KILL");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->zvk().constraint, "t.status <> 'ON  HOLD' AND \"t\".\"a  b\" > 0");
  }
  {
    // `SOURCES none` empties the list, but `"None AS n"` is not exactly `"none"`, so the sink
    // keeps the table name `None`. Lower-case `ui` is a valid resolution.
    auto r = parse_policy_text("SOURCES none SINK None AS n CONSTRAINT x ON FAIL ui");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->zvk().sink, "None");
    EXPECT_EQ(r->zvk().sink_alias, "n");
    EXPECT_TRUE(r->zvk().sources.empty());
    EXPECT_EQ(r->zvk().on_fail, Resolution::ui());
  }
  {
    // `none` in every optional clause leaves each field at its default, giving the same record as
    // one with no optional clauses.
    auto r = parse_policy_text("SOURCES none SINK NONE DIMENSIONS none CONSTRAINT x ON FAIL UDF f DESCRIPTION none");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    PolicyIr::Zvk want = base("x", Resolution::udf("f"));
    EXPECT_EQ(r.value(), PolicyIr{want});
  }
  {
    // A sink written as two words without `AS` still splits into table and alias.
    auto r = parse_policy_text("SINK results r CONSTRAINT x ON FAIL REMOVE");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->zvk().sink, "results");
    EXPECT_EQ(r->zvk().sink_alias, "r");
  }
  {
    // The full parser keeps repeated dimension tables, even though `normalize_policy_dimensions`
    // rejects them.
    auto r = parse_policy_text("SOURCES a DIMENSIONS dim, dim CONSTRAINT x ON FAIL REMOVE");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->zvk().dimension_tables, (std::vector<std::string>{"dim", "dim"}));
  }
}

// Each case holds several faults, and the expected error shows which step runs first: emptiness,
// then clause presence and syntax, then sink, then dimensions, then sources, then SQL, and the
// resolution last. Mixed-case `Udf` is rejected, while all-upper and all-lower forms pass
// elsewhere.
TEST(ParsePolicyText, ErrorsInStepOrder) {
  const std::vector<std::pair<std::string, PolicyParseError>> cases = {
      {" \n\t ", PolicyParseError::empty()},
      {"SOURCES a ON FAIL REMOVE", PolicyParseError::missing_clause("CONSTRAINT")},
      {"CONSTRAINT c ON FAIL", PolicyParseError::invalid_syntax("unexpected EOI")},
      {"SINK a b c CONSTRAINT x ON FAIL BOGUS", PolicyParseError::invalid_syntax("invalid aliased name: a b c")},
      {"SINK a b c DIMENSIONS (x CONSTRAINT x ON FAIL REMOVE",
       PolicyParseError::invalid_syntax("invalid aliased name: a b c")},
      {"SOURCES a, a DIMENSIONS (SELECT 1) CONSTRAINT x ON FAIL REMOVE",
       PolicyParseError::invalid_syntax("dimension subquery requires an alias")},
      {"SOURCES a, a CONSTRAINT sum(x > 1 ON FAIL BOGUS",
       PolicyParseError::invalid_syntax("duplicate source table 'a' in sources list")},
      {"CONSTRAINT x ON FAIL BOGUS", PolicyParseError::invalid_resolution("BOGUS")},
      {"CONSTRAINT x ON FAIL Udf f", PolicyParseError::invalid_resolution("Udf f")},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_policy_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // The constraint is checked after the sources and before the resolution.
  auto invalid = parse_policy_text("SOURCES a CONSTRAINT x > ON FAIL BOGUS");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().to_string(),
            "invalid policy syntax: invalid constraint SQL expression 'x >': unsupported query form: policy "
            "expression: sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 11");
  // The text reported is the preprocessed one.
  auto preprocessed = parse_policy_text("CONSTRAINT UNIQUE a.b AND sum(x ON FAIL KILL");
  ASSERT_FALSE(preprocessed.ok());
  EXPECT_EQ(std::get<PolicyParseError::InvalidSyntax>(preprocessed.error().value)
                .message.rfind("invalid constraint SQL expression '(COUNT(DISTINCT a.b) = 1) AND sum(x': ", 0),
            0u);
  // A dimension subquery's SQL is checked before the constraint's, so the broken constraint here
  // is never reported.
  auto dimension = parse_policy_text("DIMENSIONS (SELECT FROM WHERE) q CONSTRAINT x > ON FAIL KILL");
  ASSERT_FALSE(dimension.ok());
  EXPECT_EQ(dimension.error(),
            PolicyParseError::invalid_syntax("invalid dimension query SQL expression '(SELECT FROM WHERE)': unsupported "
                                             "query form: policy expression: sql parser error: Expected: an "
                                             "expression, found: FROM at Line: 1, Column: 16"));
}

// Returns nullopt for valid SQL; otherwise the kind argument is placed into the message ahead of
// the quoted text.
TEST(ValidateSqlExpression, Results) {
  EXPECT_EQ(validate_sql_expression("sum(t.x) > 10 AND t.y = 'a'", "constraint"), std::nullopt);
  EXPECT_EQ(validate_sql_expression("(SELECT id FROM regions)", "dimension query"), std::nullopt);
  EXPECT_EQ(validate_sql_expression("x >", "kind"),
            PolicyParseError::invalid_syntax("invalid kind SQL expression 'x >': unsupported query form: policy "
                                             "expression: sql parser error: Expected: an expression, found: EOF at "
                                             "Line: 1, Column: 11"));
}

// `Resolution::parse` alone rejects the double blank; `parse_policy_text` collapses white space
// before parsing the resolution, so the same words pass.
TEST(ParsePolicyText, CollapsedResolutionDiffersFromBareParse) {
  auto r = parse_policy_text("CONSTRAINT x ON FAIL RELATION  UDF f");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->zvk().on_fail, Resolution::relation_udf("f"));
  EXPECT_FALSE(Resolution::parse("RELATION  UDF f").ok());
}

TEST(ParsePolicyText, PathologicalTextFinishesFast) {
  // 100000 unclosed `(` are used both as the source list and as the resolution.
  const std::string open(100000, '(');
  auto r = parse_policy_text("SOURCES " + open + " CONSTRAINT x ON FAIL " + open);
  ASSERT_FALSE(r.ok());
  // The unclosed groups are ordinary text: the source is named by them, and so is the
  // resolution, which is not one.
  EXPECT_EQ(r.error(), PolicyParseError::invalid_resolution(open));
}

}  // namespace
}  // namespace quorvel::policy
