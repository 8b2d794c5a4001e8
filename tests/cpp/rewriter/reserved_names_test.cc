#include "quorvel-core/rewriter/reserved_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/statement_reads.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/testing/sql_text.h"

namespace quorvel::rewriter {
namespace {

std::string found(const char* sql) {
  return first_reserved_name(tessaline::testing::statement_or_fail(sql)).value_or("(none)");
}

TEST(ReservedNames, FirstNameGivenWithTheRewritePrefix) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT region, count(*) AS n FROM orders AS o GROUP BY region", "(none)"},
      // An alias, in any letter case, or the column an item names.
      {"SELECT region, 100 AS __quorvel_filter_agg_0 FROM orders GROUP BY region", "__quorvel_filter_agg_0"},
      {"SELECT 1 AS \"__QUORVEL_POLICY_PASS\" FROM orders", "__QUORVEL_POLICY_PASS"},
      {"SELECT o.__quorvel_filter_x FROM orders AS o", "__quorvel_filter_x"},
      // Table and derived-table aliases and their column names, in subqueries and joins too.
      {"SELECT 1 FROM orders AS __quorvel_limited", "__quorvel_limited"},
      {"SELECT d.a FROM (SELECT 1) AS d(__quorvel_x)", "__quorvel_x"},
      {"SELECT 1 FROM a JOIN (b JOIN c AS __Quorvel_c ON true) ON true", "__Quorvel_c"},
      {"SELECT 1 FROM t WHERE t.id IN (SELECT 2 AS __quorvel_in FROM u)", "__quorvel_in"},
      {"UPDATE orders AS __quorvel_t SET a = 1", "__quorvel_t"},
      // The first in scope order; a name that only contains the prefix is not reserved.
      {"SELECT 1 AS __quorvel_a, 2 AS __quorvel_b", "__quorvel_a"},
      {"SELECT 1 AS x__quorvel_, 2 AS _quorvel_", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.sql), c.expected) << c.sql;
}

