// The outline a parse leaves (parser.h) and the walk that reads the blocks off it
// (select_scopes.h): it must account for every query of the tree, whatever hides them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sql_syntax_corpus.h"
#include "sql-syntax/parser.h"
#include "sql-syntax/select_scopes.h"
#include "sql-syntax/visit.h"

namespace sql_syntax {
namespace {

// Pointer sets, not counts: a node reached twice is kept once, and the sets stay sorted, so they
// can be compared for equality and checked with std::includes.
struct Found {
  std::set<const AstQuery*> queries;
  std::set<const AstSelectBlock*> blocks;
  std::set<const AstTableRef*> table_bodies;
};

// Everything the complete enumeration reaches.
Found walk_everything(const AstStatement& statement) {
  Found found;
  // Each node is visited in pre-order, and the callback always returns true, so every subtree is
  // entered and the walk stands as the complete reference.
  for_each_descendant(AstConstNodeRef(&statement), [&found](AstConstNodeRef node) {
    if (const auto* query = std::get_if<const AstQuery*>(&node)) found.queries.insert(*query);
    if (const auto* block = std::get_if<const AstSelectBlock*>(&node)) found.blocks.insert(*block);
    // A query body is counted as a table body only when it is a TableRef, as in "TABLE s"; this
    // matches what the outlined walk reports through its second callback.
    if (const auto* body = std::get_if<const AstQueryBody*>(&node)) {
      if (const auto* table = (*body)->as<AstTableRef>()) found.table_bodies.insert(table);
    }
    return true;
  });
  return found;
}

// Parses `sql` (one statement or more) and checks every statement's outline against the walk.
// A text of the fuzz corpus may not parse; then there is no outline.
void expect_outlines_complete(std::string_view sql, bool must_parse = true) {
  std::vector<StatementOutline> outlines;
  // parse_statements fills `outlines` alongside the parse, one outline per statement in the same
  // order.
  auto parsed = parse_statements(sql, Grammar::DuckDb, outlines);
  // A failed parse is an error only when `must_parse` is true, but either way it must leave no
  // outline behind.
  if (!parsed) {
    EXPECT_FALSE(must_parse) << sql << ": " << parsed.error().text();
    EXPECT_TRUE(outlines.empty()) << sql;
    return;
  }
  // Index i pairs statement and outline only because the counts agree, so a mismatch stops this
  // text here.
  ASSERT_EQ(outlines.size(), parsed->size()) << sql;
  for (size_t i = 0; i < parsed->size(); ++i) {
    const AstStatement& statement = (*parsed)[i];
    const StatementOutline& outline = outlines[i];
    const Found everything = walk_everything(statement);
    // `outline.queries` is a count; it is compared with the distinct query nodes the full walk
    // met.
    EXPECT_EQ(outline.queries, everything.queries.size()) << sql;
    // Each boxed query once, and each one of this tree.
    const std::set<const AstQuery*> boxed(outline.boxed_queries.begin(), outline.boxed_queries.end());
    // Turning the boxed list into a set drops repeats, so a smaller set means a query was listed
    // twice.
    EXPECT_EQ(boxed.size(), outline.boxed_queries.size()) << sql;
    // std::includes needs both ranges sorted the same way; both are std::set of pointers, so the
    // check is valid.
    EXPECT_TRUE(std::includes(everything.queries.begin(), everything.queries.end(), boxed.begin(), boxed.end()))
        << sql;

    Found outlined;
    std::vector<const AstSelectBlock*> visits;
    // Blocks go into a vector so that repeats survive for the size check below, and each table
    // body's insert must be new.
    const bool complete = for_each_select_block_outlined(
        statement, outline, [&visits](const AstSelectBlock& block) { visits.push_back(&block); },
        [&outlined](const AstTableRef& table) { EXPECT_TRUE(outlined.table_bodies.insert(&table).second); });
    EXPECT_TRUE(complete) << sql;
    outlined.blocks.insert(visits.begin(), visits.end());
    // The set keeps one copy of each block, so any block visited twice makes it smaller than the
    // vector.
    EXPECT_EQ(outlined.blocks.size(), visits.size()) << "a block visited twice: " << sql;
    // Equal sets mean the outlined walk reaches exactly the blocks of the full walk, no fewer and
    // no others.
    EXPECT_EQ(outlined.blocks, everything.blocks) << sql;
    EXPECT_EQ(outlined.table_bodies, everything.table_bodies) << sql;
  }
}

// Queries in every place the grammar lets one stand.
const std::string_view kShapes[] = {
    "SELECT 1",
    "SELECT * FROM t",
    "SELECT (SELECT max(v) FROM s) FROM t WHERE t.k IN (SELECT k FROM u) AND EXISTS (SELECT 1 FROM w)",
    "SELECT CAST((SELECT 1 FROM a) AS VARCHAR), (SELECT 2 FROM b) BETWEEN 1 AND (SELECT 3 FROM c)",
    "SELECT * FROM t WHERE t.v IN (1, (SELECT 2 FROM s)) AND t.w LIKE (SELECT p FROM q) || '%'",
    "SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id AND a.v = (SELECT max(x) FROM s)",
    "SELECT * FROM a JOIN (b JOIN (SELECT * FROM c) AS d ON d.k = (SELECT 1 FROM k1)) ON true",
    "SELECT count(*) FROM t GROUP BY t.v = (SELECT 1 FROM g) "
    "QUALIFY row_number() OVER (ORDER BY (SELECT 1 FROM o)) = 1",
    "SELECT * FROM t WINDOW w AS (PARTITION BY (SELECT 1 FROM n1)) ORDER BY (SELECT 1 FROM o1) "
    "LIMIT (SELECT 1 FROM l1) OFFSET (SELECT 1 FROM f1)",
    "SELECT DISTINCT ON ((SELECT 1 FROM d1)) * REPLACE ((SELECT 2 FROM r1) AS x) FROM t",
    "VALUES ((SELECT max(v) FROM s)), (2)",
    "SELECT u.x FROM unnest([(SELECT max(v) FROM s)]) AS u(x)",
    "SELECT * FROM range((SELECT 3 FROM s)) AS r, LATERAL f((SELECT 1 FROM g)) AS l, TABLE(h((SELECT 2 FROM i))) AS m",
    "SELECT list_transform([1], x -> x + (SELECT 1 FROM s)), [y FOR y IN (SELECT [1] FROM z)]",
    "SELECT f(SELECT 1 FROM s)",
    "SELECT CASE WHEN (SELECT true FROM w1) THEN (SELECT 1 FROM w2) ELSE (SELECT 2 FROM w3) END",
    "WITH x AS (SELECT * FROM s), y AS (WITH z AS (SELECT 1) SELECT * FROM z) SELECT * FROM x, y",
    "SELECT * FROM a UNION SELECT * FROM b UNION ALL (SELECT * FROM c ORDER BY 1 LIMIT 2) EXCEPT ((SELECT * FROM d))",
    "((SELECT 1) UNION (WITH q AS (SELECT 2) SELECT * FROM q))",
    "TABLE s",
    "SELECT * FROM (TABLE s) AS x WHERE x.k IN (TABLE u) UNION TABLE w",
    "FROM s SELECT s.k WHERE s.k > (FROM u SELECT max(u.k))",
    "FROM s",
    "SELECT * FROM s USING SAMPLE 10%",
    "SELECT * FROM (SELECT * FROM (SELECT * FROM deep) AS i UNION SELECT * FROM other) AS o",
    "INSERT INTO pub SELECT * FROM s WHERE s.k IN (SELECT k FROM t)",
    "INSERT INTO pub VALUES (1, (SELECT max(v) FROM s)) RETURNING k",
    "WITH c AS (SELECT 1) INSERT INTO pub TABLE s",
    "UPDATE t SET a = (SELECT max(x) FROM s) FROM u JOIN (SELECT * FROM v) AS dv ON true WHERE t.id IN (SELECT 1)",
    "DELETE FROM scratch USING (SELECT * FROM s) AS d WHERE scratch.k IN (SELECT s.emp FROM s) RETURNING k",
    "MERGE INTO t USING (SELECT * FROM s) AS src ON t.id = src.id AND src.v > (SELECT 0) WHEN MATCHED AND "
    "src.v > (SELECT 1 FROM c1) THEN UPDATE SET v = (SELECT 2 FROM c2) WHEN NOT MATCHED THEN INSERT VALUES "
    "((SELECT 3 FROM c3))",
    "SUMMARIZE s",
    "SELECT 1; SELECT (SELECT 2); WITH a AS (SELECT 3) SELECT * FROM a",
};

TEST(StatementOutline, AccountsForEveryQuery) {
  // Hand-written shapes and the analytical statements use the default `must_parse`, so each must
  // parse.
  for (std::string_view sql : kShapes) expect_outlines_complete(sql);
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) expect_outlines_complete(sql);
}

// The fuzz corpus holds the oddest statements the parser was ever given.
TEST(StatementOutline, AccountsForEveryQueryOfTheFuzzCorpus) {
  // The corpus directory is named by the TESSALINE_FUZZ_CORPUS macro; a missing directory stops
  // the test here.
  const std::filesystem::path corpus = std::filesystem::path(TESSALINE_FUZZ_CORPUS);
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  size_t files = 0;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    // The whole file is read byte for byte; binary mode leaves line endings as they are.
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_outlines_complete(sql, /*must_parse=*/false);
    ++files;
  }
  // More than 100 files are required, so an empty or wrong directory cannot pass with nothing
  // checked.
  EXPECT_GT(files, 100u);
}

