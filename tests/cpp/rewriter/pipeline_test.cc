/*
 * Checks the rewrite pipeline from the caller's side. A rewriter is built from policy texts, one
 * statement is rewritten, and the outcome is compared: the text returned as written, a reformatted
 * or enforced text, or a labelled refusal. Further tests cover the default engine order and which
 * engine matches which aggregate. They also check how a RewriteRequest defers full analysis until
 * full_analysis() is called, and when the candidate policy ids kept on the request may stand in
 * for a block's own store lookup. Sampling detection, the statistics cell, the UI follow-up slot,
 * qualified table names, and the early exit that must never pass a read of a policy table are also
 * tested.
 */
#include "quorvel-core/rewriter/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/strategy.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/statement_reads.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"
#include "tests/cpp/testing/sql_text.h"

namespace quorvel::rewriter {
namespace {

using testing::policy_from_text;

// Policy texts are parsed in order into the vector from_policies takes.
std::vector<policy::PolicyIr> policies(std::initializer_list<std::string_view> texts) {
  std::vector<policy::PolicyIr> out;
  for (std::string_view text : texts) out.push_back(policy_from_text(text));
  return out;
}

// The rewritten text, or "error: {text} [{kind}]".
std::string outcome(const QuorvelRewriter& rewriter, std::string_view sql, RewriteOptions options = {}) {
  // When no options are given they are default-constructed, so use_partial_push and collect_stats
  // are off.
  auto result = rewriter.rewrite_with_options(sql, std::move(options));
  if (result) return result.value();
  return "error: " + result.error().to_string() + " [" + std::string(result.error().kind_code()) + "]";
}

// The message for a statement form the pipeline will not rewrite while policies concern it. The
// label is the form's name, for example drop, insert or other.
std::string refused(std::string_view label) {
  return "error: unsupported query form: unsupported statement form with registered policies: " + std::string(label) +
         " [unsupported_statement]";
}

// Returned when policies apply but neither engine in the pipeline matches, for instance a UNION
// ALL over a policy table.
const std::string kNoStrategy =
    "error: unsupported query form: no rewrite strategy can enforce the policies that apply to this statement "
    "[rewrite_strategy_unavailable]";

// A Remove policy on s, reached by any read of s.
constexpr std::string_view kRemoveOnS = "SOURCES s CONSTRAINT s.dept <> 'exec' ON FAIL REMOVE";
// A Remove policy on z. Used as the "elsewhere" store, under which statements that never read z
// must come back exactly as written.
constexpr std::string_view kRemoveOnZ = "SOURCES z CONSTRAINT z.v > 1 ON FAIL REMOVE";

// The keys of a block's tables, in the order given.
sql::OrderedTableKeySet keys(std::initializer_list<std::string_view> texts) {
  // from_source takes the text as written, so "main.s" gives a key that the lookup tests treat as
  // different from "s".
  sql::OrderedTableKeySet out;
  for (std::string_view text : texts) out.insert(names::TableKey::from_source(text));
  return out;
}

// DEFAULT_PIPELINE returns the same object on every call. Its two engines carry priorities 0 and
// 10, with full push first. StableOutputFallback has a name but is not one of the default engines.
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

// A rewrite may skip looking for a sample only when neither the statement nor a policy text it
// could take in holds one; a policy whose dimension subquery samples keeps the look on for every
// statement, and deleting it turns it off again.
TEST(RewritePipeline, ASampleCanBeMetOnlyFromTheStatementOrPolicyText) {
  // A sample inside a policy's dimension subquery, one of two places a policy text can hold one.
  constexpr std::string_view kSampledDimension =
      "SOURCES s DIMENSIONS (SELECT max(v) AS v FROM limits TABLESAMPLE 10%) q CONSTRAINT s.v <= q.v ON FAIL REMOVE";
  // A sample inside a scalar subquery of the constraint itself, the other such place.
  constexpr std::string_view kSampledConstraint =
      "SOURCES s CONSTRAINT s.v <= (SELECT max(v) FROM limits USING SAMPLE 5 ROWS) ON FAIL REMOVE";
  struct Case {
    std::string_view sql;
    bool sampled;
  };
  // Under the plain store the answer rests on the statement alone. A sample anywhere counts,
  // whether in the main FROM, an IN or EXISTS subquery, or on a derived table. A non-query such as
  // UPDATE keeps the look on.
  const Case cases[] = {
      {"SELECT a FROM s LIMIT 3", false},
      {"SELECT a FROM s WHERE a IN (SELECT b FROM z) LIMIT 3", false},
      {"SELECT a FROM s TABLESAMPLE 10% LIMIT 3", true},
      {"SELECT a FROM s WHERE a IN (SELECT b FROM z USING SAMPLE 1%)", true},
      {"SELECT a FROM s WHERE EXISTS (SELECT 1 FROM z TABLESAMPLE 10% WHERE z.b = s.a)", true},
      {"SELECT a FROM s WHERE EXISTS (SELECT 1 FROM z WHERE z.b = s.a)", false},
      {"SELECT a FROM (SELECT * FROM z) AS d TABLESAMPLE 10%", true},
      // Not a query: its own sources are not among the reads, so the look stays on.
      {"UPDATE s SET v = 1", true},
  };
  const QuorvelRewriter plain = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  const QuorvelRewriter dimension = QuorvelRewriter::from_policies(policies({kRemoveOnS, kSampledDimension}));
  const QuorvelRewriter constraint = QuorvelRewriter::from_policies(policies({kSampledConstraint}));
  // sampling_text_count counts the policies whose text holds a sample, so one sampling policy
  // among two gives 1.
  EXPECT_EQ(plain.policy_store().sampling_text_count(), 0u);
  EXPECT_EQ(dimension.policy_store().sampling_text_count(), 1u);
  EXPECT_EQ(constraint.policy_store().sampling_text_count(), 1u);
  for (const Case& c : cases) {
    const sql_syntax::AstStatement statement = tessaline::testing::statement_or_fail(c.sql);
    const sql::StatementReads reads = sql::collect_statement_reads(statement);
    EXPECT_EQ(sample_possible(statement, reads, plain.policy_store()), c.sampled) << c.sql;
    // Any sampling policy text in the store makes every statement possibly sampled, whatever the
    // statement holds.
    EXPECT_TRUE(sample_possible(statement, reads, dimension.policy_store())) << c.sql;
    EXPECT_TRUE(sample_possible(statement, reads, constraint.policy_store())) << c.sql;
  }
  QuorvelRewriter deleted = QuorvelRewriter::from_policies(policies({kSampledDimension}));
  // With every filter unset the call succeeds on the one-policy store, and the sampling count
  // falls back to zero.
  ASSERT_TRUE(deleted.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(deleted.policy_store().sampling_text_count(), 0u);
}

// Through the whole pipeline an EXISTS over a sampled read stays a filter, as the rewrite on its
// own keeps it, while the same EXISTS without the sample becomes a join.
TEST(RewritePipeline, AnExistsOverASampledReadIsNotJoined) {
  // sum(z.v) > 10 is a Remove policy, so full push applies. Inside the sampled EXISTS the
  // predicate z.v > 10 is added to the subquery's WHERE and the filter shape stays. Unsampled, the
  // EXISTS is rewritten into a JOIN.
  const QuorvelRewriter rewriter =
      QuorvelRewriter::from_policies(policies({"SOURCES z CONSTRAINT sum(z.v) > 10 ON FAIL REMOVE"}));
  EXPECT_EQ(outcome(rewriter, "SELECT a FROM s WHERE EXISTS (SELECT 1 FROM z TABLESAMPLE 10% WHERE z.b = s.a)"),
            "SELECT a FROM s WHERE EXISTS (SELECT 1 FROM z TABLESAMPLE 10% WHERE z.b = s.a AND z.v > 10)");
  EXPECT_NE(outcome(rewriter, "SELECT a FROM s WHERE EXISTS (SELECT 1 FROM z WHERE z.b = s.a)").find("JOIN"),
            std::string::npos);
}

// A rewriter with no active policies returns the text without parsing it, so even invalid SQL
// comes back. The same holds once the only policy has been deleted.
TEST(RewritePipeline, WithoutActivePoliciesTheTextComesBackUnparsed) {
  QuorvelRewriter rewriter;
  EXPECT_EQ(outcome(rewriter, "this is (( not SQL"), "this is (( not SQL");
  QuorvelRewriter deleted = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  ASSERT_TRUE(deleted.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(outcome(deleted, "TABLE s"), "TABLE s");
}

// Only one statement is accepted per call, and two are reported with the parse kind.
TEST(RewritePipeline, TwoStatementsAreAParseError) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  EXPECT_EQ(outcome(rewriter, "SELECT 1; SELECT 2"), "error: expected exactly one SQL statement [parse]");
}

// Only some forms have their own label (drop, create_table, explain, copy). Every form without
// one, such as SUMMARIZE, PIVOT, DESCRIBE, SHOW or CREATE VIEW, is labelled other.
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
  // Each form reads s, so the policy concerns it and the refusal is expected rather than the text
  // as written.
  for (const Case& c : cases) EXPECT_EQ(outcome(rewriter, c.sql), refused(c.label)) << c.sql;
}

// With the only policy on z, statements that do not touch z come back byte for byte: spacing,
// lower-case keywords and the trailing semicolon are kept.
TEST(RewritePipeline, RemovePoliciesElsewhereGiveTheExactInput) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  for (std::string_view sql : {"select  t.id FROM t   where t.id=1 ;", "DELETE FROM scratch WHERE scratch.k=1",
                               "INSERT INTO pub  SELECT * FROM t", "UPDATE pub SET v=1"}) {
    EXPECT_EQ(outcome(rewriter, sql), sql);
  }
}

// A Kill policy forces the statement through full push even though it never reads z. The result is
// re-rendered, with spacing normalized and the semicolon dropped.
TEST(RewritePipeline, AKillPolicyElsewhereSendsTheStatementThroughFullPush) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({"SOURCES z CONSTRAINT z.v > 1 ON FAIL KILL"}));
  EXPECT_EQ(outcome(rewriter, "select  t.id FROM t   where t.id=1 ;"), "SELECT t.id FROM t WHERE t.id = 1");
  // count_if has a per-row form, so full push takes it; median has none.
  QuorvelRewriter count_if = QuorvelRewriter::from_policies(
      policies({"SOURCES t CONSTRAINT count_if(t.x > 1) > 3 ON FAIL REMOVE"}));
  // count_if becomes a per-row CASE compared in WHERE: 1 when the row matches, 0 when the
  // condition is not null, and null otherwise.
  EXPECT_EQ(outcome(count_if, "SELECT t.x FROM t"),
            "SELECT t.x FROM t WHERE CASE WHEN t.x > 1 THEN 1 WHEN t.x > 1 IS NOT NULL THEN 0 END > 3");
  QuorvelRewriter median =
      QuorvelRewriter::from_policies(policies({"SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"}));
  // Without use_partial_push, median still lands in partial push because full push cannot express
  // it. The block has no keys, so the join is a CROSS JOIN on the constant key.
  EXPECT_EQ(outcome(median, "SELECT t.x FROM t"),
            "WITH base_query AS (SELECT t.x FROM t), policy_eval AS (SELECT 1 AS __quorvel_partial_push_key FROM t "
            "HAVING median(t.x) > 3) SELECT base_query.* FROM base_query CROSS JOIN policy_eval");
}

