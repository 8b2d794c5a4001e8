#include <gtest/gtest.h>


#include <string>
#include <string_view>
#include <vector>

#include "bench/sql_syntax_corpus.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// A query context as a plain statement gets it: the rewriter's registry, no sink.
RewriteContext query_context(const QuorvelRewriter& rewriter) {
  RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  return context;
}

void register_all(QuorvelRewriter& rewriter, const std::vector<std::string>& policies) {
  for (const std::string& text : policies) rewriter.register_policy(policy_from_text(text));
}

// The query walked and printed, or "error: <text>".
std::string walk(const QuorvelRewriter& rewriter, std::string_view sql, RewriteContext context) {
  sql_syntax::AstStatement stmt = statement(sql);
  auto* query = stmt.as<sql_syntax::AstQuery>();
  if (query == nullptr) {
    ADD_FAILURE() << "not a query: " << sql;
    return "";
  }
  auto status = rewriter.rewrite_query_with_context(*query, context);
  if (!status.ok()) return "error: " + status.error().to_string();
  return sql_text(stmt);
}

std::string walk(const std::vector<std::string>& policies, std::string_view sql) {
  QuorvelRewriter rewriter;
  register_all(rewriter, policies);
  return walk(rewriter, sql, query_context(rewriter));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string reprinted(std::string_view sql) { return sql_text(statement(sql)); }

const std::string kExecCount = "SOURCES s CONSTRAINT count(DISTINCT s.emp) >= 3 ON FAIL REMOVE";
const std::string kX = "(SELECT max(s.salary) FROM s WHERE s.dept = 'exec')";
const std::string kXEnforced = "(SELECT max(s.salary) FROM s WHERE s.dept = 'exec' HAVING count(DISTINCT s.emp) >= 3)";

// Every place the analysis finds a scope is enforced: the walked statement is the statement
// with X replaced by its enforced form.
TEST(QueryWalkReach, EverySubqueryPositionIsEnforced) {
  const std::vector<std::string> cases = {
      "SELECT CAST(X AS VARCHAR)",
      "SELECT X::INT",
      "SELECT coalesce(X, 0)",
      "SELECT CASE WHEN true THEN X END",
      "SELECT CASE X WHEN 1 THEN 2 END",
      "SELECT t.id FROM t WHERE t.v IN (1, X)",
      "SELECT t.id FROM t WHERE t.v BETWEEN X AND 1000",
      "SELECT t.id FROM t WHERE CAST(t.v AS VARCHAR) LIKE CAST(X AS VARCHAR) || '%'",
      "SELECT t.id FROM t WHERE X IN (SELECT t2.v FROM t AS t2 WHERE t2.id = t.id)",
      "SELECT t.id FROM t WHERE t.v = ANY (SELECT X)",
      "SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id AND a.v = X",
      "SELECT a.id FROM t AS a JOIN (t AS b JOIN t AS c ON c.v = X) ON a.id = b.id",
      "SELECT t.id FROM t ORDER BY t.id LIMIT (X / 250)",
      "SELECT t.id FROM t ORDER BY X",
      "SELECT t.id FROM t OFFSET (X / 250)",
      "SELECT t.id FROM t FETCH FIRST (X / 250) ROWS ONLY",
      "SELECT t.id FROM t QUALIFY row_number() OVER (ORDER BY t.id) = 1 AND t.v = X",
      "SELECT count(*) FROM t GROUP BY t.v = X",
      "SELECT count(*) FROM t GROUP BY ROLLUP (t.v, t.v = X)",
      "SELECT count(*) FROM t HAVING count(*) < X",
      "SELECT DISTINCT ON (X) t.id FROM t",
      "SELECT * REPLACE (X AS v) FROM t",
      "SELECT sum(t.v) OVER w FROM t WINDOW w AS (PARTITION BY t.v = X)",
      "SELECT count(*) FILTER (WHERE t.v = X) FROM t",
      "SELECT string_agg(t.id::VARCHAR, ',' ORDER BY X) FROM t",
      "SELECT [X][1]",
      "SELECT {'k': X}",
      "VALUES (X)",
      "SELECT u.x FROM unnest([X]) AS u(x)",
      "SELECT * FROM range(X::BIGINT)",
      "SELECT d.m FROM (SELECT X AS m) AS d",
      "WITH c AS (SELECT X AS m) SELECT c.m FROM c",
      "SELECT 1 UNION SELECT X",
      "(SELECT X)",
  };
  for (const std::string& shape : cases) {
    const std::string sql = replace_all(shape, "X", kX);
    EXPECT_EQ(walk({kExecCount}, sql), reprinted(replace_all(shape, "X", kXEnforced))) << shape;
  }
}

// The user's choice of alias never switches enforcement off, whatever the letter case.
TEST(QueryWalkDerivedTables, EveryAliasIsWalked) {
  const std::string shape = "SELECT ALIAS.salary FROM (SELECT s.salary FROM s WHERE s.dept = 'exec') AS ALIAS";
  const std::string plain = walk({kExecCount}, replace_all(shape, "ALIAS", "zz"));
  EXPECT_NE(plain, reprinted(replace_all(shape, "ALIAS", "zz"))) << "the inner block is enforced";
  for (const char* alias : {"exists_subquery", "EXISTS_SUBQUERY", "Exists_Subquery", "in_subquery"}) {
    EXPECT_EQ(walk({kExecCount}, replace_all(shape, "ALIAS", alias)), replace_all(plain, "zz", alias)) << alias;
  }
}

const std::string kCrossSum =
    "SOURCES orders, refunds CONSTRAINT abs(sum(orders.amount)) > abs(sum(refunds.amount)) ON FAIL REMOVE";
const std::string kClosed = "SOURCES orders CONSTRAINT orders.status = 'closed' ON FAIL REMOVE";
const std::string kCrossWhere =
    " WHERE (SELECT abs(sum(orders.amount)) FROM orders) > (SELECT abs(sum(refunds.amount)) FROM refunds)";

// A policy that cannot be split leaves no branch unenforced: every operator takes the
// fallback, which carries each side's single-source policies too.
TEST(QueryWalkSetOperations, UnsplittablePoliciesTakeTheFallbackForEveryOperator) {
  for (const char* op : {"UNION", "INTERSECT", "EXCEPT", "UNION ALL"}) {
    const std::string sql = std::string("SELECT o.id FROM orders AS o ") + op + " SELECT r.id FROM refunds AS r";
    EXPECT_EQ(walk({kCrossSum, kClosed}, sql),
              "SELECT o.id FROM orders AS o" + kCrossWhere + " AND o.status = 'closed' " + op +
                  " SELECT r.id FROM refunds AS r" + kCrossWhere)
        << op;
  }
  // A conjunct across both sides names the other side's table in the branch; the database
  // refuses that statement, which fails closed.
  EXPECT_EQ(walk({"SOURCES orders, refunds CONSTRAINT orders.region = refunds.region ON FAIL REMOVE"},
                 "SELECT o.id FROM orders AS o UNION SELECT r.id FROM refunds AS r"),
            "SELECT o.id FROM orders AS o WHERE o.region = refunds.region UNION SELECT r.id FROM refunds AS r WHERE "
            "orders.region = r.region");
}

const std::string kSplitMax =
    "SOURCES orders, refunds CONSTRAINT max(orders.amount) < 1000 AND max(refunds.amount) < 1000 ON FAIL REMOVE";

// A split branch store also holds the policies of tables read only in the branch's
// subqueries, and the sink's policies.
TEST(QueryWalkSetOperations, SplitStoresKeepSubqueryAndSinkPolicies) {
  const std::string kill = "SOURCES customers CONSTRAINT customers.vip = false ON FAIL KILL";
  EXPECT_EQ(walk({kSplitMax, kill},
                 "SELECT o.id FROM orders AS o WHERE o.cid IN (SELECT c.id FROM customers AS c) UNION SELECT r.id "
                 "FROM refunds AS r"),
            "SELECT o.id FROM orders AS o WHERE o.cid IN (SELECT * FROM (WITH t1 AS (SELECT c.id, c.vip = false AS "
            "__quorvel_policy_pass FROM customers AS c) SELECT t1.id FROM t1 WHERE t1.__quorvel_policy_pass OR CASE "
            "WHEN NOT coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill) "
            "AND o.amount < 1000 UNION SELECT r.id FROM refunds AS r WHERE r.amount < 1000");

  QuorvelRewriter rewriter;
  register_all(rewriter, {kSplitMax, "SOURCES orders SINK pub CONSTRAINT orders.amount < 50 ON FAIL REMOVE",
                          "SOURCES refunds SINK pub CONSTRAINT refunds.amount < 60 ON FAIL REMOVE"});
  RewriteContext insert = query_context(rewriter);
  insert.sink = "pub";
  EXPECT_EQ(walk(rewriter, "SELECT o.id FROM orders AS o UNION SELECT r.id FROM refunds AS r", insert),
            "SELECT o.id FROM orders AS o WHERE o.amount < 1000 AND o.amount < 50 UNION SELECT r.id FROM refunds AS r "
            "WHERE r.amount < 1000 AND r.amount < 60");
}

const std::string kAudit = "SOURCES s CONSTRAINT max(s.level) <= 1 ON FAIL RELATION UDF audit_batch";

// Relation policies are resolved on every query that can be wrapped and refused on branches.
TEST(QueryWalkRelationResolution, NestedQueriesAreWrappedAndBranchesRefused) {
  const std::string refused = "error: unsupported query form: relation UDF resolution requires a SELECT query body";
  EXPECT_EQ(walk({kAudit}, "SELECT s.k FROM s UNION SELECT t.k FROM t"), refused);
  EXPECT_EQ(walk({kAudit}, "SELECT t.k FROM t WHERE t.k IN (SELECT s.k FROM s INTERSECT SELECT t.k FROM t)"),
            refused);
  const std::string wrapped =
      "WITH __quorvel_relation_input AS (SELECT s.k, NOT coalesce(s.level <= 1, false) AS "
      "__quorvel_relation_violation FROM s), __quorvel_relation_agg AS (SELECT "
      "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation FROM "
      "__quorvel_relation_input) SELECT __quorvel_relation_input.k FROM __quorvel_relation_input CROSS JOIN "
      "__quorvel_relation_agg WHERE audit_batch(__quorvel_relation_agg.__quorvel_batch_violation)";
  EXPECT_EQ(walk({kAudit}, "SELECT s.k FROM s"), wrapped);
  EXPECT_EQ(walk({kAudit}, "(SELECT s.k FROM s) UNION SELECT t.k FROM t"), "(" + wrapped + ") UNION SELECT t.k FROM t");
  EXPECT_EQ(walk({kAudit}, "SELECT d.k FROM (SELECT s.k FROM s) AS d"), "SELECT d.k FROM (" + wrapped + ") AS d");

  // Under a sink (an INSERT source) the statement resolves the source itself; its nested
  // queries are resolved by the walk.
  QuorvelRewriter rewriter;
  register_all(rewriter, {kAudit});
  RewriteContext insert = query_context(rewriter);
  insert.sink = "pub";
  EXPECT_EQ(walk(rewriter, "SELECT s.k FROM s", insert), "SELECT s.k FROM s");
  const std::string nested = walk(rewriter, "SELECT 1, (SELECT max(s.val) FROM s)", insert);
  EXPECT_EQ(nested.rfind("SELECT 1, (WITH __quorvel_relation_input AS (SELECT max(s.val) AS max_s_val, NOT "
                         "coalesce(max(s.level) <= 1, false) AS __quorvel_relation_violation FROM s)",
                         0),
            0u)
      << nested;
}

// A multi-source relation policy applies to a fallback branch (which reads one of its sources)
// but not to the branch under the statement's store: the branch rewriter's test refuses it.
TEST(QueryWalkRelationResolution, FallbackBranchWithARelationPolicyIsRefused) {
  EXPECT_EQ(walk({"SOURCES orders, refunds CONSTRAINT max(orders.amount) < abs(sum(refunds.amount)) ON FAIL RELATION "
                  "UDF audit_batch"},
                 "SELECT o.id FROM orders AS o UNION SELECT r.id FROM refunds AS r"),
            "error: unsupported query form: relation UDF resolution requires a SELECT query body");
}

const std::string kSalesSum = "SOURCES sales CONSTRAINT SUM(sales.amount) >= 100 ON FAIL REMOVE";
const std::string kOrdersUsers =
    "SOURCES orders, users CONSTRAINT count(DISTINCT orders.id) >= 2 AND count(DISTINCT users.id) >= 1 ON FAIL REMOVE";

// The outer-join split plans and applies the prepared block once with the split store; a
// nested scope is walked once.
TEST(QueryWalkOuterJoinSplit, PlannedOnceWithTheSplitStore) {
  const std::string kill = "SOURCES k CONSTRAINT k.ok = true ON FAIL KILL";
  const std::string out =
      walk({kOrdersUsers, kill},
           "SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id WHERE o.id IN "
           "(SELECT k.id FROM k) GROUP BY o.region");
  EXPECT_EQ(out,
            "SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id WHERE o.id IN "
            "(SELECT * FROM (WITH t1 AS (SELECT k.id, k.ok = true AS __quorvel_policy_pass FROM k) SELECT t1.id FROM "
            "t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT coalesce(t1.__quorvel_policy_pass, false) THEN "
            "quorvel_kill() ELSE true END) AS __quorvel_kill) GROUP BY o.region HAVING count(DISTINCT o.id) >= 2 AND "
            "count(DISTINCT u.id) >= 1");
}

// Ids the block received name statement policies; the split store numbers its entries anew,
// so they are translated: the same policies registered in either order give the same SQL.
TEST(QueryWalkOuterJoinSplit, ReceivedIdsAreTranslatedIntoTheSplitStore) {
  const std::string block =
      "SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id JOIN sales ON "
      "sales.region = o.region GROUP BY o.region";
  auto run = [&](const std::vector<std::string>& policies, policy_store::PolicyId sales_id) {
    QuorvelRewriter rewriter;
    register_all(rewriter, policies);
    sql_syntax::AstSelectBlock select_block = select(block);
    RewriteContext context = query_context(rewriter);
    context.derived_policy_ids.insert(sales_id);
    auto status = rewriter.rewrite_select(select_block, context);
    EXPECT_TRUE(status.ok()) << status.error().to_string();
    // The block's own ids are back for its caller.
    EXPECT_EQ(context.derived_policy_ids, PolicyIdSet{sales_id});
    return sql_text(select_block);
  };
  const std::string expected =
      "SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id JOIN sales ON "
      "sales.region = o.region GROUP BY o.region HAVING count(DISTINCT o.id) >= 2 AND count(DISTINCT u.id) >= 1";
  EXPECT_EQ(run({kSalesSum, kOrdersUsers}, 0), expected);
  EXPECT_EQ(run({kOrdersUsers, kSalesSum}, 1), expected);
}

// What the block received (derived ids, the limit-first flag, the wrapper's semijoin filters)
// serves its own planning only: nested scopes are planned in full, and the fields are intact
// for the caller afterwards.
TEST(QueryWalkContext, ReceivedFieldsStayWithTheBlock) {
  QuorvelRewriter rewriter;
  register_all(rewriter, {"SOURCES orders CONSTRAINT SUM(orders.amount) >= 100 ON FAIL REMOVE",
                          "SOURCES s CONSTRAINT s.level <= 1 ON FAIL REMOVE"});
  {
    sql_syntax::AstSelectBlock block = select(
        "SELECT o.region FROM orders AS o WHERE o.amount > (SELECT SUM(o2.amount) * 10 FROM orders AS o2) GROUP BY "
        "o.region");
    RewriteContext context = query_context(rewriter);
    context.derived_policy_ids.insert(0);
    ASSERT_TRUE(rewriter.rewrite_select(block, context).ok());
    EXPECT_EQ(sql_text(block),
              "SELECT o.region FROM orders AS o WHERE o.amount > (SELECT SUM(o2.amount) * 10 FROM orders AS o2 HAVING "
              "SUM(o2.amount) >= 100) GROUP BY o.region");
  }
  {
    sql_syntax::AstSelectBlock block =
        select("SELECT t.id, d.val FROM orders AS t JOIN (SELECT s.k, s.val FROM s) AS d ON d.k = t.id");
    RewriteContext context = query_context(rewriter);
    context.limit_inner = true;
    context.semijoin_filters.push_back(ExtraVktFilter{"agg", "in_subquery", "m", "3", ">"});
    const std::vector<ExtraVktFilter> filters = context.semijoin_filters;
    ASSERT_TRUE(rewriter.rewrite_select(block, context).ok());
    EXPECT_EQ(sql_text(block),
              "SELECT t.id, d.val FROM orders AS t JOIN (SELECT s.k, s.val FROM s WHERE s.level <= 1) AS d ON d.k = "
              "t.id");
    EXPECT_TRUE(context.limit_inner);
    EXPECT_EQ(context.semijoin_filters, filters);
  }
}

// Only the wrapped block waits for the wrapper: its derived tables, subqueries (those of LIMIT
// included) and a nested query's own LIMIT are enforced where they stand.
TEST(QueryWalkLimitFirst, OnlyTheWrappedBlockIsDeferred) {
  const std::vector<std::string> policies = {"SOURCES t CONSTRAINT t.visible = 1 ON FAIL REMOVE",
                                             "SOURCES s CONSTRAINT s.level <= 1 ON FAIL REMOVE"};
  EXPECT_EQ(walk(policies, "SELECT t.id, d.val FROM t JOIN (SELECT s.k, s.val FROM s) AS d ON d.k = t.id ORDER BY t.id "
                           "LIMIT 5"),
            "WITH __quorvel_limited AS (SELECT t.id, d.val, t.visible AS __quorvel_filter_visible FROM t JOIN (SELECT "
            "s.k, s.val FROM s WHERE s.level <= 1) AS d ON d.k = t.id ORDER BY t.id LIMIT 5) SELECT id, val FROM "
            "__quorvel_limited WHERE __quorvel_filter_visible = 1 ORDER BY id");
  // The replacement is not walked again: two scopes planned, the derived table's and the
  // wrapped block's.
  QuorvelRewriter rewriter;
  register_all(rewriter, policies);
  walk(rewriter, "SELECT t.id, d.val FROM t JOIN (SELECT s.k, s.val FROM s) AS d ON d.k = t.id ORDER BY t.id LIMIT 5",
       query_context(rewriter));
  EXPECT_EQ(rewriter.last_statement_rewrite_summary().scope_diagnostics.size(), 2u);
  EXPECT_EQ(walk(policies, "SELECT t.id FROM t WHERE t.id IN (SELECT s.k FROM s ORDER BY s.k LIMIT 2) LIMIT (SELECT "
                           "max(s.k) FROM s)"),
            "WITH __quorvel_limited AS (SELECT t.id, t.visible AS __quorvel_filter_visible FROM t WHERE t.id IN (WITH "
            "__quorvel_limited AS (SELECT s.k, s.level AS __quorvel_filter_level FROM s ORDER BY s.k LIMIT 2) SELECT k "
            "FROM __quorvel_limited WHERE __quorvel_filter_level <= 1 ORDER BY k) LIMIT (SELECT max(s.k) FROM s HAVING "
            "min(CASE WHEN s.level <= 1 THEN 1 ELSE 0 END) = 1)) SELECT id FROM __quorvel_limited WHERE "
            "__quorvel_filter_visible = 1");
  EXPECT_EQ(walk({kExecCount}, "SELECT t.id FROM t ORDER BY t.id LIMIT 2"), "SELECT t.id FROM t ORDER BY t.id LIMIT 2");
}

// CTEs first and in order, then the body: the summary records the scopes in that order.
TEST(QueryWalkOrder, CtesInOrderThenTheBody) {
  QuorvelRewriter rewriter;
  register_all(rewriter, {"SOURCES a CONSTRAINT a.x > 0 ON FAIL REMOVE", "SOURCES b CONSTRAINT b.y > 0 ON FAIL REMOVE",
                          "SOURCES b CONSTRAINT b.z > 0 ON FAIL REMOVE"});
  EXPECT_EQ(walk(rewriter, "WITH c1 AS (SELECT a.x FROM a), c2 AS (SELECT b.y FROM b) SELECT c1.x FROM c1, c2",
                 query_context(rewriter)),
            "WITH c1 AS (SELECT a.x FROM a WHERE a.x > 0), c2 AS (SELECT b.y FROM b WHERE b.y > 0 AND b.z > 0) SELECT "
            "c1.x FROM c1, c2");
  std::vector<uint64_t> candidates;
  for (const auto& scope : rewriter.last_statement_rewrite_summary().scope_diagnostics) {
    candidates.push_back(scope.candidate_policies);
  }
  EXPECT_EQ(candidates, (std::vector<uint64_t>{1, 2, 0}));
}

// The walk plans exactly the SELECT blocks the analysis finds: with statistics collected and a
// Kill policy on an unrelated table (so full push runs and no IN/EXISTS join fires), the planned
// blocks match the analysed scopes (one less for an UPDATE, whose own scope is not a block).
// MERGE is left out: its parts are walked under the default context, which counts nothing.
TEST(QueryWalkDriftGuard, PlansAsManyBlocksAsTheAnalysisFindsScopes) {
  std::vector<std::string> statements = {
      "WITH c AS (SELECT a FROM t) SELECT a FROM c WHERE a IN (SELECT b FROM u)",
      "SELECT d.x FROM (SELECT x FROM t) d JOIN (SELECT y FROM s) e ON d.x = e.y",
      "SELECT (SELECT 1 FROM p) FROM t WHERE EXISTS (SELECT 1 FROM w) GROUP BY t.a HAVING count(*) > (SELECT 1 FROM "
      "h)",
      "SELECT * FROM a UNION SELECT * FROM b UNION ALL (SELECT * FROM c)",
      "SELECT (SELECT 1 FROM p1) AS x FROM a JOIN b ON b.k = (SELECT 1 FROM on1) WHERE a.x IN (SELECT 1 FROM w1) "
      "GROUP BY (SELECT 1 FROM g1) QUALIFY (SELECT true FROM q1) ORDER BY (SELECT 1 FROM o1) LIMIT (SELECT 1 FROM l1)",
      "SELECT 1 FROM t WHERE coalesce((SELECT 1 FROM x WHERE EXISTS (SELECT 1 FROM y)), (SELECT 2 FROM z)) = 1",
      "SELECT * FROM a JOIN (b JOIN (SELECT * FROM c) d ON d.k = (SELECT 1 FROM k1)) ON true",
      "SELECT CASE (SELECT max(salary) FROM payroll) WHEN 1 THEN 2 ELSE 3 END",
      "SELECT 1 FROM t WHERE t.a BETWEEN 0 AND (SELECT max(salary) FROM payroll)",
      "SELECT 1 FROM t WHERE t.a IN (1, (SELECT max(salary) FROM payroll))",
      "SELECT 1 FROM t WHERE t.a = ANY (SELECT salary FROM payroll)",
      "SELECT [(SELECT max(salary) FROM payroll)][1]",
      "SELECT {'k': (SELECT max(salary) FROM payroll)}",
      "SELECT count(*) FILTER (WHERE (SELECT true FROM payroll)) FROM t",
      "SELECT sum(a) OVER (PARTITION BY (SELECT 1 FROM payroll)) FROM t",
      "SELECT * FROM UNNEST((SELECT list(salary) FROM payroll))",
      "SELECT * FROM t JOIN (u JOIN (SELECT * FROM payroll) p ON true) ON true",
      "VALUES ((SELECT max(salary) FROM payroll))",
      "SELECT 1 FROM t FETCH FIRST (SELECT count(*) FROM payroll) ROWS ONLY",
      "SELECT * FROM read_csv((SELECT max(path) FROM payroll))",
      "SELECT DISTINCT ON ((SELECT 1 FROM payroll)) a FROM t",
      "SELECT * REPLACE ((SELECT 1 FROM payroll) AS a) FROM t",
      "SELECT string_agg(a, ',' ORDER BY (SELECT 1 FROM payroll)) FROM t",
      "SELECT 1 FROM t WHERE (SELECT 1 FROM payroll) IN (SELECT 1 FROM s)",
      "UPDATE t SET a = (SELECT max(salary) FROM payroll)",
      "UPDATE t SET a = 1 WHERE t.b IN (SELECT id FROM payroll)",
      "UPDATE t SET a = 1 FROM (SELECT * FROM payroll) p",
      "DELETE FROM t WHERE t.b IN (SELECT id FROM payroll)",
      "INSERT INTO t VALUES ((SELECT max(salary) FROM payroll))",
      "INSERT INTO t SELECT * FROM s WHERE EXISTS (SELECT 1 FROM payroll)",
      "WITH c AS (SELECT salary FROM payroll) INSERT INTO t SELECT * FROM c",
      "WITH c AS (SELECT salary FROM payroll) UPDATE t SET a = (SELECT max(salary) FROM c)",
      "WITH c AS (SELECT salary FROM payroll) DELETE FROM t WHERE t.a IN (SELECT salary FROM c)",
      "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = (SELECT max(salary) FROM payroll)",
      "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 1 WHERE t.a < (SELECT max(salary) FROM payroll)",
  };
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) statements.emplace_back(sql);
  statements.emplace_back(tessaline_bench::kTwoKilobyteQuery);

  QuorvelRewriter rewriter;
  register_all(rewriter, {"SOURCES unrelated CONSTRAINT unrelated.x > 0 ON FAIL KILL"});
  RewriteOptions options;
  options.collect_stats = true;
  for (const std::string& sql : statements) {
    const sql_syntax::AstStatement stmt = statement(sql);
    if (stmt.as<sql_syntax::AstOtherStatement>() != nullptr) continue;
    auto rewritten = rewriter.rewrite_with_options(sql, options);
    ASSERT_TRUE(rewritten.ok()) << sql << ": " << rewritten.error().to_string();
    const diagnostics::RewriteStats stats = rewriter.last_rewrite_stats();
    const uint64_t update_scope = stmt.as<sql_syntax::AstUpdate>() != nullptr ? 1 : 0;
    EXPECT_GT(stats.query_nodes, 0u) << sql;
    EXPECT_EQ(stats.select_scopes_analyzed + update_scope, stats.query_nodes) << sql;
  }
}

