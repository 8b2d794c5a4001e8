/*
 * Tests the rewrite of a constraint's aggregates into their value over a single row, and the form
 * stored on registered policies. transform_scan_aggregates is checked against one table of inputs
 * and expected SQL under both the DuckDB and the PostgreSQL registries, so every form must come
 * out the same in both. is_sum_count_quotient is checked on the split averages that the transform
 * keeps whole. finalize_policy_scan_ready is checked through a store, where several constraints
 * the transform can rewrite still get no stored form.
 */
#include "quorvel-core/rewriter/scan_transform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/sql/dialect.h"
#include "tests/cpp/rewriter/small_stack.h"
#include "tests/cpp/rewriter/store_support.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using sql::AggregateRegistry;
using sql::SqlDialect;

// One case: a constraint and its expected single-row SQL, compared as rendered text.
struct Rewrite {
  const char* input;
  const char* expected;
};

// The single-row forms, the same under the DuckDB and the PostgreSQL aggregates.
const Rewrite kSingleRowForms[] = {
    {"sum(t.amount) < 1000", "t.amount < 1000"},
    {"min(t.age) >= 18 AND max(t.age) <= 65", "t.age >= 18 AND t.age <= 65"},
    {"count(*) >= 5", "1 >= 5"},
    {"count_star() > 1", "1 > 1"},
    // Over one row a count is 1 when its argument is not NULL, else 0; never the argument.
    {"count(DISTINCT t.user_id) >= 3", "CASE WHEN t.user_id IS NOT NULL THEN 1 ELSE 0 END >= 3"},
    {"main.count(DISTINCT t.user_id) >= 3", "CASE WHEN t.user_id IS NOT NULL THEN 1 ELSE 0 END >= 3"},
    {"count(t.c) = 1", "CASE WHEN t.c IS NOT NULL THEN 1 ELSE 0 END = 1"},
    {"regr_count(t.y, t.x) > 2", "CASE WHEN t.y IS NOT NULL AND t.x IS NOT NULL THEN 1 ELSE 0 END > 2"},
    {"count(DISTINCT t.c) = 1", "t.c IS NOT NULL"},
    {"(count(DISTINCT t.c) = 1)", "(CASE WHEN t.c IS NOT NULL THEN 1 ELSE 0 END = 1)"},
    {"count(DISTINCT t.c) = 1.0", "CASE WHEN t.c IS NOT NULL THEN 1 ELSE 0 END = 1.0"},
    {"count(DISTINCT t.c) = '1'", "CASE WHEN t.c IS NOT NULL THEN 1 ELSE 0 END = '1'"},
    {"sum(t.x) / count(t.y)", "t.x / CASE WHEN t.y IS NOT NULL THEN 1 ELSE 0 END"},
    // FILTER: the single-row value when the filter holds, the empty-input value otherwise.
    {"sum(pay.amount) FILTER (WHERE pay.kind = 'salary') > 100",
     "CASE WHEN pay.kind = 'salary' THEN pay.amount ELSE NULL END > 100"},
    {"count(*) FILTER (WHERE pay.kind = 'bonus') = 0", "CASE WHEN pay.kind = 'bonus' THEN 1 ELSE 0 END = 0"},
    {"count(DISTINCT t.c) FILTER (WHERE t.k) = 1",
     "CASE WHEN t.k THEN CASE WHEN t.c IS NOT NULL THEN 1 ELSE 0 END ELSE 0 END = 1"},
    // Averages split into their quotient, which is kept whole.
    {"avg(DISTINCT t.x) > 1", "sum(DISTINCT t.x) * 1.0 / count(DISTINCT t.x) > 1"},
    {"mean(t.x) > 1", "sum(t.x) * 1.0 / count(t.x) > 1"},
    {"avg() > 1", "sum(NULL) * 1.0 / count(NULL) > 1"},
    {"sum(t.x) * 1.0 / count(t.x) > 2", "sum(t.x) * 1.0 / count(t.x) > 2"},
    {"sum(t.x) / count(t.x) > 2", "sum(t.x) / count(t.x) > 2"},
    {"avg(t.x ORDER BY t.y) > 1", "avg(t.x ORDER BY t.y) > 1"},
    {"count_if(t.flagged) = 0", "CASE WHEN t.flagged THEN 1 WHEN t.flagged IS NOT NULL THEN 0 END = 0"},
    {"count_if() = 0", "0 = 0"},
    {"array_agg(t.x) = [1]", "[t.x] = [1]"},
    {"list(orders.amount) = [100]", "[orders.amount] = [100]"},
    {"main.array_agg(t.x) = [1]", "[t.x] = [1]"},
    {"list() IS NULL", "[NULL] IS NULL"},
    // Scalar functions keep their arguments.
    {"abs(sum(t.x)) > 1", "abs(sum(t.x)) > 1"},
    {"count_if(t.a) + abs(sum(t.b)) > 3", "CASE WHEN t.a THEN 1 WHEN t.a IS NOT NULL THEN 0 END + abs(sum(t.b)) > 3"},
    // SQL operators are entered.
    {"count(DISTINCT visits.user_id) BETWEEN 3 AND 10",
     "CASE WHEN visits.user_id IS NOT NULL THEN 1 ELSE 0 END BETWEEN 3 AND 10"},
    {"sum(t.x) IN (1, max(t.y))", "t.x IN (1, t.y)"},
    {"CAST(sum(t.x) AS INTEGER) > 1", "CAST(t.x AS INTEGER) > 1"},
    {"max(t.x) IS NULL", "t.x IS NULL"},
    {"min(t.x) IS DISTINCT FROM 3", "t.x IS DISTINCT FROM 3"},
    {"max(t.s) LIKE 'a%'", "t.s LIKE 'a%'"},
    {"NOT (sum(t.x) > 1) AND CASE WHEN max(t.y) > 0 THEN true ELSE false END",
     "NOT (t.x > 1) AND CASE WHEN t.y > 0 THEN true ELSE false END"},
    // A subquery aggregates over its own rows.
    {"(SELECT sum(t.x) FROM t) > sum(t.y)", "(SELECT sum(t.x) FROM t) > t.y"},
    {"t.a = 1", "t.a = 1"},
};

