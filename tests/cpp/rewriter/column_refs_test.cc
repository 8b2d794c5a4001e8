/*
 * Tests the expression-tree helpers that rename column qualifiers and substitute projected output
 * columns. rewrite_column_qualifiers and copy_with_column_qualifiers swap a base table name for an
 * alias, unqualify_columns and replace_identifiers strip or rename column names, and
 * replace_source_alias_qualifiers swaps first qualifier parts. replace_sink_columns_strict
 * replaces _OUTPUT_ references with the mapped projected expressions and reports missing or
 * ambiguous names. Each case parses text with expr, runs one helper and compares the printed text
 * from sql_text. The cases show that these helpers walk into IN lists, BETWEEN, LIKE, CAST, IS,
 * list literals and FILTER, but leave subquery bodies unchanged.
 */
#include "quorvel-core/rewriter/column_refs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/columns.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using names::AliasByBase;
using names::OrderedTextMap;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;

// The input expression text and the text expected after the rewrite.
struct Rewrite {
  const char* input;
  const char* expected;
};

// Maps each output name to its parsed expression in by_name, and records the listed names as
// ambiguous.
OutputColumnMapping mapping_of(std::initializer_list<std::pair<const char*, const char*>> entries,
                               std::initializer_list<const char*> ambiguous = {}) {
  OutputColumnMapping mapping;
  for (const auto& [name, e] : entries) mapping.by_name.insert(name, expr(e));
  for (const char* name : ambiguous) mapping.ambiguous.insert(name);
  return mapping;
}

// The qualifier orders matches in any letter case and when quoted. Only the outer side of a
// subquery comparison is rewritten. A schema-qualified sales.orders counts as the same table,
// while xorders and orders2 do not.
TEST(RewriteColumnQualifiers, EntersEveryKindButSubqueries) {
  const AliasByBase aliases = AliasByBase::single("orders", "o");
  const Rewrite cases[] = {
      {"orders.amount > 10", "o.amount > 10"},
      {"ORDERS.amount + \"orders\".x", "o.amount + o.x"},
      {"customers.id = orders.cid", "customers.id = o.cid"},
      {"orders.status IN ('closed', orders.alt)", "o.status IN ('closed', o.alt)"},
      {"orders.amount BETWEEN orders.lo AND 250", "o.amount BETWEEN o.lo AND 250"},
      {"orders.note LIKE orders.pattern", "o.note LIKE o.pattern"},
      {"CAST(orders.amount AS INTEGER) > 1", "CAST(o.amount AS INTEGER) > 1"},
      {"orders.note IS NOT NULL", "o.note IS NOT NULL"},
      {"orders.a IS DISTINCT FROM orders.b", "o.a IS DISTINCT FROM o.b"},
      {"[orders.a, 1] = [1, 1]", "[o.a, 1] = [1, 1]"},
      {"sum(orders.a) FILTER (WHERE orders.b > 0) > 1", "sum(o.a) FILTER (WHERE o.b > 0) > 1"},
      {"orders.x IN (SELECT orders.x FROM orders)", "o.x IN (SELECT orders.x FROM orders)"},
      {"orders.x > (SELECT max(orders.x) FROM orders)", "o.x > (SELECT max(orders.x) FROM orders)"},
      {"EXISTS (SELECT 1 FROM orders WHERE orders.x = 1)", "EXISTS (SELECT 1 FROM orders WHERE orders.x = 1)"},
      // A qualifier naming the table with a schema is the same table; another name is not.
      {"sales.orders.amount > 1", "o.amount > 1"},
      {"sales.xorders.amount > 1", "sales.xorders.amount > 1"},
      {"orders2.amount > 1", "orders2.amount > 1"},
  };
  for (const Rewrite& c : cases) {
    AstExpr e = expr(c.input);
    rewrite_column_qualifiers(e, aliases);
    EXPECT_EQ(sql_text(e), c.expected) << c.input;
  }
}

