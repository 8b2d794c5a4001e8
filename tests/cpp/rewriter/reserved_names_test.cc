#include "quorvel-core/rewriter/reserved_names.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quorvel::rewriter