// The table shows how narrowly some shortcuts apply: a bare "count(DISTINCT t.c) = 1" collapses to
// "t.c IS NOT NULL", while the parenthesised, 1.0 and '1' forms keep the CASE. "count(*) >= 5"
// becomes "1 >= 5", which is false over one row. The dialect is shown as its integer value in
// failure messages.
TEST(TransformScanAggregates, SingleRowFormsUnderEachRegistry) {
  for (SqlDialect dialect : {SqlDialect::DuckDb, SqlDialect::Postgres}) {
    const AggregateRegistry registry = AggregateRegistry::for_dialect(dialect);
    for (const Rewrite& c : kSingleRowForms) {
      auto out = transform_scan_aggregates(expr(c.input), registry);
      ASSERT_TRUE(out.ok()) << c.input;
      EXPECT_EQ(sql_text(*out), c.expected) << c.input << " under " << static_cast<int>(dialect);
    }
  }
}

// Recognised: sum(e) / count(e) or sum(e) * 1.0 / count(e) with the same argument, DISTINCT and
// FILTER alike on both sides, names in any case. Rejected: another multiplier, different
// arguments, count(*), a schema-qualified sum or a non-aggregate numerator.
TEST(IsSumCountQuotient, RecognisesTheSplitAverages) {
  struct Case {
    const char* quotient;
    bool recognised;
  };
  const Case cases[] = {
      {"sum(t.x) / count(t.x)", true},
      {"SUM(t.x) / Count(t.x)", true},
      {"sum(t.x) * 1.0 / count(t.x)", true},
      {"sum(DISTINCT t.x) FILTER (WHERE t.c) * 1.0 / count(DISTINCT t.x) FILTER (WHERE t.c)", true},
      {"sum(t.x) * 2.0 / count(t.x)", false},
      {"sum(t.x) / count(t.y)", false},
      {"sum(t.x) / count(*)", false},
      {"main.sum(t.x) / count(t.x)", false},
      {"t.x / count(t.x)", false},
  };
  for (const Case& c : cases) {
    const auto e = expr(c.quotient);
    // Each case must parse to a top-level division; because * binds before /, the left side of the
    // 1.0 forms is "sum(...) * 1.0".
    const auto* division = e.as<sql_syntax::AstBinaryOp>();
    ASSERT_NE(division, nullptr) << c.quotient;
    EXPECT_EQ(is_sum_count_quotient(*division->left, *division->right), c.recognised) << c.quotient;
  }
}

