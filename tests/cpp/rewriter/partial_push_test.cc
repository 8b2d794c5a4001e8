/*
 * Checks the partial-push rewrite by building a rewriter from policy texts, running one statement
 * and comparing the whole rewritten SQL or the formatted error with its kind code. A successful
 * rewrite keeps the caller's statement as the CTE base_query. It re-runs the statement's FROM,
 * WHERE and GROUP BY as policy_eval, with the policy constraints as HAVING. It then joins the two
 * on the group keys with IS NOT DISTINCT FROM, or uses CROSS JOIN on a constant key when there are
 * none. The LIMIT variant adds a third CTE that carries the policy metric as vkt and re-checks it
 * outside. Direct calls to the scan, aggregation, LIMIT and single-row entry points pin their own
 * refusal messages.
 */
#include "quorvel-core/rewriter/partial_push.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/rewriter/pipeline.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using testing::policy_from_text;

// Policies are parsed in the order given, and that order reaches from_policies unchanged.
QuorvelRewriter rewriter_with(std::initializer_list<std::string_view> texts) {
  std::vector<policy::PolicyIr> out;
  for (std::string_view text : texts) out.push_back(policy_from_text(text));
  return QuorvelRewriter::from_policies(std::move(out));
}

// Only use_partial_push is set and every other option keeps its default. An error is rendered as
// "error: {text} [{kind}]" so that table rows can hold success and refusal strings alike. With
// partial set to false the pipeline may still pick partial push on its own, as the median rows
// show.
std::string outcome(const QuorvelRewriter& rewriter, std::string_view sql, bool partial) {
  RewriteOptions options;
  options.use_partial_push = partial;
  auto result = rewriter.rewrite_with_options(sql, std::move(options));
  if (result) return result.value();
  return "error: " + result.error().to_string() + " [" + std::string(result.error().kind_code()) + "]";
}

sql_syntax::AstStatement parse(std::string_view sql) {
  // Statements are parsed in the DuckDB dialect, the one whose forms (GROUP BY ALL, NULLS FIRST)
  // the expected texts use.
  auto parsed = sql::parse_query_with_dialect(sql, sql::SqlDialect::DuckDb);
  // A parse failure is recorded with the SQL text as its message, so the failing case can be told
  // apart.
  EXPECT_TRUE(static_cast<bool>(parsed)) << sql;
  return std::move(parsed).value();
}

// Works for both result shapes the entry points return. The error text has the same layout as
// outcome, so expected strings share one prefix.
template <class R>
std::string shown(const R& result) {
  if (!result) return "error: " + result.error().to_string() + " [" + std::string(result.error().kind_code()) + "]";
  if constexpr (std::is_same_v<std::decay_t<decltype(result.value())>, std::string>) {
    return result.value();
  } else {
    return result.value() ? *result.value() : std::string("<none>");
  }
}

// median has no per-row form, so a statement under this policy cannot be handled by full push and
// goes to partial push even when the caller does not ask for it.
constexpr std::string_view kMedianSales = "SOURCES sales CONSTRAINT median(sales.amount) > 5 ON FAIL REMOVE";
// Reused across many cases: count(DISTINCT) over user_id as a Remove policy on t.
constexpr std::string_view kUsersT = "SOURCES t CONSTRAINT count(DISTINCT t.user_id) >= 2 ON FAIL REMOVE";
// Over items: the policy a rewritten IN subquery carries into policy_eval as a per-key maximum.
constexpr std::string_view kItems = "SOURCES items CONSTRAINT max(items.qty) > 10 ON FAIL REMOVE";
// The one refusal shared by every case where a policy-bearing table sits in a derived table, CTE,
// scalar subquery or unconvertible IN. Its kind is rewrite_strategy_unavailable, not
// unsupported_statement.
const std::string kNested =
    "error: unsupported query form: partial-push rewrite cannot enforce policies of nested query blocks "
    "[rewrite_strategy_unavailable]";

// One row of the shape table: the policies to load, the statement, whether partial push is
// requested, and the exact expected text.
struct ShapeCase {
  std::string_view name;
  std::vector<std::string_view> policies;
  std::string_view sql;
  bool partial;
  std::string expected;
};