// A quoted alias prints quoted, with inner double quotes doubled and dots and spaces kept inside
// the quotes. A plain alias prints bare with its case kept.
TEST(RewriteColumnQualifiers, AliasPrintsAsWritten) {
  struct Case {
    AstIdent alias;
    const char* expected;
  };
  const Case cases[] = {
      {AstIdent::quoted("x"), "\"x\".salary < 100"},
      {AstIdent::quoted("\"x\""), "\"\"\"x\"\"\".salary < 100"},
      {AstIdent::quoted("A.B"), "\"A.B\".salary < 100"},
      {AstIdent::quoted("Order Items"), "\"Order Items\".salary < 100"},
      {AstIdent::plain("X"), "X.salary < 100"},
  };
  for (const Case& c : cases) {
    AstExpr e = expr("payroll.salary < 100");
    rewrite_column_qualifiers(e, AliasByBase::single("payroll", c.alias));
    EXPECT_EQ(sql_text(e), c.expected);
    // The inverse map leads back to the base table.
    rewrite_column_qualifiers(e, AliasByBase::single("payroll", c.alias).inverse());
    EXPECT_EQ(sql_text(e), "payroll.salary < 100") << c.expected;
  }
}

// The in-place rewrite and the copying rewrite must agree for every pairing of the four maps with
// the ten inputs, including the empty map, quoted names, deeper qualifiers and function calls.
TEST(CopyWithColumnQualifiers, AgreesWithCopyThenRewrite) {
  const AliasByBase maps[] = {
      AliasByBase{},
      AliasByBase::single("orders", "o"),
      AliasByBase::single("orders", AstIdent::quoted("Order Items")),
      AliasByBase::single("sales.orders", "so"),
  };
  const char* const inputs[] = {
      "orders.amount",      "ORDERS.\"Amount\"", "\"orders\".amount", "\"Orders\".amount", "customers.amount",
      "sales.orders.amount", "orders.a.b",       "amount",            "orders.amount + 1", "sum(orders.amount)",
  };
  for (const AliasByBase& aliases : maps) {
    for (const char* input : inputs) {
      const AstExpr original = expr(input);
      AstExpr walked = original;
      rewrite_column_qualifiers(walked, aliases);
      AstExpr copied;
      // The result is written into the output parameter. original is const and stays untouched.
      copy_with_column_qualifiers(original, aliases, copied);
      // Equal trees, source positions included, so the printed text is the same too.
      EXPECT_TRUE(copied == walked) << input;
      EXPECT_EQ(sql_text(copied), sql_text(walked)) << input;
    }
  }
  // The fast shape does take the alias.
  AstExpr aliased;
  copy_with_column_qualifiers(expr("orders.amount"), maps[2], aliased);
  EXPECT_EQ(sql_text(aliased), "\"Order Items\".amount");
}

// Every qualifier part is dropped, leaving the last identifier with its own quoting, as in
// t."Mixed" becoming "Mixed". Subquery contents keep their qualifiers.
TEST(UnqualifyColumns, KeepsTheLastPartWithItsQuotes) {
  const Rewrite cases[] = {
      {"CASE WHEN t.a > 0 THEN t.b ELSE u.c END", "CASE WHEN a > 0 THEN b ELSE c END"},
      {"s.t.amount + t.\"Mixed\"", "amount + \"Mixed\""},
      {"t.a IN (u.b, 1) AND CAST(t.c AS INTEGER) BETWEEN t.d AND 3", "a IN (b, 1) AND CAST(c AS INTEGER) BETWEEN d AND 3"},
      {"t.a = (SELECT max(t.a) FROM t)", "a = (SELECT max(t.a) FROM t)"},
  };
  for (const Rewrite& c : cases) {
    AstExpr e = expr(c.input);
    unqualify_columns(e);
    EXPECT_EQ(sql_text(e), c.expected) << c.input;
  }
}

