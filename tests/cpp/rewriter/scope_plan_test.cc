/*
 * Tests how a SELECT block's policy filters are planned and applied: plan_select_rewrite decides
 * where each policy's predicate goes (a filtered table factor, a join's ON clause, WHERE, or an
 * action such as HAVING, a dimension join or a kill wrapper), and apply_select_rewrite_plan writes
 * that plan into the block. Most cases go through plan_and_apply, which builds a fresh store from
 * policy text, plans with an empty catalog, applies the plan and compares the rendered SQL and two
 * plan counters. Other tests pin that planned filters land on the join index recorded at planning,
 * and that planning_leaves_block_unchanged only passes over blocks that full planning would leave
 * unchanged.
 */
#include "quorvel-core/rewriter/scope_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/sql_syntax_corpus.h"
#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/statement_reads.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/select_scopes.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// Result of one plan and apply. The two counters keep their zero defaults when planning fails,
// because the error return happens before they are read.
struct Outcome {
  std::string sql;  // or "error: <text>"
  uint64_t skipped_pushdown = 0;
  size_t actions = 0;
};

// adjust runs before the analysis, so a context change such as limit_inner reaches both analysis
// and planning. An apply error still reports the plan's counters with the error text.
Outcome plan_and_apply(const std::vector<std::string>& policies, std::string_view query,
                       const std::function<void(RewriteContext&)>& adjust = nullptr) {
  policy_store::PolicyStore store;
  for (const std::string& text : policies) add_policy(store, text);
  sql_syntax::AstSelectBlock block = select(query);
  RewriteContext context;
  if (adjust) adjust(context);
  // Analysis is taken once from the block as written and its is_aggregate flag is handed to the
  // apply step.
  const auto analysis = sql::SelectAnalysis::from_select_with_id(block, 0, context.aggregate_registry);
  auto plan = plan_select_rewrite(store, policy::TableCatalog{}, nullptr, block, analysis, context, {});
  if (!plan.ok()) return {"error: " + plan.error().to_string()};
  Outcome out;
  out.skipped_pushdown = plan.value().diagnostics.skipped_pushdown;
  out.actions = plan.value().actions.size();
  auto applied = apply_select_rewrite_plan(block, std::move(plan).value(), analysis.is_aggregate, context, store,
                                           policy::TableCatalog{});
  out.sql = applied.ok() ? sql_text(block) : "error: " + applied.error().to_string();
  return out;
}

// Two row-level Remove policies on separate tables, used to show where each table's filter lands.
const std::string kA = "SOURCES a CONSTRAINT a.x > 0 ON FAIL REMOVE";
const std::string kB = "SOURCES b CONSTRAINT b.y > 0 ON FAIL REMOVE";