TEST(PartialPushEngine, Shapes) {
  // Taken together the rows show several rules. The caller's ORDER BY stays inside base_query and
  // is repeated outside by output position (ORDER BY 1 DESC NULLS FIRST), and it is dropped
  // outside when it names a column that is not returned. Unnamed computed keys and aggregates get
  // derived aliases such as upper_t_region. A body-level WITH is copied into policy_eval. A KILL
  // policy is wrapped so that one evaluated row calls quorvel_kill() on failure. A statement
  // touching no policy table comes back byte for byte, double space included.
  const std::vector<ShapeCase> cases = {
      {"aggregation, median sends the statement here",
       {kMedianSales},
       "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region",
       false,
       "WITH base_query AS (SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region), "
       "policy_eval AS (SELECT sales.region AS region FROM sales GROUP BY sales.region HAVING median(sales.amount) > "
       "5) SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM "
       "policy_eval.region"},
      {"aggregation keeps the caller's order by position",
       {kMedianSales},
       "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region ORDER BY sales.region DESC "
       "NULLS FIRST",
       false,
       "WITH base_query AS (SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region ORDER BY "
       "sales.region DESC NULLS FIRST), policy_eval AS (SELECT sales.region AS region FROM sales GROUP BY "
       "sales.region HAVING median(sales.amount) > 5) SELECT base_query.* FROM base_query JOIN policy_eval ON "
       "base_query.region IS NOT DISTINCT FROM policy_eval.region ORDER BY 1 DESC NULLS FIRST"},
      {"GROUP BY ALL keys on the items without aggregates",
       {kMedianSales},
       "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY ALL",
       false,
       "WITH base_query AS (SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY ALL), policy_eval AS "
       "(SELECT sales.region AS region FROM sales GROUP BY ALL HAVING median(sales.amount) > 5) SELECT base_query.* "
       "FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region"},
      {"computed key named by its alias",
       {kUsersT},
       "SELECT upper(t.region), SUM(t.amount) FROM t GROUP BY upper(t.region)",
       true,
       "WITH base_query AS (SELECT upper(t.region) AS upper_t_region, SUM(t.amount) AS sum_t_amount FROM t GROUP BY "
       "upper(t.region)), policy_eval AS (SELECT upper(t.region) AS upper_t_region FROM t GROUP BY upper(t.region) "
       "HAVING count(DISTINCT t.user_id) >= 2) SELECT base_query.* FROM base_query JOIN policy_eval ON "
       "base_query.upper_t_region IS NOT DISTINCT FROM policy_eval.upper_t_region"},
      {"scan",
       {kUsersT},
       "SELECT t.a FROM t WHERE t.b > 1",
       true,
       "WITH base_query AS (SELECT t.a FROM t WHERE t.b > 1), policy_eval AS (SELECT 1 AS __quorvel_partial_push_key "
       "FROM t WHERE t.b > 1 HAVING count(DISTINCT t.user_id) >= 2) SELECT base_query.* FROM base_query CROSS JOIN "
       "policy_eval"},
      {"scan with ORDER BY on an output column",
       {kUsersT},
       "SELECT t.a FROM t ORDER BY t.a DESC",
       true,
       "WITH base_query AS (SELECT t.a FROM t ORDER BY t.a DESC), policy_eval AS (SELECT 1 AS "
       "__quorvel_partial_push_key FROM t HAVING count(DISTINCT t.user_id) >= 2) SELECT base_query.* FROM base_query "
       "CROSS JOIN policy_eval ORDER BY 1 DESC"},
      {"scan ordered by what it does not return keeps no outer order",
       {kUsersT},
       "SELECT t.a FROM t ORDER BY t.b",
       true,
       "WITH base_query AS (SELECT t.a FROM t ORDER BY t.b), policy_eval AS (SELECT 1 AS __quorvel_partial_push_key "
       "FROM t HAVING count(DISTINCT t.user_id) >= 2) SELECT base_query.* FROM base_query CROSS JOIN policy_eval"},
      {"scan with an IN conversion compares its maximum in HAVING",
       {kItems},
       "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)",
       true,
       "WITH base_query AS (SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)), policy_eval AS "
       "(SELECT 1 AS __quorvel_partial_push_key, max(in_subquery.__quorvel_filter_in_metric_0) AS "
       "__quorvel_filter_in_agg_0 FROM orders AS o JOIN (SELECT order_ref, max(items.qty) AS "
       "__quorvel_filter_in_metric_0 FROM items GROUP BY order_ref) AS in_subquery ON o.id = in_subquery.order_ref "
       "HAVING max(in_subquery.__quorvel_filter_in_metric_0) > 10) SELECT base_query.* FROM base_query CROSS JOIN "
       "policy_eval"},
      {"the body block's WITH goes into policy_eval too",
       {"SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"},
       "WITH c AS (SELECT s.k FROM s) SELECT t.region, count(*) AS n FROM t WHERE t.k IN (SELECT c.k FROM c) GROUP BY "
       "t.region",
       false,
       "WITH base_query AS (WITH c AS (SELECT s.k FROM s) SELECT t.region, count(*) AS n FROM t WHERE t.k IN (SELECT "
       "c.k FROM c) GROUP BY t.region), policy_eval AS (WITH c AS (SELECT s.k FROM s) SELECT t.region AS region FROM "
       "t WHERE t.k IN (SELECT c.k FROM c) GROUP BY t.region HAVING median(t.x) > 3) SELECT base_query.* FROM "
       "base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region"},
      {"KILL without keys: one evaluated row",
       {"SOURCES t CONSTRAINT t.level <= 5 ON FAIL KILL"},
       "SELECT t.a FROM t",
       true,
       "WITH base_query AS (SELECT t.a FROM t), policy_eval AS (SELECT * FROM (WITH t1 AS (SELECT 1 AS "
       "__quorvel_partial_push_key, min(CASE WHEN t.level <= 5 THEN 1 ELSE 0 END) = 1 AS __quorvel_policy_pass FROM "
       "t) SELECT t1.__quorvel_partial_push_key FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT "
       "coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill) SELECT "
       "base_query.* FROM base_query CROSS JOIN policy_eval"},
      {"nothing to enforce: the input comes back",
       {kUsersT},
       "SELECT  u.x FROM u",
       true,
       "SELECT  u.x FROM u"},
  };
  // Each case gets a fresh rewriter so that no policy from an earlier row applies, and the case
  // name is printed on mismatch.
  for (const ShapeCase& c : cases) {
    std::vector<policy::PolicyIr> list;
    for (std::string_view text : c.policies) list.push_back(policy_from_text(text));
    QuorvelRewriter rewriter = QuorvelRewriter::from_policies(std::move(list));
    EXPECT_EQ(outcome(rewriter, c.sql, c.partial), c.expected) << c.name;
  }
}

