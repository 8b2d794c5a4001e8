/*
 * Tests the policy-constraint front end, which parses a constraint text with a dialect's aggregate
 * registry into a ParsedPolicyConstraint holding the preprocessed text, the rewritten expression,
 * column lists, a threshold and a semiring analysis. Further tests cover the per-call aggregate
 * analysis, the yes/no distributivity check and the merge of analyses over a list of policies. The
 * helpers default to DuckDb and flatten qualified columns into "qualifier.column" texts so
 * expectations read as plain strings. Each test builds its own registry or dialect context, and no
 * state is shared between tests.
 */
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/policy/policy_compile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "sql-syntax/printer.h"

namespace quorvel::policy {
namespace {

using sql::SqlDialect;
using Texts = std::vector<std::string>;

// A parse failure marks the test failed but still returns a default ParsedPolicyConstraint, so the
// caller's later checks run instead of calling value() on an error.
ParsedPolicyConstraint compile(const std::string& text, SqlDialect dialect = SqlDialect::DuckDb) {
  auto parsed = parse_policy_constraint_with_registry(text, sql::AggregateRegistry::for_dialect(dialect));
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().to_string());
  return parsed.ok() ? parsed.value() : ParsedPolicyConstraint{};
}

// Order and repeats are kept as in qualified_columns, so avg(t.x) yields t.x twice after its split
// into sum and count.
Texts qualified(const ParsedPolicyConstraint& c) {
  Texts out;
  for (const auto& q : c.qualified_columns) out.push_back(q.qualifier + "." + q.column);
  return out;
}

TEST(ParsePolicyConstraint, WithoutAggregates) {
  const ParsedPolicyConstraint c = compile("t.a > t.b");
  EXPECT_EQ(c.text, "t.a > t.b");
  // With no aggregates the analysis equals the default value, and that default counts as all
  // distributive.
  EXPECT_EQ(c.semiring, SemiringAnalysis{});
  EXPECT_TRUE(c.semiring.all_distributive);
  EXPECT_EQ(qualified(c), (Texts{"t.a", "t.b"}));
  EXPECT_TRUE(c.unqualified_columns.empty());
  EXPECT_FALSE(c.threshold.has_value());
}

TEST(ParsePolicyConstraint, AverageIsAnalysedAsSumOverCount) {
  const ParsedPolicyConstraint c = compile("avg(t.x) > 3");
  // The stored expression has avg replaced by sum over count, where * 1.0 keeps the division from
  // being integer division. The threshold metric has the same shape with each call reduced to its
  // argument, so it reads "t.x * 1.0 / t.x" with bound 3.0.
  EXPECT_EQ(sql_syntax::to_sql(c.expr), "sum(t.x) * 1.0 / count(t.x) > 3");
  EXPECT_EQ(c.semiring.aggregate_count, 2u);
  EXPECT_TRUE(c.semiring.all_distributive);
  EXPECT_EQ(qualified(c), (Texts{"t.x", "t.x"}));
  ASSERT_TRUE(c.threshold.has_value());
  EXPECT_EQ(c.threshold->metric, "t.x * 1.0 / t.x");
  EXPECT_EQ(c.threshold->bound, 3.0);

  // The split keeps DISTINCT and FILTER, and widens the sum in every dialect.
  EXPECT_EQ(sql_syntax::to_sql(compile("avg(DISTINCT t.x) FILTER (WHERE t.ok) > 3", SqlDialect::Postgres).expr),
            "sum(DISTINCT t.x) FILTER (WHERE t.ok) * 1.0 / count(DISTINCT t.x) FILTER (WHERE t.ok) > 3");
  // Under SQLite the name mean is split the same way as avg.
  EXPECT_EQ(sql_syntax::to_sql(compile("mean(t.x) > 3", SqlDialect::Sqlite).expr), "sum(t.x) * 1.0 / count(t.x) > 3");
}

// Each of these stays one unsplit call, is counted once and makes the analysis non-distributive.
TEST(ParsePolicyConstraint, AveragesThatCannotBeSplitAreNotDistributive) {
  for (const std::string text : {"avg(t.x) OVER () > 1", "avg(t.x ORDER BY t.y) > 1", "avg(t.x, t.y) > 1",
                                  "\"avg\"(t.x) > 1", "main.mean(t.x) > 1"}) {
    const ParsedPolicyConstraint c = compile(text);
    EXPECT_EQ(sql_syntax::to_sql(c.expr), text);
    EXPECT_EQ(c.semiring.aggregate_count, 1u) << text;
    EXPECT_FALSE(c.semiring.all_distributive) << text;
    // The expected listing is the input without its trailing " > 1" (4 characters), so
    // "main.mean(t.x) > 1" lists "main.mean(t.x)", the call text as written.
    EXPECT_EQ(c.semiring.non_distributive_calls, Texts{text.substr(0, text.size() - 4)}) << text;
  }
}

TEST(ParsePolicyConstraint, NonDistributiveListing) {
  const ParsedPolicyConstraint c = compile("median(t.x) > 3 AND count(t.y) > 1");
  EXPECT_EQ(c.semiring.aggregate_count, 2u);
  EXPECT_EQ(c.semiring.non_distributive_calls, Texts{"median(t.x)"});
  EXPECT_FALSE(c.semiring.all_distributive);

  // The ClickHouse form sumIf counts as one aggregate and is listed as non-distributive.
  const ParsedPolicyConstraint ch = compile("sumIf(t.x, t.y > 0) > 1", SqlDialect::ClickHouse);
  EXPECT_EQ(ch.semiring.aggregate_count, 1u);
  EXPECT_EQ(ch.semiring.non_distributive_calls, Texts{"sumIf(t.x, t.y > 0)"});
}

TEST(ParsePolicyConstraint, PreprocessedTextAndBareColumns) {
  // UNIQUE t.c becomes "(COUNT(DISTINCT t.c) = 1)" in the text before parsing. Bare columns are
  // gathered from aggregate and plain function arguments alike, giving a, b, c in order, while the
  // qualified t.c is left out.
  const ParsedPolicyConstraint c = compile("UNIQUE t.c AND sum(a) > 1 AND abs(b) > c");
  EXPECT_EQ(c.text, "(COUNT(DISTINCT t.c) = 1) AND sum(a) > 1 AND abs(b) > c");
  EXPECT_EQ(c.unqualified_columns, (Texts{"a", "b", "c"}));
  // CASE and BETWEEN are not entered; quotes are dropped; repeats are kept.
  EXPECT_EQ(compile("CASE WHEN d THEN e END > 0 AND f BETWEEN 1 AND 2 AND \"G\" > 0 AND \"G\" < 9").unqualified_columns,
            (Texts{"G", "G"}));
}

// The message quotes the preprocessed text, so the UNIQUE rewrite shows even when the parse fails,
// and empty input fails with an empty quote.
TEST(ParsePolicyConstraint, InvalidTextShowsThePreprocessedText) {
  auto registry = sql::AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  for (const auto& [input, shown] : std::vector<std::pair<std::string, std::string>>{
           {"count(t.x > 1", "count(t.x > 1"},
           {"UNIQUE t.c AND (t.x > 1", "(COUNT(DISTINCT t.c) = 1) AND (t.x > 1"},
           {"", ""}}) {
    auto parsed = parse_policy_constraint_with_registry(input, registry);
    ASSERT_FALSE(parsed.ok()) << input;
    EXPECT_EQ(parsed.error().kind(), diagnostics::ErrorKind::UnsupportedStatement);
    EXPECT_EQ(parsed.error(),
              diagnostics::RewriteError::unsupported_statement("Invalid constraint SQL expression '" + shown + "'"));
    EXPECT_EQ(parsed.error().to_string(), "unsupported query form: Invalid constraint SQL expression '" + shown + "'");
  }
}

TEST(CollectAggregates, FieldsAndNestedOrder) {
  // Analyses come in visiting order, an outer call before the call nested in its argument, and
  // CASE branches are reached here, unlike in the bare-column collector. Each record holds the
  // name as written, the call text, a reason when not distributive, and the flag.
  const auto analyses = analyze_constraint_expr(compile("main.SUM(max(t.x)) > 1 AND CASE WHEN t.y THEN mode(t.z) END > 0").expr, sql::DialectContext::duckdb().aggregates());
  ASSERT_EQ(analyses.size(), 3u);
  EXPECT_EQ(analyses[0], (AggregateAnalysis{"main.SUM", "main.SUM(max(t.x))", std::nullopt, true}));
  EXPECT_EQ(analyses[1], (AggregateAnalysis{"max", "max(t.x)", std::nullopt, true}));
  EXPECT_EQ(analyses[2],
            (AggregateAnalysis{"mode", "mode(t.z)", std::string("aggregate is not distributive in the supported semiring"),
                               false}));
}

// The yes/no answer agrees with the full analysis, nested calls and unsplittable averages included.
TEST(CollectAggregates, AllDistributiveAgreesWithTheAnalysis) {
  const sql::AggregateRegistry& registry = sql::DialectContext::duckdb().aggregates();
  const struct {
    const char* constraint;
    bool all_distributive;
  } cases[] = {
      {"t.x > 1", true},
      {"sum(t.x) > 1 AND count(DISTINCT t.y) >= 2", true},
      {"avg(t.x) > 1", true},
      {"avg(DISTINCT t.x) > 1 OR avg(t.x ORDER BY t.y) > 1", false},
      {"sum(t.x) > 1 AND median(t.y) > 0", false},
      {"main.SUM(max(t.x)) > 1 AND CASE WHEN t.y THEN mode(t.z) END > 0", false},
      {"sum(CASE WHEN t.y THEN 1 ELSE 0 END) > 1 OR t.x IN (1, 2)", true},
  };
  // The shortcut check and the full semiring analysis must give the same answer for every case.
  for (const auto& c : cases) {
    const ParsedPolicyConstraint compiled = compile(c.constraint);
    EXPECT_EQ(all_aggregates_distributive(compiled.expr, registry), c.all_distributive) << c.constraint;
    EXPECT_EQ(semiring_analysis_from_expr_with_registry(compiled.expr, registry).all_distributive, c.all_distributive)
        << c.constraint;
  }
}

TEST(UnqualifiedColumnCollector, SingleBareColumnPart) {
  // A compound identifier with one quoted part counts as a bare column and keeps its case, without
  // quotes.
  sql_syntax::AstExpr bare = sql_syntax::AstCompoundIdent{{sql_syntax::AstIdent::quoted("Col")}};
  UnqualifiedColumnCollector collector;
  collector.visit(bare);
  EXPECT_EQ(collector.columns, Texts{"Col"});
}

TEST(AnalyzeConstraint, TextIsTakenAsGiven) {
  auto registry = sql::AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  // The call is reported as written, avg not split, and still counts as distributive.
  auto plain = analyze_constraint_with_registry("avg(t.x) > 1", registry);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain.value().size(), 1u);
  EXPECT_EQ(plain.value()[0].call_text, "avg(t.x)");
  EXPECT_TRUE(plain.value()[0].distributive);