// The join type decides the placement: on inner, left and right joins one table's filter goes into
// ON and the other's into WHERE, with the preserved side's filter in WHERE; a full join wraps both
// sides in filtered subqueries; an anti join wraps its anti side. The counters can differ where
// the SQL has the same shape: the inner join gives 2 and 0, the left join 1 and 1. In the
// multi-source case the constraint names a but the query aliases it s, so the pushed form reads
// s.x < 9.
TEST(SelectScopePlan, WherePredicatesLand) {
  struct Case {
    std::vector<std::string> policies;
    const char* query;
    const char* sql;
    uint64_t skipped_pushdown;
    size_t actions;
  };
  const Case cases[] = {
      {{kA, kB}, "SELECT a.x FROM a JOIN b ON a.k = b.k", "SELECT a.x FROM a JOIN b ON a.k = b.k AND b.y > 0 WHERE a.x > 0",
       2, 0},
      {{kA, kB}, "SELECT a.x FROM a LEFT JOIN b ON a.k = b.k",
       "SELECT a.x FROM a LEFT JOIN b ON a.k = b.k AND b.y > 0 WHERE a.x > 0", 1, 1},
      {{kA, kB}, "SELECT a.x FROM a RIGHT JOIN b ON a.k = b.k",
       "SELECT a.x FROM a RIGHT JOIN b ON a.k = b.k AND a.x > 0 WHERE b.y > 0", 1, 1},
      {{kA, kB}, "SELECT a.x FROM a FULL OUTER JOIN b ON a.k = b.k",
       "SELECT a.x FROM (SELECT * FROM a WHERE a.x > 0) AS a FULL JOIN (SELECT * FROM b WHERE b.y > 0) AS b ON "
       "a.k = b.k",
       2, 0},
      {{kA, kB}, "SELECT a.x FROM a LEFT ANTI JOIN b ON a.k = b.k",
       "SELECT a.x FROM a LEFT ANTI JOIN (SELECT * FROM b WHERE b.y > 0) AS b ON a.k = b.k WHERE a.x > 0", 1, 1},
      // The table's own alias inside the filtered table.
      {{kA, kB}, "SELECT s.x FROM a AS s FULL OUTER JOIN b AS n ON s.k = n.k",
       "SELECT s.x FROM (SELECT * FROM a AS s WHERE s.x > 0) AS s FULL JOIN (SELECT * FROM b AS n WHERE n.y > 0) "
       "AS n ON s.k = n.k",
       2, 0},
      // Pushed into one occurrence of two: filtered at the scope level as well.
      {{kA}, "SELECT a.x FROM a LEFT JOIN a AS a2 ON a.k = a2.k",
       "SELECT a.x FROM a LEFT JOIN a AS a2 ON a.k = a2.k AND a2.x > 0 WHERE a.x > 0 AND a2.x > 0", 0, 1},
      {{kA}, "SELECT x FROM a", "SELECT x FROM a WHERE a.x > 0", 0, 1},
      {{kA, kB}, "SELECT a.x FROM a CROSS JOIN b", "SELECT a.x FROM a CROSS JOIN b WHERE a.x > 0 AND b.y > 0", 0, 2},
      {{kA, kB}, "SELECT a.x FROM a JOIN b USING (k)", "SELECT a.x FROM a JOIN b USING (k) WHERE a.x > 0 AND b.y > 0",
       1, 1},
      // Multi-source distributive: on the join that brings both together, not filtered again.
      {{"SOURCES a, b CONSTRAINT max(a.x) < 9 AND min(b.y) >= 1 ON FAIL REMOVE"},
       "SELECT a.x FROM a AS s JOIN b ON s.k = b.k",
       "SELECT a.x FROM a AS s JOIN b ON s.k = b.k AND s.x < 9 AND b.y >= 1", 1, 0},
      {{"SOURCES a, b CONSTRAINT max(a.x) < 9 ON FAIL REMOVE"}, "SELECT a.x FROM a JOIN b USING (k)",
       "SELECT a.x FROM a JOIN b USING (k) WHERE a.x < 9", 0, 1},
  };
  for (const Case& c : cases) {
    const Outcome out = plan_and_apply(c.policies, c.query);
    EXPECT_EQ(out.sql, c.sql) << c.query;
    EXPECT_EQ(out.skipped_pushdown, c.skipped_pushdown) << c.query;
    EXPECT_EQ(out.actions, c.actions) << c.query;
  }
}

// The policy names sales while the query aliases it s, so both the HAVING form and the pushed form
// are rewritten to s.amount.
TEST(SelectScopePlan, AggregatePoliciesOfAggregatingScopesStayInHaving) {
  const std::string sum = "SOURCES sales CONSTRAINT SUM(sales.amount) < 250 ON FAIL REMOVE";
  EXPECT_EQ(plan_and_apply({sum}, "SELECT n.name, sum(s.amount) FROM sales AS s JOIN nation AS n ON s.nation_id = n.id "
                                  "GROUP BY n.name")
                .sql,
            "SELECT n.name, sum(s.amount) FROM sales AS s JOIN nation AS n ON s.nation_id = n.id GROUP BY n.name HAVING "
            "SUM(s.amount) < 250");
  // Not aggregating: the single-row form is pushed.
  EXPECT_EQ(plan_and_apply({sum}, "SELECT s.id FROM nation AS n JOIN sales AS s ON s.nation_id = n.id").sql,
            "SELECT s.id FROM nation AS n JOIN sales AS s ON s.nation_id = n.id AND s.amount < 250");
  // The anti side never reaches the output: pushed even in an aggregating scope.
  EXPECT_EQ(plan_and_apply({sum}, "SELECT n.name, count(*) FROM nation AS n LEFT ANTI JOIN sales AS s ON s.nation_id = "
                                  "n.id GROUP BY n.name")
                .sql,
            "SELECT n.name, count(*) FROM nation AS n LEFT ANTI JOIN (SELECT * FROM sales AS s WHERE s.amount < 250) AS "
            "s ON s.nation_id = n.id GROUP BY n.name");
}