// Unlike ShapeCase there is no flag: every refusal is checked with partial push requested.
struct RefusalCase {
  std::string_view name;
  std::vector<std::string_view> policies;
  std::string_view sql;
  std::string expected;
};

TEST(PartialPushEngine, Refusals) {
  // Paired with kUsersT so that the table s read in a nested block carries its own policy, which
  // is what makes the nested forms refusals rather than plain passes.
  constexpr std::string_view kLevel = "SOURCES s CONSTRAINT s.level <= 1 ON FAIL REMOVE";
  // Shared by two shapes: two group keys that both project as region, and a wildcard in an
  // aggregating block. In neither case can each key be named by one stable output column.
  const std::string keys =
      "error: unsupported query form: partial-push requires GROUP BY expressions to be projected in SELECT with "
      "stable output names [unsupported_statement]";
  // Tuple and relation UDF resolutions, and an ORDER BY on an aggregate not in SELECT, each have
  // their own message. The last row shows a LIMIT statement whose IN subquery reads a policy table
  // being refused as nested once the LIMIT route declines.
  const std::vector<RefusalCase> cases = {
      {"derived table", {kUsersT, kLevel}, "SELECT t.a FROM t JOIN (SELECT s.k FROM s) AS d ON d.k = t.a", kNested},
      {"CTE over a policy table", {kUsersT, kLevel}, "WITH d AS (SELECT s.k FROM s) SELECT t.a FROM t JOIN d ON d.k = t.a",
       kNested},
      {"scalar subquery", {kUsersT, kLevel}, "SELECT t.a, (SELECT max(s.k) FROM s) AS m FROM t", kNested},
      {"NOT IN", {kUsersT, kLevel}, "SELECT t.a FROM t WHERE t.a NOT IN (SELECT s.k FROM s)", kNested},
      {"IN inside OR", {kUsersT, kLevel}, "SELECT t.a FROM t WHERE t.a = 1 OR t.a IN (SELECT s.k FROM s)", kNested},
      {"IN over a Kill policy",
       {kUsersT, "SOURCES items CONSTRAINT max(items.qty) > 10 ON FAIL KILL"},
       "SELECT t.a FROM t WHERE t.a IN (SELECT order_ref FROM items)",
       kNested},
      {"IN over two Remove policies",
       {kItems, "SOURCES items CONSTRAINT count(*) > 1 ON FAIL REMOVE"},
       "SELECT t.a FROM t WHERE t.a IN (SELECT order_ref FROM items)",
       kNested},
      {"derived table under LIMIT", {kUsersT, kLevel},
       "SELECT t.a FROM t JOIN (SELECT s.k FROM s) AS d ON d.k = t.a ORDER BY t.a LIMIT 2", kNested},
      {"IN on an aggregation", {kItems},
       "SELECT o.region, count(*) AS n FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items) GROUP BY o.region",
       kNested},
      {"two keys under one name", {"SOURCES a CONSTRAINT count(DISTINCT a.user_id) >= 2 ON FAIL REMOVE"},
       "SELECT a.region, b.region, SUM(a.x) FROM a JOIN b ON a.id = b.id GROUP BY a.region, b.region", keys},
      {"wildcard in an aggregating block", {kUsersT}, "SELECT *, count(*) FROM t GROUP BY ALL", keys},
      {"tuple UDF", {"SOURCES t CONSTRAINT median(t.amount) > 5 ON FAIL UDF mask_row"},
       "SELECT t.region, SUM(t.amount) AS total FROM t GROUP BY t.region",
       "error: unsupported query form: tuple UDF resolution is not supported with partial-push rewrites yet "
       "[unsupported_statement]"},
      {"relation UDF", {"SOURCES t CONSTRAINT count(DISTINCT t.user_id) >= 2 ON FAIL RELATION UDF audit"},
       "SELECT t.a FROM t",
       "error: unsupported query form: relation UDF resolution is not supported with partial-push rewrites yet "
       "[unsupported_statement]"},
      {"ORDER BY an aggregate that is not projected", {kMedianSales},
       "SELECT sales.region FROM sales GROUP BY sales.region ORDER BY sum(sales.amount)",
       "error: unsupported query form: partial-push rewrite requires ORDER BY items that name output columns "
       "[unsupported_statement]"},
      {"scan with LIMIT whose wrapper declines", {"SOURCES z CONSTRAINT z.v > 1 ON FAIL REMOVE", kUsersT},
       "SELECT u.a FROM u WHERE u.a IN (SELECT t.a FROM t) LIMIT 2", kNested},
  };
  // Every case runs with use_partial_push set, so the refusals come from partial push and not from
  // full push declining.
  for (const RefusalCase& c : cases) {
    std::vector<policy::PolicyIr> list;
    for (std::string_view text : c.policies) list.push_back(policy_from_text(text));
    QuorvelRewriter rewriter = QuorvelRewriter::from_policies(std::move(list));
    EXPECT_EQ(outcome(rewriter, c.sql, true), c.expected) << c.name;
  }
}

