/*
 * Checks expand_table_bodies, which rewrites each TABLE body in place as SELECT * FROM that table
 * and returns how many it rewrote. expanded prints that count followed by the statement printed
 * again after the rewrite.
 */
#include "quorvel-core/sql/table_bodies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sql-syntax/printer.h"
#include "testing/sql_text.h"

namespace quorvel::sql {
namespace {

using tessaline::testing::statement_or_fail;

// "{count}: {statement printed after expansion}"
std::string expanded(std::string_view sql) {
  // The statement is kept non-const because the expansion changes it in place before it is
  // printed.
  sql_syntax::AstStatement statement = statement_or_fail(sql);
  const uint32_t count = expand_table_bodies(statement);
  return std::to_string(count) + ": " + sql_syntax::to_sql(statement);
}

TEST(TableBodies, EveryBodyBecomesSelectStarFromItsTable) {
  struct Case {
    std::string_view sql;
    std::string_view expanded;
  };
  // Quoted and qualified names print as written, and an ORDER BY or LIMIT after TABLE stays
  // attached. Bodies inside subqueries, CTEs, set operations, INSERT, MERGE and DELETE are all
  // rewritten. A statement with no body gives 0 and comes back unchanged.
  const Case cases[] = {
      {"TABLE s", "1: SELECT * FROM s"},
      {"TABLE main.\"S x\"", "1: SELECT * FROM main.\"S x\""},
      {"TABLE s ORDER BY salary LIMIT 2", "1: SELECT * FROM s ORDER BY salary LIMIT 2"},
      {"SELECT * FROM (TABLE s) AS x WHERE x.dept = 'exec'",
       "1: SELECT * FROM (SELECT * FROM s) AS x WHERE x.dept = 'exec'"},
      {"WITH x AS (TABLE s) SELECT max(salary) FROM x", "1: WITH x AS (SELECT * FROM s) SELECT max(salary) FROM x"},
      {"TABLE s UNION ALL (TABLE u)", "2: SELECT * FROM s UNION ALL (SELECT * FROM u)"},
      {"SELECT t.id FROM t WHERE t.id IN (TABLE s)", "1: SELECT t.id FROM t WHERE t.id IN (SELECT * FROM s)"},
      {"INSERT INTO pub TABLE s", "1: INSERT INTO pub SELECT * FROM s"},
      {"MERGE INTO pub USING (TABLE s) AS src ON pub.k = src.k WHEN MATCHED THEN DELETE",
       "1: MERGE INTO pub USING (SELECT * FROM s) AS src ON pub.k = src.k WHEN MATCHED THEN DELETE"},
      {"DELETE FROM scratch WHERE k IN (TABLE s) RETURNING k",
       "1: DELETE FROM scratch WHERE k IN (SELECT * FROM s) RETURNING k"},
      {"SELECT t.id FROM t", "0: SELECT t.id FROM t"},
  };
  for (const Case& c : cases) EXPECT_EQ(expanded(c.sql), c.expanded) << c.sql;
}

}  // namespace
}  // namespace quorvel::sql