TEST(SelectScopePlan, DimensionPoliciesAreNotPushed) {
  // Pushed into the join, the constraint would name a dimension the block does not read; as an
  // action it joins the dimension first.
  const Outcome out = plan_and_apply(
      {"SOURCES sales DIMENSIONS nation CONSTRAINT nation.region_ok = true AND nation.id = sales.nation_id ON FAIL "
       "REMOVE"},
      "SELECT s.region FROM users AS u JOIN sales AS s ON s.user_id = u.id");
  // The dimension is brought in by a LEFT JOIN on the constraint's own join condition and the
  // whole constraint goes into WHERE: one action and no skipped pushdown.
  EXPECT_EQ(out.sql,
            "SELECT s.region FROM users AS u JOIN sales AS s ON s.user_id = u.id LEFT JOIN nation ON nation.id = "
            "s.nation_id WHERE nation.region_ok = true AND nation.id = s.nation_id");
  EXPECT_EQ(out.skipped_pushdown, 0u);
  EXPECT_EQ(out.actions, 1u);
}

// With limit_inner set, the block comes back exactly as written and no action is planned.
TEST(SelectScopePlan, InnerLimitScopesPlanNothing) {
  const Outcome out = plan_and_apply({kA, kB}, "SELECT a.x FROM a JOIN b ON a.k = b.k",
                                     [](RewriteContext& c) { c.limit_inner = true; });
  EXPECT_EQ(out.sql, "SELECT a.x FROM a JOIN b ON a.k = b.k");
  EXPECT_EQ(out.actions, 0u);
}

// The plan records its filter against join index 0, the join that brings a and b together.
TEST(SelectScopePlan, PlannedFiltersLandOnTheirRecordedTargets) {
  policy_store::PolicyStore store;
  add_policy(store, "SOURCES a, b CONSTRAINT max(a.x) < 9 ON FAIL REMOVE");
  sql_syntax::AstSelectBlock block = select("SELECT a.x FROM a JOIN b ON a.k = b.k");
  RewriteContext context;
  const auto analysis = sql::SelectAnalysis::from_select_with_id(block, 0, context.aggregate_registry);
  auto plan = plan_select_rewrite(store, policy::TableCatalog{}, nullptr, block, analysis, context, {});
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan.value().scan_filters.size(), 1u);
  EXPECT_EQ(plan.value().scan_filters.front().join_index, 0u);
  // A join appended after planning does not move the filter.
  sql_syntax::AstSelectBlock grown = select("SELECT a.x FROM a JOIN b ON a.k = b.k LEFT JOIN settings ON true");
  // A hand-built plan carrying the same filter at join index 0 is applied to a block with one more
  // join: the filter lands in the first join's ON and the appended LEFT JOIN is untouched.
  SelectRewritePlan copy;
  copy.scan_filters.push_back(JoinOnFilterAction{expr("a.x < 9"), 0, 0});
  ASSERT_TRUE(apply_select_rewrite_plan(grown, std::move(copy), false, context, store, policy::TableCatalog{}).ok());
  EXPECT_EQ(sql_text(grown), "SELECT a.x FROM a JOIN b ON a.k = b.k AND a.x < 9 LEFT JOIN settings ON true");

  // A planned filter whose target is gone is an internal fault, not a dropped filter.
  sql_syntax::AstSelectBlock single = select("SELECT x FROM a");
  // The original plan names join 0, but this block has no joins, so applying it throws
  // InvariantViolation.
  EXPECT_THROW(apply_select_rewrite_plan(single, std::move(plan).value(), false, context, store,
                                         policy::TableCatalog{}),
               diagnostics::InvariantViolation);
  SelectRewritePlan table_filter;
  // A table-factor filter at position 3 in a block of one table throws as well.
  table_filter.table_factor_filters.push_back(TableFactorFilterAction{3, std::nullopt, expr("a.x > 0")});
  EXPECT_THROW(apply_select_rewrite_plan(single, std::move(table_filter), false, context, store,
                                         policy::TableCatalog{}),
               diagnostics::InvariantViolation);
}