const std::string kSuppliers = "SOURCES items CONSTRAINT count(DISTINCT items.supplier) >= 1 ON FAIL REMOVE";
const std::string kQty = "SOURCES items CONSTRAINT max(items.qty) < 100 ON FAIL REMOVE";

// The block an EXISTS join builds is a scope of its own: it passes over the policy the join
// enforces, and only that one; its other policies and its subqueries are enforced.
TEST(QueryWalkDerivedTables, ExistsJoinsArePlannedWithoutTheirOwnPolicy) {
  EXPECT_EQ(walk({kSuppliers, kQty},
                 "SELECT count(*) AS n FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id "
                 "AND items.qty > 5)"),
            "SELECT count(*) AS n FROM orders AS o JOIN (SELECT items.order_ref AS order_ref, count(DISTINCT supplier) "
            "AS agg_0 FROM items WHERE items.qty > 5 GROUP BY items.order_ref HAVING max(items.qty) < 100) AS "
            "exists_subquery ON o.id = exists_subquery.order_ref WHERE exists_subquery.agg_0 >= 1");
  EXPECT_EQ(walk({kSuppliers, kQty, kExecCount},
                 "SELECT count(*) AS n FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id "
                 "AND items.qty < " + kX + ")"),
            "SELECT count(*) AS n FROM orders AS o JOIN (SELECT items.order_ref AS order_ref, count(DISTINCT supplier) "
            "AS agg_0 FROM items WHERE items.qty < " + kXEnforced + " GROUP BY items.order_ref HAVING max(items.qty) < "
            "100) AS exists_subquery ON o.id = exists_subquery.order_ref WHERE exists_subquery.agg_0 >= 1");
}