// A UI policy in the store makes every partial-push call fail before any engine runs. Even a
// statement nothing applies to, a DROP and a TABLE read all get the same error.
TEST(RewritePipeline, PartialPushWithUiPolicyFailsBeforeAnyEngine) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      policies({"SOURCES z CONSTRAINT z.v > 1 ON FAIL UI", kRemoveOnS}));
  RewriteOptions partial;
  partial.use_partial_push = true;
  const std::string expected =
      "error: unsupported query form: UI resolution is not supported with partial-push rewrites yet "
      "[unsupported_statement]";
  // Nothing applies to the first; the second would be refused as an Other form; the third reads
  // a policy table.
  for (std::string_view sql : {"SELECT t.id FROM t", "DROP TABLE s", "TABLE s"}) {
    EXPECT_EQ(outcome(rewriter, sql, partial), expected) << sql;
  }
}

// Reads that no scope covers are refused when a policy concerns them, and pass as specified
// otherwise.
TEST(RewritePipeline, UnscopedReadsOverPolicyTablesAreRefused) {
  // Each statement reads s outside any SELECT scope the rewrite can enforce: in a USING list,
  // through RETURNING, or through a column alias list that renames s's columns. It is refused
  // under on_s and returned as written under elsewhere.
  QuorvelRewriter on_s = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  QuorvelRewriter elsewhere = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  struct Case {
    std::string_view sql;
    std::string_view label;
  };
  const Case cases[] = {
      {"DELETE FROM scratch USING s WHERE scratch.k = s.emp AND s.salary > 100", "delete"},
      {"DELETE FROM scratch USING (u JOIN s ON u.k = s.emp) WHERE scratch.k = u.k", "delete"},
      {"DELETE FROM s WHERE s.salary > 100 RETURNING emp, salary", "delete"},
      {"DELETE FROM scratch WHERE scratch.k IN (SELECT s.emp FROM s) RETURNING k", "delete"},
      {"DELETE FROM scratch WHERE scratch.k IN (TABLE s) RETURNING k", "delete"},
      {"DELETE FROM scratch RETURNING (SELECT max(s.salary) FROM s)", "delete"},
      {"WITH x AS (SELECT * FROM s) DELETE FROM scratch WHERE scratch.k IN (SELECT x.emp FROM x) RETURNING k",
       "delete"},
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
  // A SINK policy on the INSERT target is enough to refuse its RETURNING, even though the target
  // has no source policy.
  EXPECT_EQ(outcome(sink, "INSERT INTO pub VALUES (1) RETURNING k"), refused("insert"));
}

// Rows a RETURNING list hands back from a target without policies are the rows the write path
// enforced on their way in: such statements are rewritten, not refused.
TEST(RewritePipeline, ReturningRowsTheWritePathEnforcesPass) {
  // Here the RETURNING target pub has no policy, so the reads of s are enforced in place. The
  // scalar subquery gets HAVING min(CASE ... THEN 1 ELSE 0 END) = 1, which is true only when every
  // row read passes; one exec row makes the minimum 0.
  QuorvelRewriter on_s = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  struct Case {
    std::string_view sql;
    std::string_view enforced;
  };
  const Case cases[] = {
      {"INSERT INTO pub SELECT s.emp, s.dept, s.salary FROM s RETURNING k",
       "INSERT INTO pub SELECT s.emp, s.dept, s.salary FROM s WHERE s.dept <> 'exec' RETURNING k"},
      {"UPDATE pub SET v = s.salary FROM s WHERE pub.k = s.emp RETURNING pub.v",
       "UPDATE pub SET v = s.salary FROM s WHERE pub.k = s.emp AND s.dept <> 'exec' RETURNING pub.v"},
      {"UPDATE pub SET v = (SELECT max(s.salary) FROM s) RETURNING v",
       "UPDATE pub SET v = (SELECT max(s.salary) FROM s HAVING min(CASE WHEN s.dept <> 'exec' THEN 1 ELSE 0 END) = 1) "
       "RETURNING v"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(on_s, c.sql), c.enforced) << c.sql;
}

// TABLE t reads what SELECT * FROM t reads; written out as that block it is enforced wherever it
// stands, and left as written where no policy concerns it.
TEST(RewritePipeline, TableBodiesAreEnforcedAsSelectStar) {
  // Each TABLE s is written out as SELECT * FROM s with the Remove predicate wherever it stands:
  // top level, derived table, CTE, UNION arm, IN list, INSERT source and MERGE source. Under
  // elsewhere each statement is returned as written.
  QuorvelRewriter on_s = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  QuorvelRewriter elsewhere = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  struct Case {
    std::string_view sql;
    std::string_view enforced;
  };
  const Case cases[] = {
      {"TABLE s", "SELECT * FROM s WHERE s.dept <> 'exec'"},
      {"SELECT * FROM (TABLE s) AS x WHERE x.dept = 'exec'",
       "SELECT * FROM (SELECT * FROM s WHERE s.dept <> 'exec') AS x WHERE x.dept = 'exec'"},
      {"WITH x AS (TABLE s) SELECT max(salary) FROM x",
       "WITH x AS (SELECT * FROM s WHERE s.dept <> 'exec') SELECT max(salary) FROM x"},
      {"SELECT t.id FROM t UNION TABLE s",
       "SELECT t.id FROM t UNION SELECT * FROM s WHERE s.dept <> 'exec'"},
      {"SELECT t.id FROM t WHERE t.id IN (TABLE s)",
       "SELECT t.id FROM t WHERE t.id IN (SELECT * FROM s WHERE s.dept <> 'exec')"},
      {"INSERT INTO pub TABLE s", "INSERT INTO pub SELECT * FROM s WHERE s.dept <> 'exec'"},
      {"MERGE INTO pub USING (TABLE s) AS src ON pub.k = src.k WHEN MATCHED THEN DELETE",
       "MERGE INTO pub USING (SELECT * FROM s WHERE s.dept <> 'exec') AS src ON pub.k = src.k "
       "WHEN MATCHED THEN DELETE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(on_s, c.sql), c.enforced) << c.sql;
    EXPECT_EQ(outcome(elsewhere, c.sql), c.sql) << c.sql;
  }
}

// What query('...') or query_table('...') reads is named only by its argument text, so with any
// policy active such a call is refused, wherever it stands; other table functions are not.
TEST(RewritePipeline, TableFunctionsReadingByNameAreRefused) {
  // The function's name is quoted in the message as the statement wrote it, schema prefix
  // included.
  const std::string expected =
      "error: unsupported query form: table function query_table reads tables by name [unsupported_statement]";
  constexpr std::string_view kKillOnZ = "SOURCES z CONSTRAINT z.v > 1 ON FAIL KILL";
  // The refusal does not depend on which table the policy is on, nor on REMOVE or KILL.
  for (std::string_view policy : {kRemoveOnS, kRemoveOnZ, kKillOnZ}) {
    QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({policy}));
    for (std::string_view sql : {"SELECT * FROM query_table('s')",
                                 "SELECT t.id FROM t WHERE t.id IN (SELECT q.emp FROM query_table('s') AS q)",
                                 "DELETE FROM t USING query_table('s') AS q WHERE t.id = q.emp"}) {
      EXPECT_EQ(outcome(rewriter, sql), expected) << policy << " / " << sql;
    }
    // The match ignores letter case (Query is refused), and the message keeps the caller's
    // spelling.
    EXPECT_EQ(outcome(rewriter, "SELECT * FROM Query('FROM s')"),
              "error: unsupported query form: table function Query reads tables by name [unsupported_statement]");
  }
  // A table's storage statistics hold each column's minimum and maximum; a sample holds rows.
  QuorvelRewriter on_z = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  // Storage statistics and the table-sample function are refused under a policy on z even though
  // their argument names s.
  EXPECT_EQ(outcome(on_z, "SELECT stats FROM pragma_storage_info('s')"),
            "error: unsupported query form: table function pragma_storage_info reads tables by name "
            "[unsupported_statement]");
  EXPECT_EQ(outcome(on_z, "SELECT * FROM main.DUCKDB_TABLE_SAMPLE('s')"),
            "error: unsupported query form: table function main.DUCKDB_TABLE_SAMPLE reads tables by name "
            "[unsupported_statement]");
  // With no policies at all the early exit returns the call untouched.
  QuorvelRewriter none;
  EXPECT_EQ(outcome(none, "SELECT * FROM query_table('s')"), "SELECT * FROM query_table('s')");
  QuorvelRewriter on_s = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  // range names no table, so it passes while a policy is active.
  EXPECT_EQ(outcome(on_s, "SELECT * FROM range(3)"), "SELECT * FROM range(3)");
}

// Rows written from a VALUES list pass through no SELECT scope, so a policy on what the target
// receives could not check them: such an INSERT is refused, while one that selects its rows is
// enforced and one into another table is left as written.
TEST(RewritePipeline, ValuesIntoATargetWithASinkPolicyAreRefused) {
  // The four forms are a plain VALUES list, DEFAULT VALUES, a VALUES arm of UNION ALL and a
  // parenthesized VALUES. Each puts rows into pub outside a SELECT scope.
  QuorvelRewriter sink = QuorvelRewriter::from_policies(policies({"SINK pub CONSTRAINT _OUTPUT_.x < 450 ON FAIL REMOVE"}));
  for (std::string_view sql : {"INSERT INTO pub VALUES (1, 'x', 999)", "INSERT INTO pub DEFAULT VALUES",
                               "INSERT INTO pub SELECT 1, 'a', 2 UNION ALL VALUES (2, 'b', 3)",
                               "INSERT INTO pub (VALUES (1, 'x', 999))"}) {
    EXPECT_EQ(outcome(sink, sql), refused("insert")) << sql;
  }
  EXPECT_EQ(outcome(sink, "INSERT INTO other VALUES (1)"), "INSERT INTO other VALUES (1)");
  // Only the absence of the refusal is checked here; the enforced text itself is not pinned.
  EXPECT_NE(outcome(sink, "INSERT INTO pub SELECT 1, 'x', 999"), refused("insert"));
}

TEST(RewritePipeline, NoEngineAndAnApplicablePolicyIsAnError) {
  // The median policy on t cannot be taken by full push, so every statement reading t depends on
  // partial push.
  QuorvelRewriter rewriter =
      QuorvelRewriter::from_policies(policies({"SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"}));
  // Partial push refuses a policy of a nested block rather than decline: its split query would
  // carry the derived table unenforced.
  EXPECT_EQ(outcome(rewriter, "SELECT d.region, d.n FROM (SELECT t.region, count(*) AS n FROM t GROUP BY t.region) AS d"),
            "error: unsupported query form: partial-push rewrite cannot enforce policies of nested query blocks "
            "[rewrite_strategy_unavailable]");
  // Each UNION ALL arm reads t, but partial push does not match a set operation, so no engine is
  // left.
  EXPECT_EQ(outcome(rewriter,
                    "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'eu' GROUP BY t.region UNION ALL "
                    "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'us' GROUP BY t.region"),
            kNoStrategy);
  // A median policy on a table the statement does not read leaves it as written.
  EXPECT_EQ(outcome(rewriter, "SELECT  u.x FROM u"), "SELECT  u.x FROM u");

  // With partial push requested, full push is skipped. A UNION over s then has no engine, while a
  // statement not reading s still passes unchanged.
  QuorvelRewriter remove = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  RewriteOptions partial;
  partial.use_partial_push = true;
  EXPECT_EQ(outcome(remove, "SELECT s.emp FROM s UNION ALL SELECT s.emp FROM s", partial), kNoStrategy);
  EXPECT_EQ(outcome(remove, "SELECT t.id FROM t", partial), "SELECT t.id FROM t");
}

// One constraint and whether full push is expected to match it without partial push requested.
struct MatchCase {
  std::string_view constraint;
  bool full_push;
};

TEST(RewritePipeline, FullPushMatchesDistributiveAndScanTransformableAggregates) {
  // Full push takes distributive aggregates and those with a per-row form (sum, count_if, count
  // DISTINCT), but not median, quantile_cont or string_agg.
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
    // The final null argument is the statistics sink; with it, only the sink key is analysed up
    // front.
    RewriteRequest request = RewriteRequest::analyze_with_stats("SELECT t.x FROM t", statement, RewriteOptions{},
                                                                rewriter.policy_store(), rewriter.aggregate_registry(),
                                                                nullptr);
    EXPECT_EQ(request.candidate_count, 1u);
    EXPECT_EQ(FullPushEngine().matches(rewriter, request), c.full_push) << c.constraint;
    // Without the flag, partial push matches exactly when the request's semiring is not all
    // distributive, so the two engines split the cases.
    EXPECT_EQ(PartialPushEngine().matches(rewriter, request), !request.semiring.all_distributive) << c.constraint;
    request.options.use_partial_push = true;
    // With use_partial_push set, full push never matches and partial push always does, for each
    // constraint in the table.
    EXPECT_FALSE(FullPushEngine().matches(rewriter, request)) << c.constraint;
    EXPECT_TRUE(PartialPushEngine().matches(rewriter, request)) << c.constraint;
  }
}

// Rows cover query, insert, update, merge, delete and other statements against the two Remove
// policies on s and z.
TEST(RewritePipeline, RequestAnalysis) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS, kRemoveOnZ}));
  struct Case {
    std::string_view sql;
    StatementClass statement_class;
    std::optional<bool> aggregation;
    bool has_limit;
    uint64_t candidates;
  };
  // aggregation() is nullopt for statements that are not SELECT blocks, including a parenthesized
  // query with LIMIT. It is false for a window sum and true for an aggregate under CAST. has_limit
  // is only true for the LIMIT on the block itself. The INSERT into z from s counts both policies,
  // and UPDATE or DELETE of t count none.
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
    RewriteRequest request = RewriteRequest::analyze_with_stats(
        c.sql, statement, RewriteOptions{}, rewriter.policy_store(), rewriter.aggregate_registry(), nullptr);
    // Without statistics only the sink is analysed up front; the rest when an engine asks.
    const sql::StatementAnalysis whole =
        sql::StatementAnalysis::from_statement_with_registry(statement, rewriter.aggregate_registry(), nullptr);
    // Scopes stay empty until an engine asks. Only the sink key is filled at construction, and it
    // must equal what a full standalone analysis gives.
    EXPECT_FALSE(request.analysis_complete) << c.sql;
    EXPECT_TRUE(request.analysis.scopes.empty()) << c.sql;
    EXPECT_EQ(request.analysis.sink_key, whole.sink_key) << c.sql;
    // full_analysis builds the rest in place and sets analysis_complete. It must then agree with
    // StatementAnalysis::from_statement_with_registry scope by scope.
    const sql::StatementAnalysis& built = request.full_analysis();
    EXPECT_TRUE(request.analysis_complete) << c.sql;
    EXPECT_TRUE(built.table_keys == whole.table_keys) << c.sql;
    ASSERT_EQ(built.scopes.size(), whole.scopes.size()) << c.sql;
    for (size_t i = 0; i < whole.scopes.size(); ++i) {
      EXPECT_TRUE(built.scopes[i].table_scope.direct_tables == whole.scopes[i].table_scope.direct_tables) << c.sql;
      EXPECT_EQ(built.scopes[i].is_aggregate, whole.scopes[i].is_aggregate) << c.sql;
    }
    EXPECT_EQ(request.statement_class, c.statement_class) << c.sql;
    EXPECT_EQ(request.aggregation(), c.aggregation) << c.sql;
    EXPECT_EQ(request.has_limit, c.has_limit) << c.sql;
    EXPECT_EQ(request.candidate_count, c.candidates) << c.sql;
    EXPECT_EQ(request.sql, c.sql);
    // The request refers to the caller's statement by address, so that statement must outlive the
    // request.
    EXPECT_EQ(request.statement, &statement);
  }
}

