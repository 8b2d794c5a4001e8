#include "quorvel-core/rewriter/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/strategy.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using testing::policy_from_text;

std::vector<policy::PolicyIr> policies(std::initializer_list<std::string_view> texts) {
  std::vector<policy::PolicyIr> out;
  for (std::string_view text : texts) out.push_back(policy_from_text(text));
  return out;
}

// The rewritten text, or "error: {text} [{kind}]".
std::string outcome(const QuorvelRewriter& rewriter, std::string_view sql, RewriteOptions options = {}) {
  auto result = rewriter.rewrite_with_options(sql, std::move(options));
  if (result) return result.value();
  return "error: " + result.error().to_string() + " [" + std::string(result.error().kind_code()) + "]";
}

std::string refused(std::string_view label) {
  return "error: unsupported query form: unsupported statement form with registered policies: " + std::string(label) +
         " [unsupported_statement]";
}

const std::string kNoStrategy =
    "error: unsupported query form: no rewrite strategy can enforce the policies that apply to this statement "
    "[rewrite_strategy_unavailable]";

constexpr std::string_view kRemoveOnS = "SOURCES s CONSTRAINT s.dept <> 'exec' ON FAIL REMOVE";
constexpr std::string_view kRemoveOnZ = "SOURCES z CONSTRAINT z.v > 1 ON FAIL REMOVE";

TEST(RewritePipeline, DefaultPipelineIsFullPushThenPartialPush) {
  const RewritePipeline& pipeline = DEFAULT_PIPELINE();
  EXPECT_EQ(&pipeline, &DEFAULT_PIPELINE());
  ASSERT_EQ(pipeline.engines().size(), 2u);
  EXPECT_EQ(pipeline.engines()[0]->kind(), RewriteStrategy::FullPush);
  EXPECT_EQ(pipeline.engines()[0]->priority(), 0);
  EXPECT_EQ(pipeline.engines()[1]->kind(), RewriteStrategy::PartialPush);
  EXPECT_EQ(pipeline.engines()[1]->priority(), 10);
  EXPECT_EQ(rewrite_strategy_name(RewriteStrategy::FullPush), "FullPush");
  EXPECT_EQ(rewrite_strategy_name(RewriteStrategy::StableOutputFallback), "StableOutputFallback");
}

TEST(RewritePipeline, WithoutActivePoliciesTheTextComesBackUnparsed) {
  QuorvelRewriter rewriter;
  EXPECT_EQ(outcome(rewriter, "this is (( not SQL"), "this is (( not SQL");
  QuorvelRewriter deleted = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  ASSERT_TRUE(deleted.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(outcome(deleted, "TABLE s"), "TABLE s");
}

TEST(RewritePipeline, TwoStatementsAreAParseError) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  EXPECT_EQ(outcome(rewriter, "SELECT 1; SELECT 2"), "error: expected exactly one SQL statement [parse]");
}

TEST(RewritePipeline, OtherFormsAreRefusedWithTheirLabels) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  struct Case {
    std::string_view sql;
    std::string_view label;
  };
  const Case cases[] = {
      {"DROP TABLE s", "drop"},
      {"CREATE TABLE t2 AS SELECT * FROM s", "create_table"},
      {"EXPLAIN ANALYZE SELECT * FROM s WHERE salary > 450", "explain"},
      {"COPY s TO 'file.csv'", "copy"},
      {"SUMMARIZE s", "other"},
      {"PIVOT s ON dept USING sum(salary)", "other"},
      {"UNPIVOT s ON a, b INTO NAME k VALUE v", "other"},
      {"DESCRIBE s", "other"},
      {"SHOW TABLES", "other"},
      {"CREATE VIEW v AS SELECT * FROM s", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(rewriter, c.sql), refused(c.label)) << c.sql;
}

TEST(RewritePipeline, RemovePoliciesElsewhereGiveTheExactInput) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  for (std::string_view sql : {"select  t.id FROM t   where t.id=1 ;", "DELETE FROM scratch WHERE scratch.k=1",
                               "INSERT INTO pub  SELECT * FROM t", "UPDATE pub SET v=1"}) {
    EXPECT_EQ(outcome(rewriter, sql), sql);
  }
}

