/*
 * Checks which table keys the source-table walks return for parsed queries, reading only FROM
 * clauses. set_expr_source_tables covers a whole set expression, select_source_tables one select
 * block, and table_factor_source_tables one FROM item. select_nullable_source_tables keeps only
 * the tables an outer join can fill with NULLs. Each test parses with statement_or_fail and hands
 * the matching node to a walk. It compares the keys after sorting, except one test that pins the
 * order of iteration. policy_source_keys must fold policy names into the same key form.
 */
#include "quorvel-core/sql/source_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "testing/sql_text.h"

namespace quorvel::sql {
namespace {

using tessaline::testing::statement_or_fail;

using namespace sql_syntax;
using Keys = std::vector<std::string>;

// Copies each key's text and sorts it, so expectations can be written alphabetically and compared
// with EXPECT_EQ whatever order the set iterates in.
template <class Set>
Keys sorted(const Set& set) {
  Keys out;
  for (const auto& key : set) out.emplace_back(key.text());
  std::sort(out.begin(), out.end());
  return out;
}

// The casts are not checked, so pass only SQL whose query body is one plain SELECT block.
const AstSelectBlock& block_of(const AstStatement& stmt) {
  return *stmt.as<AstQuery>()->body->as<AstSelectBlock>();
}

TEST(SetExprSourceTables, Table) {
  // Names fold to lower case whether written plain or quoted, and a schema-qualified name keys as
  // schema.table. For example, Sales.Orders, sales.orders and "Sales"."Orders" all give
  // sales.orders.
  const std::vector<std::pair<std::string, Keys>> cases = {
      {"SELECT a FROM t1 JOIN t2 ON t1.id = t2.id UNION SELECT a FROM t3", {"t1", "t2", "t3"}},
      {"VALUES (1)", {}},
      {"((SELECT * FROM t))", {"t"}},
      {"SELECT * FROM (SELECT * FROM a JOIN b ON a.id = b.id) AS d", {"a", "b"}},
      {"SELECT * FROM Sales.Orders", {"sales.orders"}},
      {"SELECT * FROM sales.orders", {"sales.orders"}},
      {"SELECT * FROM \"Sales\".\"Orders\"", {"sales.orders"}},
      // Sources without a table name read nothing; a name called with arguments is that name.
      {"SELECT * FROM UNNEST([1, 2])", {}},
      {"SELECT * FROM f(1, 2)", {"f"}},
      {"SELECT * FROM t, LATERAL (SELECT * FROM u) AS l", {"t", "u"}},
      // Only FROM clauses are read.
      {"SELECT (SELECT max(x) FROM s) FROM t WHERE t.id IN (SELECT id FROM w)", {"t"}},
      // A CTE is read as a table name; its body is not looked into.
      {"WITH c AS (SELECT * FROM hidden) SELECT * FROM c", {"c"}},
      {"SELECT * FROM a INTERSECT ALL (SELECT * FROM b EXCEPT SELECT * FROM c)", {"a", "b", "c"}},
      {"SELECT * FROM x JOIN (a JOIN (SELECT * FROM b) d ON true) ON true", {"a", "b", "x"}},
      {"SELECT * FROM a, b", {"a", "b"}},
      {"SELECT 1", {}},
  };
  // The whole query body is walked, so every branch of UNION, INTERSECT and EXCEPT counts.
  // Streaming the SQL into the failure names the case that broke.
  for (const auto& [sql, expected] : cases) {
    const AstStatement stmt = statement_or_fail(sql);
    EXPECT_EQ(sorted(set_expr_source_tables(*stmt.as<AstQuery>()->body)), expected) << sql;
  }
}

// Keys come out in the order the walk meets them, with the derived table's tables read before the
// next branch. Zeta folds to the zeta already met, so the order is zeta, beta, alpha, gamma with
// no repeat.
TEST(SetExprSourceTables, IteratesInTheOrderTablesAreMet) {
  const AstStatement stmt = statement_or_fail("SELECT * FROM zeta JOIN (SELECT * FROM beta, alpha) d ON true UNION SELECT * FROM Zeta, gamma");
  Keys order;
  for (const auto& key : set_expr_source_tables(*stmt.as<AstQuery>()->body)) order.emplace_back(key.text());
  EXPECT_EQ(order, (Keys{"zeta", "beta", "alpha", "gamma"}));
}

TEST(SetExprSourceTables, QuotedTableNamesKeyAsTheTable) {
  // DuckDB reads FROM 'payroll' as the table payroll, so the key must be the policy's key.
  for (const std::string sql : {"SELECT * FROM 'Payroll'", "SELECT * FROM \"PAYROLL\"", "SELECT * FROM payroll"}) {
    const AstStatement stmt = statement_or_fail(sql);
    // A single-quoted string, an upper-case double-quoted name and a plain name must all give the
    // one key payroll.
    EXPECT_EQ(sorted(set_expr_source_tables(*stmt.as<AstQuery>()->body)), (Keys{"payroll"})) << sql;
  }
}

// Every comma entry and every join kind counts, SEMI included. The EXISTS subquery sits in WHERE,
// not in a FROM clause, so z is absent.
TEST(SelectSourceTables, AllEntriesAndJoinKinds) {
  const AstStatement stmt =
      statement_or_fail("SELECT * FROM a LEFT JOIN b ON true, c CROSS JOIN d SEMI JOIN e ON true WHERE EXISTS (SELECT 1 FROM z)");
  EXPECT_EQ(sorted(select_source_tables(block_of(stmt))), (Keys{"a", "b", "c", "d", "e"}));
}

// One FROM item is walked at a time. An aliased table keys by its table name (o, not x), and a
// derived table gives the tables of all its set branches. A parenthesised join gives its members,
// and UNNEST gives nothing.
TEST(TableFactorSourceTables, ByKind) {
  const AstStatement stmt = statement_or_fail(
      "SELECT * FROM o AS x JOIN (SELECT * FROM p UNION SELECT * FROM q) d ON true JOIN (r JOIN s ON true) ON true "
      "JOIN UNNEST([1]) u ON true");
  // The query has a single comma entry, and its joins are indexed in the order they are written.
  const AstFromEntry& entry = block_of(stmt).from[0];
  EXPECT_EQ(sorted(table_factor_source_tables(entry.relation)), (Keys{"o"}));
  EXPECT_EQ(sorted(table_factor_source_tables(entry.joins[0].relation)), (Keys{"p", "q"}));
  EXPECT_EQ(sorted(table_factor_source_tables(entry.joins[1].relation)), (Keys{"r", "s"}));
  EXPECT_EQ(sorted(table_factor_source_tables(entry.joins[2].relation)), (Keys{}));
}

TEST(SelectNullableSourceTables, Table) {
  // A table is nullable when it sits on the null-supplying side of an outer join in this block.
  // That is the right side of LEFT, the left side of RIGHT, and both sides of FULL.
  const std::vector<std::pair<std::string, Keys>> cases = {
      {"SELECT * FROM a LEFT JOIN b ON a.id = b.id", {"b"}},
      {"SELECT * FROM a RIGHT JOIN b ON a.id = b.id", {"a"}},
      {"SELECT * FROM a FULL JOIN b ON a.id = b.id", {"a", "b"}},
      {"SELECT * FROM a JOIN b ON a.id = b.id", {}},
      {"SELECT * FROM a CROSS JOIN b", {}},
      {"SELECT * FROM a SEMI JOIN b ON a.id = b.id", {}},
      {"SELECT * FROM a ANTI JOIN b ON a.id = b.id", {}},
      // A right join nulls everything joined before it in its entry.
      {"SELECT * FROM a LEFT JOIN b ON true RIGHT JOIN c ON true", {"a", "b"}},
      {"SELECT * FROM a JOIN b ON true RIGHT JOIN c ON true", {"a", "b"}},
      // Each FROM entry on its own.
      {"SELECT * FROM a, b LEFT JOIN c ON true", {"c"}},
      {"SELECT * FROM a, b RIGHT JOIN c ON true", {"b"}},
      // An entry of inner joins adds nothing, before or after one with an outer join.
      {"SELECT * FROM a JOIN b ON true, c JOIN d ON true LEFT JOIN e ON true", {"e"}},
      {"SELECT * FROM a JOIN b ON true RIGHT JOIN c ON true, d JOIN e ON true", {"a", "b"}},
      {"SELECT * FROM a LEFT JOIN (b JOIN c ON true) ON true", {"b", "c"}},
      {"SELECT * FROM a LEFT JOIN (SELECT * FROM b JOIN c ON true) d ON true", {"b", "c"}},
      // Only the block's own joins count.
      {"SELECT * FROM (a LEFT JOIN b ON true)", {}},
      {"SELECT * FROM (SELECT * FROM a LEFT JOIN b ON true) d", {}},
      // An outer join whose null-supplying side reads no table adds nothing.
      {"SELECT * FROM a LEFT JOIN UNNEST([1]) u ON true", {}},
      {"SELECT * FROM UNNEST([1]) u RIGHT JOIN b ON true", {}},
      {"SELECT * FROM a LEFT JOIN (SELECT 1) d ON true", {}},
      {"SELECT * FROM a LEFT JOIN (SELECT 1 UNION SELECT * FROM b) d ON true", {"b"}},
      {"SELECT * FROM UNNEST([1]) u LEFT JOIN (SELECT 1) d ON true FULL JOIN b ON true", {"b"}},
      {"SELECT * FROM UNNEST([1]) u JOIN a ON true RIGHT JOIN UNNEST([2]) w ON true", {"a"}},
      {"SELECT * FROM a LEFT JOIN (UNNEST([1]) u JOIN UNNEST([2]) w ON true) ON true", {}},
  };
  for (const auto& [sql, expected] : cases) {
    const AstStatement stmt = statement_or_fail(sql);
    EXPECT_EQ(sorted(select_nullable_source_tables(block_of(stmt))), expected) << sql;
    // The quick answer agrees with the walk that makes the keys.
    EXPECT_EQ(select_has_nullable_source_table(block_of(stmt)), !expected.empty()) << sql;
  }
}

// "Orders" and orders fold to one key, and "Sales".Items keys as sales.items, so three names give
// two keys. An empty list gives an empty set.
TEST(PolicySourceKeys, NormalisesAndMergesRepeats) {
  const std::vector<std::string> names = {"Orders", "orders", "\"Sales\".Items"};
  EXPECT_EQ(sorted(policy_source_keys(names)), (Keys{"orders", "sales.items"}));
  EXPECT_TRUE(policy_source_keys({}).empty());
}

}  // namespace
}  // namespace quorvel::sql