// A block takes the request's kept candidates only where its own lookup has the very same
// inputs, and then they are what that lookup finds.
TEST(RewritePipeline, KeptCandidatesStandInOnlyForTheSameLookup) {
  // The store holds single-table policies on s and z, a two-source policy on s and z, and a t-to-z
  // sink policy. other has different contents, so its ids must never be taken for this store's.
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies(
      {kRemoveOnS, kRemoveOnZ, "SOURCES s, z CONSTRAINT s.dept <> z.dept ON FAIL REMOVE",
       "SOURCES t SINK z CONSTRAINT t.v > 0 ON FAIL REMOVE"}));
  QuorvelRewriter other = QuorvelRewriter::from_policies(policies({kRemoveOnS, kRemoveOnZ}));
  const policy_store::PolicyStore& store = rewriter.policy_store();
  const names::TableKey z = names::TableKey::from_source("z");
  struct Case {
    std::string_view sql;
    sql::OrderedTableKeySet block;
    bool sink;
    bool any;
    bool kept;
  };
  // The kept ids are used only when the block's tables are all the statement reads and the sink
  // and any flag match the request's own lookup. For a SELECT that means no sink and any false;
  // for the INSERT, the z sink. A subset, a superset, main.s or a flipped flag returns null.
  const Case cases[] = {
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"z", "s"}), false, false, true},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s", "z"}), false, true, false},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s"}), false, false, false},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s", "z", "t"}), false, false, false},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s", "z"}), true, false, false},
      {"SELECT s.a FROM s JOIN t ON s.k = t.k", keys({"main.s", "t"}), false, false, false},
      {"SELECT s.a FROM s WHERE s.k IN (SELECT z.k FROM z)", keys({"s"}), false, false, false},
      {"SELECT s.a FROM s WHERE s.k IN (SELECT z.k FROM z)", keys({"z", "s"}), false, false, true},
      // An INSERT's reads hold its target as well.
      {"INSERT INTO z SELECT t.v FROM t", keys({"t", "z"}), true, false, true},
      {"INSERT INTO z SELECT t.v FROM t", keys({"t"}), true, false, false},
      {"INSERT INTO z SELECT t.v FROM t", keys({"t", "z"}), false, false, false},
  };
  for (const Case& c : cases) {
    sql_syntax::AstStatement statement = testing::statement(c.sql);
    const sql::StatementReads reads = sql::collect_statement_reads(statement);
    RewriteRequest request = RewriteRequest::analyze_with_stats(
        c.sql, statement, RewriteOptions{}, store, rewriter.aggregate_registry(), nullptr, reads);
    const names::TableKey* sink = c.sink ? &z : nullptr;
    // Without the reads they belong to, the kept ids stand in for nothing.
    EXPECT_EQ(request.candidates.ids_for(store, c.block, sink, c.any), nullptr) << c.sql;
    // The pointer refers to the local reads, which live until the end of the loop body.
    request.candidates.tables = &reads.tables;
    // One kept id per counted candidate.
    EXPECT_EQ(request.candidates.ids.size(), request.candidate_count) << c.sql;
    // A store other than the one that produced the ids never receives them.
    EXPECT_EQ(request.candidates.ids_for(other.policy_store(), c.block, sink, c.any), nullptr) << c.sql;
    const StatementCandidates::Ids* kept = request.candidates.ids_for(store, c.block, sink, c.any);
    EXPECT_EQ(kept != nullptr, c.kept) << c.sql;
    if (kept != nullptr) {
      // A block that qualifies has at least one candidate in these rows, and the kept ids must
      // equal the store's own lookup in the same order.
      EXPECT_FALSE(kept->empty()) << c.sql;
      const std::vector<policy_store::PolicyId> looked_up =
          store.candidate_scope_lookup(c.block, sink, c.any).iter().collect();
      EXPECT_EQ(std::vector<policy_store::PolicyId>(kept->begin(), kept->end()), looked_up) << c.sql;
    }
  }
}

