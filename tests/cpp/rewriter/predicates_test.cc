/*
 * Tests how scan_policy_expr turns a policy constraint with aggregates into a predicate that is
 * checked against each scanned row, along with the helpers it is built from. As the expected texts
 * show, sum, max and CAST around them take their single-row form, count(*) becomes 1, and
 * count(DISTINCT) becomes a CASE on NULL. Aggregates that have no such form are wrapped in
 * whole-table scalar subqueries, or else reported as needing Partial-Push. The helpers duckdb()
 * and predicate_of feed table rows through the function. The remaining tests cover the
 * count-distinct recognisers, source-table lookup, column-outside-aggregate detection, the
 * non-distributive list, and when ConstraintExprCtx parses text.
 */
#include "quorvel-core/rewriter/predicates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/scan_transform.h"
#include "quorvel-core/sql/builders.h"
#include "tests/cpp/rewriter/small_stack.h"
#include "tests/cpp/rewriter/store_support.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using names::AliasByBase;
using sql::AggregateRegistry;
using sql::SqlDialect;
using sql_syntax::AstExpr;
using Tables = std::vector<std::string>;

// A function-local static, so the registry is built once and the reference stays valid for every
// test that shares it.
const AggregateRegistry& duckdb() {
  static const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  return registry;
}

// One table row. predicate holds either the expected SQL or the exact error text. has_sink and
// scan_ready are passed straight to scan_policy_expr.
struct Row {
  const char* constraint;
  Tables tables;
  const char* predicate;  // or the displayed error
  bool has_sink = false;
  bool scan_ready = false;
};

// Folds success and failure into one string, so a single table can hold both predicates and error
// messages. The default aliases are empty, so qualifiers stay as the constraint wrote them.
std::string predicate_of(const Row& row, const AliasByBase& aliases = {}) {
  auto out = scan_policy_expr(expr(row.constraint), row.tables, duckdb(), row.has_sink, aliases, row.scan_ready);
  return out.ok() ? sql_text(*out) : out.error().to_string();
}