TEST(StatementOutline, OnePerStatementAndNoneForAFailedParse) {
  // The vector starts with three entries, so finding two afterwards shows the parse replaces the
  // contents rather than appending.
  std::vector<StatementOutline> outlines(3);
  // The empty statement between the semicolons gives no statement, so the text yields two
  // statements.
  auto parsed = parse_statements("SELECT (SELECT 1); ; SELECT 2", Grammar::DuckDb, outlines);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(outlines.size(), 2u);
  // The first statement counts 2 queries, the outer one and the scalar subquery, and only the
  // subquery is boxed.
  EXPECT_EQ(outlines[0].queries, 2u);
  EXPECT_EQ(outlines[0].boxed_queries.size(), 1u);
  // "SELECT 2" has just its top-level query, which is not boxed.
  EXPECT_EQ(outlines[1].queries, 1u);
  EXPECT_TRUE(outlines[1].boxed_queries.empty());

  EXPECT_FALSE(parse_statements("SELECT (SELECT 1) FROM", Grammar::DuckDb, outlines).ok());
  // The failed parse also empties outlines left over from the previous call.
  EXPECT_TRUE(outlines.empty());
}

// An outline that misses a query is found out: the walk then reports it incomplete.
TEST(StatementOutline, AnOutlineShortOfTheTreeIsIncomplete) {
  std::vector<StatementOutline> outlines;
  auto parsed = parse_statements("SELECT * FROM t WHERE t.k IN (SELECT k FROM s)", Grammar::DuckDb, outlines);
  ASSERT_TRUE(parsed.ok());
  // The outline is copied so the true one stays intact for the check at the end.
  StatementOutline short_one = outlines.front();
  // Clearing boxed_queries hides the IN subquery from the outline.
  short_one.boxed_queries.clear();
  size_t blocks = 0;
  EXPECT_FALSE(for_each_select_block_outlined(
      parsed->front(), short_one, [&blocks](const AstSelectBlock&) { ++blocks; }, [](const AstTableRef&) {}));
  // Only the outer block is reached, and the call returns false because the outline no longer
  // accounts for the subquery.
  EXPECT_EQ(blocks, 1u);
  // The unaltered outline of the same tree returns true, so the false above comes from the cleared
  // list alone.
  EXPECT_TRUE(for_each_select_block_outlined(
      parsed->front(), outlines.front(), [](const AstSelectBlock&) {}, [](const AstTableRef&) {}));
}

}  // namespace
}  // namespace sql_syntax