// The key amount also matches "Amount", while the qualified t.amount is left alone. A lambda
// parameter hides the outer name in its body. A comprehension variable hides it in the result and
// condition, but the list after IN is outer scope, so only that one becomes m.
TEST(ReplaceIdentifiers, RenamesPlainIdentifiersOnly) {
  OrderedTextMap renames;
  renames.insert_or_assign("amount", "m");
  const Rewrite cases[] = {
      {"Amount + amount + t.amount", "m + m + t.amount"},
      {"amount IN (1, amount) AND amount LIKE 'x%'", "m IN (1, m) AND m LIKE 'x%'"},
      {"CAST(amount AS INTEGER)", "CAST(m AS INTEGER)"},
      // A lambda's parameter is its own name inside the body.
      {"list_transform(l, amount -> amount + 1) = amount", "list_transform(l, amount -> amount + 1) = m"},
      {"list_transform(l, x -> x + amount)", "list_transform(l, x -> x + m)"},
      // So is a list comprehension's variable, in its result and condition but not its list.
      {"[amount + 1 FOR amount IN amount IF amount > 0]", "[amount + 1 FOR amount IN m IF amount > 0]"},
      {"[x * amount FOR x IN l IF x < amount]", "[x * m FOR x IN l IF x < m]"},
  };
  for (const Rewrite& c : cases) {
    AstExpr e = expr(c.input);
    replace_identifiers(e, renames);
    EXPECT_EQ(sql_text(e), c.expected) << c.input;
  }
}

TEST(ReplaceSourceAliasQualifiers, ReplacesTheFirstPart) {
  OrderedTextMap replacements;
  replacements.insert_or_assign("a", "m");
  replacements.insert_or_assign("a.b", "n");
  replacements.insert_or_assign("\"q\"", "r");
  const Rewrite cases[] = {
      {"a.total > 1", "m.total > 1"},
      {"A.total > 1", "m.total > 1"},
      {"a.b.c > 1", "n.b.c > 1"},
      {"\"q\".x + q.x", "r.x + q.x"},
      {"sum(a.x) FILTER (WHERE a.y > 0)", "sum(m.x) FILTER (WHERE m.y > 0)"},
      {"a.x IN (1, a.y) AND a.z BETWEEN 1 AND a.w", "m.x IN (1, m.y) AND m.z BETWEEN 1 AND m.w"},
      {"a.x = (SELECT a.x FROM a)", "m.x = (SELECT a.x FROM a)"},
  };
  for (const Rewrite& c : cases) {
    EXPECT_EQ(sql_text(replace_source_alias_qualifiers(expr(c.input), replacements)), c.expected) << c.input;
  }
  EXPECT_EQ(sql_text(replace_source_alias_qualifiers(expr("a.total"), OrderedTextMap{})), "a.total");

  AstExpr call = expr("count(a.x) FILTER (WHERE a.y > 0)");
  // The function variant edits the call node in place, its FILTER clause included.
  replace_source_alias_qualifiers_in_function(*call.as<sql_syntax::AstFunctionCall>(), replacements);
  EXPECT_EQ(sql_text(call), "count(m.x) FILTER (WHERE m.y > 0)");
}

// found carries over between calls, and the first expression seen for each column name wins. So x
// stays a.x rather than b.x or d.x, and z comes from e.z, which is reached before f.z. The result
// lists entries in key order x, y, z.
TEST(CollectCompoundColumnsByName, FirstWinsAndAccumulates) {
  OutputExprMap found;
  collect_compound_columns_by_name(expr("a.x + b.x"), found);
  collect_compound_columns_by_name(expr("CAST(c.y AS INTEGER) IN (d.x, e.z) AND f.z IS NULL"), found);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, e] : found) got.emplace_back(k, sql_text(e));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"x", "a.x"}, {"y", "c.y"}, {"z", "e.z"}}));
}

