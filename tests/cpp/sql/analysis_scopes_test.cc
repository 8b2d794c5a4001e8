/*
 * Checks StatementAnalysis in three areas. First, its list of per-scope SelectAnalysis records,
 * whose scope_id must equal the list index. Second, its statement-level table_keys and sink_key.
 * Third, that a table read anywhere in a statement shows up either in table_keys or in some
 * scope's tables. It also checks the flags, nullable tables and occurrence counts of a single
 * SelectAnalysis, and that for_planning agrees with from_select_with_id. Finally, it checks that
 * the collect_* entry points number scopes from a given id and return the next free one. Every
 * test shares one DuckDb aggregate registry, and analyses run without a stats cell.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/statement_tables.h"
#include "testing/sql_text.h"

namespace quorvel::sql {
namespace {

using tessaline::testing::statement_or_fail;

using namespace sql_syntax;
using Keys = std::vector<std::string>;

const sql::AggregateRegistry& registry() {
  // Built once on the first call and reused by every test.
  static const sql::AggregateRegistry r = sql::AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  return r;
}

StatementAnalysis analyse(const std::string& sql) {
  const AstStatement stmt = statement_or_fail(sql);
  return StatementAnalysis::from_statement_with_registry(stmt, registry(), nullptr);
}

Keys sorted(const OrderedTableKeySet& set) {
  Keys out;
  // Sorting makes comparisons independent of the set's iteration order; in_order below is for the
  // places where that order is asserted.
  for (const auto& key : set) out.emplace_back(key.text());
  std::sort(out.begin(), out.end());
  return out;
}

Keys in_order(const OrderedTableKeySet& set) {
  Keys out;
  for (const auto& key : set) out.emplace_back(key.text());
  return out;
}

// The direct tables of each scope, sorted, in scope order; ids are checked on the way.
std::vector<Keys> scope_tables(const StatementAnalysis& analysis) {
  std::vector<Keys> out;
  for (size_t i = 0; i < analysis.scopes.size(); ++i) {
    // Ids must be dense and equal to the position in the list, starting at 0.
    EXPECT_EQ(analysis.scopes[i].scope_id, i);
    Keys keys = in_order(analysis.scopes[i].table_scope.tables);
    std::sort(keys.begin(), keys.end());
    out.push_back(std::move(keys));
  }
  return out;
}

// Every table the analysis makes visible to the candidate lookup.
bool covers(const StatementAnalysis& analysis, const std::string& table) {
  // from_source normalises the name; for example, Main.T becomes main.t in the InsertSelect test,
  // so the lookup matches that normalisation.
  const names::TableKey key = names::TableKey::from_source(table);
  if (analysis.table_keys.contains(key)) return true;
  for (const SelectAnalysis& scope : analysis.scopes) {
    if (scope.table_scope.tables.contains(key)) return true;
  }
  return false;
}

TEST(ScopeNumbering, CteThenOuterThenInSubquery) {
  const StatementAnalysis a =
      analyse("WITH c AS (SELECT a FROM t) SELECT a FROM c WHERE a IN (SELECT b FROM u)");
  // The CTE body's scope (t) comes first, then the outer block (c), then the IN subquery (u).
  EXPECT_EQ(scope_tables(a), (std::vector<Keys>{{"t"}, {"c"}, {"u"}}));
  // Tables read only in a subquery (u) appear only in a scope, never in table_keys. A plain SELECT
  // has no sink.
  EXPECT_EQ(sorted(a.table_keys), (Keys{"c", "t"}));
  EXPECT_FALSE(a.sink_key.has_value());
}

// Scope ids follow one order: a block, then its derived tables as its FROM is read, then the
// subqueries of WHERE and HAVING, then those of the projection, then the clauses reached later;
// a subquery's own subqueries come right after it (pre-order); set operations left to right.
TEST(ScopeNumbering, Order) {
  struct Case {
    std::string sql;
    std::vector<Keys> scopes;
  };
  const Case cases[] = {
      {"SELECT d.x FROM (SELECT x FROM t) d JOIN (SELECT y FROM s) e ON d.x = e.y",
       {{"d", "e", "s", "t"}, {"t"}, {"s"}}},
      {"SELECT (SELECT 1 FROM p) FROM t WHERE EXISTS (SELECT 1 FROM w) GROUP BY t.a HAVING count(*) > (SELECT 1 FROM h)",
       {{"t"}, {"w"}, {"h"}, {"p"}}},
      {"SELECT * FROM a UNION SELECT * FROM b UNION ALL (SELECT * FROM c)", {{"a"}, {"b"}, {"c"}}},
      {"SELECT (SELECT 1 FROM p1) AS x FROM a JOIN b ON b.k = (SELECT 1 FROM on1) "
       "JOIN (SELECT * FROM d1) d ON true "
       "WHERE CASE WHEN (SELECT true FROM w1) THEN (SELECT true FROM w2) END "
       "GROUP BY (SELECT 1 FROM g1) HAVING (SELECT true FROM h1) "
       "WINDOW win AS (PARTITION BY (SELECT 1 FROM n1)) "
       "QUALIFY (SELECT true FROM q1) "
       "ORDER BY (SELECT 1 FROM o1) LIMIT (SELECT 1 FROM l1) OFFSET (SELECT 1 FROM f1)",
       {{"a", "b", "d", "d1"}, {"d1"}, {"w1"}, {"w2"}, {"h1"}, {"p1"}, {"on1"}, {"g1"}, {"q1"}, {"n1"}, {"o1"},
        {"l1"}, {"f1"}}},
      {"SELECT 1 FROM t WHERE coalesce((SELECT 1 FROM x WHERE EXISTS (SELECT 1 FROM y)), (SELECT 2 FROM z)) = 1",
       {{"t"}, {"x"}, {"y"}, {"z"}}},
      // d's block when its FROM entry is visited, the condition inside the parentheses with the
      // block's other join conditions.
      {"SELECT * FROM a JOIN (b JOIN (SELECT * FROM c) d ON d.k = (SELECT 1 FROM k1)) ON true "
       "WHERE EXISTS (SELECT 1 FROM e)",
       {{"a", "b", "c", "d"}, {"c"}, {"e"}, {"k1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scope_tables(analyse(c.sql)), c.scopes) << c.sql;
}

// A table read only inside one of these places must reach the candidate lookup.
TEST(CompleteReach, TablesReadAnywhereAreInTheAnalysis) {
  // Each case puts payroll in exactly one position and nowhere else, so a walker that skips that
  // position fails that case alone.
  const std::vector<std::string> cases = {
      "SELECT CASE WHEN true THEN (SELECT max(salary) FROM payroll) END",
      "SELECT CASE (SELECT max(salary) FROM payroll) WHEN 1 THEN 2 ELSE 3 END",
      "SELECT CASE WHEN false THEN 1 ELSE (SELECT max(salary) FROM payroll) END",
      "SELECT CAST((SELECT max(salary) FROM payroll) AS INT)",
      "SELECT (SELECT max(salary) FROM payroll)::INT",
      "SELECT 1 FROM t WHERE t.a BETWEEN 0 AND (SELECT max(salary) FROM payroll)",
      "SELECT 1 FROM t WHERE t.a IN (1, (SELECT max(salary) FROM payroll))",
      "SELECT 1 FROM t WHERE t.a LIKE (SELECT max(name) FROM payroll)",
      "SELECT 1 FROM t WHERE t.a = ANY (SELECT salary FROM payroll)",
      "SELECT 1 FROM t JOIN u ON u.a = (SELECT max(salary) FROM payroll)",
      "SELECT 1 FROM t ORDER BY (SELECT max(salary) FROM payroll)",
      "SELECT 1 FROM t GROUP BY (SELECT max(salary) FROM payroll)",
      "SELECT 1 FROM t LIMIT (SELECT count(*) FROM payroll)",
      "SELECT [(SELECT max(salary) FROM payroll)][1]",
      "SELECT {'k': (SELECT max(salary) FROM payroll)}",
      "SELECT count(*) FILTER (WHERE (SELECT true FROM payroll)) FROM t",
      "SELECT sum(a) OVER (PARTITION BY (SELECT 1 FROM payroll)) FROM t",
      "SELECT * FROM UNNEST((SELECT list(salary) FROM payroll))",
      "SELECT * FROM t JOIN (u JOIN payroll ON true) ON true",
      "SELECT * FROM t JOIN (u JOIN (SELECT * FROM payroll) p ON true) ON true",
      "VALUES ((SELECT max(salary) FROM payroll))",
      "UPDATE t SET a = (SELECT max(salary) FROM payroll)",
      "UPDATE t SET a = 1 WHERE t.b IN (SELECT id FROM payroll)",
      "DELETE FROM t WHERE t.b IN (SELECT id FROM payroll)",
      "INSERT INTO t VALUES ((SELECT max(salary) FROM payroll))",
      "INSERT INTO t SELECT * FROM s WHERE EXISTS (SELECT 1 FROM payroll)",
      "SELECT 1 FROM t FETCH FIRST (SELECT count(*) FROM payroll) ROWS ONLY",
      "SELECT 1 FROM t QUALIFY (SELECT true FROM payroll)",
      "SELECT * FROM read_csv((SELECT max(path) FROM payroll))",
      "SELECT DISTINCT ON ((SELECT 1 FROM payroll)) a FROM t",
      "SELECT * REPLACE ((SELECT 1 FROM payroll) AS a) FROM t",
      "SELECT string_agg(a, ',' ORDER BY (SELECT 1 FROM payroll)) FROM t",
      "SELECT 1 FROM t WHERE (SELECT 1 FROM payroll) IN (SELECT 1 FROM s)",
      "DELETE FROM t RETURNING (SELECT 1 FROM payroll)",
      "UPDATE t SET a = 1 FROM (SELECT * FROM payroll) p",
      "MERGE INTO t USING s ON t.id = (SELECT 1 FROM payroll) WHEN MATCHED THEN DELETE",
  };
  for (const std::string& sql : cases) {
    // covers accepts either table_keys or a scope's tables, since subquery tables appear only in
    // scopes.
    EXPECT_TRUE(covers(analyse(sql), "payroll")) << sql;
  }
}

// The same for the forms that only some grammars read, each in a grammar that has it.
TEST(CompleteReach, StatementFormsOfEachGrammar) {
  // Each statement is parsed in the grammar paired with it, since these forms are not accepted by
  // every grammar.
  const std::vector<std::pair<std::string, Grammar>> cases = {
      {"WITH c AS (SELECT * FROM payroll) INSERT INTO t SELECT * FROM c", Grammar::PostgreSql},
      {"WITH c AS (SELECT * FROM payroll) UPDATE t SET a = 1", Grammar::DuckDb},
      {"WITH c AS (SELECT * FROM payroll) DELETE FROM t WHERE a IN (SELECT a FROM c)", Grammar::Sqlite},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = (SELECT max(salary) FROM payroll)",
       Grammar::PostgreSql},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 1 WHERE EXISTS (SELECT 1 FROM payroll)",
       Grammar::Sqlite},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) WHERE a IN (SELECT a FROM payroll) DO NOTHING",
       Grammar::DuckDb},
      {"INSERT INTO t BY NAME SELECT * FROM payroll", Grammar::DuckDb},
      {"INSERT INTO t VALUES (DEFAULT, (SELECT max(salary) FROM payroll))", Grammar::PostgreSql},
      {"SELECT substring((SELECT max(name) FROM payroll) FROM 1 FOR 2)", Grammar::PostgreSql},
      {"SELECT position('a' IN (SELECT max(name) FROM payroll))", Grammar::DuckDb},
      {"SELECT trim(BOTH (SELECT max(name) FROM payroll) FROM 'x')", Grammar::PostgreSql},
      {"SELECT overlay('abc' PLACING 'x' FROM 1 FOR (SELECT count(*) FROM payroll))", Grammar::DuckDb},
      {"SELECT * FROM payroll WHERE a = 1 FOR UPDATE OF payroll SKIP LOCKED", Grammar::PostgreSql},
      {"SELECT * FROM (SELECT * FROM payroll FOR SHARE) AS p", Grammar::PostgreSql},
      {"FROM payroll", Grammar::DuckDb},
      {"FROM payroll SELECT salary WHERE salary > 1", Grammar::DuckDb},
      {"SELECT * FROM t WHERE a IN (FROM payroll SELECT id)", Grammar::DuckDb},
      {"TABLE payroll", Grammar::PostgreSql},
      {"SELECT * FROM t UNION TABLE payroll", Grammar::DuckDb},
      {"SELECT * FROM payroll LIMIT 10%", Grammar::DuckDb},
      {"SELECT * FROM payroll LIMIT ALL", Grammar::PostgreSql},
      {"SELECT sum(a) OVER (ORDER BY (SELECT 1 FROM payroll) ROWS UNBOUNDED PRECEDING EXCLUDE TIES) FROM t",
       Grammar::DuckDb},
      {"SELECT count(*) FROM payroll GROUP BY ()", Grammar::PostgreSql},
      {"SELECT a IS (SELECT max(salary) FROM payroll) FROM t", Grammar::Sqlite},
  };
  for (const auto& [sql, grammar] : cases) {
    const AstStatement stmt = statement_or_fail(sql, grammar);
    const StatementAnalysis a = StatementAnalysis::from_statement_with_registry(stmt, registry(), nullptr);
    EXPECT_TRUE(covers(a, "payroll")) << sql;
  }
}

TEST(StatementAnalysis, TableQueriesAndDmlCtesCarryTheirTables) {
  // Both the TABLE shorthand and the FROM-first form put the read table into table_keys.
  EXPECT_EQ(sorted(analyse("TABLE payroll").table_keys), (Keys{"payroll"}));
  EXPECT_EQ(sorted(analyse("FROM payroll").table_keys), (Keys{"payroll"}));
  // A data-modifying statement with a CTE carries the CTE name, the CTE body's base table and the
  // written target.
  EXPECT_EQ(sorted(analyse("WITH c AS (SELECT * FROM base) INSERT INTO t SELECT * FROM c").table_keys),
            (Keys{"base", "c", "t"}));
  EXPECT_EQ(sorted(analyse("WITH c AS (SELECT * FROM base) UPDATE t SET a = 1 FROM c").table_keys),
            (Keys{"base", "c", "t"}));
}

TEST(CompleteReach, MergeConditionsAndActions) {
  const StatementAnalysis a = analyse(
      "MERGE INTO t USING (SELECT * FROM s) AS src ON t.id = src.id "
      "WHEN MATCHED AND src.v > (SELECT 1 FROM c1) THEN UPDATE SET v = (SELECT 2 FROM c2) "
      "WHEN NOT MATCHED THEN INSERT VALUES ((SELECT 3 FROM c3))");
  // The subquery tables c1, c2 and c3 stay out of table_keys, and the written target t is also the
  // sink.
  EXPECT_EQ(sorted(a.table_keys), (Keys{"s", "t"}));
  ASSERT_TRUE(a.sink_key.has_value());
  EXPECT_EQ(a.sink_key->text(), "t");
  // The derived USING source is scope 0, followed by the WHEN condition (c1), the UPDATE action
  // (c2) and the INSERT action (c3) in WHEN order.
  EXPECT_EQ(scope_tables(a), (std::vector<Keys>{{"s"}, {"c1"}, {"c2"}, {"c3"}}));
}

TEST(CompleteReach, MergeWithNamedSourceHasNoScopeOfItsOwn) {
  const StatementAnalysis a = analyse("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE");
  EXPECT_EQ(sorted(a.table_keys), (Keys{"s", "t"}));
  // A named source yields table keys but no scope at all.
  EXPECT_TRUE(a.scopes.empty());
}

TEST(StatementAnalysis, UpdateHasOneDirectScopeFirst) {
  const StatementAnalysis a = analyse(
      "UPDATE t SET a = (SELECT max(x) FROM s) FROM u WHERE t.id = u.id AND t.b IN (SELECT b FROM w)");
  EXPECT_EQ(sorted(a.table_keys), (Keys{"t", "u"}));
  ASSERT_TRUE(a.sink_key.has_value());
  EXPECT_EQ(a.sink_key->text(), "t");
  // The UPDATE itself is scope 0, followed by the SET subquery (s) and then the WHERE subquery
  // (w).
  ASSERT_EQ(a.scopes.size(), 3u);
  const SelectAnalysis& update = a.scopes[0];
  // Direct tables list the target before the FROM tables.
  EXPECT_EQ(in_order(update.table_scope.direct_tables), (Keys{"t", "u"}));
  // The UPDATE's scope carries no nullable tables, occurrence counts or join/aggregate flags.
  EXPECT_TRUE(update.nullable_tables.get().empty());
  EXPECT_TRUE(update.occurrence_counts.empty());
  EXPECT_FALSE(update.is_aggregate || update.has_full_outer_join || update.has_anti_join);
  EXPECT_EQ(scope_tables(a), (std::vector<Keys>{{"t", "u"}, {"s"}, {"w"}}));
}

TEST(StatementAnalysis, DeleteHasNoTablesAndScopesOnlyForSubqueries) {
  const StatementAnalysis plain = analyse("DELETE FROM t WHERE a = 1");
  // A DELETE contributes no table keys and no sink.
  EXPECT_TRUE(plain.table_keys.empty());
  EXPECT_FALSE(plain.sink_key.has_value());
  EXPECT_TRUE(plain.scopes.empty());

  const StatementAnalysis sub = analyse("DELETE FROM t WHERE a IN (SELECT a FROM s)");
  EXPECT_TRUE(sub.table_keys.empty());
  // A subquery in the WHERE becomes scope 0, because the DELETE has no scope of its own.
  EXPECT_EQ(scope_tables(sub), (std::vector<Keys>{{"s"}}));
}

TEST(StatementAnalysis, InsertSelect) {
  const StatementAnalysis a = analyse("INSERT INTO Main.T SELECT x FROM s JOIN (SELECT y FROM r) d ON true");
  // The target name is normalised to lower case (main.t) in both table_keys and sink_key.
  EXPECT_EQ(sorted(a.table_keys), (Keys{"main.t", "r", "s"}));
  ASSERT_TRUE(a.sink_key.has_value());
  EXPECT_EQ(a.sink_key->text(), "main.t");
  // The outer scope includes the derived alias d along with r and s; d's body is scope 1.
  EXPECT_EQ(scope_tables(a), (std::vector<Keys>{{"d", "r", "s"}, {"r"}}));
}

TEST(StatementAnalysis, InsertWithCteSourceReadsCteBodies) {
  const StatementAnalysis a = analyse("INSERT INTO t WITH c AS (SELECT * FROM base) SELECT * FROM c");
  // A CTE written inside the INSERT's source still has its body's table (base) reach table_keys.
  EXPECT_EQ(sorted(a.table_keys), (Keys{"base", "c", "t"}));
}

TEST(StatementAnalysis, OtherStatementsHaveNothing) {
  const StatementAnalysis a = analyse("DROP TABLE t");
  EXPECT_TRUE(a.table_keys.empty());
  EXPECT_FALSE(a.sink_key.has_value());
  EXPECT_TRUE(a.scopes.empty());
}

TEST(StatementSinkKey, UpdateTakesOnlyTheWrittenTable) {
  // Joined tables of the target are read, never the sink, so the sink is the same every run.
  const AstStatement joined = statement_or_fail("UPDATE t AS x SET a = 1");
  ASSERT_TRUE(statement_sink_key(joined).has_value());
  EXPECT_EQ(statement_sink_key(joined)->text(), "t");
  AstStatement with_join = statement_or_fail("UPDATE t SET a = 1");
  AstJoin join;
  join.relation = AstNamedTable{AstQualifiedName{{AstIdent::plain("zz")}}, std::nullopt, std::nullopt};
  join.kind.op = AstJoinOperator::Inner;
  // Appends a join to the UPDATE target by hand; the joined table zz becomes a read key but never
  // the sink.
  with_join.as<AstUpdate>()->target.joins.push_back(std::move(join));
  EXPECT_EQ(sorted(statement_table_keys(with_join)), (Keys{"t", "zz"}));
  EXPECT_EQ(statement_sink_key(with_join)->text(), "t");

  AstStatement derived = statement_or_fail("UPDATE t SET a = 1");
  AstStatement sub = statement_or_fail("SELECT * FROM t");
  // Replacing the target relation with a derived table leaves no named table to write, so there is
  // no sink.
  derived.as<AstUpdate>()->target.relation = AstDerivedTable{false, std::move(*sub.as<AstQuery>()), std::nullopt};
  EXPECT_FALSE(statement_sink_key(derived).has_value());
}

TEST(SelectAnalysis, AggregateAndJoinFlags) {
  struct Case {
    std::string sql;
    bool aggregate;
    bool full;
    bool anti;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t HAVING count(*) > 1", true, false, false},
      {"SELECT * FROM t", false, false, false},
      {"SELECT a FROM t GROUP BY ALL", true, false, false},
      {"SELECT a FROM t GROUP BY a", true, false, false},
      {"SELECT count(*) FROM t", true, false, false},
      {"SELECT a + sum(b) AS s FROM t", true, false, false},
      // A windowed call is evaluated per row; its arguments still count.
      {"SELECT a, sum(b) OVER () AS total FROM t", false, false, false},
      {"SELECT count(*) OVER () AS n FROM t", false, false, false},
      {"SELECT sum(count(*)) OVER () FROM t", true, false, false},
      // Every expression kind around an aggregate, but not a subquery.
      {"SELECT CAST(sum(b) AS INT) FROM t", true, false, false},
      {"SELECT sum(b)::INT FROM t", true, false, false},
      {"SELECT [sum(b)] FROM t", true, false, false},
      {"SELECT sum(b) LIKE '1%' FROM t", true, false, false},
      {"SELECT struct_pack(s := sum(b)) FROM t", true, false, false},
      {"SELECT sum(b) IS NULL FROM t", true, false, false},
      {"SELECT (SELECT sum(b) FROM u) FROM t", false, false, false},
      {"SELECT * FROM a FULL JOIN b ON true", false, true, false},
      {"SELECT * FROM a ANTI JOIN b ON true", false, false, true},
      {"SELECT * FROM a SEMI JOIN b ON true", false, false, false},
      // Joins inside parentheses or derived tables belong to no flag of this block.
      {"SELECT * FROM (a FULL JOIN b ON true)", false, false, false},
      {"SELECT * FROM (SELECT * FROM a ANTI JOIN b ON true) d", false, false, false},
  };
  for (const Case& c : cases) {
    const AstStatement stmt = statement_or_fail(c.sql);
    const auto& block = *stmt.as<AstQuery>()->body->as<AstSelectBlock>();
    // Scope id 7 is arbitrary; the check below shows the given id is stored unchanged.
    const SelectAnalysis a = SelectAnalysis::from_select_with_id(block, 7, registry());
    EXPECT_EQ(a.scope_id, 7u);
    EXPECT_EQ(a.is_aggregate, c.aggregate) << c.sql;
    EXPECT_EQ(a.has_full_outer_join, c.full) << c.sql;
    EXPECT_EQ(a.has_anti_join, c.anti) << c.sql;
  }
}

TEST(SelectAnalysis, NullableTablesAndOccurrences) {
  const AstStatement stmt = statement_or_fail("SELECT * FROM orders o LEFT JOIN users u ON o.uid = u.id JOIN orders o2 ON true");
  const auto& block = *stmt.as<AstQuery>()->body->as<AstSelectBlock>();
  const SelectAnalysis a = SelectAnalysis::from_select_with_id(block, 0, registry());
  // Only the LEFT JOIN's right side (users) becomes nullable.
  EXPECT_EQ(sorted(a.nullable_tables.get()), (Keys{"users"}));
  // orders is counted twice even though its two occurrences carry different aliases.
  EXPECT_EQ(a.occurrence_counts.count("orders"), 2u);
}

// The walk's analysis counts occurrences and collects nullable tables on the first read: the
// same counts and tables, in the same order, as the analysis that collects them up front.
TEST(SelectAnalysis, PlanningAnalysisCountsAsTheStatementAnalysis) {
  // The cases cover mixed-case and qualified names, nested parenthesised joins that repeat a
  // table, a table function, a quoted name, a derived table, and RIGHT and FULL joins around a
  // derived block. Direct tables are compared by count only; the other fields are compared by
  // value.
  for (const char* sql : {"SELECT * FROM orders o LEFT JOIN users u ON o.uid = u.id JOIN orders o2 ON true",
                          "SELECT * FROM Main.Orders, orders, (a JOIN (b JOIN a ON true) ON true), t(1)",
                          "SELECT 1", "SELECT * FROM \"Orders\" JOIN (SELECT * FROM x) d ON true",
                          "SELECT * FROM a RIGHT JOIN b ON true FULL JOIN (SELECT * FROM c JOIN d ON true) e ON true",
                          "SELECT * FROM a, b LEFT JOIN (c JOIN d ON true) ON true"}) {
    const AstStatement stmt = statement_or_fail(sql);
    const auto& block = *stmt.as<AstQuery>()->body->as<AstSelectBlock>();
    const SelectAnalysis eager = SelectAnalysis::from_select_with_id(block, 3, registry());
    const SelectAnalysis planned = SelectAnalysis::for_planning(block, 3, registry());
    EXPECT_EQ(planned.occurrence_counts.entries(), eager.occurrence_counts.entries()) << sql;
    EXPECT_EQ(planned.occurrence_counts.count_matching(quorvel::names::TableKey::from_source("orders")),
              eager.occurrence_counts.count_matching(quorvel::names::TableKey::from_source("orders")))
        << sql;
    EXPECT_EQ(planned.table_scope.direct_tables.size(), eager.table_scope.direct_tables.size()) << sql;
    EXPECT_TRUE(planned.nullable_tables.get() == eager.nullable_tables.get()) << sql;
    EXPECT_EQ(planned.is_aggregate, eager.is_aggregate) << sql;
  }
  const AstStatement stmt = statement_or_fail("SELECT * FROM orders, orders");
  const auto& block = *stmt.as<AstQuery>()->body->as<AstSelectBlock>();
  // Two unaliased occurrences of the same table are still counted as 2 by for_planning.
  EXPECT_EQ(SelectAnalysis::for_planning(block, 0, registry()).occurrence_counts.count("orders"), 2u);
}

TEST(CollectScopes, EntryPointsContinueFromTheGivenId) {
  const AstStatement stmt = statement_or_fail("SELECT * FROM a WHERE EXISTS (SELECT 1 FROM b)");
  std::vector<SelectAnalysis> scopes;
  // Starting at id 5, the two scopes (the outer block and the EXISTS body) get 5 and 6, and the
  // return value 7 is the next free id.
  EXPECT_EQ(collect_query_scopes(*stmt.as<AstQuery>(), registry(), scopes, 5), 7u);
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].scope_id, 5u);
  EXPECT_EQ(scopes[1].scope_id, 6u);

  scopes.clear();
  const AstExpr& where = *stmt.as<AstQuery>()->body->as<AstSelectBlock>()->selection;
  // Walking only the WHERE expression finds just the EXISTS body, numbered from 0, and returns 1.
  EXPECT_EQ(walk_expr_subqueries(where, registry(), scopes, 0), 1u);
  EXPECT_EQ(in_order(scopes[0].table_scope.tables), (Keys{"b"}));

  scopes.clear();
  // Starting from the set-expression body reaches the same two scopes as starting from the whole
  // query.
  EXPECT_EQ(collect_set_expr_scopes(*stmt.as<AstQuery>()->body, registry(), scopes, 0), 2u);
}

TEST(CollectScopes, LongConditionChainsUseNoCallStack) {
  // A left-deep AND chain far deeper than any call stack would allow with one frame per level.
  AstExpr chain = AstExpr(AstIdent::plain("c"));
  for (int i = 0; i < 200000; ++i) {
    chain = AstExpr(AstBinaryOp(std::move(chain), AstBinaryOperator::And, AstExpr(AstIdent::plain("c"))));
  }
  AstStatement stmt = statement_or_fail("SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM s)");
  auto* block = stmt.as<AstQuery>()->body->as<AstSelectBlock>();
  AstExpr exists = std::move(*block->selection);
  // The EXISTS is moved to the right of a 200001-level AND chain. Finding s's scope shows the walk
  // gets past the whole chain.
  block->selection = AstExpr(AstBinaryOp(std::move(chain), AstBinaryOperator::And, std::move(exists)));
  const StatementAnalysis a = StatementAnalysis::from_statement_with_registry(stmt, registry(), nullptr);
  EXPECT_EQ(scope_tables(a), (std::vector<Keys>{{"t"}, {"s"}}));
}

}  // namespace
}  // namespace quorvel::sql
