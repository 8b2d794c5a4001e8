/*
 * Tests the pass that rewrites average calls (avg or mean, in any letter case) inside a parsed
 * policy expression into sum(x) * 1.0 / count(x), comparing the printed SQL. The cases fix which
 * calls are split, with DISTINCT and FILTER copied onto both halves. They also fix which calls are
 * left alone: windowed, ordered or multi-argument calls, quoted or qualified names, and calls
 * under BETWEEN, a FILTER clause or CAST. Further cases check that every dialect emits the same
 * widening, test the helper predicates behind the choice, and fully rewrite a 20001-term AND
 * chain.
 */
#include "quorvel-core/policy/aggregate_decompose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/parse.h"
#include "sql-syntax/printer.h"
#include "testing/sql_text.h"

namespace quorvel::policy {
namespace {

using tessaline::testing::expr_or_fail;

using sql::SqlDialect;
using sql_syntax::AstExpr;

// Parses, decomposes and prints back, so every expectation is SQL text; DuckDB is used unless a
// dialect is given.
std::string decomposed(const std::string& text, SqlDialect dialect = SqlDialect::DuckDb) {
  return sql_syntax::to_sql(decompose_composed_aggregates_recursive(expr_or_fail(text), dialect));
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(DecomposeComposedAggregates, DuckDbDialect) {
  // The * 1.0 keeps the quotient fractional: a sum of 7 over a count of 2 gives 3.5 where integer
  // division would truncate to 3. An empty or star argument becomes NULL in both calls.
  const std::vector<Case> cases = {
      {"round(avg(t.x), 2) > 3", "round(sum(t.x) * 1.0 / count(t.x), 2) > 3"},
      {"MEAN(t.x) >= 2", "sum(t.x) * 1.0 / count(t.x) >= 2"},
      {"Avg(t.x) > 1 AND count(t.y) > 5", "sum(t.x) * 1.0 / count(t.x) > 1 AND count(t.y) > 5"},
      // DISTINCT and FILTER go onto both calls, so the quotient is the same number.
      {"avg(DISTINCT t.x) > 1", "sum(DISTINCT t.x) * 1.0 / count(DISTINCT t.x) > 1"},
      {"avg(t.x) FILTER (WHERE t.c > 0) > 1",
       "sum(t.x) FILTER (WHERE t.c > 0) * 1.0 / count(t.x) FILTER (WHERE t.c > 0) > 1"},
      {"avg(DISTINCT t.x) FILTER (WHERE t.c)", "sum(DISTINCT t.x) FILTER (WHERE t.c) * 1.0 / count(DISTINCT t.x) FILTER (WHERE t.c)"},
      {"avg() > 1", "sum(NULL) * 1.0 / count(NULL) > 1"},
      {"avg(*) > 1", "sum(NULL) * 1.0 / count(NULL) > 1"},
      // The replaced call's argument is not rewritten further.
      {"avg(avg(t.x))", "sum(avg(t.x)) * 1.0 / count(avg(t.x))"},
      {"NOT (avg(t.x) > 1)", "NOT (sum(t.x) * 1.0 / count(t.x) > 1)"},
      {"-avg(t.x) < 0", "-(sum(t.x) * 1.0 / count(t.x)) < 0"},
      {"CASE avg(t.a) WHEN avg(t.b) THEN avg(t.c) ELSE avg(t.d) END > 0",
       "CASE sum(t.a) * 1.0 / count(t.a) WHEN sum(t.b) * 1.0 / count(t.b) THEN sum(t.c) * 1.0 / count(t.c) ELSE sum(t.d) * 1.0 / count(t.d) "
       "END > 0"},
      {"coalesce(avg(t.x), 0) > 1", "coalesce(sum(t.x) * 1.0 / count(t.x), 0) > 1"},
      // Calls that cannot be split without changing their value stay as they are.
      {"avg(t.x) OVER () > 1", "avg(t.x) OVER () > 1"},
      {"avg(t.x ORDER BY t.y) > 1", "avg(t.x ORDER BY t.y) > 1"},
      {"avg(t.x, t.y) > 1", "avg(t.x, t.y) > 1"},
      // Only the whole unquoted name matches.
      {"\"avg\"(t.x) > 1", "\"avg\"(t.x) > 1"},
      {"main.avg(t.x) > 1", "main.avg(t.x) > 1"},
      {"average(t.x) > 1", "average(t.x) > 1"},
      // Nodes outside the walk are copied unchanged.
      {"t.x BETWEEN avg(t.x) AND 3", "t.x BETWEEN avg(t.x) AND 3"},
      {"sum(t.x) FILTER (WHERE avg(t.y) > 1) > 0", "sum(t.x) FILTER (WHERE avg(t.y) > 1) > 0"},
      {"CAST(avg(t.x) AS INTEGER) > 1", "CAST(avg(t.x) AS INTEGER) > 1"},
  };
  // Each failure prints its input, so the failing row is named.
  for (const Case& c : cases) EXPECT_EQ(decomposed(c.input), c.expected) << c.input;
}

// All four dialects produce the same text, so the widening factor does not vary by dialect.
TEST(DecomposeComposedAggregates, EveryDialectWidensTheSum) {
  for (SqlDialect dialect : {SqlDialect::Postgres, SqlDialect::Sqlite, SqlDialect::ClickHouse, SqlDialect::DuckDb}) {
    EXPECT_EQ(decomposed("avg(t.x) > 2", dialect), "sum(t.x) * 1.0 / count(t.x) > 2");
    EXPECT_EQ(decomposed("avg(DISTINCT t.x) FILTER (WHERE t.c) > 2", dialect),
              "sum(DISTINCT t.x) FILTER (WHERE t.c) * 1.0 / count(DISTINCT t.x) FILTER (WHERE t.c) > 2");
    EXPECT_EQ(decomposed("round(mean(t.x), 1) = 2", dialect), "round(sum(t.x) * 1.0 / count(t.x), 1) = 2");
  }
}

TEST(DecomposeComposedAggregates, SplitTest) {
  // Parses a whole expression and takes its top node as a function call; every text passed here is
  // a bare call.
  auto call_of = [](const std::string& text) { return *expr_or_fail(text).as<sql_syntax::AstFunctionCall>(); };
  EXPECT_TRUE(is_average_call(call_of("AVG(t.x)")));
  EXPECT_FALSE(is_average_call(call_of("\"avg\"(t.x)")));
  // DISTINCT and FILTER select the same rows for both halves, so the split keeps the value; OVER,
  // an ORDER BY inside the call, or a second argument does not split.
  EXPECT_TRUE(average_splits_exactly(call_of("avg(DISTINCT t.x) FILTER (WHERE t.y)")));
  EXPECT_FALSE(average_splits_exactly(call_of("avg(t.x) OVER (PARTITION BY t.y)")));
  EXPECT_FALSE(average_splits_exactly(call_of("avg(t.x ORDER BY t.x)")));
  EXPECT_FALSE(average_splits_exactly(call_of("avg(t.x, 2)")));
  // The helper itself leaves such a call alone, so every caller keeps the value.
  EXPECT_EQ(sql_syntax::to_sql(avg_as_sum_over_count(call_of("avg(t.x) OVER ()"), SqlDialect::DuckDb)),
            "avg(t.x) OVER ()");
  // A named argument is unwrapped to its value in both halves.
  EXPECT_EQ(sql_syntax::to_sql(avg_as_sum_over_count(call_of("avg(x := t.x)"), SqlDialect::DuckDb)),
            "sum(t.x) * 1.0 / count(t.x)");
}

TEST(DecomposeComposedAggregates, LongChainsDoNotRecurse) {
  // Builds 20001 comparisons joined by AND.
  std::string text = "avg(t.x) > 1";
  for (int i = 0; i < 20000; ++i) text += " AND avg(t.x) > 1";
  const std::string out = decomposed(text);
  // No avg is left anywhere, and the first 32 characters are the first rewritten comparison plus
  // the space after it.
  EXPECT_EQ(out.find("avg("), std::string::npos);
  EXPECT_EQ(out.substr(0, 32), "sum(t.x) * 1.0 / count(t.x) > 1 ");
}

}  // namespace
}  // namespace quorvel::policy