// A block reading only some of the statement's tables takes its candidates from the kept ids
// where that is sound, and then they are what its own lookup finds.
TEST(RewritePipeline, KeptCandidatesNarrowToANestedBlock) {
  // Adds a sink-only policy on z to the store used above, so the INSERT rows have a policy of the
  // target to narrow to.
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies(
      {kRemoveOnS, kRemoveOnZ, "SOURCES s, z CONSTRAINT s.dept <> z.dept ON FAIL REMOVE",
       "SOURCES t SINK z CONSTRAINT t.v > 0 ON FAIL REMOVE", "SINK z CONSTRAINT count(*) < 5 ON FAIL REMOVE"}));
  QuorvelRewriter other = QuorvelRewriter::from_policies(policies({kRemoveOnS, kRemoveOnZ}));
  const policy_store::PolicyStore& store = rewriter.policy_store();
  const names::TableKey z = names::TableKey::from_source("z");
  struct Case {
    std::string_view sql;
    sql::OrderedTableKeySet block;
    bool sink;
    bool any;
    bool narrowed;
  };
  // Narrowing works for any subset of the statement's tables, the empty set included, but not with
  // any set, with an extra table, with main.s, or with a sink the SELECT does not have. The INSERT
  // narrows to t with or without the z sink.
  const Case cases[] = {
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s"}), false, false, true},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"z", "s"}), false, false, true},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({}), false, false, true},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s"}), false, true, false},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s", "t"}), false, false, false},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"main.s"}), false, false, false},
      {"SELECT s.a FROM s JOIN z ON s.k = z.k", keys({"s"}), true, false, false},
      {"SELECT s.a FROM s WHERE s.k IN (SELECT z.k FROM z)", keys({"z"}), false, false, true},
      {"INSERT INTO z SELECT t.v FROM t", keys({"t"}), true, false, true},
      {"INSERT INTO z SELECT t.v FROM t", keys({"t"}), false, false, true},
      {"INSERT INTO z SELECT t.v FROM t", keys({}), true, false, true},
  };
  size_t found = 0;
  for (const Case& c : cases) {
    sql_syntax::AstStatement statement = testing::statement(c.sql);
    const sql::StatementReads reads = sql::collect_statement_reads(statement);
    RewriteRequest request = RewriteRequest::analyze_with_stats(
        c.sql, statement, RewriteOptions{}, store, rewriter.aggregate_registry(), nullptr, reads);
    const names::TableKey* sink = c.sink ? &z : nullptr;
    StatementCandidates::Ids out;
    // Without the reads they belong to, or for another store, the kept ids stand in for nothing.
    EXPECT_FALSE(request.candidates.narrow_into(store, c.block, sink, c.any, out)) << c.sql;
    request.candidates.tables = &reads.tables;
    EXPECT_FALSE(request.candidates.narrow_into(other.policy_store(), c.block, sink, c.any, out)) << c.sql;
    EXPECT_TRUE(out.empty()) << c.sql;
    // A successful narrow must yield exactly the store's own lookup for that block, in the same
    // order.
    EXPECT_EQ(request.candidates.narrow_into(store, c.block, sink, c.any, out), c.narrowed) << c.sql;
    if (!c.narrowed) {
      EXPECT_TRUE(out.empty()) << c.sql;
      continue;
    }
    const std::vector<policy_store::PolicyId> looked_up = store.candidate_scope_lookup(c.block, sink, c.any).iter().collect();
    EXPECT_EQ(std::vector<policy_store::PolicyId>(out.begin(), out.end()), looked_up) << c.sql;
    found += out.size();
  }
  // A floor on the ids found across the rows, so the comparisons are not all made over empty sets.
  EXPECT_GT(found, 6u);
}