TEST(RewritePipeline, AKillPolicyElsewhereSendsTheStatementThroughFullPush) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({"SOURCES z CONSTRAINT z.v > 1 ON FAIL KILL"}));
  EXPECT_EQ(outcome(rewriter, "select  t.id FROM t   where t.id=1 ;"), "SELECT t.id FROM t WHERE t.id = 1");
  // count_if has a per-row form, so full push takes it; median has none.
  QuorvelRewriter count_if = QuorvelRewriter::from_policies(
      policies({"SOURCES t CONSTRAINT count_if(t.x > 1) > 3 ON FAIL REMOVE"}));
  EXPECT_EQ(outcome(count_if, "SELECT t.x FROM t"),
            "SELECT t.x FROM t WHERE CASE WHEN t.x > 1 THEN 1 WHEN t.x > 1 IS NOT NULL THEN 0 END > 3");
  QuorvelRewriter median =
      QuorvelRewriter::from_policies(policies({"SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"}));
  EXPECT_EQ(outcome(median, "SELECT t.x FROM t"),
            "WITH base_query AS (SELECT t.x FROM t), policy_eval AS (SELECT 1 AS __quorvel_partial_push_key FROM t "
            "HAVING median(t.x) > 3) SELECT base_query.* FROM base_query CROSS JOIN policy_eval");
}

TEST(RewritePipeline, PartialPushWithUiPolicyFailsBeforeAnyEngine) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      policies({"SOURCES z CONSTRAINT z.v > 1 ON FAIL UI", kRemoveOnS}));
  RewriteOptions partial;
  partial.use_partial_push = true;
  const std::string expected =
      "error: unsupported query form: UI resolution is not supported with partial-push rewrites yet "
      "[unsupported_statement]";
  // Nothing applies to the first; the second would be refused as an Other form; the third as a
  // TABLE body over a policy table.
  for (std::string_view sql : {"SELECT t.id FROM t", "DROP TABLE s", "TABLE s"}) {
    EXPECT_EQ(outcome(rewriter, sql, partial), expected) << sql;
  }
}

// Reads that no scope covers are refused when a policy concerns them, and pass as specified
// otherwise.
TEST(RewritePipeline, UnscopedReadsOverPolicyTablesAreRefused) {
  QuorvelRewriter on_s = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  QuorvelRewriter elsewhere = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  struct Case {
    std::string_view sql;
    std::string_view label;
  };
  const Case cases[] = {
      {"TABLE s", "query"},
      {"SELECT * FROM (TABLE s) AS x WHERE x.dept = 'exec'", "query"},
      {"WITH x AS (TABLE s) SELECT max(salary) FROM x", "query"},
      {"SELECT t.id FROM t UNION TABLE s", "query"},
      {"SELECT t.id FROM t WHERE t.id IN (TABLE s)", "query"},
      {"INSERT INTO pub TABLE s", "insert"},
      {"MERGE INTO pub USING (TABLE s) AS src ON pub.k = src.k WHEN MATCHED THEN DELETE", "other"},
      {"DELETE FROM scratch USING s WHERE scratch.k = s.emp AND s.salary > 100", "delete"},
      {"DELETE FROM scratch USING (u JOIN s ON u.k = s.emp) WHERE scratch.k = u.k", "delete"},
      {"DELETE FROM s WHERE s.salary > 100 RETURNING emp, salary", "delete"},
      {"DELETE FROM scratch WHERE scratch.k IN (SELECT s.emp FROM s) RETURNING k", "delete"},
      {"INSERT INTO s VALUES (9, 'x', 1) RETURNING emp", "insert"},
      {"UPDATE s SET salary = 1 RETURNING emp", "update"},
      // A column alias list renames the columns the policy names.
      {"SELECT x.b FROM s AS x(b, dept)", "query"},
      {"UPDATE pub SET v = x.b FROM s AS x(b)", "update"},
      {"MERGE INTO pub USING s AS src(k) ON pub.k = src.k WHEN MATCHED THEN DELETE", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(on_s, c.sql), refused(c.label)) << c.sql;
    EXPECT_EQ(outcome(elsewhere, c.sql), c.sql) << c.sql;
  }
  // RETURNING over a table without policies passes.
  EXPECT_EQ(outcome(on_s, "DELETE FROM scratch WHERE scratch.k > 2 RETURNING k"),
            "DELETE FROM scratch WHERE scratch.k > 2 RETURNING k");
  // A sink policy of the RETURNING target counts as well.
  QuorvelRewriter sink = QuorvelRewriter::from_policies(policies({"SINK pub CONSTRAINT 1 = 1 ON FAIL REMOVE"}));
  EXPECT_EQ(outcome(sink, "INSERT INTO pub VALUES (1) RETURNING k"), refused("insert"));
}