// With kItems alone, the IN over items is turned into a join that policy_eval can enforce, so the
// rewrite succeeds. rfind with position 0 only matches at the start, so the check is a prefix
// test. The refusals above need a second policy on items or a Kill policy.
TEST(PartialPushEngine, TheConvertedInPolicyAloneStillRunsInTheScan) {
  QuorvelRewriter rewriter = rewriter_with({kItems});
  EXPECT_NE(outcome(rewriter, "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)", true)
                .rfind("WITH base_query AS", 0),
            std::string::npos);
}

// Each of the three entry points names itself in its message. An INSERT fails the "SELECT query"
// check, while a UNION is a query whose body is not a SELECT block.
TEST(PartialPushEngine, ShapeMessagesByDirectCalls) {
  QuorvelRewriter rewriter = rewriter_with({kUsersT});
  const sql_syntax::AstStatement set_op = parse("SELECT t.a FROM t UNION SELECT t.a FROM t");
  const sql_syntax::AstStatement insert = parse("INSERT INTO t SELECT 1");
  const std::string prefix = "error: unsupported query form: ";
  EXPECT_EQ(shown(partial_push_scan(rewriter, insert)),
            prefix + "partial-push scan rewrite requires a SELECT query [unsupported_statement]");
  EXPECT_EQ(shown(partial_push_scan(rewriter, set_op)),
            prefix + "partial-push scan rewrite requires a SELECT body [unsupported_statement]");
  EXPECT_EQ(shown(partial_push_aggregation(rewriter, insert)),
            prefix + "partial-push requires a SELECT query [unsupported_statement]");
  EXPECT_EQ(shown(partial_push_aggregation(rewriter, set_op)),
            prefix + "partial-push requires a SELECT body [unsupported_statement]");
  EXPECT_EQ(shown(partial_push_limit_aggregation(rewriter, insert)),
            prefix + "partial-push LIMIT rewrite requires a SELECT query [unsupported_statement]");
  EXPECT_EQ(shown(partial_push_limit_aggregation(rewriter, set_op)),
            prefix + "partial-push LIMIT rewrite requires a SELECT body [unsupported_statement]");
}

