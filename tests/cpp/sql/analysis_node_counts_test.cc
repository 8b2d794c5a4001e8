/*
 * Checks the AST node counts that count_expr and count_statement produce for parsed expressions
 * and statements, case by case against fixed expectations. It also checks that StatementAnalysis
 * records the same statement count into a RewriteStatsCell while leaving the other stats at zero.
 * Some node kinds count their children and some do not, so the tables pin each rule to one
 * example.
 */
#include "quorvel-core/sql/ast_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"

namespace quorvel::sql {
namespace {

using namespace sql_syntax;

uint64_t expr_count(const std::string& text) {
  // Expressions are parsed as projection items in the constraint dialect.
  auto expr = parse_projection_expr(text, constraint_dialect());
  EXPECT_TRUE(expr.ok()) << text;
  return count_expr(expr.value());
}

uint64_t statement_count(const std::string& sql) {
  auto stmt = parse_query(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  return count_statement(stmt.value());
}

TEST(NodeCounts, Expressions) {
  // "a AND b AND c" is 5: two binary operators plus three identifiers. In contrast, the LIKE and
  // IS DISTINCT FROM forms count only themselves (1), not their operands.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"count(*)", 3},
      {"a = 1", 3},
      {"a", 1},
      {"NOT a", 2},
      {"(a)", 2},
      {"a IS NULL", 2},
      {"CAST(a AS INT)", 2},
      {"a BETWEEN 1 AND 2", 4},
      {"a IN (1, 2, 3)", 5},
      {"CASE a WHEN 1 THEN 2 ELSE 3 END", 5},
      {"CASE WHEN a THEN b END", 3},
      {"f(a, b + 1)", 6},
      {"count(*) FILTER (WHERE a > 1)", 6},
      {"current_date", 2},
      {"a LIKE 'x%'", 1},
      {"a IS DISTINCT FROM b", 1},
      {"a AT TIME ZONE 'UTC'", 2},
      {"EXISTS (SELECT 1)", 4},            // 1 + query (1 + block (1 + literal))
      {"a IN (SELECT b FROM t)", 5},       // left operand not counted; the FROM entry is
      {"(SELECT 1)", 4},
      {"a AND b AND c", 5},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expr_count(text), expected) << text;
}

TEST(NodeCounts, Statements) {
  // "UPDATE t SET a = 1 WHERE b = 2" is 5 against 2 without WHERE, so the WHERE adds 3. A DELETE's
  // WHERE adds nothing (1 in total).
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"UPDATE t SET a = 1 WHERE b = 2", 5},
      {"UPDATE t SET a = 1", 2},
      {"UPDATE t SET a = 1 FROM u WHERE t.id = u.id", 1 + 1 + 1 + 3},
      {"SELECT * FROM t", 1 + 1 + 1 + 1},
      // Join conditions, GROUP BY, ORDER BY and LIMIT are not counted.
      {"SELECT a FROM t JOIN u ON t.x = u.y GROUP BY a ORDER BY a LIMIT 3", 1 + 1 + 1 + 2 + 1},
      {"SELECT 1 FROM (SELECT 2) d", 1 + 1 + 1 + 1 + (1 + 1 + 1)},
      {"WITH c AS (SELECT 1) SELECT 1", 1 + (1 + 3) + 2},
      {"SELECT 1 UNION SELECT 2", 1 + 1 + 2 + 2},
      {"VALUES (1)", 2},
      {"INSERT INTO t VALUES (1)", 1 + 2},
      {"INSERT INTO t SELECT a FROM s", 1 + 1 + 3},
      {"DELETE FROM t WHERE a = 1", 1},
      {"MERGE INTO t USING (SELECT 1) s ON true WHEN MATCHED THEN DELETE", 1 + 3},
      {"MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", 1},
      {"DROP TABLE t", 1},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(statement_count(sql), expected) << sql;
}

TEST(NodeCounts, LongChainsUseNoCallStack) {
  AstExpr chain = AstExpr(AstIdent::plain("c"));
  // 200000 OR nodes plus 200001 identifiers gives 400001, at a depth where one frame per level
  // would exhaust the call stack.
  for (int i = 0; i < 200000; ++i) {
    chain = AstExpr(AstBinaryOp(std::move(chain), AstBinaryOperator::Or, AstExpr(AstIdent::plain("c"))));
  }
  EXPECT_EQ(count_expr(chain), 400001u);
}

TEST(NodeCounts, AnalysisRecordsTimersAndNodes) {
  const auto registry = sql::AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  auto stmt = parse_query("UPDATE t SET a = 1 WHERE b IN (SELECT b FROM s)");
  ASSERT_TRUE(stmt.ok());
  diagnostics::RewriteStatsCell cell;
  // The cell is reset before analysis so the snapshot holds only what this analysis recorded.
  cell.reset(0);
  const StatementAnalysis a = StatementAnalysis::from_statement_with_registry(stmt.value(), registry, &cell);
  // One scope for the UPDATE itself and one for the IN subquery.
  EXPECT_EQ(a.scopes.size(), 2u);
  const diagnostics::RewriteStats stats = cell.snapshot();
  EXPECT_EQ(stats.ast_nodes_visited_analysis, count_statement(stmt.value()));
  // 6 nodes, matching count_statement, so the analysis counts exactly the nodes a standalone count
  // sees.
  EXPECT_EQ(stats.ast_nodes_visited_analysis, 1u + 1u + (1u + 1u + 3u));
  // Only the two analysis timers are touched.
  EXPECT_EQ(stats.elapsed_parse, diagnostics::StatDuration{});
  EXPECT_EQ(stats.elapsed_analysis, diagnostics::StatDuration{});
  EXPECT_EQ(stats.query_nodes, 0u);
}

}  // namespace
}  // namespace quorvel::sql