// A user column named like one the rewriter adds would be read in its place, so the prefix of
// those names is refused wherever a policy concerns the statement, in any case.
TEST(RewritePipeline, TheRewritersNamePrefixIsRefusedWhereAPolicyApplies) {
  QuorvelRewriter on_s = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  QuorvelRewriter elsewhere = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  const std::string reserved =
      "error: unsupported query form: names beginning with __quorvel_ are reserved for the columns the rewriter "
      "adds [unsupported_statement]";
  for (std::string_view sql : {"SELECT count(s.emp), 9 AS __quorvel_filter_agg_0 FROM s LIMIT 1",
                               "SELECT s.emp, true AS \"__QUORVEL_POLICY_PASS\" FROM s",
                               "SELECT d.emp FROM (SELECT s.emp AS __Quorvel_x FROM s) AS d"}) {
    EXPECT_EQ(outcome(on_s, sql), reserved) << sql;
    EXPECT_EQ(outcome(elsewhere, sql), sql) << sql;
  }
  EXPECT_EQ(outcome(on_s, "SELECT s.emp AS _quorvel_x FROM s"),
            "SELECT s.emp AS _quorvel_x FROM s WHERE s.dept <> 'exec'");
}

// Rows written from a VALUES list pass through no SELECT scope, so a policy on what the target
// receives could not check them: such an INSERT is refused, while one that selects its rows is
// enforced and one into another table is left as written.
TEST(RewritePipeline, ValuesIntoATargetWithASinkPolicyAreRefused) {
  QuorvelRewriter sink = QuorvelRewriter::from_policies(policies({"SINK pub CONSTRAINT _OUTPUT_.x < 450 ON FAIL REMOVE"}));
  for (std::string_view sql : {"INSERT INTO pub VALUES (1, 'x', 999)", "INSERT INTO pub DEFAULT VALUES",
                               "INSERT INTO pub SELECT 1, 'a', 2 UNION ALL VALUES (2, 'b', 3)",
                               "INSERT INTO pub (VALUES (1, 'x', 999))"}) {
    EXPECT_EQ(outcome(sink, sql), refused("insert")) << sql;
  }
  EXPECT_EQ(outcome(sink, "INSERT INTO other VALUES (1)"), "INSERT INTO other VALUES (1)");
  EXPECT_NE(outcome(sink, "INSERT INTO pub SELECT 1, 'x', 999"), refused("insert"));
}

TEST(RewritePipeline, NoEngineAndAnApplicablePolicyIsAnError) {
  QuorvelRewriter rewriter =
      QuorvelRewriter::from_policies(policies({"SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"}));
  // Partial push refuses a policy of a nested block rather than decline: its split query would
  // carry the derived table unenforced.
  EXPECT_EQ(outcome(rewriter, "SELECT d.region, d.n FROM (SELECT t.region, count(*) AS n FROM t GROUP BY t.region) AS d"),
            "error: unsupported query form: partial-push rewrite cannot enforce policies of nested query blocks "
            "[rewrite_strategy_unavailable]");
  EXPECT_EQ(outcome(rewriter,
                    "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'eu' GROUP BY t.region UNION ALL "
                    "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'us' GROUP BY t.region"),
            kNoStrategy);
  // A median policy on a table the statement does not read leaves it as written.
  EXPECT_EQ(outcome(rewriter, "SELECT  u.x FROM u"), "SELECT  u.x FROM u");

  QuorvelRewriter remove = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  RewriteOptions partial;
  partial.use_partial_push = true;
  EXPECT_EQ(outcome(remove, "SELECT s.emp FROM s UNION ALL SELECT s.emp FROM s", partial), kNoStrategy);
  EXPECT_EQ(outcome(remove, "SELECT t.id FROM t", partial), "SELECT t.id FROM t");
}

struct MatchCase {
  std::string_view constraint;
  bool full_push;
};

TEST(RewritePipeline, FullPushMatchesDistributiveAndScanTransformableAggregates) {
  const MatchCase cases[] = {
      {"sum(t.x) > 3", true},
      {"count_if(t.x > 1) > 3", true},
      {"median(t.x) > 3", false},
      {"quantile_cont(t.x, 0.5) > 3", false},
      {"string_agg(t.y, ',') <> ''", false},
      {"count(DISTINCT t.x) >= 2", true},
  };
  for (const MatchCase& c : cases) {
    QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
        policies({std::string("SOURCES t CONSTRAINT ") + std::string(c.constraint) + " ON FAIL REMOVE"}));
    sql_syntax::AstStatement statement = testing::statement("SELECT t.x FROM t");
    RewriteRequest request = RewriteRequest::analyze_with_stats("SELECT t.x FROM t", statement, RewriteOptions{},
                                                                rewriter.policy_store(), rewriter.aggregate_registry(),
                                                                nullptr);
    EXPECT_EQ(request.candidate_count, 1u);
    EXPECT_EQ(FullPushEngine().matches(rewriter, request), c.full_push) << c.constraint;
    EXPECT_EQ(PartialPushEngine().matches(rewriter, request), !request.semiring.all_distributive) << c.constraint;
    request.options.use_partial_push = true;
    EXPECT_FALSE(FullPushEngine().matches(rewriter, request)) << c.constraint;
    EXPECT_TRUE(PartialPushEngine().matches(rewriter, request)) << c.constraint;
  }
}