  auto broken = analyze_constraint_with_registry("count(", registry);
  ASSERT_FALSE(broken.ok());
  // The rfind at position 0 is a starts-with test on the fixed error prefix.
  EXPECT_EQ(broken.error().rfind("unsupported query form: policy expression: sql parser error: ", 0), 0u)
      << broken.error();
}

// Builds a one-source policy that removes on failure, so only the constraint differs between
// policies.
PolicyIr policy_with(std::string constraint) {
  PolicyIr::Zvk zvk;
  zvk.sources = {"t"};
  zvk.constraint = std::move(constraint);
  zvk.on_fail = Resolution::remove();
  return PolicyIr{zvk};
}

TEST(AnalyzePolicies, UnparseableConstraint) {
  const std::vector<PolicyIr> policies = {policy_with("count(t.x) > 1 AND median(t.y) > 0"), policy_with("count(")};
  const SemiringAnalysis set =
      analyze_policies_with_registry(policies, sql::AggregateRegistry::for_dialect(SqlDialect::DuckDb));
  // An unparseable constraint adds "unparseable::" plus its text to the listing but nothing to
  // aggregate_count, so the 2 comes from count and median in the first policy.
  EXPECT_EQ(set.non_distributive_calls, (Texts{"median(t.y)", "unparseable::count("}));
  EXPECT_EQ(set.aggregate_count, 2u);
  EXPECT_FALSE(set.all_distributive);

  // An empty policy list gives the default analysis.
  const SemiringAnalysis none = analyze_policies_with_registry({}, sql::AggregateRegistry::for_dialect(SqlDialect::DuckDb));
  EXPECT_EQ(none, SemiringAnalysis{});
}

}  // namespace
}  // namespace quorvel::policy

namespace quorvel::policy {
namespace {

TEST(ParsePolicyConstraint, LongChainsCompile) {
  std::string text = "avg(t.x) > 1";
  // Appending 99998 repeats of " AND a > 1" builds a very deep AND chain. Each repeat's bare a is
  // kept, and the split avg accounts for two aggregates and two qualified t.x.
  for (int i = 1; i < 99999; ++i) text += " AND a > 1";
  auto parsed = parse_policy_constraint_with_registry(text, sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().unqualified_columns.size(), 99998u);
  EXPECT_EQ(parsed.value().semiring.aggregate_count, 2u);
  EXPECT_EQ(parsed.value().qualified_columns.size(), 2u);
}

}  // namespace
}  // namespace quorvel::policy
