/*
 * Tests for the two semijoin rewrites of one SELECT block. rewrite_in_subqueries_as_joins_impl and
 * rewrite_exists_subqueries_as_joins_impl each replace a qualifying IN or EXISTS conjunct over a
 * policy table with a JOIN to a grouped derived table. Each returns the handled policy ids and one
 * SemijoinReplacement per replaced conjunct; the IN rewrite also returns ExtraVktFilter entries,
 * which apply_in_semijoin_policy_filters turns into WHERE, HAVING or handed-out conditions. The
 * rewrite helper parses a statement, runs one rewrite on its top select body, applies any IN
 * filters and prints the statement. Further tests pin the shapes left alone, error texts, join
 * placement, kept candidate lists and three helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/statement_reads.h"
#include "testing/sql_text.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using policy_store::PolicyId;
using tessaline::testing::reprint;
using tessaline::testing::reprint_expr;

// Selects which of the two rewrites rewrite() runs.
enum class Kind { In, Exists };

// What one rewrite did to a block: its printed SQL ("error: <text>" on an error), the handled
// ids (ascending) and the replacements.
struct Outcome {
  // The printed statement after the rewrite, or "error: <text>" with every list left empty.
  std::string sql;
  std::vector<PolicyId> handled;
  std::vector<SemijoinReplacement> replacements;
  // Filled only by the IN rewrite; the EXISTS rewrite places its comparison itself.
  std::vector<ExtraVktFilter> filters;
};

// A rewriter holding `fillers` policies on an unrelated table, then `policies` in order (so the
// first of them gets the id `fillers`).
void register_all(QuorvelRewriter& rewriter, const std::vector<std::string>& policies, size_t fillers = 0) {
  // Fillers sit on table unrelated, which no query reads, so they only push the real policies' ids
  // up. With fillers = 3 the first policy is 3, as the alias __quorvel_filter_in_metric_3 in
  // MendedGoldens shows.
  for (size_t i = 0; i < fillers; ++i) {
    rewriter.register_policy(policy_from_text("SOURCES unrelated CONSTRAINT unrelated.v > 0 ON FAIL REMOVE"));
  }
  for (const std::string& text : policies) rewriter.register_policy(policy_from_text(text));
}

// Copies the set into a vector and sorts it, so comparisons with expected id lists do not depend
// on the set's iteration order.
std::vector<PolicyId> sorted(const PolicyIdSet& ids) {
  std::vector<PolicyId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs one rewrite on the query's SELECT body; with `apply_filters` the IN rewrite's filters
// are applied as the walk applies them (WHERE form, the block's aggregation as it then stands).
Outcome rewrite(Kind kind, const std::vector<std::string>& policies, std::string_view sql, size_t fillers = 0,
                bool apply_filters = true) {
  // A new rewriter on each call, so ids always start at 0 and no registration carries over between
  // cases.
  QuorvelRewriter rewriter;
  register_all(rewriter, policies, fillers);
  sql_syntax::AstStatement stmt = statement(sql);
  // block is a reference into stmt, so the rewrite changes stmt in place and sql_text(stmt) below
  // prints the result. The statement must be a query whose body is a plain select block.
  auto& block = *stmt.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
  Outcome out;
  if (kind == Kind::Exists) {
    auto joined = rewriter.rewrite_exists_subqueries_as_joins_impl(block);
    if (!joined) return Outcome{"error: " + joined.error().to_string(), {}, {}, {}};
    out.handled = sorted(joined.value().handled);
    out.replacements = joined.value().replacements;
  } else {
    auto joined = rewriter.rewrite_in_subqueries_as_joins_impl(block);
    if (!joined) return Outcome{"error: " + joined.error().to_string(), {}, {}, {}};
    out.handled = sorted(joined.value().handled);
    // The IN replacements come as a range, not a vector, so they are copied element by element.
    out.replacements.assign(joined.value().replacements.begin(), joined.value().replacements.end());
    out.filters = joined.value().filters;
    if (apply_filters && !out.filters.empty()) {
      RewriteContext context;
      // Aggregation is judged on the block as the IN rewrite left it, using id 0. This flag picks
      // between the filter forms that ApplyInSemijoinPolicyFilters covers.
      const bool aggregates =
          sql::SelectAnalysis::from_select_with_id(block, 0, rewriter.aggregate_registry()).is_aggregate;
      // A new context, so filters handed out by an earlier call cannot be present.
      auto applied = apply_in_semijoin_policy_filters(block, out.filters, aggregates, context);
      if (!applied) return Outcome{"error: " + applied.error().to_string(), {}, {}, {}};
    }
  }
  out.sql = sql_text(stmt);
  return out;
}

// Remove, with an aggregate side compared to a constant: the shape the IN rewrite accepts.
const std::string kSumQty = "SOURCES items CONSTRAINT SUM(items.qty) > 100 ON FAIL REMOVE";
// Remove with COUNT(DISTINCT ...). It serves the EXISTS cases and is also accepted by the IN
// rewrite.
const std::string kSuppliers = "SOURCES items CONSTRAINT COUNT(DISTINCT items.supplier) >= 3 ON FAIL REMOVE";

// IN with 3 fillers: the subquery is grouped by its item, the policy aggregate is projected under
// an id-numbered alias, the IN becomes an ON equality, and the applied filter lands in WHERE.
// EXISTS with 2 fillers: the correlation items.order_ref = o.id becomes both the grouping key and
// the ON condition, items.qty > 5 stays inside, and the aggregate alias is agg_0 whatever the id.
TEST(InExistsJoins, MendedGoldens) {
  const Outcome in =
      rewrite(Kind::In, {kSumQty}, "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)", 3);
  EXPECT_EQ(in.sql,
            "SELECT o.id FROM orders AS o JOIN (SELECT order_ref, SUM(items.qty) AS __quorvel_filter_in_metric_3 FROM "
            "items GROUP BY order_ref) AS in_subquery ON o.id = in_subquery.order_ref WHERE "
            "in_subquery.__quorvel_filter_in_metric_3 > 100");
  EXPECT_EQ(in.handled, std::vector<PolicyId>{3});
  ASSERT_EQ(in.filters.size(), 1u);
  EXPECT_EQ(in.filters[0], (ExtraVktFilter{"__quorvel_filter_in_agg_3", "in_subquery", "__quorvel_filter_in_metric_3",
                                           "100", ">"}));

  const Outcome exists = rewrite(
      Kind::Exists, {kSuppliers},
      "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id AND "
      "items.qty > 5)",
      2);
  EXPECT_EQ(exists.sql,
            "SELECT o.id FROM orders AS o JOIN (SELECT items.order_ref AS order_ref, COUNT(DISTINCT supplier) AS agg_0 "
            "FROM items WHERE items.qty > 5 GROUP BY items.order_ref) AS exists_subquery ON o.id = "
            "exists_subquery.order_ref WHERE exists_subquery.agg_0 >= 3");
  EXPECT_EQ(exists.handled, std::vector<PolicyId>{2});
}

// When each rewrite applies (and when the conjunct stays exactly as written).
// The conjuncts a rewrite keeps come back joined as rebuild_and joins them, an OR operand that
// a builder left without parentheses grouped; so do the conditions an EXISTS subquery keeps.
TEST(InExistsJoins, KeptConjunctsAreJoinedAsRebuildAndJoinsThem) {
  using sql_syntax::AstBinaryOp;
  using sql_syntax::AstExpr;
  using Op = sql_syntax::AstBinaryOperator;
  // Builds an OR node without the grouping node a parser would add, as a builder might leave it.
  const auto bare_or = [](const char* left, const char* right) {
    return AstExpr(AstBinaryOp(expr(left), Op::Or, expr(right)));
  };
  // Expected conjunct lists are built by rebuild_and itself, so the test checks that the rewrite
  // used it rather than fixing the parenthesising by hand.
  const auto joined = [](AstExpr first, AstExpr second) {
    std::vector<AstExpr> conjuncts;
    conjuncts.push_back(std::move(first));
    conjuncts.push_back(std::move(second));
    return *rebuild_and(std::move(conjuncts));
  };
  for (const Kind kind : {Kind::In, Kind::Exists}) {
    QuorvelRewriter rewriter;
    register_all(rewriter, {"SOURCES items CONSTRAINT COUNT(DISTINCT items.supplier) >= 3 ON FAIL REMOVE"});
    sql_syntax::AstStatement stmt =
        statement(kind == Kind::In ? "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)"
                                   : "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE "
                                     "items.order_ref = o.id)");
    auto& block = *stmt.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
    // (o.a = 1 OR o.b = 2) AND <semijoin> AND o.c > 3, left-deep, the OR node bare.
    block.selection = AstBinaryOp(AstBinaryOp(bare_or("o.a = 1", "o.b = 2"), Op::And, std::move(*block.selection)),
                                  Op::And, expr("o.c > 3"));
    // The kept conjuncts are the OR and o.c > 3, with the semijoin between them removed.
    const AstExpr kept = joined(bare_or("o.a = 1", "o.b = 2"), expr("o.c > 3"));
    if (kind == Kind::In) {
      // The IN rewrite's filters are not applied here, so the WHERE holds exactly the kept
      // conjuncts.
      ASSERT_TRUE(rewriter.rewrite_in_subqueries_as_joins_impl(block).ok());
      EXPECT_EQ(*block.selection, kept);
      continue;
    }
    // Reaches the EXISTS node as the right operand of the inner AND, before the rewrite reshapes
    // the tree.
    auto& exists = *block.selection->as<AstBinaryOp>()->left->as<AstBinaryOp>()->right->as<sql_syntax::AstExists>();
    auto& inner = *exists.subquery->body->as<sql_syntax::AstSelectBlock>();
    // The inner WHERE becomes correlation AND bare OR AND price, left-deep. The correlation moves
    // into the grouping and the ON condition, and the other two must come back joined the way
    // rebuild_and joins them.
    inner.selection = AstBinaryOp(AstBinaryOp(std::move(*inner.selection), Op::And, bare_or("items.qty > 1", "items.qty < 0")),
                                  Op::And, expr("items.price > 2"));
    const AstExpr inner_kept = joined(bare_or("items.qty > 1", "items.qty < 0"), expr("items.price > 2"));
    ASSERT_TRUE(rewriter.rewrite_exists_subqueries_as_joins_impl(block).ok());
    // The policy's filter is ANDed after the kept conjuncts.
    const auto* top = block.selection->as<AstBinaryOp>();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(*top->left, kept);
    // The derived table is the last join of the first FROM entry, where the rewrite appended it.
    const auto* derived = block.from.front().joins.back().relation.as<sql_syntax::AstDerivedTable>();
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(*derived->subquery->body->as<sql_syntax::AstSelectBlock>()->selection, inner_kept);
  }
}

// Each case runs one rewrite with no fillers, so a rewritten IN names metric_0. An empty expected
// string means the printed statement equals the reprinted input and no replacement or handled id
// is reported; otherwise exactly one replacement is reported.
TEST(InExistsJoins, Applicability) {
  struct Case {
    Kind kind;
    std::string policy;
    std::string sql;
    std::string expected;  // empty: the block is unchanged and nothing is reported
  };
  const std::string outer = "SELECT o.id FROM orders AS o WHERE ";
  const std::string in_join = "SELECT o.id FROM orders AS o JOIN (";
  const std::string in_tail =
      ") AS in_subquery ON o.id = in_subquery.order_ref WHERE in_subquery.__quorvel_filter_in_metric_0 > 100";
  // The IN rewrite leaves these alone: a row limit or offset, grouping other than by the item
  // alone, rollups, HAVING without grouping, an aggregate or window item, unnest, sampling
  // anywhere inside, QUALIFY, DISTINCT ON, a star, a set operation, NOT IN, a parenthesised or
  // OR-ed conjunct, a table without a policy, and policies that are not Remove with an aggregate
  // compared to a constant. In the rewritten shapes, DISTINCT without GROUP BY becomes grouping on
  // the item, DISTINCT with GROUP BY is kept, and a table alias qualifies the policy aggregate.
  const Case cases[] = {
      // IN: the subquery's shape decides (mend 10).
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items ORDER BY qty DESC LIMIT 2)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items LIMIT 2)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items OFFSET 1)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items FETCH FIRST 2 ROWS ONLY)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items GROUP BY order_ref, supplier)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items GROUP BY supplier)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items GROUP BY ALL)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items GROUP BY order_ref WITH ROLLUP)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items GROUP BY ROLLUP (order_ref))", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items HAVING count(*) > 1)", ""},
      {Kind::In, kSumQty, outer + "o.amount IN (SELECT max(items.qty) FROM items WHERE items.qty < 20)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT row_number() OVER () FROM items)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT unnest(refs) FROM items)", ""},
      // A sampled subquery, or one holding a sampled read, stays: the join would read other rows.
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items USING SAMPLE 10%)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items TABLESAMPLE 10%)", ""},
      {Kind::In, kSumQty,
       outer + "o.id IN (SELECT order_ref FROM items WHERE qty IN (SELECT qty FROM stock USING SAMPLE 5))", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT 1 + UNNEST([order_ref, 2]) FROM items)", ""},
      {Kind::In, kSumQty,
       outer + "o.id IN (SELECT order_ref FROM items QUALIFY row_number() OVER (PARTITION BY supplier ORDER BY qty "
               "DESC) = 1)",
       ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT DISTINCT ON (supplier) order_ref FROM items)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT * FROM items)", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items UNION SELECT 1)", ""},
      {Kind::In, kSumQty, outer + "o.id NOT IN (SELECT order_ref FROM items)", ""},
      {Kind::In, kSumQty, outer + "(o.id IN (SELECT order_ref FROM items))", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items) OR o.id = 1", ""},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM other)", ""},
      // The policy: Remove only, with an aggregate side (mend 10 d).
      {Kind::In, "SOURCES items CONSTRAINT SUM(items.qty) > 100 ON FAIL KILL",
       outer + "o.id IN (SELECT order_ref FROM items)", ""},
      {Kind::In, "SOURCES items CONSTRAINT SUM(items.qty) > 100 ON FAIL UDF f",
       outer + "o.id IN (SELECT order_ref FROM items)", ""},
      {Kind::In, "SOURCES items CONSTRAINT items.qty > 5 ON FAIL REMOVE",
       outer + "o.id IN (SELECT order_ref FROM items)", ""},
      {Kind::In, "SOURCES items CONSTRAINT items.qty > 5 AND items.supplier <> 2 ON FAIL REMOVE",
       outer + "o.id IN (SELECT order_ref FROM items)", ""},
      {Kind::In, "SOURCES items CONSTRAINT SUM(items.qty) + items.qty > 5 ON FAIL REMOVE",
       outer + "o.id IN (SELECT order_ref FROM items)", ""},
      // Shapes that are rewritten.
      {Kind::In, kSumQty, outer + "o.id IN (SELECT order_ref FROM items GROUP BY order_ref)",
       in_join + "SELECT order_ref, SUM(items.qty) AS __quorvel_filter_in_metric_0 FROM items GROUP BY order_ref" +
           in_tail},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT DISTINCT order_ref FROM items WHERE qty > 1)",
       in_join + "SELECT order_ref, SUM(items.qty) AS __quorvel_filter_in_metric_0 FROM items WHERE qty > 1 GROUP BY "
                 "order_ref" +
           in_tail},
      {Kind::In, kSumQty,
       outer + "o.id IN (SELECT DISTINCT order_ref FROM items GROUP BY order_ref HAVING count(*) > 1)",
       in_join + "SELECT DISTINCT order_ref, SUM(items.qty) AS __quorvel_filter_in_metric_0 FROM items GROUP BY "
                 "order_ref HAVING count(*) > 1" +
           in_tail},
      {Kind::In, kSumQty, outer + "o.id IN (SELECT i.order_ref FROM items AS i)",
       in_join + "SELECT i.order_ref, SUM(i.qty) AS __quorvel_filter_in_metric_0 FROM items AS i GROUP BY "
                 "i.order_ref" +
           in_tail},
      {Kind::In, "SOURCES items CONSTRAINT count(*) >= 2 ON FAIL REMOVE",
       outer + "o.id IN (SELECT order_ref FROM items)",
       in_join + "SELECT order_ref, count(*) AS __quorvel_filter_in_metric_0 FROM items GROUP BY order_ref) AS "
                 "in_subquery ON o.id = in_subquery.order_ref WHERE in_subquery.__quorvel_filter_in_metric_0 >= 2"},

      // EXISTS: one plain table, nothing that the grouping would change (mend 13).
      {Kind::Exists, kSuppliers,
       outer + "EXISTS (WITH x AS (SELECT 1) SELECT 1 FROM items WHERE items.order_ref = o.id)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id ORDER BY 1)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id LIMIT 1)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id OFFSET 1)", ""},
      {Kind::Exists, kSuppliers,
       outer + "EXISTS (SELECT 1 FROM items JOIN sup ON sup.id = items.supplier AND sup.ok WHERE items.order_ref = "
               "o.id)",
       ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items, sup WHERE items.order_ref = o.id)", ""},
      {Kind::Exists, kSuppliers,
       outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id GROUP BY items.supplier HAVING count(*) >= 2)",
       ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id HAVING true)", ""},
      {Kind::Exists, kSuppliers,
       outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id QUALIFY row_number() OVER () = 1)", ""},
      {Kind::Exists, kSuppliers,
       outer + "EXISTS (SELECT DISTINCT ON (supplier) supplier FROM items WHERE items.order_ref = o.id)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT count(*) FROM items WHERE items.order_ref = o.id)", ""},
      {Kind::Exists, kSuppliers,
       outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id USING SAMPLE 10%)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items TABLESAMPLE 10% WHERE items.order_ref = o.id)",
       ""},
      {Kind::Exists, kSuppliers,
       outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty IN (SELECT qty FROM stock "
               "USING SAMPLE 5))",
       ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM read_csv('x') WHERE items.order_ref = o.id)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM (SELECT * FROM items) AS i WHERE i.order_ref = o.id)",
       ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items UNION SELECT 2)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items)", ""},
      {Kind::Exists, kSuppliers, outer + "NOT EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id)", ""},
      {Kind::Exists, kSuppliers, outer + "(EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id))", ""},
      // The correlation must be an equality with exactly one side on the policy table.
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE items.qty > o.amount)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE o.cust_id = o.id)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE order_ref = o.id)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = items.supplier)", ""},
      // Inside the subquery an aliased table is its alias: the table's name qualifies nothing of it.
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items AS it WHERE items.order_ref = o.id)", ""},
      // A bare column on the other side may be the table's own.
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = id)", ""},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items AS it WHERE it.order_ref = abs(id))", ""},
      // A policy table the outer block also reads is never the EXISTS policy table.
      {Kind::Exists, kSuppliers,
       "SELECT o.id FROM orders AS o, items WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id)", ""},
      {Kind::Exists, "SOURCES items CONSTRAINT COUNT(DISTINCT items.supplier) >= 3 ON FAIL KILL",
       outer + "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id)", ""},
      // Shapes that are rewritten: DISTINCT, the prefix heuristic with the table's alias kept.
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT DISTINCT * FROM items WHERE o.id = items.order_ref)",
       "SELECT o.id FROM orders AS o JOIN (SELECT items.order_ref AS order_ref, COUNT(DISTINCT supplier) AS agg_0 FROM "
       "items GROUP BY items.order_ref) AS exists_subquery ON o.id = exists_subquery.order_ref WHERE "
       "exists_subquery.agg_0 >= 3"},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items AS \"It\" WHERE o.id = it.order_ref)",
       "SELECT o.id FROM orders AS o JOIN (SELECT it.order_ref AS order_ref, COUNT(DISTINCT supplier) AS agg_0 FROM "
       "items AS \"It\" GROUP BY it.order_ref) AS exists_subquery ON o.id = exists_subquery.order_ref WHERE "
       "exists_subquery.agg_0 >= 3"},
      {Kind::Exists, kSuppliers, outer + "EXISTS (SELECT 1 FROM items AS it WHERE i_ref = o.id AND it.qty > 0)",
       "SELECT o.id FROM orders AS o JOIN (SELECT i_ref AS i_ref, COUNT(DISTINCT supplier) AS agg_0 FROM items AS it "
       "WHERE it.qty > 0 GROUP BY i_ref) AS exists_subquery ON o.id = exists_subquery.i_ref WHERE "
       "exists_subquery.agg_0 >= 3"},
  };
  // The EXISTS rewrite leaves these alone: a CTE, ORDER BY, LIMIT, OFFSET, a join or second table,
  // grouping or HAVING, QUALIFY, DISTINCT ON, an aggregate item, sampling, a table function or
  // derived table, a set operation, a missing correlation, NOT, parentheses and a Kill policy.
  // Unchanged cases are compared against reprint(c.sql), so only the printer's normal formatting
  // may differ from the input.
  for (const Case& c : cases) {
    const Outcome out = rewrite(c.kind, {c.policy}, c.sql);
    if (c.expected.empty()) {
      EXPECT_EQ(out.sql, reprint(c.sql)) << c.sql;
      EXPECT_TRUE(out.replacements.empty() && out.handled.empty()) << c.sql;
    } else {
      EXPECT_EQ(out.sql, c.expected) << c.sql;
      EXPECT_EQ(out.replacements.size(), 1u) << c.sql;
    }
  }
}

// These failures come back through the result rather than as an unchanged block: a query without
// FROM for either rewrite, an IN policy whose top operator is AND rather than a comparison, and
// EXISTS policies that are not a comparison or whose compared side is not an aggregate call.
TEST(InExistsJoins, Errors) {
  struct Case {
    Kind kind;
    std::string policy;
    std::string sql;
    std::string error;
  };
  const std::string form = "error: unsupported query form: ";
  const Case cases[] = {
      {Kind::In, kSumQty, "SELECT 1 WHERE 1 IN (SELECT order_ref FROM items)",
       form + "IN rewrite requires a FROM clause"},
      {Kind::In, "SOURCES items CONSTRAINT SUM(items.qty) > 1 AND count(*) > 2 ON FAIL REMOVE",
       "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)",
       form + "partial-push policy constraint uses unsupported comparison operator"},
      {Kind::Exists, kSuppliers, "SELECT 1 WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = 1)",
       form + "EXISTS rewrite requires a FROM clause"},
      {Kind::Exists, "SOURCES items CONSTRAINT bool_and(items.qty > 0) ON FAIL REMOVE",
       "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id)",
       form + "EXISTS policy constraint must be a comparison"},
      {Kind::Exists, "SOURCES items CONSTRAINT COUNT(*) + 1 > 5 ON FAIL REMOVE",
       "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id)",
       form + "EXISTS policy constraint must use an aggregate"},
      {Kind::Exists, "SOURCES items CONSTRAINT items.qty < 100 ON FAIL REMOVE",
       "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id)",
       form + "EXISTS policy constraint must use an aggregate"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.kind, {c.policy}, c.sql).sql, c.error) << c.sql;
}

// Every replaced conjunct is reported with its position, policy and join (mend 14); joins go
// to the FROM entry their ON condition names (mend 18).
TEST(InExistsJoins, ReportsPositionsAndPlacesJoins) {
  // Policy 0 is kSuppliers and policy 1 is kSumQty. The WHERE conjuncts are numbered 0 to 3. The
  // EXISTS rewrite replaces conjunct 1, correlated on c, and conjunct 3, on o, both with policy 0.
  // Customers is FROM entry 1, whose nation join sits at index 0, so its new join goes to index 1;
  // orders is entry 0 with no joins, so its join goes to index 0.
  const std::vector<std::string> policies = {kSuppliers, kSumQty};  // ids 0 and 1
  const std::string sql =
      "SELECT o.id FROM orders AS o, customers AS c JOIN nation ON nation.id = c.nation WHERE o.amount > 0 AND "
      "EXISTS (SELECT 1 FROM items WHERE items.order_ref = c.id) AND c.id IN (SELECT order_ref FROM items) AND "
      "EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id)";
  const Outcome exists = rewrite(Kind::Exists, policies, sql);
  EXPECT_EQ(exists.replacements, (std::vector<SemijoinReplacement>{{1, 0, 1, 1}, {3, 0, 0, 0}}));
  EXPECT_EQ(exists.handled, std::vector<PolicyId>{0});

  // The IN rewrite, on what the EXISTS rewrite left, chooses policy 0 (the first Remove
  // candidate) and appends after the EXISTS join of entry 1. (Two joins of one kind share
  // their fixed alias, which the database refuses; this case is about positions.)
  QuorvelRewriter rewriter;
  register_all(rewriter, policies);
  sql_syntax::AstStatement stmt = statement(sql);
  auto& block = *stmt.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
  ASSERT_TRUE(rewriter.rewrite_exists_subqueries_as_joins_impl(block).ok());
  // After the EXISTS rewrite the conjuncts are o.amount > 0 and then the IN, so the IN is conjunct
  // 1. It is placed in customers' entry after nation and the EXISTS join, at join index 2.
  auto in = rewriter.rewrite_in_subqueries_as_joins_impl(block);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(std::vector<SemijoinReplacement>(in.value().replacements.begin(), in.value().replacements.end()),
            (std::vector<SemijoinReplacement>{{1, 0, 1, 2}}));
  // The IN join adds no WHERE filter because its filters are not applied here; the two EXISTS
  // comparisons follow the kept conjuncts.
  EXPECT_EQ(sql_text(stmt),
            "SELECT o.id FROM orders AS o JOIN (SELECT items.order_ref AS order_ref, COUNT(DISTINCT supplier) AS agg_0 "
            "FROM items GROUP BY items.order_ref) AS exists_subquery ON o.id = exists_subquery.order_ref, customers AS "
            "c JOIN nation ON nation.id = c.nation JOIN (SELECT items.order_ref AS order_ref, COUNT(DISTINCT supplier) "
            "AS agg_0 FROM items GROUP BY items.order_ref) AS exists_subquery ON c.id = exists_subquery.order_ref JOIN "
            "(SELECT order_ref, COUNT(DISTINCT items.supplier) AS __quorvel_filter_in_metric_0 FROM items GROUP BY "
            "order_ref) AS in_subquery ON c.id = in_subquery.order_ref WHERE o.amount > 0 AND exists_subquery.agg_0 "
            ">= 3 AND exists_subquery.agg_0 >= 3");

  // The IN join's entry: an alias first, then a table name (even a joined one, even one the
  // query aliases), else the last.
  struct Case {
    std::string x;
    size_t from;
    size_t join;
  };
  // o.id matches entry 0 by alias, and sales.id and t.id match entry 1 through its table and its
  // joined table. orders.id matches entry 0 even though the query aliases it o. n.id matches entry
  // 2 by alias, and main.t.id, a bare id and an unknown qualifier fall back to the last entry, 2.
  // The join index is always the number of joins the entry already holds.
  const Case placements[] = {{"o.id", 0, 0},      {"sales.id", 1, 1}, {"t.id", 1, 1}, {"orders.id", 0, 0},
                             {"main.t.id", 2, 1}, {"n.id", 2, 1},     {"id", 2, 1},   {"x.id", 2, 1}};
  for (const Case& c : placements) {
    const Outcome out = rewrite(Kind::In, {kSumQty},
                                "SELECT 1 FROM orders AS o, sales JOIN t ON true, nation AS n JOIN y ON true WHERE " +
                                    c.x + " IN (SELECT order_ref FROM items)");
    EXPECT_EQ(out.replacements, (std::vector<SemijoinReplacement>{{0, 0, c.from, c.join}})) << c.x;
  }
}

// The join column of an IN subquery's item: its alias, its column, or the alias a wrapper
// would give it (mend 11).
TEST(InExistsJoins, InJoinColumn) {
  // An aliased item joins on its alias, and quoted aliases and quoted columns keep their quotes.
  // An expression gets a generated alias built from its text. GROUP BY uses the item without its
  // alias: the text up to " AS ", or the whole item when find returns npos, reprinted as an
  // expression.
  struct Case {
    std::string item;
    std::string projection;
    std::string join_column;
  };
  const Case cases[] = {
      {"order_ref AS k", "order_ref AS k", "k"},
      {"items.order_ref AS \"K x\"", "items.order_ref AS \"K x\"", "\"K x\""},
      {"items.\"Order_Ref\"", "items.\"Order_Ref\"", "\"Order_Ref\""},
      {"upper(order_ref)", "upper(order_ref) AS upper_order_ref", "upper_order_ref"},
      {"order_ref + 0", "order_ref + 0 AS \"order_ref_+_0\"", "\"order_ref_+_0\""},
  };
  for (const Case& c : cases) {
    const Outcome out =
        rewrite(Kind::In, {kSumQty}, "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT " + c.item + " FROM items)");
    EXPECT_EQ(out.sql, reprint("SELECT o.id FROM orders AS o JOIN (SELECT " + c.projection +
                               ", SUM(items.qty) AS __quorvel_filter_in_metric_0 FROM items GROUP BY " +
                               reprint_expr(c.item.substr(0, c.item.find(" AS "))) +
                               ") AS in_subquery ON o.id = in_subquery." + c.join_column +
                               " WHERE in_subquery.__quorvel_filter_in_metric_0 > 100"))
        << c.item;
  }
}

// A policy that also reads an outer table is not handled; the join still stands, and bare
// references to the join column name the outer table under its alias (mend 12).
TEST(InExistsJoins, InPolicyWithAnOuterSource) {
  // The policy also sources orders, so it is not handled, yet the join and its filter still go in.
  // Bare order_ref, in either case, is qualified with the outer alias where it is a direct
  // comparison operand; inside lower(...) it stays bare, as QualifyUnqualifiedColumn shows.
  const Outcome out = rewrite(Kind::In, {"SOURCES orders, items CONSTRAINT SUM(items.qty) > 100 ON FAIL REMOVE"},
                              "SELECT o.id FROM orders AS o WHERE order_ref > 1 AND (ORDER_REF < 9 OR lower(order_ref) "
                              "= 'x') AND o.id IN (SELECT order_ref FROM items)");
  EXPECT_TRUE(out.handled.empty());
  EXPECT_EQ(out.sql,
            "SELECT o.id FROM orders AS o JOIN (SELECT order_ref, SUM(items.qty) AS __quorvel_filter_in_metric_0 FROM "
            "items GROUP BY order_ref) AS in_subquery ON o.id = in_subquery.order_ref WHERE o.order_ref > 1 AND "
            "(o.order_ref < 9 OR lower(order_ref) = 'x') AND in_subquery.__quorvel_filter_in_metric_0 > 100");
  const Outcome unaliased = rewrite(Kind::In, {"SOURCES orders, items CONSTRAINT SUM(items.qty) > 100 ON FAIL REMOVE"},
                                    "SELECT orders.id FROM orders WHERE order_ref > 1 AND orders.id IN (SELECT "
                                    "order_ref FROM items)");
  // Without an alias, the outer table's own name does the qualifying.
  EXPECT_NE(unaliased.sql.find("WHERE orders.order_ref > 1 AND"), std::string::npos) << unaliased.sql;
}

// The policy's own table read by the outer block and the subquery: every bare reference the
// block makes to the join column names the outer table, the IN's operand, the projection, the
// grouping and HAVING included, or the database finds it ambiguous.
TEST(InExistsJoins, BareJoinColumnOfTheSameTable) {
  // The outer block and the subquery both read items, so after the join every bare order_ref in
  // the projection, the ON side, GROUP BY and HAVING names items. max(qty) does not use the join
  // column and stays bare.
  const Outcome out =
      rewrite(Kind::In, {kSumQty},
              "SELECT order_ref, max(qty) FROM items WHERE order_ref IN (SELECT order_ref FROM items GROUP BY "
              "order_ref) GROUP BY order_ref HAVING order_ref > 0");
  EXPECT_EQ(out.sql,
            "SELECT items.order_ref, max(qty) FROM items JOIN (SELECT order_ref, SUM(items.qty) AS "
            "__quorvel_filter_in_metric_0 FROM items GROUP BY order_ref) AS in_subquery ON items.order_ref = "
            "in_subquery.order_ref WHERE in_subquery.__quorvel_filter_in_metric_0 > 100 GROUP BY items.order_ref "
            "HAVING items.order_ref > 0");
}

// In an aggregating outer block both rewrites still put their comparison in WHERE, ahead of GROUP
// BY. The EXISTS correlation is used whichever side names the policy table, and the non-equality
// items.qty > o.amount stays in the derived table's WHERE.
TEST(InExistsJoins, FiltersInAggregatingAndCorrelatedBlocks) {
  // An aggregating outer block filters rows in WHERE as well (mend 8).
  EXPECT_EQ(rewrite(Kind::In, {kSumQty},
                    "SELECT o.region, count(*) FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items) GROUP BY "
                    "o.region HAVING count(*) > 0")
                .sql,
            "SELECT o.region, count(*) FROM orders AS o JOIN (SELECT order_ref, SUM(items.qty) AS "
            "__quorvel_filter_in_metric_0 FROM items GROUP BY order_ref) AS in_subquery ON o.id = "
            "in_subquery.order_ref WHERE in_subquery.__quorvel_filter_in_metric_0 > 100 GROUP BY o.region HAVING "
            "count(*) > 0");
  EXPECT_EQ(rewrite(Kind::Exists, {kSuppliers},
                    "SELECT o.region, count(*) FROM orders AS o WHERE o.amount > 1 AND EXISTS (SELECT 1 FROM items "
                    "WHERE o.id = items.order_ref AND items.qty > o.amount) GROUP BY o.region HAVING count(*) > 0")
                .sql,
            "SELECT o.region, count(*) FROM orders AS o JOIN (SELECT items.order_ref AS order_ref, COUNT(DISTINCT "
            "supplier) AS agg_0 FROM items WHERE items.qty > o.amount GROUP BY items.order_ref) AS exists_subquery ON "
            "o.id = exists_subquery.order_ref WHERE o.amount > 1 AND exists_subquery.agg_0 >= 3 GROUP BY o.region "
            "HAVING count(*) > 0");
}

// A block with nothing to rewrite keeps its WHERE node itself: nothing is copied or rebuilt.
TEST(InExistsJoins, UntouchedBlocksKeepTheirWhere) {
  // Twenty plain conjuncts make a large WHERE whose node identity is checked. The inputs cover no
  // subquery, a subquery on a table without a policy, one ruled out by LIMIT, an uncorrelated
  // EXISTS, and no WHERE at all, where the pointer stays null.
  QuorvelRewriter rewriter;
  register_all(rewriter, {kSumQty, kSuppliers});
  std::string where = "o.c0 > 0";
  for (int i = 1; i < 20; ++i) where += " AND o.c" + std::to_string(i) + " > 0";
  const std::string sqls[] = {
      "SELECT o.id FROM orders AS o WHERE " + where,
      "SELECT o.id FROM orders AS o WHERE " + where + " AND o.id IN (SELECT order_ref FROM other)",
      "SELECT o.id FROM orders AS o WHERE " + where + " AND o.id IN (SELECT order_ref FROM items LIMIT 1)",
      "SELECT o.id FROM orders AS o WHERE " + where + " AND EXISTS (SELECT 1 FROM items WHERE qty > 1)",
      "SELECT o.id FROM orders AS o",
  };
  for (const std::string& sql : sqls) {
    sql_syntax::AstStatement stmt = statement(sql);
    auto& block = *stmt.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
    const sql_syntax::AstExpr* before = block.selection.get();
    auto exists = rewriter.rewrite_exists_subqueries_as_joins_impl(block);
    auto in = rewriter.rewrite_in_subqueries_as_joins_impl(block);
    ASSERT_TRUE(exists.ok() && in.ok()) << sql;
    // Compares pointers, not text: the selection must be the very same node.
    EXPECT_EQ(block.selection.get(), before) << sql;
    EXPECT_TRUE(exists.value().replacements.empty() && in.value().replacements.empty()) << sql;
    EXPECT_EQ(sql_text(stmt), reprint(sql));
  }
}

// A conjunct's policy chosen from the request's kept candidates, narrowed to the block's
// tables, is the one the block's own lookup chooses; kept ids over fewer tables than the block
// reads are not used.
TEST(InExistsJoins, KeptCandidatesChooseAsTheLookupDoes) {
  // Two fillers put the six policies at ids 2 to 7: Remove on orders, Kill on items, Remove on
  // orders and items, kSumQty, kSuppliers, and Remove on lines.
  QuorvelRewriter rewriter;
  register_all(rewriter,
               {"SOURCES orders CONSTRAINT SUM(orders.amount) > 5 ON FAIL REMOVE",
                "SOURCES items CONSTRAINT items.ok = true ON FAIL KILL",
                "SOURCES orders, items CONSTRAINT SUM(items.qty) > 1 ON FAIL REMOVE",
                kSumQty, kSuppliers, "SOURCES lines CONSTRAINT COUNT(lines.id) >= 2 ON FAIL REMOVE"},
               2);
  const policy_store::PolicyStore& store = rewriter.policy_store();
  struct Case {
    Kind kind;
    std::string sql;
  };
  const Case cases[] = {
      {Kind::In, "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)"},
      {Kind::In, "SELECT c.id FROM customers AS c WHERE c.id IN (SELECT cust_ref FROM items WHERE qty > 1)"},
      {Kind::In, "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM lines) AND o.id IN "
                 "(SELECT order_ref FROM items)"},
      {Kind::In, "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM other)"},
      // The statement reads orders elsewhere: the policy on orders and items is not the block's.
      {Kind::In, "SELECT c.id, (SELECT MAX(o.id) FROM orders AS o) AS m FROM customers AS c WHERE c.id IN "
                 "(SELECT cust_ref FROM items)"},
      {Kind::Exists, "SELECT c.id FROM customers AS c WHERE EXISTS (SELECT 1 FROM items WHERE items.cust = c.id) "
                     "AND c.id IN (SELECT o.cust FROM orders AS o WHERE o.x IN (1, 2))"},
      {Kind::Exists, "SELECT c.id FROM customers AS c WHERE EXISTS (SELECT 1 FROM items WHERE items.cust = c.id)"},
      {Kind::Exists, "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM lines WHERE lines.o = o.id)"},
      {Kind::Exists, "SELECT i.id FROM items AS i WHERE EXISTS (SELECT 1 FROM items WHERE items.k = i.id)"},
  };
  // The printed block, handled ids and replaced conjuncts of one rewrite.
  const auto run = [&](const Case& c, const StatementCandidates* kept) {
    // Runs one rewrite with the given kept candidates, or with none. It describes the sorted
    // handled ids, each replaced conjunct's position and policy id, and the printed statement.
    sql_syntax::AstStatement stmt = statement(c.sql);
    auto& block = *stmt.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
    const auto describe = [](const auto& joined) -> std::string {
      if (!joined) return "error: " + joined.error().to_string();
      std::string text;
      for (const PolicyId id : sorted(joined.value().handled)) text += std::to_string(id) + ",";
      for (const SemijoinReplacement& r : joined.value().replacements) {
        text += " [" + std::to_string(r.conjunct_position) + " " + std::to_string(r.policy_id) + "]";
      }
      return text;
    };
    const std::string out = c.kind == Kind::In ? describe(rewriter.rewrite_in_subqueries_as_joins_impl(block, kept))
                                               : describe(rewriter.rewrite_exists_subqueries_as_joins_impl(block, kept));
    return out + " | " + sql_text(stmt);
  };
  size_t replaced = 0;
  for (const Case& c : cases) {
    // Kept candidates are built from every id the store's scope lookup yields for the tables the
    // whole statement reads, in the order the iterator gives them.
    const sql::StatementReads reads = sql::collect_statement_reads(statement(c.sql));
    StatementCandidates kept;
    kept.store = &store;
    kept.tables = &reads.tables;
    auto ids = store.candidate_scope_lookup(reads.tables, nullptr, false).iter();
    while (const std::optional<PolicyId> id = ids.next()) kept.ids.push_back(*id);
    // The reference run with no kept list, where the block looks up its own candidates.
    const std::string looked_up = run(c, nullptr);
    EXPECT_EQ(run(c, &kept), looked_up) << c.sql;
    if (looked_up.find('[') != std::string::npos) ++replaced;
    // With its ids taken away the kept lookup chooses nothing: the rewrite above did read them.
    StatementCandidates emptied = kept;
    // With no ids, the describe part is empty and the statement stays unchanged, which shows the
    // kept run above did use its ids rather than a lookup.
    emptied.ids.clear();
    EXPECT_EQ(run(c, &emptied), " | " + reprint(c.sql)) << c.sql;
    // Over fewer tables than the statement reads the block looks its candidates up itself.
    const sql::OrderedTableKeySet fewer;
    emptied.tables = &fewer;
    EXPECT_EQ(run(c, &emptied), looked_up) << c.sql;
    emptied.store = nullptr;
    emptied.tables = &reads.tables;
    EXPECT_EQ(run(c, &emptied), looked_up) << c.sql;
  }
  // At least seven of the nine cases must replace a conjunct, so the equalities above are not met
  // only by untouched blocks.
  EXPECT_GE(replaced, 7u);
}

// The filter the IN rewrite produces for a policy id: the agg and metric column names end in the
// id, and the alias is in_subquery.
ExtraVktFilter in_filter(PolicyId id, std::string threshold, std::string_view op) {
  const std::string n = std::to_string(id);
  return ExtraVktFilter{"__quorvel_filter_in_agg_" + n, "in_subquery", "__quorvel_filter_in_metric_" + n,
                        std::move(threshold), op};
}

// Filters for ids 3 and 4 are applied to a grouped block that has both WHERE and HAVING, and "!="
// prints as <>. The Where form appends the comparisons to the WHERE. HavingMax on an aggregating
// block wraps each metric in max() after the existing HAVING. HavingMax on a block that does not
// aggregate, and a row block under limit_inner, fall back to WHERE. None of these cases hands a
// filter outward.
TEST(ApplyInSemijoinPolicyFilters, Forms) {
  const ExtraVktFilter filters[] = {in_filter(3, "100", ">"), in_filter(4, "2", "!=")};
  const std::string grouped = "SELECT o.region FROM orders AS o WHERE o.id > 0 GROUP BY o.region HAVING count(*) > 1";
  struct Case {
    SemijoinFilterForm form;
    bool aggregates;
    bool limit_inner;
    std::string expected;
  };
  const Case cases[] = {
      {SemijoinFilterForm::Where, true, false,
       "SELECT o.region FROM orders AS o WHERE o.id > 0 AND in_subquery.__quorvel_filter_in_metric_3 > 100 AND "
       "in_subquery.__quorvel_filter_in_metric_4 <> 2 GROUP BY o.region HAVING count(*) > 1"},
      {SemijoinFilterForm::HavingMax, true, false,
       "SELECT o.region FROM orders AS o WHERE o.id > 0 GROUP BY o.region HAVING count(*) > 1 AND "
       "max(in_subquery.__quorvel_filter_in_metric_3) > 100 AND max(in_subquery.__quorvel_filter_in_metric_4) <> 2"},
      // The HAVING form is for aggregating blocks only.
      {SemijoinFilterForm::HavingMax, false, false,
       "SELECT o.region FROM orders AS o WHERE o.id > 0 AND in_subquery.__quorvel_filter_in_metric_3 > 100 AND "
       "in_subquery.__quorvel_filter_in_metric_4 <> 2 GROUP BY o.region HAVING count(*) > 1"},
      // Under a limit-first wrapper a row block still filters itself.
      {SemijoinFilterForm::Where, false, true,
       "SELECT o.region FROM orders AS o WHERE o.id > 0 AND in_subquery.__quorvel_filter_in_metric_3 > 100 AND "
       "in_subquery.__quorvel_filter_in_metric_4 <> 2 GROUP BY o.region HAVING count(*) > 1"},
  };
  for (const Case& c : cases) {
    sql_syntax::AstSelectBlock block = select(grouped);
    RewriteContext context;
    context.limit_inner = c.limit_inner;
    ASSERT_TRUE(apply_in_semijoin_policy_filters(block, filters, c.aggregates, context, c.form).ok());
    EXPECT_EQ(sql_text(block), c.expected);
    EXPECT_TRUE(context.semijoin_filters.empty());
  }
}

// Under a limit-first wrapper an aggregating block projects each group's value and hands the
// filter outward, numbered after the filters the context already holds.
TEST(ApplyInSemijoinPolicyFilters, HandsFiltersOutUnderALimit) {
  // Two filters are already in the context, so the new ones are numbered 2 and 3, both in the
  // projected alias and in the handed filter. The handed filter keeps the alias, metric, threshold
  // and op, with only agg_column renamed, and the block gains no WHERE or HAVING.
  sql_syntax::AstSelectBlock block = select("SELECT o.region FROM orders AS o GROUP BY o.region");
  RewriteContext context;
  context.limit_inner = true;
  context.semijoin_filters = {in_filter(0, "1", ">"), in_filter(1, "1", ">")};
  const ExtraVktFilter filters[] = {in_filter(3, "100", ">"), in_filter(4, "2", "<=")};
  ASSERT_TRUE(apply_in_semijoin_policy_filters(block, filters, true, context).ok());
  EXPECT_EQ(sql_text(block),
            "SELECT o.region, max(in_subquery.__quorvel_filter_in_metric_3) AS __quorvel_filter_filter_agg_2, "
            "max(in_subquery.__quorvel_filter_in_metric_4) AS __quorvel_filter_filter_agg_3 FROM orders AS o GROUP BY "
            "o.region");
  ASSERT_EQ(context.semijoin_filters.size(), 4u);
  EXPECT_EQ(context.semijoin_filters[2], (ExtraVktFilter{"__quorvel_filter_filter_agg_2", "in_subquery",
                                                         "__quorvel_filter_in_metric_3", "100", ">"}));
  EXPECT_EQ(context.semijoin_filters[3].agg_column, "__quorvel_filter_filter_agg_3");
  EXPECT_EQ(context.semijoin_filters[3].op, "<=");
}

// "!=" is accepted, but "<>" and LIKE are refused in either form. A threshold that does not parse
// fails with kind dialect_parse_failure. {&c.filter, 1} passes a one-element span.
TEST(ApplyInSemijoinPolicyFilters, Errors) {
  struct Case {
    ExtraVktFilter filter;
    SemijoinFilterForm form;
    std::string error;
  };
  const std::string unsupported =
      "unsupported query form: IN semijoin policy rewrite uses unsupported comparison operator";
  const Case cases[] = {
      {in_filter(0, "1", "<>"), SemijoinFilterForm::Where, unsupported},
      {in_filter(0, "1", "LIKE"), SemijoinFilterForm::Where, unsupported},
      {in_filter(0, "1", "LIKE"), SemijoinFilterForm::HavingMax, unsupported},
  };
  for (const Case& c : cases) {
    sql_syntax::AstSelectBlock block = select("SELECT count(*) FROM orders");
    RewriteContext context;
    auto status = apply_in_semijoin_policy_filters(block, {&c.filter, 1}, true, context, c.form);
    ASSERT_FALSE(status.ok()) << c.filter.op;
    EXPECT_EQ(status.error().to_string(), c.error);
  }
  sql_syntax::AstSelectBlock block = select("SELECT 1 FROM orders");
  RewriteContext context;
  const ExtraVktFilter bad = in_filter(0, "((", ">");
  auto status = apply_in_semijoin_policy_filters(block, {&bad, 1}, false, context);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind_code(), "dialect_parse_failure");
}

// A qualified column matches when its last qualifier equals the table name, ignoring case and any
// schema part, and never on a partial name. A bare column matches only through the prefix
// heuristic: i_ref and I_REF match, order_ref does not. Literals, calls and a lone table name
// never match. A schema-qualified policy table matches the fully qualified column.
TEST(InExistsJoinHelpers, ColumnMatchesPolicyTable) {
  struct Case {
    std::string expr;
    bool matches;
  };
  const Case cases[] = {{"items.order_ref", true}, {"\"Items\".x", true}, {"s.items.x", true},  {"i.x", false},
                        {"i_ref", true},           {"I_REF", true},       {"order_ref", false}, {"items", false},
                        {"1", false},              {"f(items.x)", false}, {"s.xitems.x", false}, {"items2.x", false}};
  for (const Case& c : cases) EXPECT_EQ(column_matches_policy_table(expr(c.expr), "items"), c.matches) << c.expr;
  EXPECT_TRUE(column_matches_policy_table(expr("s.items.x"), "s.items"));
}

TEST(InExistsJoinHelpers, QualifyUnqualifiedColumn) {
  // Only a bare k standing directly in a comparison is qualified, in either case and also inside
  // an OR. t.k, f(k), IN operands and the CAST are left as written.
  sql_syntax::AstExpr e = expr("k > 1 AND (K = 2 OR f(k) = 3) AND t.k = 4 AND k IN (k) AND CAST(k AS INT) = 5");
  qualify_unqualified_column_in_expr(e, sql_syntax::AstIdent::plain("k"), sql_syntax::AstIdent::plain("o"));
  EXPECT_EQ(sql_text(e), "o.k > 1 AND (o.k = 2 OR f(k) = 3) AND t.k = 4 AND k IN (k) AND CAST(k AS INT) = 5");
}

TEST(InExistsJoinHelpers, ReplaceAggregateWithExistsSubquery) {
  // Each aggregate in the comparison's arithmetic becomes exists_subquery.agg_0, so count and sum
  // here share the same column; sum(z) inside abs() is left as written.
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  sql_syntax::AstExpr e = expr("(count(x) + sum(y)) * 2 >= abs(sum(z))");
  replace_aggregate_with_exists_subquery(e, sql_syntax::AstIdent::plain("agg_0"), registry);
  EXPECT_EQ(sql_text(e), "(exists_subquery.agg_0 + exists_subquery.agg_0) * 2 >= abs(sum(z))");
}

}  // namespace
}  // namespace quorvel::rewriter