TEST(RewritePipeline, StatisticsMoveOnlyWhenCollected) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS, kRemoveOnZ}));
  RewriteOptions collect;
  collect.collect_stats = true;
  // A refused statement still records statistics when collection is on.
  EXPECT_EQ(outcome(rewriter, "DROP TABLE s", collect), refused("drop"));
  const diagnostics::RewriteStats collected = rewriter.last_rewrite_stats();
  // Both policies are counted, but no query nodes, since DROP is refused before any block is
  // walked.
  EXPECT_EQ(collected.total_policies, 2u);
  EXPECT_EQ(collected.query_nodes, 0u);
  const diagnostics::RewriteStatsTimings t = collected.timings();
  EXPECT_GT(t.elapsed_parse_ms, 0.0);
  // The total is the sum of the eight phase timings to within 1e-6 ms.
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
  // Each call with every filter unset succeeds, and two calls leave the store with no active
  // policy.
  ASSERT_TRUE(rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // collect_stats is set, but the early return for an empty store records nothing, so the last
  // collected values stay.
  EXPECT_EQ(outcome(rewriter, "SELECT 1", collect), "SELECT 1");
  EXPECT_EQ(rewriter.last_rewrite_stats(), collected);
}

// Any rewrite call empties the follow-up slot, even an early return with no policies.
TEST(RewritePipeline, EveryCallClearsThePendingFollowUp) {
  QuorvelRewriter rewriter;
  rewriter.ui_followup().set(std::string("UPDATE t SET v = 1"));
  EXPECT_EQ(outcome(rewriter, "SELECT 1"), "SELECT 1");
  EXPECT_EQ(rewriter.last_ui_followup_sql(), std::nullopt);
}