// The pipeline asks the blocks its reads list whether a reserved name is given, and walks the
// statement again only to name the first. Both answers, from reads found from the parse's
// outline and from the walk, agree with the walk in every position a block can stand, and the
// pipeline refuses with the walk's first name.
TEST(ReservedNames, TheReadBlocksFindWhatTheWalkFinds) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT 1 FROM t WHERE t.id IN (SELECT u.id FROM u WHERE u.k IN (SELECT 1 AS __quorvel_deep FROM w))",
       "__quorvel_deep"},
      {"SELECT (SELECT max(u.v) AS __quorvel_m FROM u) FROM t", "__quorvel_m"},
      {"WITH c AS (SELECT t.id AS __quorvel_c FROM t) SELECT 1 FROM c", "__quorvel_c"},
      {"WITH c AS (SELECT 1 FROM t), d AS (SELECT 2 FROM c AS __quorvel_d) SELECT 1 FROM d", "__quorvel_d"},
      {"SELECT d.a FROM (SELECT t.id AS __quorvel_d FROM t) AS d", "__quorvel_d"},
      {"SELECT t.id FROM t UNION ALL SELECT u.id AS __quorvel_u FROM u", "__quorvel_u"},
      {"(SELECT t.id FROM t EXCEPT SELECT 1) INTERSECT SELECT w.k FROM w AS __quorvel_w", "__quorvel_w"},
      {"SELECT CASE WHEN t.id > (SELECT 1 AS __quorvel_case) THEN 1 END FROM t", "__quorvel_case"},
      {"SELECT CAST((SELECT 1 AS __quorvel_cast) AS VARCHAR)", "__quorvel_cast"},
      {"SELECT 1 FROM t WHERE t.v BETWEEN (SELECT 1 AS __quorvel_b) AND 3", "__quorvel_b"},
      {"SELECT 1 FROM t WHERE CAST(t.v AS VARCHAR) LIKE (SELECT 'a' AS __quorvel_like)", "__quorvel_like"},
      {"SELECT 1 FROM t WHERE t.v IN (1, (SELECT 2 AS __quorvel_list))", "__quorvel_list"},
      {"SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM u AS __quorvel_e WHERE __quorvel_e.k = t.id)", "__quorvel_e"},
      {"SELECT 1 FROM t JOIN u ON u.k = (SELECT 1 AS __quorvel_on)", "__quorvel_on"},
      {"SELECT count(*) FROM t GROUP BY t.v = (SELECT 1 AS __quorvel_g)", "__quorvel_g"},
      {"SELECT t.id FROM t ORDER BY t.id LIMIT (SELECT 1 AS __quorvel_lim)", "__quorvel_lim"},
      {"SELECT t.id FROM t QUALIFY row_number() OVER (ORDER BY t.id) = (SELECT 1 AS __quorvel_q)", "__quorvel_q"},
      {"VALUES ((SELECT 1 AS __quorvel_v))", "__quorvel_v"},
      {"SELECT u.x FROM unnest([(SELECT 1 AS __quorvel_un)]) AS u(x)", "__quorvel_un"},
      {"SELECT list_transform([1], x -> x + (SELECT 1 AS __quorvel_lambda))", "__quorvel_lambda"},
      {"UPDATE orders SET a = (SELECT 1 AS __quorvel_set FROM u)", "__quorvel_set"},
      {"UPDATE orders SET a = 1 FROM u AS __quorvel_from WHERE orders.id = __quorvel_from.id", "__quorvel_from"},
      {"INSERT INTO orders SELECT t.id AS __quorvel_ins FROM t", "__quorvel_ins"},
      {"DELETE FROM orders WHERE orders.id IN (SELECT 1 AS __quorvel_del)", "__quorvel_del"},
      // Several names: the first in scope order, the outer block before the one it holds.
      {"SELECT (SELECT 1 AS __quorvel_inner), 2 AS __quorvel_outer", "__quorvel_outer"},
      {"SELECT 1 FROM (SELECT 1 AS __quorvel_first) AS d WHERE d.x IN (SELECT 1 AS __quorvel_second)",
       "__quorvel_first"},
      {"SELECT t.id FROM t WHERE t.v IN (SELECT u.v FROM u) UNION SELECT 1 FROM (SELECT 2) AS d(x__quorvel_)", "(none)"},
      {"WITH c AS (SELECT 1 AS k) SELECT c.k FROM c, (SELECT 'x' AS __quorve) AS d", "(none)"},
  };
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      {testing::policy_from_text("SOURCES zz CONSTRAINT zz.v > 1 ON FAIL KILL")});
  for (const Case& c : cases) {
    EXPECT_EQ(found(c.sql), c.expected) << c.sql;
    const bool expected = std::string_view(c.expected) != "(none)";
    sql_syntax::StatementOutline outline;
    auto parsed = sql::parse_query_with_dialect(c.sql, sql::SqlDialect::DuckDb, outline);
    ASSERT_TRUE(parsed.ok()) << c.sql;
    const sql_syntax::AstStatement& statement = parsed.value();
    EXPECT_EQ(gives_reserved_name(statement, sql::collect_statement_reads(statement, outline)), expected) << c.sql;
    EXPECT_EQ(gives_reserved_name(statement, sql::collect_statement_reads(statement)), expected) << c.sql;
    auto rewritten = rewriter.rewrite(c.sql);
    if (expected) {
      ASSERT_FALSE(rewritten.ok()) << c.sql;
      EXPECT_EQ(rewritten.error().to_string(),
                std::string("unsupported query form: names beginning with __quorvel_ are reserved for the rewrite: ") +
                    c.expected)
          << c.sql;
    } else {
      EXPECT_TRUE(rewritten.ok()) << c.sql;
    }
  }
}

}  // namespace
}  // namespace quorvel::rewriter
