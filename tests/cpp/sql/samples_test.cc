/*
 * Checks that draws_sample, text_may_draw_sample and the sampled flag of collect_statement_reads
 * all agree with a plain walk that looks at every node for a sample clause. any_node_draws_sample
 * is that reference walk. expect_agrees compares each answer with it: for the statement and, when
 * the statement is a query, for its query node, for the walked reads, for draws_sample given the
 * reads' flag, and for reads taken from a DuckDb outline parse. Inputs are hand-written cases with
 * expected answers, the bench's analytical statements and every file in the fuzz corpus.
 */
#include "quorvel-core/sql/samples.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bench/sql_syntax_corpus.h"
#include "quorvel-core/sql/dialect.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/statement_reads.h"
#include "sql-syntax/visit.h"
#include "testing/sql_text.h"

namespace quorvel::sql {
namespace {

using namespace sql_syntax;

// Every node of the tree looked at, none skipped: the plainest statement of what a sample is.
bool any_node_draws_sample(AstConstNodeRef root) {
  // found is only ever raised, never cleared, so one sampled node anywhere makes the whole answer
  // true.
  bool found = false;
  for_each_descendant(root, [&found](AstConstNodeRef at) {
    // Each node arrives as a variant of const pointers, and only two kinds can hold a sample: a
    // select block (its USING SAMPLE) and a table source.
    if (const auto* const* block = std::get_if<const AstSelectBlock*>(&at)) {
      found = found || (*block)->sample.has_value();
    } else if (const auto* const* source = std::get_if<const AstTableSource*>(&at)) {
      // Named and derived tables each keep their own sample field, so both casts are tried. For
      // example, "(SELECT * FROM u) AS d TABLESAMPLE 10%" sets the sample on the derived table,
      // not on the inner block.
      if (const auto* named = (*source)->as<AstNamedTable>()) found = found || named->sample.has_value();
      if (const auto* derived = (*source)->as<AstDerivedTable>()) found = found || derived->sample.has_value();
    }
    return true;
  });
  return found;
}

// A query is judged from its blocks, any other statement node by node; either answer must be
// that of the walk over every node, asked of the statement and of its query alike.
// For a query, the statement's reads (walked or read off the outline of its parse) note a sample
// exactly when the walk finds one; the text of anything sampled names SAMPLE. Told `possible`,
// draws_sample answers as the walk whenever the reads allow a sample.
void expect_agrees(const AstStatement& statement, std::string_view sql) {
  const bool walked = any_node_draws_sample(&statement);
  EXPECT_EQ(draws_sample(&statement), walked) << sql;
  // The text check is tested in one direction only: a sampled statement must have text that passes
  // it, but text that passes need not draw a sample.
  if (walked) {
    EXPECT_TRUE(text_may_draw_sample(sql)) << sql;
  }
  const auto* query = statement.as<AstQuery>();
  // Statements that are not queries, such as UPDATE, INSERT and DELETE, stop here, so the checks
  // of reads and outline below apply to queries only.
  if (query == nullptr) return;
  EXPECT_EQ(draws_sample(query), any_node_draws_sample(query)) << sql;
  const StatementReads reads = collect_statement_reads(statement);
  EXPECT_EQ(reads.sampled, walked) << sql;
  // draws_sample is given the reads' own flag as the hint and must still return the walk's answer.
  EXPECT_EQ(draws_sample(&statement, reads.sampled), walked) << sql;
  StatementOutline outline;
  // The text is parsed again with an outline. When it does not parse as a DuckDb query, the
  // outline check is skipped, because fuzz corpus texts need not parse this way.
  auto parsed = parse_query_with_dialect(sql, SqlDialect::DuckDb, outline);
  if (!parsed || parsed.value().as<AstQuery>() == nullptr) return;
  EXPECT_EQ(collect_statement_reads(parsed.value(), outline).sampled, walked) << sql;
}

TEST(Samples, StatementsAreJudgedAsByTheWalkOverEveryNode) {
  struct Case {
    std::string_view sql;
    bool sampled;
  };
  // Each SAMPLE or TABLESAMPLE sits in a different place: a derived table, a CTE, one arm of a set
  // operation, a subquery in each clause, a nested join, a table function argument, or a DML
  // statement. Each place is paired with an unsampled twin where one exists.
  const Case cases[] = {
      {"SELECT a FROM t", false},
      {"SELECT a FROM t USING SAMPLE 10%", true},
      {"SELECT a FROM t TABLESAMPLE 10%", true},
      {"SELECT * FROM (SELECT * FROM u) AS d TABLESAMPLE 10%", true},
      {"SELECT * FROM (SELECT * FROM u USING SAMPLE 5 ROWS) AS d", true},
      {"SELECT * FROM (SELECT * FROM (SELECT * FROM u TABLESAMPLE 1%) AS e) AS d", true},
      {"WITH c AS (SELECT * FROM u TABLESAMPLE 10%) SELECT * FROM c", true},
      {"WITH c AS (SELECT * FROM u) SELECT * FROM c", false},
      {"SELECT a FROM t UNION ALL SELECT a FROM u USING SAMPLE 10%", true},
      {"(SELECT a FROM t) EXCEPT (SELECT a FROM u TABLESAMPLE 2%)", true},
      {"SELECT (SELECT max(b) FROM u TABLESAMPLE 10%) FROM t", true},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u USING SAMPLE 10%)", true},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u TABLESAMPLE 10% WHERE u.b = t.a)", true},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b > (SELECT 1 FROM v TABLESAMPLE 3%))", true},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b > (SELECT 1 FROM v))", false},
      {"SELECT a FROM t JOIN (u JOIN v TABLESAMPLE 10% ON true) ON true", true},
      {"SELECT a FROM t JOIN ((u JOIN (v JOIN w AS x TABLESAMPLE 1% ON true) ON true)) ON true", true},
      {"SELECT a FROM t JOIN (u JOIN v ON true) ON true", false},
      {"SELECT a FROM t, LATERAL (SELECT * FROM u TABLESAMPLE 10%) AS l", true},
      {"SELECT * FROM range((SELECT 3 FROM s TABLESAMPLE 10%)) AS r", true},
      {"SELECT * FROM t JOIN u ON u.k = (SELECT 1 FROM v USING SAMPLE 1%)", true},
      {"SELECT a FROM t ORDER BY (SELECT 1 FROM u TABLESAMPLE 10%)", true},
      {"SELECT a FROM t LIMIT (SELECT 1 FROM u TABLESAMPLE 10%)", true},
      {"SELECT a FROM t GROUP BY a HAVING count(*) > (SELECT 1 FROM u TABLESAMPLE 10%)", true},
      {"SELECT sum(a) OVER (PARTITION BY (SELECT 1 FROM u TABLESAMPLE 10%)) FROM t", true},
      {"SELECT CASE WHEN a > 0 THEN (SELECT 1 FROM u USING SAMPLE 10%) END FROM t", true},
      {"SELECT * REPLACE ((SELECT 1 FROM u TABLESAMPLE 10%) AS a) FROM t", true},
      {"SELECT array(SELECT 1 FROM s TABLESAMPLE 10%), [y FOR y IN (SELECT [1] FROM z)]", true},
      {"SELECT a FROM t QUALIFY row_number() OVER () > (SELECT 1 FROM u TABLESAMPLE 10%)", true},
      {"SELECT * FROM (TABLE s) AS x WHERE x.k IN (TABLE u) UNION TABLE w", false},
      {"FROM s USING SAMPLE 10%", true},
      {"UPDATE p SET v = 1 FROM s TABLESAMPLE 10% WHERE p.k = s.k", true},
      {"UPDATE p SET v = (SELECT 1 FROM s USING SAMPLE 1%)", true},
      {"UPDATE p SET v = 1 FROM s WHERE p.k = s.k", false},
      {"INSERT INTO p SELECT * FROM s TABLESAMPLE 10%", true},
      {"DELETE FROM p WHERE k IN (SELECT k FROM s TABLESAMPLE 10%)", true},
  };
  for (const Case& c : cases) {
    const AstStatement statement = tessaline::testing::statement_or_fail(c.sql);
    EXPECT_EQ(draws_sample(&statement), c.sampled) << c.sql;
    expect_agrees(statement, c.sql);
  }
  // The bench statements carry no expected flag, so they are checked only for agreement with the
  // walk.
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) {
    expect_agrees(tessaline::testing::statement_or_fail(sql), sql);
  }
}