TEST(RewritePipeline, RequestAnalysis) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS, kRemoveOnZ}));
  struct Case {
    std::string_view sql;
    StatementClass statement_class;
    std::optional<bool> aggregation;
    bool has_limit;
    uint64_t candidates;
  };
  const Case cases[] = {
      {"SELECT s.emp FROM s LIMIT 3", StatementClass::Query, false, true, 1},
      {"SELECT CAST(sum(s.salary) AS VARCHAR) FROM s", StatementClass::Query, true, false, 1},
      {"SELECT sum(s.salary) OVER () FROM s", StatementClass::Query, false, false, 1},
      {"(SELECT s.emp FROM s) LIMIT 1", StatementClass::Query, std::nullopt, false, 1},
      {"SELECT 1 FROM t WHERE t.k IN (SELECT z.k FROM z)", StatementClass::Query, false, false, 1},
      {"INSERT INTO z SELECT * FROM s", StatementClass::Insert, std::nullopt, false, 2},
      {"UPDATE t SET v = 1", StatementClass::Update, std::nullopt, false, 0},
      {"MERGE INTO t USING s ON t.k = s.k WHEN MATCHED THEN DELETE", StatementClass::Merge, std::nullopt, false, 1},
      {"DELETE FROM t", StatementClass::Delete, std::nullopt, false, 0},
      {"DROP TABLE s", StatementClass::Other, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    sql_syntax::AstStatement statement = testing::statement(c.sql);
    const RewriteRequest request = RewriteRequest::analyze_with_stats(
        c.sql, statement, RewriteOptions{}, rewriter.policy_store(), rewriter.aggregate_registry(), nullptr);
    EXPECT_EQ(request.statement_class, c.statement_class) << c.sql;
    EXPECT_EQ(request.aggregation, c.aggregation) << c.sql;
    EXPECT_EQ(request.has_limit, c.has_limit) << c.sql;
    EXPECT_EQ(request.candidate_count, c.candidates) << c.sql;
    EXPECT_EQ(request.sql, c.sql);
    EXPECT_EQ(request.statement, &statement);
  }
}

TEST(RewritePipeline, StatisticsMoveOnlyWhenCollected) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS, kRemoveOnZ}));
  RewriteOptions collect;
  collect.collect_stats = true;
  EXPECT_EQ(outcome(rewriter, "DROP TABLE s", collect), refused("drop"));
  const diagnostics::RewriteStats collected = rewriter.last_rewrite_stats();
  EXPECT_EQ(collected.total_policies, 2u);
  EXPECT_EQ(collected.query_nodes, 0u);
  const diagnostics::RewriteStatsTimings t = collected.timings();
  EXPECT_GT(t.elapsed_parse_ms, 0.0);
  EXPECT_NEAR(t.elapsed_total_ms,
              t.elapsed_parse_ms + t.elapsed_analysis_ms + t.elapsed_statement_tables_ms +
                  t.elapsed_scope_analysis_ms + t.elapsed_candidate_lookup_ms + t.elapsed_planning_ms +
                  t.elapsed_rewrite_ms + t.elapsed_format_ms,
              1e-6);
  EXPECT_EQ(t.elapsed_rewrite_ms, 0.0);  // refused before any engine

  // Without collecting, and on the early return without active policies, the cell keeps the
  // statistics of the collecting call.
  RewriteOptions partial;
  partial.use_partial_push = true;
  EXPECT_EQ(outcome(rewriter, "SELECT s.emp FROM s UNION ALL SELECT s.emp FROM s", partial), kNoStrategy);
  EXPECT_EQ(rewriter.last_rewrite_stats(), collected);
  ASSERT_TRUE(rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(outcome(rewriter, "SELECT 1", collect), "SELECT 1");
  EXPECT_EQ(rewriter.last_rewrite_stats(), collected);
}

TEST(RewritePipeline, EveryCallClearsThePendingFollowUp) {
  QuorvelRewriter rewriter;
  rewriter.ui_followup().set(std::string("UPDATE t SET v = 1"));
  EXPECT_EQ(outcome(rewriter, "SELECT 1"), "SELECT 1");
  EXPECT_EQ(rewriter.last_ui_followup_sql(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::rewriter