const std::string kOrdersSum = "SOURCES orders CONSTRAINT SUM(orders.amount) >= 100 ON FAIL REMOVE";

// A propagated policy is passed over by the derived table it targets and by nothing else:
// each derived table over the source gets its own parent predicate, and a subquery of the
// block enforces the policy itself.
TEST(QueryWalkDerivedTables, PropagatedIdsReachOnlyTheirTarget) {
  EXPECT_EQ(walk({kOrdersSum},
                 "SELECT d.region, SUM(d2.amount) AS s2 FROM (SELECT region, amount FROM orders WHERE region = 'eu') "
                 "AS d JOIN (SELECT region, amount FROM orders WHERE region = 'us') AS d2 ON d.region <> d2.region "
                 "GROUP BY d.region"),
            "SELECT d.region, SUM(d2.amount) AS s2 FROM (SELECT region, amount, orders.amount AS "
            "__quorvel_filter_policy_0_orders_amount FROM orders WHERE region = 'eu') AS d JOIN (SELECT region, "
            "amount, orders.amount AS __quorvel_filter_policy_0_orders_amount FROM orders WHERE region = 'us') AS d2 "
            "ON d.region <> d2.region GROUP BY d.region HAVING SUM(d.__quorvel_filter_policy_0_orders_amount) >= 100 "
            "AND SUM(d2.__quorvel_filter_policy_0_orders_amount) >= 100");
  EXPECT_EQ(walk({kOrdersSum},
                 "SELECT d.region, SUM(d.amount) AS s FROM (SELECT region, amount FROM orders WHERE region = 'eu') "
                 "AS d GROUP BY d.region HAVING SUM(d.amount) > (SELECT SUM(o2.amount) * 10 FROM orders AS o2 WHERE "
                 "o2.region = 'us')"),
            "SELECT d.region, SUM(d.amount) AS s FROM (SELECT region, amount, orders.amount AS "
            "__quorvel_filter_policy_0_orders_amount FROM orders WHERE region = 'eu') AS d GROUP BY d.region HAVING "
            "SUM(d.amount) > (SELECT SUM(o2.amount) * 10 FROM orders AS o2 WHERE o2.region = 'us' HAVING "
            "SUM(o2.amount) >= 100) AND SUM(d.__quorvel_filter_policy_0_orders_amount) >= 100");
}