// A kill check above an outer join would read the NULLs the join adds as failing rows, and one
// above a semi or anti join could not read the table at all: the check is made where the table
// is read, or, judged per group, skips groups the table did not match.
TEST(SelectScopePlan, KillPoliciesOfNullExtendedTables) {
  // A row-level and a grouped kill policy on table o, combined below with different joins.
  const std::string kill = "SOURCES o CONSTRAINT o.amount < 1000 ON FAIL KILL";
  const std::string sum_kill = "SOURCES o CONSTRAINT sum(o.amount) < 1000 ON FAIL KILL";
  // The row-level kill predicate for a qualifier: rows passing the constraint are kept, and a row
  // where it is false or NULL reaches quorvel_kill(), since coalesce turns NULL into false.
  const auto pass = [](std::string_view q) {
    return std::string(q) + ".amount < 1000 OR CASE WHEN NOT coalesce(" + std::string(q) +
           ".amount < 1000, false) THEN quorvel_kill() ELSE true END";
  };
  // The grouped kill wrapper: the query becomes CTE t1 with an extra __quorvel_policy_pass column,
  // and the outer select returns t1.name and t1.total, killing on any group whose pass value is
  // false or NULL. The FROM c LEFT JOIN part is fixed, matching the grouped cases that use it.
  const auto wrapper = [](std::string_view t1, std::string_view pass_column, std::string_view out) {
    return "SELECT * FROM (WITH t1 AS (" + std::string(t1) + ", " + std::string(pass_column) +
           " AS __quorvel_policy_pass FROM c LEFT JOIN " + std::string(out) +
           ") SELECT t1.name, t1.total FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT "
           "coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill";
  };
  struct Case {
    std::vector<std::string> policies;
    std::string query;
    std::string sql;
    uint64_t skipped_pushdown;
    size_t actions;
  };
  // In the grouped sum case the marker column is true only on real rows of o, so for a group the
  // left join matched to no row count(o.__quorvel_filter_matched) is 0 and the group passes. When
  // o is read twice no marker is added, and the pass column requires both occurrences' sums to
  // stay under 1000.
  const Case cases[] = {
      {{kill}, "SELECT c.id, x.amount FROM c LEFT JOIN o AS x ON x.cid = c.id",
       "SELECT c.id, x.amount FROM c LEFT JOIN (SELECT * FROM o AS x WHERE " + pass("x") + ") AS x ON x.cid = c.id",
       1, 0},
      {{kill}, "SELECT c.id, o.amount FROM o RIGHT JOIN c ON o.cid = c.id",
       "SELECT c.id, o.amount FROM (SELECT * FROM o WHERE " + pass("o") + ") AS o RIGHT JOIN c ON o.cid = c.id", 1,
       0},
      {{kill}, "SELECT * FROM o FULL JOIN c ON o.cid = c.id",
       "SELECT * FROM (SELECT * FROM o WHERE " + pass("o") + ") AS o FULL JOIN c ON o.cid = c.id", 1, 0},
      // Every occurrence takes the check, so none is left above the join.
      {{kill}, "SELECT a.id FROM o AS a LEFT JOIN o AS b ON a.id = b.id",
       "SELECT a.id FROM (SELECT * FROM o AS a WHERE " + pass("a") + ") AS a LEFT JOIN (SELECT * FROM o AS b WHERE " +
           pass("b") + ") AS b ON a.id = b.id",
       1, 0},
      // Beside a Remove filter of the same table.
      {{kill, "SOURCES o CONSTRAINT o.cid > 0 ON FAIL REMOVE"}, "SELECT c.id FROM c LEFT JOIN o ON o.cid = c.id",
       "SELECT c.id FROM c LEFT JOIN (SELECT * FROM o WHERE " + pass("o") + ") AS o ON o.cid = c.id AND o.cid > 0",
       2, 0},
      // A row-level policy in an aggregating scope is checked row by row as well.
      {{kill}, "SELECT c.name, sum(o.amount) AS total FROM c LEFT JOIN o ON o.cid = c.id GROUP BY c.name",
       "SELECT c.name, sum(o.amount) AS total FROM c LEFT JOIN (SELECT * FROM o WHERE " + pass("o") +
           ") AS o ON o.cid = c.id GROUP BY c.name",
       1, 0},
      // Judged per group: the table's rows are marked and unmatched groups pass.
      {{sum_kill}, "SELECT c.name, sum(o.amount) AS total FROM c LEFT JOIN o ON o.cid = c.id GROUP BY c.name",
       wrapper("SELECT c.name, sum(o.amount) AS total",
               "(count(o.__quorvel_filter_matched) = 0 OR sum(o.amount) < 1000)",
               "(SELECT *, true AS __quorvel_filter_matched FROM o) AS o ON o.cid = c.id GROUP BY c.name"),
       1, 1},
      // Read twice: no marker, the ordinary check stays.
      {{sum_kill},
       "SELECT c.name, sum(o.amount) AS total FROM c LEFT JOIN o ON o.cid = c.id LEFT JOIN o AS p ON p.id = o.id "
       "GROUP BY c.name",
       "SELECT * FROM (WITH t1 AS (SELECT c.name, sum(o.amount) AS total, sum(o.amount) < 1000 AND sum(p.amount) < "
       "1000 AS __quorvel_policy_pass FROM c LEFT JOIN o ON o.cid = c.id LEFT JOIN o AS p ON p.id = o.id GROUP BY "
       "c.name) SELECT t1.name, t1.total FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT "
       "coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill",
       0, 1},
      // A semi or anti join shows none of the table's columns above it: the check is made
      // where the table is read.
      {{kill}, "SELECT c.id FROM c SEMI JOIN o AS x ON x.cid = c.id",
       "SELECT c.id FROM c SEMI JOIN (SELECT * FROM o AS x WHERE " + pass("x") + ") AS x ON x.cid = c.id", 1, 0},
      {{kill}, "SELECT c.id FROM c ANTI JOIN o ON o.cid = c.id",
       "SELECT c.id FROM c ANTI JOIN (SELECT * FROM o WHERE " + pass("o") + ") AS o ON o.cid = c.id", 1, 0},
      {{kill}, "SELECT c.id FROM o RIGHT SEMI JOIN c ON o.cid = c.id",
       "SELECT c.id FROM (SELECT * FROM o WHERE " + pass("o") + ") AS o RIGHT SEMI JOIN c ON o.cid = c.id", 1, 0},
      {{kill}, "SELECT c.name, count(*) AS total FROM c SEMI JOIN o ON o.cid = c.id GROUP BY c.name",
       "SELECT c.name, count(*) AS total FROM c SEMI JOIN (SELECT * FROM o WHERE " + pass("o") +
           ") AS o ON o.cid = c.id GROUP BY c.name",
       1, 0},
      // The preserved side and inner joins keep the check above the join.
      {{"SOURCES c CONSTRAINT c.id > 0 ON FAIL KILL"}, "SELECT c.id FROM c LEFT JOIN o ON o.cid = c.id",
       "SELECT * FROM (WITH t1 AS (SELECT c.id, c.id > 0 AS __quorvel_policy_pass FROM c LEFT JOIN o ON o.cid = c.id) "
       "SELECT t1.id FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT coalesce(t1.__quorvel_policy_pass, false) "
       "THEN quorvel_kill() ELSE true END) AS __quorvel_kill",
       0, 1},
      {{kill}, "SELECT c.id FROM c JOIN o ON o.cid = c.id",
       "SELECT * FROM (WITH t1 AS (SELECT c.id, o.amount < 1000 AS __quorvel_policy_pass FROM c JOIN o ON o.cid = "
       "c.id) SELECT t1.id FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT coalesce(t1.__quorvel_policy_pass, false) "
       "THEN quorvel_kill() ELSE true END) AS __quorvel_kill",
       0, 1},
  };
  for (const Case& c : cases) {
    const Outcome out = plan_and_apply(c.policies, c.query);
    EXPECT_EQ(out.sql, c.sql) << c.query;
    EXPECT_EQ(out.skipped_pushdown, c.skipped_pushdown) << c.query;
    EXPECT_EQ(out.actions, c.actions) << c.query;
  }
}

