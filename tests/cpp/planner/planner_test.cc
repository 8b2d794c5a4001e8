/*
 * Tests the planner end to end: plan() lowers a SQL string, parses policy texts and runs
 * QuorvelPlanner::plan_query_with_registry with the DuckDB aggregate registry, and each test reads
 * one part of the PlanQueryResult. Some scope facts come from keyword search over the raw SQL, so
 * raw_contains_any is tested on its own, as is visible_tables for each statement kind. Further
 * tests cover applicability, dominance pruning, candidate ranking, the skipped-strategy list, and
 * the demonstration rewrite with its error text. choose_strategy is checked to match full planning
 * except that it leaves the rewrite empty.
 */
#include "quorvel-core/rewriter/planner/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "planner/planner_inputs.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/sql/dialect_context.h"

namespace quorvel::rewriter::planner {
namespace {

using test_inputs::lower;
using test_inputs::policies;

using namespace std::string_view_literals;

// A fresh planner per call, so cases share no planner state.
PlanQueryResult plan(std::string_view sql, const std::vector<std::string>& texts) {
  return QuorvelPlanner{}.plan_query_with_registry(lower(sql), policies(texts),
                                                   sql::DialectContext::duckdb().aggregates());
}

// Reads each policy's constraint text, so a test can tell which policies survived and in what
// order.
std::vector<std::string> constraints(const std::vector<policy::PolicyIr>& list) {
  std::vector<std::string> out;
  for (const policy::PolicyIr& p : list) out.push_back(p.zvk().constraint);
  return out;
}

TEST(RawContainsAny, NormalisesWhitespaceAndCase) {
  struct Case {
    std::string_view raw;
    std::string_view needle;
    bool expected;
  };
  // Needles are upper case with a space on each side. Any run of white space (tab, CR, LF or
  // no-break space) matches that space, in any letter case, and the start or end of the text
  // counts as one. A letter next to the keyword, é included, does not.
  const std::vector<Case> cases = {
      {"select a from t left\tjoin u on true", " LEFT JOIN ", true},
      {"select a from t LEFT\n   \r\n  join u on true", " LEFT JOIN ", true},
      {"join", " JOIN ", true},                         // the whole text is the keyword
      {"\tJoin x", " JOIN ", true},                     // at the very start
      {"select a from t full outer\njoin", " FULL OUTER JOIN ", true},  // at the very end
      {"select myjoin from t", " JOIN ", false},        // inside an identifier
      {"select a from t\u00a0join u", " JOIN ", true},  // Unicode white space (no-break space)
      {"select a\u00e9join from t", " JOIN ", false},
      {"", " JOIN ", false},
  };
  for (const Case& c : cases) {
    // " UNION " matches none of the texts, so each result rests on the second needle, showing that
    // a match on any one needle is enough.
    const std::string_view needles[] = {" UNION ", c.needle};
    EXPECT_EQ(raw_contains_any(c.raw, needles), c.expected) << c.raw;
  }
  // An empty needle list never matches.
  EXPECT_FALSE(raw_contains_any("select 1", std::span<const std::string_view>{}));
}

TEST(VisibleTables, EachStatementKind) {
  struct Case {
    std::string_view sql;
    std::vector<std::string> expected;
  };
  // Aliases stand in for base names. FROM and join tables come in query order, then an INSERT
  // target; an UPDATE target comes first, and DELETE yields none.
  const std::vector<Case> cases = {
      {"SELECT x.a FROM t AS x JOIN u ON x.a = u.a, w", {"x", "u", "w"}},
      {"INSERT INTO sink SELECT x.a FROM t AS x JOIN u ON true", {"x", "u", "sink"}},
      {"UPDATE t AS tt SET a = 1 FROM u AS uu, w WHERE tt.a = uu.a", {"tt", "uu", "w"}},
      {"UPDATE t SET a = 1", {"t"}},
      {"DELETE FROM t", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(visible_tables(lower(c.sql)), c.expected) << c.sql;
}

TEST(QuorvelPlanner, ScopeFactsFromRawText) {
  struct Case {
    std::string_view sql;
    bool join, outer, set_operation, non_monotonic, propagation;
  };
  // The first two cases differ only in letter case, and only the upper-case one sets propagation.
  // The third sets it from text inside a string literal, so the flag follows the raw text. FULL
  // JOIN and EXCEPT also set non_monotonic, UNION ALL does not.
  const std::vector<Case> cases = {
      {"select * from (select a from t) s", false, false, false, false, false},
      {"SELECT * FROM (SELECT a FROM t) s", false, false, false, false, true},
      {"SELECT 'WITH ' AS w FROM t", false, false, false, false, true},
      {"SELECT t.a FROM t LEFT\n    JOIN u ON t.a = u.a", true, true, false, false, false},
      {"SELECT t.a FROM t LEFT OUTER JOIN u ON t.a = u.a", true, true, false, false, false},
      {"SELECT t.a FROM t FULL JOIN u ON t.a = u.a", true, true, false, true, false},
      {"SELECT a FROM t EXCEPT SELECT a FROM u", false, false, true, true, false},
      {"SELECT a FROM t UNION ALL SELECT a FROM u", false, false, true, false, false},
  };
  for (const Case& c : cases) {
    const ScopeInfo scope = plan(c.sql, {}).scope;
    EXPECT_EQ(scope.has_join, c.join) << c.sql;
    EXPECT_EQ(scope.has_outer_join, c.outer) << c.sql;
    EXPECT_EQ(scope.has_set_operation, c.set_operation) << c.sql;
    EXPECT_EQ(scope.has_non_monotonic_operation, c.non_monotonic) << c.sql;
    // Source-set annotations are required exactly when an outer join, a set operation or a
    // non-monotonic construct is present.
    EXPECT_EQ(scope.requires_source_set_annotations, c.outer || c.set_operation || c.non_monotonic) << c.sql;
    EXPECT_EQ(scope.requires_projection_propagation, c.propagation) << c.sql;
  }
}

TEST(QuorvelPlanner, AggregationSinkAndPolicyFacts) {
  // The grouped INSERT is aggregating, and its target gives both sink facts.
  const ScopeInfo insert = plan("INSERT INTO out SELECT t.a, count(*) FROM t GROUP BY t.a",
                                {"SOURCES t CONSTRAINT median(t.x) > 1 ON FAIL REMOVE",
                                 "SOURCES u CONSTRAINT count(DISTINCT u.y) >= 2 ON FAIL REMOVE"})
                               .scope;
  EXPECT_TRUE(insert.is_aggregation);
  EXPECT_TRUE(insert.has_sink_mapping);
  EXPECT_TRUE(insert.has_finalize_capable_sink);
  // One "." per constraint, whether or not the policy applies.
  EXPECT_EQ(insert.propagated_column_count, 2U);
  // Aggregates are counted over all given policies, including the one on u, which the query does
  // not read; median is listed as non-distributive, count(DISTINCT ...) is not.
  EXPECT_EQ(insert.policy_aggregate_count, 2U);
  EXPECT_FALSE(insert.policy_aggregates_distributive);
  EXPECT_EQ(insert.non_distributive_policy_aggregates, std::vector<std::string>{"median(t.x)"});

  // A windowed count does not make the block aggregating.
  const ScopeInfo windowed = plan("SELECT count(*) OVER () FROM t", {}).scope;
  EXPECT_FALSE(windowed.is_aggregation);
  EXPECT_FALSE(windowed.has_sink_mapping);

  // Decimal points and string contents count as well.
  EXPECT_EQ(plan("SELECT a FROM t", {"SOURCES t CONSTRAINT max(t.x) < 1.5 ON FAIL REMOVE"}).scope.propagated_column_count,
            2U);

  // The UPDATE target counts as a finalize-capable sink, and the chosen plan records that as
  // finalize metadata even with no policies.
  const PlanQueryResult update = plan("UPDATE t SET a = 1", {});
  EXPECT_TRUE(update.scope.has_finalize_capable_sink);
  EXPECT_EQ(update.chosen.finalize_metadata, std::vector<std::string>{"sink_finalize_capable"});
}

TEST(QuorvelPlanner, SinkPoliciesApplyToTheirSinkOnly) {
  // The policy names a sink, so it applies only to an INSERT whose target matches out in any
  // letter case; reading t without that target, or reading r as well, is not enough.
  const std::vector<std::string> texts = {"SOURCES t, REQUIRED r SINK out CONSTRAINT count(*) > 1 ON FAIL REMOVE"};
  // The required source stands in for a table the query does not read.
  EXPECT_EQ(plan("INSERT INTO out SELECT t.a FROM t", texts).applicable.size(), 1U);
  EXPECT_EQ(plan("INSERT INTO OUT SELECT t.a FROM t", texts).applicable.size(), 1U);
  EXPECT_TRUE(plan("INSERT INTO other SELECT t.a FROM t", texts).applicable.empty());
  EXPECT_TRUE(plan("SELECT t.a FROM t", texts).applicable.empty());
  EXPECT_TRUE(plan("SELECT r.a FROM r JOIN t ON true", texts).applicable.empty());
  // Without a sink, a required source does not count as read.
  EXPECT_TRUE(plan("SELECT t.a FROM t", {"SOURCES t, REQUIRED r CONSTRAINT count(*) > 1 ON FAIL REMOVE"})
                  .applicable.empty());
}

TEST(QuorvelPlanner, ApplicabilityByBaseTableOrAlias) {
  const std::vector<std::string> texts = {"SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE",
                                          "SOURCES x CONSTRAINT count(*) > 2 ON FAIL KILL",
                                          "SOURCES s CONSTRAINT count(*) > 3 ON FAIL REMOVE"};
  // Matches by base table in any letter case (T against t) and by alias (x); s is not read, so its
  // policy drops out, and the rest keep input order.
  EXPECT_EQ(constraints(plan("SELECT x.a FROM T AS x", texts).applicable),
            (std::vector<std::string>{"count(*) > 1", "count(*) > 2"}));
}

TEST(QuorvelPlanner, DominancePruningStaysWithinOneComparisonScope) {
  // Same sources: the looser bound is dropped. Different sources: both stay.
  EXPECT_EQ(constraints(plan("SELECT t.a FROM t JOIN s ON true",
                             {"SOURCES t CONSTRAINT count(*) >= 3 ON FAIL REMOVE",
                              "SOURCES t CONSTRAINT count(*) >= 5 ON FAIL REMOVE"})
                            .applicable),
            std::vector<std::string>{"count(*) >= 5"});
  // t >= 1 falls to t >= 3, while s >= 5, though stricter than both, is only compared with
  // policies on s and stays; survivors keep input order.
  EXPECT_EQ(constraints(plan("SELECT t.a FROM t JOIN s ON true",
                             {"SOURCES t CONSTRAINT count(*) >= 3 ON FAIL REMOVE",
                              "SOURCES s CONSTRAINT count(*) >= 5 ON FAIL REMOVE",
                              "SOURCES t CONSTRAINT count(*) >= 1 ON FAIL REMOVE"})
                            .applicable),
            (std::vector<std::string>{"count(*) >= 3", "count(*) >= 5"}));
}

TEST(QuorvelPlanner, NoPoliciesChooseTheFallback) {
  const PlanQueryResult result = plan("SELECT a FROM t", {});
  EXPECT_TRUE(result.applicable.empty());
  ASSERT_EQ(result.candidates.size(), 1U);
  EXPECT_EQ(result.chosen.strategy, RewriteStrategy::StableOutputFallback);
  EXPECT_EQ(result.chosen.strategy_reasons, std::vector<std::string>{"No applicable policies"});
  EXPECT_TRUE(result.chosen.skipped_strategies.empty());
  // With no strategy to apply, the rewritten SQL is the input text unchanged.
  EXPECT_EQ(result.chosen.rewritten_sql, "SELECT a FROM t");
  EXPECT_FALSE(result.chosen.rewrite_error.has_value());
}

TEST(QuorvelPlanner, NonMonotonicStatementRanksAllGivenPolicies) {
  // Neither policy names a table the query reads, yet the EXCEPT makes the planner rank FullPush,
  // RootFilter and the fallback over all given policies.
  const PlanQueryResult result = plan("SELECT a FROM t EXCEPT SELECT a FROM u",
                                      {"SOURCES z CONSTRAINT count(*) > 1 ON FAIL REMOVE",
                                       "SOURCES y CONSTRAINT count(*) > 1 ON FAIL REMOVE"});
  EXPECT_TRUE(result.applicable.empty());
  ASSERT_EQ(result.candidates.size(), 3U);
  EXPECT_EQ(result.candidates[0].strategy, RewriteStrategy::FullPush);
  EXPECT_EQ(result.candidates[0].applied_policies, (std::vector<std::string>{"zvk", "zvk"}));
  // Each skipped entry is "Name: reason" for a candidate after the chosen one.
  EXPECT_EQ(result.chosen.skipped_strategies,
            (std::vector<std::string>{"RootFilter: Root-local filtering preserves original query shape",
                                      "StableOutputFallback: Stable-output fallback when no rewrite strategy applies"}));
  // A monotonic statement with nothing applicable keeps the single fallback.
  EXPECT_EQ(plan("SELECT a FROM t UNION SELECT a FROM u", {"SOURCES z CONSTRAINT count(*) > 1 ON FAIL REMOVE"})
                .candidates.size(),
            1U);
}

TEST(QuorvelPlanner, SkippedStrategiesAreTheNextThree) {
  // The 'WITH ' literal sets propagation and the INSERT adds sink mapping, giving five candidates;
  // four follow the chosen one, but only three are listed, so the fallback is left out.
  const PlanQueryResult result =
      plan("INSERT INTO out SELECT t.a, 'WITH ' FROM t", {"SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE"});
  ASSERT_EQ(result.candidates.size(), 5U);
  EXPECT_EQ(result.chosen.skipped_strategies,
            (std::vector<std::string>{"RootFilter: Root-local filtering preserves original query shape",
                                      "SinkMappedRewrite: Sink-side references can be remapped to output assignments",
                                      "ProjectionPropagation: Missing policy inputs must be exposed through a subquery or CTE"}));
}

TEST(QuorvelPlanner, DemonstrationRewriteEnforcesAndReportsErrors) {
  const PlanQueryResult enforced = plan("SELECT t.a FROM t", {"SOURCES t CONSTRAINT t.a > 1 ON FAIL REMOVE"});
  EXPECT_EQ(enforced.chosen.strategy, RewriteStrategy::FullPush);
  EXPECT_FALSE(enforced.chosen.rewrite_error.has_value());
  // FullPush appends the constraint as a WHERE clause to the single-table SELECT.
  EXPECT_EQ(enforced.chosen.rewritten_sql, "SELECT t.a FROM t WHERE t.a > 1");

  // The fresh rewriter refuses a CREATE TABLE ... AS over a policed table.
  const std::string_view sql = "CREATE TABLE x AS SELECT t.a FROM t";
  const PlanQueryResult refused = plan(sql, {"SOURCES t CONSTRAINT t.a > 1 ON FAIL REMOVE"});
  // A refused rewrite keeps the input SQL as its output and puts the rewriter's message into
  // rewrite_error.
  EXPECT_EQ(refused.chosen.rewritten_sql, sql);
  ASSERT_TRUE(refused.chosen.rewrite_error.has_value());
  EXPECT_EQ(*refused.chosen.rewrite_error, "unsupported query form: unsupported statement form with registered policies: create_table");
}

TEST(QuorvelPlanner, ChooseStrategyRunsNoRewrite) {
  const auto list = policies({"SOURCES t CONSTRAINT t.a > 1 ON FAIL REMOVE"});
  const sql::QueryIr ir = lower("SELECT t.a FROM t");
  // The same inputs go to both calls, so any difference in the checks below comes from
  // choose_strategy alone.
  const PlanQueryResult chosen = choose_strategy(ir, list, sql::DialectContext::duckdb().aggregates());
  const PlanQueryResult planned =
      QuorvelPlanner{}.plan_query_with_registry(ir, list, sql::DialectContext::duckdb().aggregates());
  EXPECT_TRUE(chosen.chosen.rewritten_sql.empty());
  EXPECT_EQ(chosen.scope, planned.scope);
  EXPECT_EQ(chosen.candidates, planned.candidates);
  EXPECT_EQ(chosen.applicable, planned.applicable);
}

}  // namespace
}  // namespace quorvel::rewriter::planner