TEST(RewritePipeline, QualifiedNamesReachThePolicyOfTheirTable) {
  struct Case {
    const char* source;
    const char* on_fail;
    const char* sql;
    const char* expected;
  };
  // A source named payroll, main.payroll or hr.payroll reaches the table whatever qualifier the
  // statement uses. Without an alias the predicate is written against payroll. In the self-join
  // each alias gets the predicate, in ON for the joined side and in WHERE for the first. The KILL
  // row wraps the LEFT JOIN side in a filtering subquery. For the UPDATE both the rows read and
  // the value written must pass, so 0 < 200000 is added. Different named schemas, and names that
  // only share letters, do not match.
  const Case cases[] = {
      {"payroll", "REMOVE", "SELECT p.emp FROM main.payroll AS p",
       "SELECT p.emp FROM main.payroll AS p WHERE p.salary < 200000"},
      // Without an alias the table is payroll to the database, whatever the schema parts.
      {"payroll", "REMOVE", "SELECT emp FROM memory.main.payroll",
       "SELECT emp FROM memory.main.payroll WHERE payroll.salary < 200000"},
      {"main.payroll", "REMOVE", "SELECT p.emp FROM payroll AS p",
       "SELECT p.emp FROM payroll AS p WHERE p.salary < 200000"},
      {"hr.payroll", "REMOVE", "SELECT emp FROM payroll", "SELECT emp FROM payroll WHERE payroll.salary < 200000"},
      {"payroll", "REMOVE", "SELECT a.emp FROM payroll AS a JOIN main.payroll AS b ON a.dept = b.dept",
       "SELECT a.emp FROM payroll AS a JOIN main.payroll AS b ON a.dept = b.dept AND b.salary < 200000 "
       "WHERE a.salary < 200000"},
      {"payroll", "KILL", "SELECT d.dept, payroll.emp FROM depts AS d LEFT JOIN main.payroll ON payroll.dept = d.dept",
       "SELECT d.dept, payroll.emp FROM depts AS d LEFT JOIN (SELECT * FROM main.payroll WHERE payroll.salary < 200000 "
       "OR CASE WHEN NOT coalesce(payroll.salary < 200000, false) THEN quorvel_kill() ELSE true END) AS payroll ON "
       "payroll.dept = d.dept"},
      // The qualified target is the policy's source: the rows read and the values written must pass.
      {"payroll", "REMOVE", "UPDATE main.payroll SET salary = 0",
       "UPDATE main.payroll SET salary = 0 WHERE payroll.salary < 200000 AND 0 < 200000"},
      // Two named schemas that differ, and names that only share letters, stay apart.
      {"main.payroll", "REMOVE", "SELECT emp FROM hr.payroll", "SELECT emp FROM hr.payroll"},
      {"payroll", "REMOVE", "SELECT emp FROM xpayroll", "SELECT emp FROM xpayroll"},
      {"payroll", "REMOVE", "SELECT emp FROM main.payroll_x", "SELECT emp FROM main.payroll_x"},
  };
  for (const Case& c : cases) {
    // The source text is used both after SOURCES and as the constraint's column qualifier, so
    // main.payroll yields main.payroll.salary.
    const std::string text = std::string("SOURCES ") + c.source + " CONSTRAINT " + c.source +
                             ".salary < 200000 ON FAIL " + c.on_fail;
    QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({text}));
    EXPECT_EQ(outcome(rewriter, c.sql), c.expected) << c.source << " | " << c.sql;
  }
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  // Under kRemoveOnS, a RETURNING * from main.s is refused like one from s.
  EXPECT_EQ(outcome(rewriter, "DELETE FROM main.s WHERE s.dept = 'x' RETURNING *"), refused("delete"));
}