// The walk passes over a block that planning_leaves_block_unchanged names, neither analysing
// nor planning it: over the analytical corpus and a few shapes of its own, under several policy
// sets, with and without the request's kept lookup, every such block is one the full planning
// leaves as it is (no filter, no action, diagnostics of zeros), and the scope made in two steps
// around the test is from_select's.
TEST(SelectScopePlan, ABlockPassedOverIsOneFullPlanningLeavesUnchanged) {
  // Five policy sets, from none to multi-source, sink, kill and schema-qualified ones, so that
  // both outcomes occur often.
  const std::vector<std::vector<std::string>> policy_sets = {
      {},
      {"SOURCES orders CONSTRAINT orders.amount > 0 ON FAIL REMOVE"},
      {"SOURCES orders CONSTRAINT sum(orders.amount) < 1000 ON FAIL REMOVE",
       "SOURCES customers CONSTRAINT customers.ok = true ON FAIL KILL"},
      {"SOURCES orders, customers CONSTRAINT count(DISTINCT customers.id) >= 2 ON FAIL REMOVE"},
      {"SOURCES main.users CONSTRAINT main.users.id > 0 ON FAIL REMOVE",
       "SOURCES sessions SINK audit CONSTRAINT max(sessions.user_id) < 50 ON FAIL REMOVE"},
  };
  // The benchmark corpus plus shapes of its own: a derived table, a select with no FROM, a cross
  // join, nested joins, a self join and an IN subquery.
  std::vector<std::string_view> statements(std::begin(tessaline_bench::kAnalyticalStatements),
                                           std::end(tessaline_bench::kAnalyticalStatements));
  statements.insert(statements.end(), {
                                          "SELECT x.a FROM (SELECT o.a FROM orders AS o) AS x",
                                          "SELECT 1",
                                          "SELECT t.a FROM t CROSS JOIN u",
                                          "SELECT p.a FROM main.users AS p JOIN (orders AS o JOIN customers AS c "
                                          "ON o.c = c.id) ON p.id = o.u",
                                          "SELECT a.k FROM orders AS a JOIN orders AS b ON a.k = b.k "
                                          "JOIN t ON t.k = a.k",
                                          "SELECT t.k FROM t WHERE t.k IN (SELECT u.k FROM users AS u)",
                                      });
  size_t passed_over = 0;
  size_t planned = 0;
  for (const std::vector<std::string>& policies : policy_sets) {
    policy_store::PolicyStore store;
    for (const std::string& text : policies) add_policy(store, text);
    // kept decides whether the context carries statement_candidates, the store's candidate lookup
    // over every table the statement reads.
    for (const bool kept : {false, true}) {
      for (const std::string_view sql : statements) {
        const sql_syntax::AstStatement parsed = statement(sql);
        const sql::StatementReads reads = sql::collect_statement_reads(parsed);
        StatementCandidates statement_candidates;
        statement_candidates.store = &store;
        statement_candidates.tables = &reads.tables;
        // The candidate ids are drained from the lookup into statement_candidates.ids before any
        // block is visited.
        auto ids = store.candidate_scope_lookup(reads.tables, nullptr, false).iter();
        while (const std::optional<policy_store::PolicyId> id = ids.next()) statement_candidates.ids.push_back(*id);
        sql_syntax::for_each_select_scope(parsed, [&](const sql_syntax::SelectScope& scope) {
          if (scope.select == nullptr) return;
          // A copy of the block, so the planning and apply below do not change the statement the
          // walk is still reading.
          sql_syntax::AstSelectBlock block = *scope.select;
          RewriteContext context;
          if (kept) context.statement_candidates = &statement_candidates;
          sql::TableScope started;
          sql::TableScope::OwnKeyPositions positions;
          // The scope is started before the skip decision and finished after it; the finished
          // scope must equal from_select on the same block in every field compared below.
          started.start_from_select(block, positions);
          BlockPolicyIds candidates;
          // Candidates come only from the block's direct tables, which is all the skip decision is
          // given.
          block_candidate_policies(store, started.direct_tables, nullptr, context, candidates);
          const bool passed = planning_leaves_block_unchanged(store, block, context, false, candidates);

          started.finish_from_select(block, positions);
          const sql::TableScope whole = sql::TableScope::from_select(block);
          EXPECT_TRUE(started.tables == whole.tables) << sql;
          EXPECT_TRUE(started.direct_tables == whole.direct_tables) << sql;
          EXPECT_EQ(started.alias_by_base.entries(), whole.alias_by_base.entries()) << sql;
          EXPECT_TRUE(started.occurrence_qualifiers == whole.occurrence_qualifiers) << sql;

          // Blocks that will be planned are only counted; the equivalence check below is made for
          // the blocks passed over.
          if (!passed) {
            ++planned;
            return;
          }
          ++passed_over;
          // For a block passed over, full planning must give diagnostics equal to the defaults, no
          // filter, action, pushed set or marker of any kind, and an apply that leaves the
          // rendered SQL unchanged.
          const auto analysis = sql::SelectAnalysis::from_select_with_id(block, 0, context.aggregate_registry);
          auto plan = plan_select_rewrite(store, policy::TableCatalog{}, nullptr, block, analysis, context, {});
          ASSERT_TRUE(plan.ok()) << sql;
          const SelectRewritePlan& made = plan.value();
          EXPECT_EQ(made.diagnostics.to_json(), ScopePlanDiagnostics{}.to_json()) << sql;
          EXPECT_TRUE(made.table_factor_filters.empty() && made.join_on_filters.empty() && made.where_filters.empty() &&
                      made.scan_filters.empty() && made.actions.empty() && made.fully_pushed.empty() &&
                      made.matched_markers.empty())
              << sql;
          const std::string before = sql_text(block);
          ASSERT_TRUE(apply_select_rewrite_plan(block, std::move(plan).value(), analysis.is_aggregate, context, store,
                                                policy::TableCatalog{})
                          .ok());
          EXPECT_EQ(sql_text(block), before) << sql;
        });
      }
    }
  }
  // Both outcomes are met often: the test is not passed by never deciding either way.
  EXPECT_GT(passed_over, 50u);
  EXPECT_GT(planned, 50u);
}