// The _OUTPUT_ qualifier matches in any letter case and when quoted, and the column name matches
// case-insensitively (Total). Each reference becomes its mapped expression inside every construct.
// A different qualifier is kept.
TEST(ReplaceSinkColumnsStrict, ReplacesOutputReferencesEverywhere) {
  const OutputColumnMapping mapping =
      mapping_of({{"total", "sum(o.amount)"}, {"x", "o.x"}, {"y", "o.y"}, {"note", "o.note"}});
  const Rewrite cases[] = {
      {"_OUTPUT_.total > 10", "sum(o.amount) > 10"},
      {"_OUTPUT_.Total > 10", "sum(o.amount) > 10"},
      {"\"_OUTPUT_\".total > 10", "sum(o.amount) > 10"},
      {"_output_.total > 10", "sum(o.amount) > 10"},
      {"_OUTPUT_.note IS NOT NULL", "o.note IS NOT NULL"},
      {"_OUTPUT_.x IN (1, _OUTPUT_.y)", "o.x IN (1, o.y)"},
      {"_OUTPUT_.x BETWEEN 0 AND _OUTPUT_.y", "o.x BETWEEN 0 AND o.y"},
      {"_OUTPUT_.note LIKE 'a%'", "o.note LIKE 'a%'"},
      {"CAST(_OUTPUT_.total AS INTEGER) < 5", "CAST(sum(o.amount) AS INTEGER) < 5"},
      {"sum(_OUTPUT_.x) FILTER (WHERE _OUTPUT_.y > 0) > 1", "sum(o.x) FILTER (WHERE o.y > 0) > 1"},
      {"other.total > 1", "other.total > 1"},
  };
  for (const Rewrite& c : cases) {
    auto out = replace_sink_columns_strict(expr(c.input), "_OUTPUT_", mapping.by_name, mapping.ambiguous);
    ASSERT_TRUE(out.ok()) << c.input << ": " << out.error().to_string();
    EXPECT_EQ(sql_text(*out), c.expected) << c.input;
  }
}

// An ambiguous name yields an unsupported-query-form message. Missing names yield catalog errors.
// Every error has the kind code invalid_sink_column and names the leftmost bad reference, printed
// with its original quoting.
TEST(ReplaceSinkColumnsStrict, ErrorsNameTheLeftmostBadReference) {
  const OutputColumnMapping mapping = mapping_of({{"total", "sum(o.amount)"}}, {"x"});
  struct Case {
    const char* input;
    const char* display;
    bool catalog;
  };
  const Case cases[] = {
      {"_OUTPUT_.x > 1",
       "unsupported query form: ambiguous _OUTPUT_ column 'x': multiple projected expressions share this output name",
       false},
      {"_OUTPUT_.missing > 1", "_OUTPUT_.missing is not a projected output column", true},
      {"_OUTPUT_.a > 1 OR _OUTPUT_.b > 1", "_OUTPUT_.a is not a projected output column", true},
      {"_OUTPUT_.q IS NULL", "_OUTPUT_.q is not a projected output column", true},
      {"_OUTPUT_.total > 1 AND _OUTPUT_.\"Gone\" IN (1)", "_OUTPUT_.\"Gone\" is not a projected output column", true},
  };
  for (const Case& c : cases) {
    auto out = replace_sink_columns_strict(expr(c.input), "_OUTPUT_", mapping.by_name, mapping.ambiguous);
    ASSERT_FALSE(out.ok()) << c.input;
    EXPECT_EQ(out.error().to_string(), c.display) << c.input;
    EXPECT_EQ(out.error().kind_code(), "invalid_sink_column") << c.input;
    // Only the catalog cases hold the Catalog alternative of the error's variant.
    EXPECT_EQ(std::holds_alternative<diagnostics::RewriteError::Catalog>(out.error().value), c.catalog) << c.input;
  }
}