// The early exit returns a statement as written only when no policy can concern it: a Remove
// policy on s is reached wherever a query reads s, and one on z alone passes every such query.
TEST(RewritePipeline, TheEarlyExitNeverPassesAReadOfAPolicyTable) {
  // Each statement reads s somewhere: in a scalar subquery under IN, CAST, LIMIT, QUALIFY, ON,
  // GROUP BY, VALUES, unnest, range or a lambda. Other reads come through a CTE, derived table,
  // UNION arm, nested join, main.s, quoted "S", a sample, an alias list, TABLE, or FROM-first
  // syntax.
  QuorvelRewriter on_s = QuorvelRewriter::from_policies(policies({kRemoveOnS}));
  QuorvelRewriter elsewhere = QuorvelRewriter::from_policies(policies({kRemoveOnZ}));
  const std::string_view reads_of_s[] = {
      "SELECT s.emp FROM s",
      "SELECT t.id FROM t WHERE t.v IN (1, (SELECT max(s.salary) FROM s))",
      "SELECT CAST((SELECT max(s.salary) FROM s) AS VARCHAR)",
      "SELECT t.id FROM t ORDER BY t.id LIMIT (SELECT count(*) FROM s)",
      "SELECT t.id FROM t QUALIFY row_number() OVER (ORDER BY t.id) = 1 AND t.v = (SELECT max(s.salary) FROM s)",
      "SELECT a.id FROM t AS a JOIN t AS b ON a.v = (SELECT max(s.salary) FROM s)",
      "SELECT count(*) FROM t GROUP BY t.v = (SELECT max(s.salary) FROM s)",
      "VALUES ((SELECT max(s.salary) FROM s))",
      "SELECT u.x FROM unnest([(SELECT max(s.salary) FROM s)]) AS u(x)",
      "SELECT * FROM range((SELECT count(*) FROM s)) AS r",
      "WITH x AS (SELECT * FROM s) SELECT max(x.salary) FROM x",
      "SELECT d.salary FROM (SELECT s.salary FROM s) AS d",
      "SELECT t.id FROM t UNION ALL (SELECT s.emp FROM s)",
      "SELECT * FROM t JOIN (u JOIN s ON s.emp = u.k) ON true",
      "SELECT emp FROM main.s",
      "SELECT emp FROM \"S\"",
      "SELECT emp FROM s USING SAMPLE 50%",
      "SELECT count(x.b) FROM s AS x(b)",
      "TABLE s",
      "SELECT * FROM t WHERE t.id IN (TABLE s)",
      "FROM s SELECT s.emp",
      "SELECT list_transform([1], x -> x + (SELECT max(s.salary) FROM s))",
  };
  for (std::string_view sql : reads_of_s) {
    // Under on_s none may come back as written. Under elsewhere, with the only policy on z, each
    // must come back unchanged.
    EXPECT_NE(outcome(on_s, sql), sql) << sql;
    EXPECT_EQ(outcome(elsewhere, sql), sql) << sql;
  }
}

}  // namespace
}  // namespace quorvel::rewriter