// Whatever the candidates, a block reached through a sink, a cross-source branch, the
// limit-first wrapper, IN filters or an outer, semi or anti join is always planned.
TEST(SelectScopePlan, ABlockWithSomethingFromOutsideIsPlanned) {
  // An inner join with no candidates and a default context is passed over; each change below turns
  // the answer to false.
  policy_store::PolicyStore store;
  const sql_syntax::AstSelectBlock inner = select("SELECT t.a FROM t JOIN u ON t.k = u.k");
  const RewriteContext plain;
  EXPECT_TRUE(planning_leaves_block_unchanged(store, inner, plain, false, {}));
  // Setting the fourth argument to true alone makes the block planned.
  EXPECT_FALSE(planning_leaves_block_unchanged(store, inner, plain, true, {}));
  const policy_store::PolicyId ids[] = {0};
  // A single candidate id forces planning even while the store is still empty.
  EXPECT_FALSE(planning_leaves_block_unchanged(store, inner, plain, false, ids));
  const auto with = [&](const std::function<void(RewriteContext&)>& adjust) {
    RewriteContext context;
    adjust(context);
    return planning_leaves_block_unchanged(store, inner, context, false, {});
  };
  EXPECT_FALSE(with([](RewriteContext& c) { c.sink = "audit"; }));
  EXPECT_FALSE(with([](RewriteContext& c) { c.cross_source_branch = true; }));
  EXPECT_FALSE(with([](RewriteContext& c) { c.limit_inner = true; }));
  // Each outer, semi and anti join form is planned even with no candidates.
  for (const char* join : {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "SEMI JOIN", "ANTI JOIN"}) {
    const sql_syntax::AstSelectBlock outer = select(std::string("SELECT t.a FROM t ") + join + " u ON t.k = u.k");
    EXPECT_FALSE(planning_leaves_block_unchanged(store, outer, plain, false, {})) << join;
  }
  // A policy that reads the output: the block's output mapping is worked out (and can fail),
  // unless the context carries one already.
  add_policy(store, "SOURCES orders CONSTRAINT _OUTPUT_.total > 10 ON FAIL REMOVE");
  ASSERT_GT(store.output_reading_count(), 0u);
  // Once the store holds an output-reading policy, the same inner join with no candidates is
  // planned.
  EXPECT_FALSE(planning_leaves_block_unchanged(store, inner, plain, false, {}));
}

}  // namespace
}  // namespace quorvel::rewriter
