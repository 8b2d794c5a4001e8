/*
 * Tests reading a threshold predicate out of a policy constraint of the form "quantity op number".
 * The predicate holds a metric with the registry's aggregate calls stripped away, a direction, a
 * numeric bound, a strictness flag and the quantity text. The dominance tests then build Remove
 * policies and prune those made redundant by another predicate on the same quantity and direction.
 * They check the survivors keep input order and content. Whether an aggregate call is stripped
 * depends on the dialect's aggregate registry, so each helper names the dialect it uses.
 */
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/policy/threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "sql-syntax/printer.h"
#include "testing/sql_text.h"

namespace quorvel::policy {
namespace {

using tessaline::testing::expr_or_fail;

using D = ThresholdDirection;

// All text-based cases read aggregates through the DuckDB dialect's registry.
std::optional<ThresholdPredicate> from_text(const std::string& constraint) {
  return threshold_predicate_from_policy_constraint(constraint, sql::DialectContext::duckdb().aggregates());
}

TEST(ThresholdTest, PredicateFromConstraintText) {
  struct Case {
    const char* constraint;
    const char* metric;
    D direction;
    double bound;
    bool strict;
    const char* quantity;
  };
  // Lower and upper bounds strip aggregate calls to form the metric. Equality and inequality keep
  // the whole quantity as the metric and set strict to true. count(*) keeps its call because there
  // is no argument to strip. Parentheses, unary minus and binary operators pass through stripping.
  // A non-aggregate call such as round leaves its inside untouched. A quoted function name and a
  // trailing alias do not stop recognition.
  const std::vector<Case> cases = {
      {"count(t.x) > 5", "t.x", D::Lower, 5, true, "count(t.x)"},
      {"count(t.x) >= 5", "t.x", D::Lower, 5, false, "count(t.x)"},
      {"count(t.x) < 5", "t.x", D::Upper, 5, true, "count(t.x)"},
      {"count(t.x) <= 5", "t.x", D::Upper, 5, false, "count(t.x)"},
      {"count(*) > 5", "count(*)", D::Lower, 5, true, "count(*)"},
      {"count(t.x) = 3", "count(t.x)", D::Equal, 3, true, "count(t.x)"},
      {"count(t.x) <> 3", "count(t.x)", D::NotEqual, 3, true, "count(t.x)"},
      {"count(t.x) != 3", "count(t.x)", D::NotEqual, 3, true, "count(t.x)"},
      {"sum(t.x) > 2.5", "t.x", D::Lower, 2.5, true, "sum(t.x)"},
      {"sum(t.x) > 1e3", "t.x", D::Lower, 1000, true, "sum(t.x)"},
      {"sum(t.x) > .5", "t.x", D::Lower, 0.5, true, "sum(t.x)"},
      // The text form is not decomposed: an average keeps its argument as the metric.
      {"avg(t.x) >= 3", "t.x", D::Lower, 3, false, "avg(t.x)"},
      {"sum(t.x) + count(t.y) > 3", "t.x + t.y", D::Lower, 3, true, "sum(t.x) + count(t.y)"},
      {"(sum(t.x)) > 3", "(t.x)", D::Lower, 3, true, "(sum(t.x))"},
      {"-sum(t.x) < 3", "-t.x", D::Upper, 3, true, "-sum(t.x)"},
      {"round(avg(t.x), 2) > 3", "round(avg(t.x), 2)", D::Lower, 3, true, "round(avg(t.x), 2)"},
      {"count(DISTINCT t.u) FILTER (WHERE t.v > 1) >= 5", "t.u", D::Lower, 5, false,
       "count(DISTINCT t.u) FILTER (WHERE t.v > 1)"},
      {"\"COUNT\"(t.x) > 5", "t.x", D::Lower, 5, true, "\"COUNT\"(t.x)"},
      {"count(t.x) > 5 AS ok", "t.x", D::Lower, 5, true, "count(t.x)"},
      {"median(t.x) > 5", "t.x", D::Lower, 5, true, "median(t.x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    const auto predicate = from_text(c.constraint);
    ASSERT_TRUE(predicate.has_value());
    EXPECT_EQ(predicate->metric, c.metric);
    EXPECT_EQ(predicate->direction, c.direction);
    EXPECT_DOUBLE_EQ(predicate->bound, c.bound);
    EXPECT_EQ(predicate->strict, c.strict);
    EXPECT_EQ(predicate->quantity, c.quantity);
  }
}

// The window clause belongs to the quantity, so predicates over differently windowed sums are not
// compared as one quantity.
TEST(ThresholdTest, QuantityKeepsTheWindow) {
  const auto windowed = from_text("sum(t.x) OVER (PARTITION BY t.y) > 1");
  ASSERT_TRUE(windowed.has_value());
  EXPECT_EQ(windowed->metric, "t.x");
  EXPECT_EQ(windowed->quantity, "sum(t.x) OVER (PARTITION BY t.y)");
}

// A predicate needs the aggregate side on the left and a bare non-negative number literal on the
// right. It also needs exactly one comparison at the top, with no enclosing parentheses, AND, OR
// or NOT. The parenthesised output of the UNIQUE rewrite therefore yields none.
TEST(ThresholdTest, ShapesWithoutPredicate) {
  for (const char* constraint : {
           "5 < count(t.x)",
           "count(t.x) > -5",
           "count(t.x) > '5'",
           "count(t.x) > t.y",
           "count(t.x) > NULL",
           "count(t.x) > true",
           "count(t.x) > 2 + 3",
           "(count(t.x) > 5)",
           "count(t.x) > 5 AND sum(t.y) < 3",
           "count(t.x) > 5 OR sum(t.y) < 3",
           "(COUNT(DISTINCT a.b) = 1)",
           "NOT count(t.x) > 5",
           "count(t.x) + 5",
           "count(t.x)",
           "count(t.x) LIKE 5",
           "count(t.x) > 5; SELECT 1",
           "*",
           "",
           "count(t.x) >",
       }) {
    SCOPED_TRACE(constraint);
    EXPECT_FALSE(from_text(constraint).has_value());
  }
}

// The comparison is built as a syntax tree by hand, so any literal text reaches the bound reader
// unchanged. Here the sign is part of the literal itself, which is why "-Infinity" reads as
// negative infinity.
TEST(ThresholdTest, BoundIsReadInOrdinaryDecimalNotation) {
  const auto registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  auto predicate_for = [&](const char* literal_text) {
    sql_syntax::AstFunctionCall count;
    count.name.parts.push_back(sql_syntax::AstIdent::plain("count"));
    sql_syntax::AstFunctionArg arg;
    arg.value = sql_syntax::Box<sql_syntax::AstExpr>(sql_syntax::AstExpr(sql_syntax::AstCompoundIdent{
        {sql_syntax::AstIdent::plain("t"), sql_syntax::AstIdent::plain("x")}}));
    count.arg_list()->args.push_back(std::move(arg));
    const sql_syntax::AstExpr comparison = sql_syntax::AstBinaryOp(
        std::move(count), sql_syntax::AstBinaryOperator::GtEq, sql_syntax::AstLiteral::number(literal_text));
    return threshold_predicate_from_expr_with_registry(comparison, registry);
  };
  struct Case {
    const char* text;
    double bound;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow reads as infinity and underflow as zero, not as errors. Leading zeros and an explicit
  // plus are accepted.
  for (const Case& c : std::vector<Case>{{"5", 5},         {"+5", 5},          {"5.", 5},       {".25", 0.25},
                                         {"1E2", 100},     {"1e+2", 100},      {"2.5e-1", 0.25}, {"007", 7},
                                         {"inf", inf},     {"-Infinity", -inf}, {"1e999", inf},  {"1e-999", 0}}) {
    SCOPED_TRACE(c.text);
    const auto predicate = predicate_for(c.text);
    ASSERT_TRUE(predicate.has_value());
    EXPECT_EQ(predicate->bound, c.bound);
    EXPECT_EQ(predicate->metric, "t.x");
  }
  // NaN is accepted but must be checked with isnan, since NaN never compares equal to itself.
  const auto nan = predicate_for("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->bound));
  // Hex, digit separators, surrounding spaces, a lone dot or exponent, a doubled sign and
  // near-miss spellings of inf and nan are rejected.
  for (const char* text : {"", ".", "e5", "1e", "1e+", "0x10", "1_000", " 5", "5 ", "1.2.3", "infinite", "nan(1)", "++5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(predicate_for(text).has_value());
  }
}

// sumIf is an aggregate only in the ClickHouse registry, so only there is it stripped. The
// quantity text is the same under both dialects.
TEST(ThresholdTest, RegistryDecidesWhatIsStripped) {
  const auto expr = expr_or_fail("sumIf(t.x, t.y > 0) > 5");
  const auto clickhouse = threshold_predicate_from_expr_with_registry(
      expr, sql::AggregateRegistry::for_dialect(sql::SqlDialect::ClickHouse));
  ASSERT_TRUE(clickhouse.has_value());
  EXPECT_EQ(clickhouse->metric, "t.x");
  const auto duckdb =
      threshold_predicate_from_expr_with_registry(expr, sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb));
  ASSERT_TRUE(duckdb.has_value());
  EXPECT_EQ(duckdb->metric, "sumIf(t.x, t.y > 0)");
  EXPECT_EQ(duckdb->quantity, clickhouse->quantity);

  // The decomposed average compares a quotient of aggregates.
  const auto quotient = threshold_predicate_from_expr_with_registry(
      expr_or_fail("sum(t.x) / count(t.x) > 3"), sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb));
  ASSERT_TRUE(quotient.has_value());
  EXPECT_EQ(quotient->metric, "t.x / t.x");
  EXPECT_EQ(quotient->quantity, "sum(t.x) / count(t.x)");
}

// Star and argumentless calls are left alone. DISTINCT and ORDER BY go with the stripped call. In
// nested aggregates only the outer call is stripped. Wrappers such as abs or CAST shield what is
// inside them. An aggregate with extra arguments keeps only its first.
TEST(ThresholdTest, StripLeavesStarAndArgumentlessCallsAlone) {
  const auto registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"count(*)", "count(*)"},
           {"count()", "count()"},
           {"count(t.*)", "count(t.*)"},
           {"sum(DISTINCT t.x ORDER BY t.y)", "t.x"},
           {"sum(sum(t.x))", "sum(t.x)"},
           {"abs(sum(t.x))", "abs(sum(t.x))"},
           {"CAST(sum(t.x) AS INTEGER)", "CAST(sum(t.x) AS INTEGER)"},
           {"(max(t.a) - min(t.a)) * 2", "(t.a - t.a) * 2"},
           {"string_agg(t.x, ',')", "t.x"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sql_syntax::to_sql(strip_supported_aggregates(expr_or_fail(c.in), registry)), c.out);
  }
}

// --- Dominance ----------------------------------------------------------------------------

// A policy in a pruning test: a Remove constraint, or another resolution (never a candidate).
struct TestPolicy {
  // A false remove flag gives the policy a kill resolution instead, which pruning never takes as a
  // candidate.
  const char* constraint;
  bool remove = true;
};

// Returns one keep flag per input policy. Each record carries its input index as its description,
// so every survivor can be traced back to its input. The loop checks that survivors come out in
// input order and equal their inputs unchanged.
std::vector<bool> prune(const std::vector<TestPolicy>& policies) {
  std::vector<PolicyIr> records;
  for (size_t i = 0; i < policies.size(); ++i) {
    PolicyIr::Zvk zvk;
    zvk.sources = {"t"};
    zvk.constraint = policies[i].constraint;
    zvk.on_fail = policies[i].remove ? Resolution::remove() : Resolution::kill();
    zvk.description = std::to_string(i);
    records.push_back(PolicyIr{std::move(zvk)});
  }
  const std::vector<PolicyIr> kept = prune_dominated_remove_policies(records, sql::DialectContext::duckdb().aggregates());
  std::vector<bool> flags(policies.size(), false);
  size_t previous = 0;
  for (const auto& policy : kept) {
    const size_t i = std::stoul(*policy.zvk().description);
    EXPECT_TRUE(i >= previous) << "survivors keep input order";
    previous = i;
    EXPECT_EQ(policy, records[i]);
    flags[i] = true;
  }
  return flags;
}

TEST(ThresholdTest, DominancePruning) {
  struct Case {
    std::vector<TestPolicy> policies;
    std::vector<bool> keep;
  };
  // A larger lower bound or a smaller upper bound drops the weaker policy. At an equal bound the
  // strict one wins. Two identical predicates keep each other.
  const std::vector<Case> cases = {
      {{{"count(t.x) >= 5"}, {"count(t.x) > 5"}}, {false, true}},
      {{{"count(t.x) >= 10"}, {"count(t.x) >= 5"}}, {true, false}},
      {{{"count(t.x) < 5"}, {"count(t.x) < 3"}}, {false, true}},
      {{{"count(t.x) <= 5"}, {"count(t.x) < 5"}}, {false, true}},
      {{{"count(t.x) >= 5"}, {"count(t.x) >= 5"}}, {true, true}},
      {{{"count(t.x) > 5", false}, {"count(t.x) > 5"}}, {true, true}},
      {{{"count(t.x) >= 5"}, {"count(t.x) >= 10"}, {"count(t.x) >= 7"}}, {false, true, false}},
      {{{"count(t.x) >= 5"}, {"count(t.x) >= 5"}, {"count(t.x) > 5"}}, {false, true, true}},
      // Directions are kept apart.
      {{{"count(t.x) >= 5"}, {"count(t.x) <= 3"}}, {true, true}},
      // A larger lower bound wins however close the bounds are; strictness decides only
      // between equal bounds, so a strict smaller bound never drops a larger one.
      {{{"count(t.x) > 1e-16"}, {"count(t.x) >= 1.5e-16"}}, {false, true}},
      {{{"count(t.x) >= 1e-16"}, {"count(t.x) >= 1.5e-16"}}, {false, true}},
      // Policies without a predicate are never touched.
      {{{"count(t.x) > 5 AND count(t.y) > 1"}, {"count(t.x) > 9"}, {"count(t.x) > 1"}}, {true, true, false}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& p : c.policies) trace += std::string(p.constraint) + (p.remove ? "" : " [kill]") + "; ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(prune(c.policies), c.keep);
  }
}

// count, sum, count DISTINCT and a filtered count of one column are separate quantities and never
// prune one another.
TEST(ThresholdTest, DominanceComparesLikeWithLike) {
  // Different aggregates of one column are different quantities.
  EXPECT_EQ(prune({{"count(t.x) >= 5"}, {"sum(t.x) >= 10"}}), (std::vector<bool>{true, true}));
  EXPECT_EQ(prune({{"count(t.x) >= 5"}, {"sum(t.x) > 10"}}), (std::vector<bool>{true, true}));
  EXPECT_EQ(prune({{"count(DISTINCT t.u) >= 5"}, {"count(t.u) >= 10"}}), (std::vector<bool>{true, true}));
  EXPECT_EQ(prune({{"count(t.u) FILTER (WHERE t.v = 1) >= 10"}, {"count(t.u) >= 5"}}),
            (std::vector<bool>{true, true}));
  // ... and a map entry for one quantity does not hide another's pruning.
  EXPECT_EQ(prune({{"count(t.x) >= 5"}, {"sum(t.x) >= 10"}, {"sum(t.x) >= 20"}, {"count(t.x) >= 1"}}),
            (std::vector<bool>{true, false, true, false}));
  // Equality and inequality never imply one another.
  EXPECT_EQ(prune({{"count(t.x) = 3"}, {"count(t.x) = 7"}}), (std::vector<bool>{true, true}));
  EXPECT_EQ(prune({{"count(t.x) = 7"}, {"count(t.x) = 3"}}), (std::vector<bool>{true, true}));
  EXPECT_EQ(prune({{"count(t.x) <> 3"}, {"count(t.x) != 7"}}), (std::vector<bool>{true, true}));
}

// Bound comparison is exact: a bound greater by any amount wins, and strictness only breaks an
// equal-bound tie.
TEST(ThresholdTest, StrictnessBreaksOnlyExactTies) {
  // sum(t.x) = 5e-17 passes "> 0" but not ">= 1e-16": the policy to keep is the larger bound,
  // however close the two bounds are.
  EXPECT_EQ(prune({{"sum(t.x) > 0"}, {"sum(t.x) >= 1e-16"}}), (std::vector<bool>{false, true}));
  EXPECT_EQ(prune({{"sum(t.x) >= 1e-16"}, {"sum(t.x) > 0"}}), (std::vector<bool>{true, false}));
  EXPECT_EQ(prune({{"avg(t.x) < 1e-16"}, {"avg(t.x) <= 0"}}), (std::vector<bool>{false, true}));
  // The last initializer mirrors the bound as text.
  const ThresholdPredicate strict_zero{"t.x", D::Lower, 0.0, true, "sum(t.x)", "0.0"};
  const ThresholdPredicate tiny{"t.x", D::Lower, 1e-16, false, "sum(t.x)", "1e-16"};
  EXPECT_FALSE(threshold_dominates(strict_zero, tiny));
  EXPECT_TRUE(threshold_dominates(tiny, strict_zero));
  const ThresholdPredicate loose_zero{"t.x", D::Lower, 0.0, false, "sum(t.x)", "0.0"};
  EXPECT_TRUE(threshold_dominates(strict_zero, loose_zero));
  EXPECT_FALSE(threshold_dominates(loose_zero, strict_zero));
  // Bounds that round to one double but are different exact values do not tie.
  EXPECT_EQ(prune({{"sum(t.x) > 0.1"}, {"sum(t.x) >= 0.10000000000000001"}}), (std::vector<bool>{true, true}));
  EXPECT_EQ(prune({{"sum(t.x) > 9007199254740992"}, {"sum(t.x) >= 9007199254740993"}}),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(prune({{"sum(t.x) >= 0.1"}, {"sum(t.x) > 0.1"}}), (std::vector<bool>{false, true}));
}

// A null entry stands for a policy without a predicate and is always kept. Both copies of loose
// are dropped because tight has the same quantity and bound and is strict. other differs in
// quantity and stays.
TEST(ThresholdTest, KeepFlagsFromCachedPredicates) {
  const ThresholdPredicate loose{"t.x", D::Lower, 5, false, "count(t.x)", "5"};
  const ThresholdPredicate tight{"t.x", D::Lower, 5, true, "count(t.x)", "5"};
  const ThresholdPredicate other{"t.x", D::Lower, 50, true, "sum(t.x)", "50"};
  const std::vector<const ThresholdPredicate*> candidates = {&loose, nullptr, &other, &tight, &loose};
  EXPECT_EQ(dominance_keep_flags(candidates), (std::vector<bool>{false, true, true, true, false}));
  EXPECT_TRUE(dominance_keep_flags({}).empty());
}

// Dominance needs the same quantity and direction. A NaN bound neither dominates nor is dominated.
TEST(ThresholdTest, DominatesNeedsSameQuantityAndDirection) {
  const ThresholdPredicate strong{"t.x", D::Lower, 10, true, "count(t.x)", "10"};
  ThresholdPredicate weak{"t.x", D::Lower, 5, false, "count(t.x)", "5"};
  EXPECT_TRUE(threshold_dominates(strong, weak));
  EXPECT_FALSE(threshold_dominates(weak, strong));
  weak.quantity = "sum(t.x)";
  EXPECT_FALSE(threshold_dominates(strong, weak));
  weak.quantity = strong.quantity;
  weak.direction = D::Upper;
  EXPECT_FALSE(threshold_dominates(strong, weak));
  const ThresholdPredicate nan{"t.x", D::Lower, std::numeric_limits<double>::quiet_NaN(), true, "count(t.x)", "nan"};
  EXPECT_FALSE(threshold_dominates(nan, strong));
  EXPECT_FALSE(threshold_dominates(strong, nan));
}

}  // namespace
}  // namespace quorvel::policy