// Worked rows: count(*) >= 5 becomes 1 >= 5, even with a sink. A single-parenthesised
// count(DISTINCT t.c) != 1 becomes false, while a double-parenthesised one falls back to a
// subquery, printed with <>. Two medians on different sources get one subquery each, but two on
// the same source share one. The Orders row shows both conjuncts mapped to the one source despite
// differences in case and quoting. The errors cover a median compared with a column, an empty
// table list, and a median with a sink.
TEST(ScanPolicyExpr, PredicateTable) {
  const Tables t = {"t"};
  const Row rows[] = {
      // A distributive conjunct takes its single-row form even when another one has none.
      {"sum(t.amount) < 1000 AND t.region = 'EU'", t, "t.amount < 1000 AND t.region = 'EU'"},
      {"t.amount < 1000 AND t.region = 'EU'", t, "t.amount < 1000 AND t.region = 'EU'", false, true},
      {"count(*) >= 5", t, "1 >= 5"},
      {"count(*) >= 5", t, "1 >= 5", true},
      {"count(*) >= 5 AND sum(t.x) * 1.0 / count(t.x) > 0", t,
       "1 >= 5 AND (SELECT sum(t.x) * 1.0 / count(t.x) > 0 FROM t)"},
      {"count(DISTINCT t.user_id) >= 3", t, "CASE WHEN t.user_id IS NOT NULL THEN 1 ELSE 0 END >= 3"},
      {"count(DISTINCT t.c) > '5'", t, "CASE WHEN t.c IS NOT NULL THEN 1 ELSE 0 END > '5'"},
      {"(COUNT(DISTINCT t.c) != 1)", t, "false"},
      {"(COUNT(DISTINCT t.c) = 1)", t, "(SELECT (COUNT(DISTINCT t.c) = 1) FROM t)"},
      {"((COUNT(DISTINCT t.c) != 1))", t, "(SELECT ((COUNT(DISTINCT t.c) <> 1)) FROM t)"},
      {"count_if(t.flagged) = 0", t, "CASE WHEN t.flagged THEN 1 WHEN t.flagged IS NOT NULL THEN 0 END = 0"},
      {"median(t.x) > 3", t, "(SELECT median(t.x) > 3 FROM t)"},
      {"count_if(t.a) + abs(sum(t.b)) > 3", t, "(SELECT count_if(t.a) + abs(sum(t.b)) > 3 FROM t)"},
      {"sum(a.x) > sum(b.y)", {"a", "b"}, "a.x > b.y"},
      {"median(a.x) > median(b.y)", {"a", "b"}, "(SELECT median(a.x) FROM a) > (SELECT median(b.y) FROM b)"},
      {"median(a.x) > median(a.y)", {"a", "b"}, "(SELECT median(a.x) > median(a.y) FROM a)"},
      {"sum(t.x) > 1 OR max(t.y) < 2", t, "t.x > 1 OR t.y < 2"},
      {"(COUNT(DISTINCT t.c) = 1) OR (COUNT(DISTINCT t.d) = 1)", t,
       "(SELECT (COUNT(DISTINCT t.c) = 1) FROM t) OR (SELECT (COUNT(DISTINCT t.d) = 1) FROM t)"},
      {"CAST(sum(t.x) AS INTEGER) > 1", t, "CAST(t.x AS INTEGER) > 1"},
      {"median(orders.x) > 1 AND median(\"orders\".y) > 2", {"Orders"},
       "(SELECT median(orders.x) > 1 FROM orders) AND (SELECT median(\"orders\".y) > 2 FROM orders)"},
      {"t.a > 1 OR (COUNT(DISTINCT t.c) = 1)", t, "t.a > 1 OR (SELECT (COUNT(DISTINCT t.c) = 1) FROM t)", false, true},
      {"1 >= 5", t, "1 >= 5", false, true},
      // Errors.
      {"median(t.x) > t.y", t,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(t.x)"},
      {"median(t.x) > 3", {},
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(t.x)"},
      {"median(t.x) > 3", t,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(t.x)", true},
      {"median(1) > median(2)", {"a", "b"},
       "unsupported query form: non-distributive multi-source aggregate predicate requires Partial-Push"},
      {"sum(a.x) * 1.0 / count(a.x) > 2", {"a"},
       "unsupported query form: policy aggregate(s) without a single-row form require Partial-Push: sum(a.x), count(a.x)",
       true},
      {"abs(sum(a.x)) > a.y", {"a"},
       "unsupported query form: policy aggregate(s) without a single-row form require Partial-Push: sum(a.x)"},
      {"t.ok AND median(t.x) > t.y AND t.z", t,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(t.x)"},
  };
  for (const Row& row : rows) EXPECT_EQ(predicate_of(row), row.predicate) << row.constraint;
}

// With o as the alias of orders, row-level forms keep o, while whole-table subqueries read the
// base table orders. The expected count_if form here also prints orders.flag.
TEST(ScanPolicyExpr, WholeTableSubqueriesReadBaseTables) {
  const AliasByBase aliases = AliasByBase::single("orders", "o");
  const Tables orders = {"orders"};
  EXPECT_EQ(predicate_of({"median(o.x) > 3", orders, ""}, aliases), "(SELECT median(orders.x) > 3 FROM orders)");
  EXPECT_EQ(predicate_of({"sum(o.x) > 3 AND (COUNT(DISTINCT o.c) = 1)", orders, ""}, aliases),
            "o.x > 3 AND (SELECT (COUNT(DISTINCT orders.c) = 1) FROM orders)");
  EXPECT_EQ(predicate_of({"count_if(o.flag) = 0", orders, ""}, aliases), "CASE WHEN orders.flag THEN 1 WHEN orders.flag IS NOT NULL THEN 0 END = 0");
}

// A policy put into the query's terms qualifies row-level columns with the alias exactly as the
// query wrote it, and whole-table subqueries with the base table.
TEST(ScanPolicyExpr, AliasesPrintAsWritten) {
  // Pairs an alias identifier with the text expected for the row-level conjunct once that alias is
  // applied.
  struct Case {
    sql_syntax::AstIdent alias;
    const char* row_level;
  };
  // A quoted identifier doubles any embedded quote, so "x" prints as """x""". A.B and Order Items
  // stay single quoted identifiers, and a plain X prints bare.
  const Case cases[] = {
      {sql_syntax::AstIdent::quoted("x"), "\"x\".salary < 100"},
      {sql_syntax::AstIdent::quoted("\"x\""), "\"\"\"x\"\"\".salary < 100"},
      {sql_syntax::AstIdent::quoted("A.B"), "\"A.B\".salary < 100"},
      {sql_syntax::AstIdent::quoted("Order Items"), "\"Order Items\".salary < 100"},
      {sql_syntax::AstIdent::plain("X"), "X.salary < 100"},
  };
  const Tables payroll = {"payroll"};
  for (const Case& c : cases) {
    const AliasByBase aliases = AliasByBase::single("payroll", c.alias);
    AstExpr constraint = expr("sum(payroll.salary) < 100 AND median(payroll.salary) > 1");
    // The qualifiers are rewritten first, so the sum conjunct carries the alias into its row-level
    // form. The median subquery still prints payroll, as the expected text checks.
    rewrite_column_qualifiers(constraint, aliases);
    auto out = scan_policy_expr(std::move(constraint), payroll, duckdb(), false, aliases, false);
    ASSERT_TRUE(out.ok()) << c.row_level;
    EXPECT_EQ(sql_text(*out), std::string(c.row_level) + " AND (SELECT median(payroll.salary) > 1 FROM payroll)");
  }
}

// Builds an AND chain of 100000 sum(t.x) < i conjuncts and processes it on a reduced stack. Depth
// in proportion to the conjunct count would exhaust that stack.
TEST(ScanPolicyExpr, HundredThousandConjunctsOnASmallStack) {
  constexpr size_t kCount = 100000;
  run_on_small_stack([&] {
    std::vector<AstExpr> conjuncts;
    conjuncts.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      conjuncts.push_back(sql::binary_comparison(sql::function_call("sum", {sql::qualified_column("t", "x")}),
                                                 sql_syntax::AstBinaryOperator::Lt,
                                                 sql::int_literal(static_cast<int64_t>(i))));
    }
    const Tables t = {"t"};
    auto out = scan_policy_expr(join_conjuncts(std::move(conjuncts)), t, duckdb(), false, {}, false);
    ASSERT_TRUE(out.ok());
    // The count must equal the input count, so no conjunct was merged or dropped. The first and
    // last parts, 0 and 99999, show that the order is kept.
    std::vector<AstExpr> parts = flatten_and(*out);
    ASSERT_EQ(parts.size(), kCount);
    EXPECT_EQ(sql_text(parts.front()), "t.x < 0");
    EXPECT_EQ(sql_text(parts.back()), "t.x < 99999");
  });
}

// Each side of the AND is wrapped on its own. When one comparison mixes b and a, each aggregate
// gets its own subquery over its own table, as in max(b.y) < sum(a.z). With one table, the FROM
// prints that table as given, Orders.
TEST(ScalarPolicySubqueryExpr, AndIsSplitAndEachSideChoosesItsTable) {
  const Tables tables = {"a", "b"};
  auto out = scalar_policy_subquery_expr(expr("sum(a.x) > 1 AND max(b.y) < sum(a.z)"), tables);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(sql_text(*out), "(SELECT sum(a.x) > 1 FROM a) AND (SELECT max(b.y) FROM b) < (SELECT sum(a.z) FROM a)");
  auto single = scalar_policy_subquery_expr(expr("count(*) > 1"), Tables{"Orders"});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(sql_text(*single), "(SELECT count(*) > 1 FROM Orders)");
}

// Parentheses decide the match. Cardinality-one accepts = 1 or != 1 up to two levels deep.
// Not-unique accepts != or <> 1 only up to one level. Threshold accepts > or >= without
// parentheses, including a string literal like '5'. > 1 counts as both cardinality-one and
// threshold. 1.0, a column on the right, count without DISTINCT, and a qualified main.count all
// match nothing.
TEST(Recognisers, ParenthesesCount) {
  struct Case {
    const char* e;
    bool cardinality_one;
    bool not_unique;
    bool threshold;
  };
  const Case cases[] = {
      {"count(DISTINCT t.c) = 1", true, false, false},
      {"(count(DISTINCT t.c) = 1)", true, false, false},
      {"((COUNT(DISTINCT t.c) = 1))", true, false, false},
      {"count(DISTINCT t.c) != 1", true, true, false},
      {"(count(DISTINCT t.c) <> 1)", true, true, false},
      {"((count(DISTINCT t.c) != 1))", true, false, false},
      {"count(DISTINCT t.c) > 1", true, false, true},
      {"count(DISTINCT t.c) = 1.0", false, false, false},
      {"count(t.c) = 1", false, false, false},
      {"count(DISTINCT t.c) >= 3", false, false, true},
      {"count(DISTINCT t.c) > '5'", false, false, true},
      {"(count(DISTINCT t.c) >= 3)", false, false, false},
      {"count(DISTINCT t.c) = 3", false, false, false},
      {"count(DISTINCT t.c) > t.d", false, false, false},
      {"main.count(DISTINCT t.c) = 1", false, false, false},
  };
  for (const Case& c : cases) {
    const AstExpr e = expr(c.e);
    EXPECT_EQ(is_count_distinct_cardinality_one_check(e), c.cardinality_one) << c.e;
    EXPECT_EQ(is_count_distinct_not_unique_check(e), c.not_unique) << c.e;
    EXPECT_EQ(is_count_distinct_threshold_comparison(e), c.threshold) << c.e;
  }
}

TEST(ReferencedSourceTables, FirstQualifierPartOfSourcesOnly) {
  const Tables tables = {"A", "b", "c", "s.t"};
  EXPECT_EQ(referenced_source_tables(expr("a.x + B.y + \"c\".z + d.w + s.t.u + b.q"), tables), (Tables{"a", "b", "c"}));
  EXPECT_EQ(referenced_source_tables(expr("a.x IN (b.y) AND c.z LIKE 'x' AND (SELECT d.z FROM d) > 1"),
                                     Tables{"a", "b", "c", "d"}),
            (Tables{"a", "b", "c"}));
  EXPECT_EQ(referenced_source_tables(expr("CAST(a.x AS INTEGER) BETWEEN 1 AND b.y"), tables), (Tables{"a", "b"}));
}

// A FILTER clause's column counts as outside the aggregate, and so does an unqualified x. A column
// inside a scalar subquery does not. With the second argument true, even a bare t.x reports false.
TEST(ExprHasColumnOutsideAggregate, EveryKindButSubqueries) {
  struct Case {
    const char* e;
    bool outside;
  };
  const Case cases[] = {
      {"sum(t.x) > 1", false},        {"sum(t.x) > t.y", true},
      {"sum(t.x) FILTER (WHERE t.k) > 1", true}, {"t.x IN (1, 2)", true},
      {"1 IN (t.x)", true},           {"CAST(t.x AS INTEGER) > 1", true},
      {"t.s LIKE 'a%'", true},        {"(SELECT t.x FROM t) > 1", false},
      {"count(*) > 1", false},        {"abs(t.x) > 1", true},
      {"abs(sum(t.x)) > 1", false},   {"x > 1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(expr_has_column_outside_aggregate(expr(c.e), false, duckdb()), c.outside) << c.e;
  EXPECT_FALSE(expr_has_column_outside_aggregate(expr("t.x"), true, duckdb()));
}

TEST(NonDistributiveAggregates, CallTextsInOrder) {
  // Only the non-distributive calls are listed, as text, in order of appearance. sum(t.y) is left
  // out.
  auto found = non_distributive_aggregates(expr("median(t.x) > 1 AND sum(t.y) > mode(t.z)"), duckdb());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (Tables{"median(t.x)", "mode(t.z)"}));
}

// For an active compiled policy, both accessors return stored forms and ignore their text
// argument. The finalized base form is already single-row (t.x < 10). A policy that was never
// finalized returns its compiled constraint. Without a compiled form, each call parses its
// argument and bumps the counter, even when the parse fails.
TEST(ConstraintExprCtx, CompiledPoliciesAreNeverParsed) {
  policy_store::PolicyStore store;
  const auto compiled = register_compiled(store, {{"t"}, "sum(t.x) < 10"}, duckdb());
  finalize_policy_scan_ready(store, compiled, duckdb());
  // Registered with no compiled form, so later calls must parse whatever text they are given.
  const auto uncompiled = store.register_maybe_parsed(policy_record({{"t"}, "sum(t.x) <"}), std::nullopt);
  const auto without_form = register_compiled(store, {{"t"}, "median(t.x) < 10"}, duckdb());

  diagnostics::RewriteStatsCell stats;
  const ConstraintExprCtx ctx{store, compiled, &stats};
  EXPECT_EQ(sql_text(*ctx.expr("ignored")), "sum(t.x) < 10");
  EXPECT_EQ(sql_text(*ctx.scan_policy_base_expr("ignored")), "t.x < 10");
  const ConstraintExprCtx plain{store, without_form, &stats};
  EXPECT_EQ(sql_text(*plain.scan_policy_base_expr("ignored")), "median(t.x) < 10");
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);

  const ConstraintExprCtx parse{store, uncompiled, &stats};
  auto failed = parse.expr("sum(t.x) <");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 1u);
  // The argument t.y > 1 is what gets parsed, not the stored broken text, and the parse counter
  // goes to 2.
  EXPECT_EQ(sql_text(*parse.scan_policy_base_expr("t.y > 1")), "t.y > 1");
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 2u);

  // An inactive policy's stored forms are not used.
  ASSERT_TRUE(store.deactivate(compiled));
  // The ctx built before deactivation now parses its argument. It reads the store at call time, so
  // the change is visible.
  EXPECT_EQ(sql_text(*ctx.scan_policy_base_expr("t.z > 2")), "t.z > 2");
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 3u);
}

}  // namespace
}  // namespace quorvel::rewriter