// A chain of 20,001 comparisons joined by AND is transformed on a reduced stack; only the first 60
// characters are compared, which cover the first two rewritten terms.
TEST(TransformScanAggregates, LongChainOnASmallStack) {
  run_on_small_stack([] {
    std::string text = "sum(t.x) > 1";
    for (int i = 0; i < 20000; ++i) text += " AND count(t.y) > 2";
    auto out = transform_scan_aggregates(expr(text), AggregateRegistry::for_dialect(SqlDialect::DuckDb));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(sql_text(*out).substr(0, 60), "t.x > 1 AND CASE WHEN t.y IS NOT NULL THEN 1 ELSE 0 END > 2 ");
  });
}

// Registers the constraint on table t in a fresh store, finalizes it and returns the stored form
// as text, or nullopt when either the entry or its form is absent.
std::optional<std::string> scan_ready_of(const char* constraint, SqlDialect dialect) {
  const AggregateRegistry registry = AggregateRegistry::for_dialect(dialect);
  policy_store::PolicyStore store;
  const auto id = register_compiled(store, {{"t"}, constraint}, registry);
  finalize_policy_scan_ready(store, id, registry);
  const auto* entry = store.entry(id);
  if (entry == nullptr || !entry->scan_ready_expr) return std::nullopt;
  return sql_text(*entry->scan_ready_expr);
}

// Averages, whether written as avg or as the quotient, UNIQUE, median, count_if, a constraint with
// no aggregate and abs over sum all store no form, the same under both dialects.
TEST(FinalizePolicyScanReady, StoredFormsUnderEachRegistry) {
  struct Case {
    const char* constraint;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"sum(t.amount) < 1000", "t.amount < 1000"},
      {"min(t.age) >= 18 AND max(t.age) <= 65", "t.age >= 18 AND t.age <= 65"},
      {"count(*) >= 5", "1 >= 5"},
      {"count(DISTINCT t.user_id) >= 3", "CASE WHEN t.user_id IS NOT NULL THEN 1 ELSE 0 END >= 3"},
      {"sum(t.amount) < 1000 AND t.region = 'EU'", "t.amount < 1000 AND t.region = 'EU'"},
      // The average keeps its quotient: the same "none" in every dialect.
      {"avg(t.x) > 2", std::nullopt},
      {"sum(t.x) / count(t.x) > 2", std::nullopt},
      {"UNIQUE t.c", std::nullopt},
      {"(COUNT(DISTINCT t.c) = 1)", std::nullopt},
      {"median(t.x) > 3", std::nullopt},
      {"count_if(t.flagged) = 0", std::nullopt},
      {"t.a > 1", std::nullopt},
      {"abs(sum(t.x)) > 1", std::nullopt},
      // Compilation counts no aggregate inside a CAST, so no form is stored; enforcement
      // still finds the single-row form (the predicate tests show it).
      {"CAST(sum(t.x) AS INTEGER) > 1", std::nullopt},
  };
  for (SqlDialect dialect : {SqlDialect::DuckDb, SqlDialect::Postgres}) {
    for (const Case& c : cases) {
      EXPECT_EQ(scan_ready_of(c.constraint, dialect), c.stored) << c.constraint << " under " << static_cast<int>(dialect);
    }
  }
}

// A deactivated policy or one whose constraint did not compile gets no form, and an id with no
// entry is ignored without adding an entry.
TEST(FinalizePolicyScanReady, InactiveAndUncompiledPoliciesGetNone) {
  const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  policy_store::PolicyStore store;
  const auto inactive = register_compiled(store, {{"t"}, "sum(t.x) < 5"}, registry);
  ASSERT_TRUE(store.deactivate(inactive));
  finalize_policy_scan_ready(store, inactive, registry);
  EXPECT_FALSE(store.entry(inactive)->scan_ready_expr.has_value());

  // "sum(t.x) <" is cut short, so the store keeps the policy without a compiled constraint.
  const auto uncompiled = store.register_maybe_parsed(policy_record({{"t"}, "sum(t.x) <"}), std::nullopt);
  ASSERT_FALSE(store.entry(uncompiled)->constraint.has_value());
  finalize_policy_scan_ready(store, uncompiled, registry);
  EXPECT_FALSE(store.entry(uncompiled)->scan_ready_expr.has_value());

  finalize_policy_scan_ready(store, 99, registry);  // no such policy: nothing happens
  EXPECT_EQ(store.entries().size(), 2u);
}

}  // namespace
}  // namespace quorvel::rewriter