TEST(Samples, TextWithoutTheWordDrawsNoSample) {
  // The cases show a case-insensitive search for the word SAMPLE. "SAMPL" fails, while
  // "TableSample" and even the column prefix "samples." pass, so a false positive is accepted.
  EXPECT_FALSE(text_may_draw_sample(""));
  EXPECT_FALSE(text_may_draw_sample("SELECT a FROM t WHERE a IN (SELECT b FROM u)"));
  EXPECT_FALSE(text_may_draw_sample("count(DISTINCT t.k) >= 3"));
  EXPECT_FALSE(text_may_draw_sample("SAMPL"));
  EXPECT_TRUE(text_may_draw_sample("SAMPLE"));
  EXPECT_TRUE(text_may_draw_sample("x TableSample 10%"));
  EXPECT_TRUE(text_may_draw_sample("(SELECT max(v) FROM l USING sample 5 ROWS)"));
  EXPECT_TRUE(text_may_draw_sample("samples.k > 1"));
}

TEST(Samples, TheFuzzCorpusIsJudgedAsByTheWalkOverEveryNode) {
  // The corpus directory comes from a build-time definition, and a missing directory stops the
  // test at once.
  const std::filesystem::path corpus = std::filesystem::path(TESSALINE_FUZZ_CORPUS);
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int queries = 0;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = tessaline::testing::parse_one(sql);
    // Files that do not parse are skipped rather than failed.
    if (!parsed) continue;
    if (parsed.value().as<AstQuery>() != nullptr) ++queries;
    expect_agrees(parsed.value(), sql);
  }
  // More than 20 of the corpus files must be queries, so the query-only checks in expect_agrees
  // cannot pass by running on nothing.
  EXPECT_GT(queries, 20);
}

}  // namespace
}  // namespace quorvel::sql