// The store's "names _OUTPUT_" fact lets the strict replacement be skipped: wherever the fact
// is false, the replacement must find nothing to replace and nothing to refuse. With an empty
// mapping every reference it reaches is an error, so reaching one shows up as a failure.
TEST(ReplaceSinkColumnsStrict, SkippedOnlyWhereTheQualifierIsNotNamed) {
  struct Case {
    const char* input;
    bool named;
  };
  const Case cases[] = {
      {"_OUTPUT_.x > 1", true},
      {"_output_.x > 1", true},
      {"\"_OUTPUT_\".x > 1", true},
      {"s.a LIKE _OUTPUT_.p", true},
      {"s.a NOT ILIKE '%' || _OUTPUT_.p", true},
      {"len(list_filter(s.arr, v -> v > _OUTPUT_.x)) > 0", true},
      {"s.a IN (1, _OUTPUT_.x)", true},
      {"s.a BETWEEN 0 AND _OUTPUT_.x", true},
      {"CAST(_OUTPUT_.x AS INTEGER) > 1", true},
      {"sum(s.x) FILTER (WHERE _OUTPUT_.y > 0) > 1", true},
      {"CASE WHEN s.a THEN _OUTPUT_.b ELSE 0 END > 1", true},
      {"[_OUTPUT_.x, 1][1] > 0", true},
      {"count(DISTINCT s.emp) >= 3", false},
      {"s._output_ > 1", false},
      {"main._OUTPUT_.x > 1", false},
      {"_OUTPUT_ > 1", false},
      {"s.output > 1 AND t.\"_OUTPUT_x\" = 2", false},
  };
  // With an empty mapping, every reference the replacement reaches fails, so success means nothing
  // was reached.
  const OutputColumnMapping empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const AstExpr input = expr(c.input);
    // The qualifier counts as named only where it is the first of two or more parts. It does not
    // count as a column name, as a later part like main._OUTPUT_.x, as a bare name, or inside a
    // longer quoted name.
    EXPECT_EQ(sql::expr_names_qualifier(input, "_OUTPUT_"), c.named);
    auto replaced = replace_sink_columns_strict(input, "_OUTPUT_", empty.by_name, empty.ambiguous);
    // Failing and being named must coincide exactly: a replacement that fails where the fact is
    // false would mean the skip loses work.
    EXPECT_EQ(!replaced.ok(), c.named);
    if (replaced.ok()) {
      // When nothing is reached, the printed text stays unchanged.
      EXPECT_EQ(sql_text(*replaced), sql_text(input));
    }
  }
  // Subqueries are searched by the fact but left to their own scope by the replacement: the fact
  // may only say "named" where the replacement reaches nothing, never the reverse.
  for (const char* input : {"s.a IN (SELECT _OUTPUT_.x FROM t)", "EXISTS (SELECT 1 FROM t WHERE t.a = _OUTPUT_.a)"}) {
    SCOPED_TRACE(input);
    EXPECT_TRUE(sql::expr_names_qualifier(expr(input), "_OUTPUT_"));
    // The fact reports _OUTPUT_ inside the subquery, but the replacement succeeds because it does
    // not enter subqueries.
    EXPECT_TRUE(replace_sink_columns_strict(expr(input), "_OUTPUT_", empty.by_name, empty.ambiguous).ok());
  }
}

// When the sink is also a source, only the alias out marks output columns, and orders.total stays
// a source column. With no alias, the sink name orders is replaced instead.
TEST(ApplyPolicySinkColumnReplacements, AliasNamesTheSinkWhenItIsAlsoASource) {
  const OutputColumnMapping mapping = mapping_of({{"total", "s.total_amount"}});
  const std::vector<std::string> sources = {"orders"};
  auto with_alias =
      apply_policy_sink_column_replacements(expr("out.total > orders.total"), "orders", "out", sources, mapping);
  ASSERT_TRUE(with_alias.ok());
  EXPECT_EQ(sql_text(*with_alias), "s.total_amount > orders.total");

  auto without_alias =
      apply_policy_sink_column_replacements(expr("orders.total > 1"), "orders", std::nullopt, sources, mapping);
  ASSERT_TRUE(without_alias.ok());
  EXPECT_EQ(sql_text(*without_alias), "s.total_amount > 1");

  // ORDERS_X is not the sink orders, so the sink is not a source here, and both out and orders
  // qualifiers are replaced.
  const std::vector<std::string> other_sources = {"ORDERS_X"};
  auto sink_not_source =
      apply_policy_sink_column_replacements(expr("out.total > orders.total"), "orders", "out", other_sources, mapping);
  ASSERT_TRUE(sink_not_source.ok());
  EXPECT_EQ(sql_text(*sink_not_source), "s.total_amount > s.total_amount");

  // An empty mapping examines nothing: the database rejects what stays.
  auto empty = apply_policy_sink_column_replacements(expr("_OUTPUT_.x > 1"), "orders", std::nullopt, sources,
                                                     OutputColumnMapping{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(sql_text(*empty), "_OUTPUT_.x > 1");

  // With a non-empty mapping the replacement is strict: an unmapped _OUTPUT_ column is a catalog
  // error.
  auto strict = apply_policy_sink_column_replacements(expr("_OUTPUT_.nope > 1"), "orders", std::nullopt, sources,
                                                      mapping);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().to_string(), "_OUTPUT_.nope is not a projected output column");
}

}  // namespace
}  // namespace quorvel::rewriter