// A policy_eval block without GROUP BY keys must yield one row, so its constraint has to be an
// aggregate in HAVING. The per_row block, which computes a pass column row by row, is refused.
TEST(PartialPushEngine, SingleRowGuard) {
  QuorvelRewriter rewriter = rewriter_with({kUsersT});
  const sql_syntax::AstStatement per_row =
      parse("SELECT 1 AS __quorvel_partial_push_key, t.level <= 5 AS __quorvel_policy_pass FROM t");
  const sql_syntax::AstStatement having = parse("SELECT 1 AS __quorvel_partial_push_key FROM t HAVING count(*) > 1");
  // The check takes the SELECT block itself, reached through the query node's body.
  EXPECT_TRUE(check_single_row_policy_eval(
      rewriter, *having.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>()));
  auto refused = check_single_row_policy_eval(
      rewriter, *per_row.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>());
  ASSERT_FALSE(refused);
  // Called directly, the error text carries no "[kind]" suffix; that suffix is added only by the
  // helpers here.
  EXPECT_EQ(refused.error().to_string(),
            "unsupported query form: partial-push rewrite requires aggregate policy predicates when the query has no "
            "GROUP BY keys");
}

// The aggregate named in the policy becomes the column vkt of policy_eval, and the HAVING stays.
// cte joins each kept group to its metric and keeps the caller's ORDER BY. The outer SELECT lists
// the base outputs by name (SUM(t.amount) gets the alias sum_t_amount) and re-applies the
// comparison as vkt >= 5. The LIMIT 10 stays inside base_query.
TEST(PartialPushLimitAggregation, WorkedExample) {
  QuorvelRewriter rewriter = rewriter_with({"SOURCES t CONSTRAINT COUNT(DISTINCT t.user_id) >= 5 ON FAIL REMOVE"});
  const sql_syntax::AstStatement statement =
      parse("SELECT t.region, SUM(t.amount) FROM t GROUP BY t.region ORDER BY region LIMIT 10");
  EXPECT_EQ(shown(partial_push_limit_aggregation(rewriter, statement)),
            "WITH base_query AS (SELECT t.region, SUM(t.amount) AS sum_t_amount FROM t GROUP BY t.region ORDER BY "
            "region LIMIT 10), policy_eval AS (SELECT t.region AS region, COUNT(DISTINCT t.user_id) AS vkt FROM t "
            "GROUP BY t.region HAVING COUNT(DISTINCT t.user_id) >= 5), cte AS (SELECT base_query.*, policy_eval.vkt "
            "AS vkt FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region "
            "ORDER BY region) SELECT region, sum_t_amount FROM cte WHERE vkt >= 5");
}