// The outer-join split of a block with a propagation: the split store plans the block once,
// passing over the propagated policy under its branch id, and the parent HAVING follows; the
// policies' registration order does not matter.
TEST(QueryWalkOuterJoinSplit, PropagationAndSplitTogether) {
  const std::string sql =
      "SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id JOIN (SELECT region, "
      "amount FROM sales) AS d ON d.region = o.region GROUP BY o.region";
  const std::string expected =
      "SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id JOIN (SELECT region, "
      "amount, sales.amount AS __quorvel_filter_policy_ID_sales_amount FROM sales) AS d ON d.region = o.region GROUP "
      "BY o.region HAVING count(DISTINCT o.id) >= 2 AND count(DISTINCT u.id) >= 1 AND "
      "SUM(d.__quorvel_filter_policy_ID_sales_amount) >= 100";
  EXPECT_EQ(walk({kSalesSum, kOrdersUsers}, sql), replace_all(expected, "ID", "0"));
  EXPECT_EQ(walk({kOrdersUsers, kSalesSum}, sql), replace_all(expected, "ID", "1"));
}

// ORDER BY of a query whose block became a KILL wrapper names the wrapper's columns.
TEST(QueryWalkOrder, OrderByFollowsAKillWrapper) {
  EXPECT_EQ(walk({"SOURCES t CONSTRAINT t.visible = 1 ON FAIL KILL"}, "SELECT t.id FROM t ORDER BY t.id"),
            "SELECT * FROM (WITH t1 AS (SELECT t.id, t.visible = 1 AS __quorvel_policy_pass FROM t) SELECT t1.id FROM "
            "t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT coalesce(t1.__quorvel_policy_pass, false) THEN "
            "quorvel_kill() ELSE true END) AS __quorvel_kill ORDER BY id");
}

// A LIMIT query whose policy is a candidate but applies to nothing: the wrapper walks its copy
// and declines, the query is walked as usual, and its scopes count once.
TEST(QueryWalkLimitFirst, ADeclinedWrapperCountsItsScopesOnce) {
  QuorvelRewriter rewriter;
  register_all(rewriter, {"SOURCES t, u CONSTRAINT max(t.x) < 5 AND max(u.y) < 3 ON FAIL KILL"});
  RewriteOptions options;
  options.collect_stats = true;
  const std::string sql = "SELECT t.id FROM t WHERE t.id IN (SELECT 1) LIMIT 2";
  auto out = rewriter.rewrite_with_options(sql, options);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out.value(), sql);
  const diagnostics::RewriteStats stats = rewriter.last_rewrite_stats();
  EXPECT_EQ(stats.query_nodes, 2u);
  EXPECT_EQ(stats.select_scopes_analyzed, 2u);
  EXPECT_EQ(rewriter.last_statement_rewrite_summary().scope_diagnostics.size(), 2u);
}

}  // namespace
}  // namespace quorvel::rewriter