// KILL and SINK-bearing policies are refused as not REMOVE, BETWEEN is not a comparison, and an
// AND of two comparisons reports an unsupported operator. With two policies, HAVING ANDs both
// constraints, while in this row vkt and the outer WHERE take the first policy's max(t.x) <> 3.
// OFFSET goes the same way as LIMIT. A key-less block uses the constant key and CROSS JOIN. A
// caller column named "VKT" in any case is refused, since it would clash with the metric.
TEST(PartialPushLimitAggregation, Cases) {
  struct Case {
    std::vector<std::string_view> policies;
    std::string_view sql;
    std::string expected;
  };
  const std::string prefix = "error: unsupported query form: ";
  const std::vector<Case> cases = {
      {{"SOURCES t CONSTRAINT count(DISTINCT t.user_id) >= 5 ON FAIL KILL"},
       "SELECT t.region, count(*) AS n FROM t GROUP BY t.region LIMIT 3",
       prefix + "partial-push LIMIT rewrite requires a REMOVE policy [unsupported_statement]"},
      {{"SOURCES t SINK s CONSTRAINT count(DISTINCT t.user_id) >= 5 ON FAIL REMOVE"},
       "SELECT t.region, count(*) AS n FROM t GROUP BY t.region LIMIT 3",
       prefix + "partial-push LIMIT rewrite requires a REMOVE policy [unsupported_statement]"},
      {{"SOURCES t CONSTRAINT count(*) BETWEEN 5 AND 10 ON FAIL REMOVE"},
       "SELECT t.region, count(*) AS n FROM t GROUP BY t.region LIMIT 3",
       prefix + "partial-push policy constraint must be a comparison [unsupported_statement]"},
      {{"SOURCES t CONSTRAINT count(*) > 1 AND sum(t.x) < 9 ON FAIL REMOVE"},
       "SELECT t.region, count(*) AS n FROM t GROUP BY t.region LIMIT 3",
       prefix + "partial-push policy constraint uses unsupported comparison operator [unsupported_statement]"},
      {{"SOURCES t CONSTRAINT max(t.x) <> 3 ON FAIL REMOVE", "SOURCES t CONSTRAINT sum(t.x) < 9 ON FAIL REMOVE"},
       "SELECT t.region, count(*) AS n, max(t.x) AS __quorvel_filter_m FROM t GROUP BY ALL OFFSET 1",
       "WITH base_query AS (SELECT t.region, count(*) AS n, max(t.x) AS __quorvel_filter_m FROM t GROUP BY ALL "
       "OFFSET 1), policy_eval AS (SELECT t.region AS region, max(t.x) AS vkt FROM t GROUP BY ALL HAVING max(t.x) <> "
       "3 AND sum(t.x) < 9), cte AS (SELECT base_query.*, policy_eval.vkt AS vkt FROM base_query JOIN policy_eval ON "
       "base_query.region IS NOT DISTINCT FROM policy_eval.region) SELECT region, n FROM cte WHERE vkt <> 3"},
      // The metric column's name, given by the caller, would be read in place of the metric.
      {{"SOURCES t CONSTRAINT sum(t.x) < 9 ON FAIL REMOVE"},
       "SELECT count(*) AS \"VKT\" FROM t LIMIT 1",
       prefix + "partial-push LIMIT rewrite cannot keep an output column named VKT [unsupported_statement]"},
      {{"SOURCES t CONSTRAINT sum(t.x) < 9 ON FAIL REMOVE"},
       "SELECT count(*) AS n FROM t LIMIT 1",
       "WITH base_query AS (SELECT count(*) AS n FROM t LIMIT 1), policy_eval AS (SELECT 1 AS "
       "__quorvel_partial_push_key, sum(t.x) AS vkt FROM t HAVING sum(t.x) < 9), cte AS (SELECT base_query.*, "
       "policy_eval.vkt AS vkt FROM base_query CROSS JOIN policy_eval) SELECT n FROM cte WHERE vkt < 9"},
  };
  // The statement is parsed inside the call, and the case's SQL is printed on failure because
  // these rows have no name field.
  for (const Case& c : cases) {
    std::vector<policy::PolicyIr> list;
    for (std::string_view text : c.policies) list.push_back(policy_from_text(text));
    QuorvelRewriter rewriter = QuorvelRewriter::from_policies(std::move(list));
    EXPECT_EQ(shown(partial_push_limit_aggregation(rewriter, parse(c.sql))), c.expected) << c.sql;
  }
}

}  // namespace
}  // namespace quorvel::rewriter
