/*
 * Checks collect_statement_reads and all_query_reads_pass. collect_statement_reads gathers a
 * statement's table keys, its reads made outside any select scope, its count of TABLE bodies, the
 * first call that reads tables by name, and its scopes' blocks. The tables it finds must equal the
 * union that StatementAnalysis builds. It can work by walking the tree or from the outline of a
 * DuckDb parse, and both must give the same reads on the shapes below, on the bench statements and
 * on the fuzz corpus. all_query_reads_pass must hand its callback exactly the read keys of each
 * query it decides on, decline what it cannot decide, and stop at the first rejected text.
 */
#include "quorvel-core/sql/statement_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sql_syntax_corpus.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "sql-syntax/select_scopes.h"
#include "testing/sql_text.h"

namespace quorvel::sql {
namespace {

using tessaline::testing::statement_or_fail;
using Keys = std::vector<std::string>;

// Turns a key set into sorted texts, so two sets compare equal whatever order their keys were
// inserted in.
Keys sorted(const OrderedTableKeySet& set) {
  Keys out;
  for (const auto& key : set) out.emplace_back(key.text());
  std::sort(out.begin(), out.end());
  return out;
}

// What the rewrite looks candidates up for: the statement's keys and every scope's tables.
Keys analysed_tables(std::string_view sql) {
  // The registry is built on the first call and reused by every later one.
  static const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const StatementAnalysis analysis =
      StatementAnalysis::from_statement_with_registry(statement_or_fail(std::string(sql)), registry, nullptr);
  // The expected tables are the statement-level keys together with the tables of every scope's
  // table_scope.
  OrderedTableKeySet all = analysis.table_keys;
  for (const SelectAnalysis& scope : analysis.scopes) all.insert_all(scope.table_scope.tables);
  return sorted(all);
}

Keys read_tables(std::string_view sql) { return sorted(collect_statement_reads(statement_or_fail(std::string(sql))).tables); }
Keys unscoped(std::string_view sql) { return sorted(collect_statement_reads(statement_or_fail(std::string(sql))).unscoped); }

// Reads sit in derived tables, set operations, CTEs, nested joins, subqueries in every clause,
// MERGE arms, UPDATE FROM, INSERT, DELETE and unnest. Most reads use a table name of their own, so
// a place the reads miss shows up as a missing key.
const std::string_view kShapes[] = {
    "SELECT d.x FROM (SELECT x FROM t) d JOIN (SELECT y FROM s) e ON d.x = e.y",
    "SELECT (SELECT 1 FROM p) FROM t WHERE EXISTS (SELECT 1 FROM w) GROUP BY t.a HAVING count(*) > (SELECT 1 FROM h)",
    "SELECT * FROM a UNION SELECT * FROM b UNION ALL (SELECT * FROM c)",
    "SELECT (SELECT 1 FROM p1) AS x FROM a JOIN b ON b.k = (SELECT 1 FROM on1) JOIN (SELECT * FROM d1) d ON true "
    "WHERE CASE WHEN (SELECT true FROM w1) THEN (SELECT true FROM w2) END GROUP BY (SELECT 1 FROM g1) "
    "HAVING (SELECT true FROM h1) WINDOW win AS (PARTITION BY (SELECT 1 FROM n1)) QUALIFY (SELECT true FROM q1) "
    "ORDER BY (SELECT 1 FROM o1) LIMIT (SELECT 1 FROM l1) OFFSET (SELECT 1 FROM f1)",
    "SELECT * FROM a JOIN (b JOIN (SELECT * FROM c) d ON d.k = (SELECT 1 FROM k1)) ON true WHERE EXISTS (SELECT 1 FROM e)",
    "SELECT * FROM (SELECT * FROM (SELECT * FROM deep) AS i UNION SELECT * FROM other) AS o",
    "WITH x AS (SELECT * FROM s) SELECT * FROM x JOIN t ON t.k = x.k",
    "MERGE INTO t USING (SELECT * FROM s) AS src ON t.id = src.id WHEN MATCHED AND src.v > (SELECT 1 FROM c1) "
    "THEN UPDATE SET v = (SELECT 2 FROM c2) WHEN NOT MATCHED THEN INSERT VALUES ((SELECT 3 FROM c3))",
    "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE",
    "UPDATE t SET a = (SELECT max(x) FROM s) FROM u JOIN (SELECT * FROM v) AS dv ON true WHERE t.id = u.id",
    "INSERT INTO pub SELECT * FROM s WHERE s.k IN (SELECT k FROM t)",
    "INSERT INTO pub VALUES (1, (SELECT max(v) FROM s))",
    "DELETE FROM scratch WHERE scratch.k IN (SELECT s.emp FROM s)",
    "SELECT u.x FROM unnest([(SELECT max(v) FROM s)]) AS u(x)",
};

TEST(StatementReads, TablesAreTheAnalysedTables) {
  for (std::string_view sql : kShapes) EXPECT_EQ(read_tables(sql), analysed_tables(sql)) << sql;
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) {
    EXPECT_EQ(read_tables(sql), analysed_tables(sql)) << sql;
  }
}

TEST(StatementReads, UnscopedReads) {
  struct Case {
    std::string_view sql;
    Keys unscoped;
  };
  // From the cases: TABLE bodies, tables named in DELETE USING, named tables given a column alias
  // list, and the target of any statement with RETURNING count as unscoped. A plain alias or a
  // derived table with column aliases does not, and neither does UPDATE without RETURNING.
  const Case cases[] = {
      {"SELECT t.id FROM t", {}},
      {"TABLE s", {"s"}},
      {"SELECT * FROM (TABLE s) AS x WHERE x.dept = 'exec'", {"s"}},
      {"WITH x AS (TABLE s) SELECT max(salary) FROM x", {"s"}},
      {"SELECT t.id FROM t UNION TABLE s", {"s"}},
      {"SELECT t.id FROM t WHERE t.id IN (TABLE s)", {"s"}},
      {"INSERT INTO pub TABLE s", {"s"}},
      {"MERGE INTO pub USING (TABLE s) AS src ON pub.k = src.k WHEN MATCHED THEN DELETE", {"s"}},
      {"DELETE FROM scratch WHERE scratch.k = 1", {}},
      {"DELETE FROM scratch USING s WHERE scratch.k = s.emp", {"s"}},
      {"DELETE FROM scratch USING (s JOIN u ON s.k = u.k) WHERE scratch.k = s.emp", {"s", "u"}},
      {"DELETE FROM scratch USING (SELECT * FROM s) AS d WHERE scratch.k = d.emp", {}},
      {"DELETE FROM s WHERE s.salary > 100 RETURNING emp", {"s"}},
      {"DELETE FROM scratch WHERE scratch.k IN (SELECT w.k FROM w) RETURNING k", {"scratch", "w"}},
      {"INSERT INTO pub VALUES (1) RETURNING k", {"pub"}},
      {"UPDATE pub SET v = 1 RETURNING v", {"pub"}},
      {"UPDATE pub SET v = 1", {}},
      // A column alias list renames a named table's columns; a derived table keeps its own scope.
      {"SELECT count(t.b) FROM s AS t(b, a)", {"s"}},
      {"SELECT * FROM w JOIN (u JOIN s AS x(k) ON x.k = u.k) ON true", {"s"}},
      {"SELECT * FROM w WHERE w.k IN (SELECT y.k FROM s AS y(k))", {"s"}},
      {"SELECT d.b FROM (SELECT * FROM s) AS d(b, a)", {}},
      {"SELECT t.a FROM s AS t", {}},
      {"UPDATE pub SET v = x.b FROM s AS x(b)", {"s"}},
      {"MERGE INTO pub USING s AS src(k) ON pub.k = src.k WHEN MATCHED THEN DELETE", {"s"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unscoped(c.sql), c.unscoped) << c.sql;
}

TEST(StatementReads, TableBodiesAreCounted) {
  struct Case {
    std::string_view sql;
    uint32_t bodies;
  };
  // Every TABLE body counts wherever it sits, in a set operation, a CTE, an IN subquery or a MERGE
  // source. For example, the CTE and IN case gives 2.
  const Case cases[] = {
      {"SELECT t.id FROM t", 0},
      {"TABLE s", 1},
      {"TABLE s UNION TABLE u EXCEPT (TABLE w)", 3},
      {"WITH x AS (TABLE s) SELECT * FROM x WHERE x.k IN (TABLE u)", 2},
      {"MERGE INTO pub USING (TABLE s) AS src ON pub.k = src.k WHEN MATCHED THEN DELETE", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_statement_reads(statement_or_fail(std::string(c.sql))).table_bodies, c.bodies) << c.sql;
  }
}

// The first call of query or query_table in any table source, its name printed as written.
TEST(StatementReads, TableFunctionsThatReadByNameAreFound) {
  struct Case {
    std::string_view sql;
    std::string_view function;
  };
  // From the cases: the match ignores case, allows quoting and qualification, and reports the name
  // as written. Only calls used as table sources count, so query_tables, my_query, a plain table
  // named query and a call in the select list give empty text. With two calls in one FROM, the
  // first one written wins.
  const Case cases[] = {
      {"SELECT * FROM query_table('s')", "query_table"},
      {"SELECT * FROM QUERY('SELECT * FROM s')", "QUERY"},
      {"SELECT * FROM \"Query_Table\"('s')", "\"Query_Table\""},
      {"SELECT * FROM system.main.query_table('s') AS q", "system.main.query_table"},
      {"SELECT (SELECT max(v) FROM query_table('s')) AS top", "query_table"},
      {"SELECT * FROM t WHERE t.k IN (SELECT k FROM query('FROM s'))", "query"},
      {"WITH x AS (SELECT * FROM query_table('s')) SELECT * FROM x", "query_table"},
      {"SELECT * FROM t JOIN (u CROSS JOIN query_table('s') AS q) ON true", "query_table"},
      {"SELECT * FROM t, LATERAL query_table('s') AS q", "query_table"},
      {"SELECT * FROM t UNION SELECT * FROM query_table('s')", "query_table"},
      {"SELECT * FROM (SELECT * FROM query_table('s')) AS d", "query_table"},
      {"SELECT * FROM query_table('s') AS a, query('FROM u') AS b", "query_table"},
      {"INSERT INTO pub SELECT * FROM query_table('s')", "query_table"},
      {"UPDATE pub SET v = q.v FROM query_table('s') AS q WHERE pub.k = q.k", "query_table"},
      {"UPDATE pub SET v = (SELECT max(v) FROM query_table('s'))", "query_table"},
      {"DELETE FROM pub USING query_table('s') AS q WHERE pub.k = q.k", "query_table"},
      {"DELETE FROM pub WHERE pub.k IN (SELECT k FROM query_table('s'))", "query_table"},
      {"MERGE INTO pub USING query_table('s') AS q ON pub.k = q.k WHEN MATCHED THEN DELETE", "query_table"},
      // Other table functions, names that only contain the two, and a table called query.
      {"SELECT * FROM range(3)", ""},
      {"SELECT * FROM read_csv('s.csv')", ""},
      {"SELECT * FROM unnest([1, 2]) AS u(x)", ""},
      {"SELECT * FROM query_tables('s')", ""},
      {"SELECT * FROM my_query('s')", ""},
      {"SELECT * FROM query", ""},
      {"SELECT * FROM main.query_table", ""},
      {"SELECT query('s') FROM t", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_statement_reads(statement_or_fail(std::string(c.sql))).name_reading_function, c.function)
        << c.sql;
  }
}

// The reads found from the outline of the parse are those of the walk: the same keys (the order
// may differ), the same TABLE bodies and the same call that reads tables by name.
void expect_outlined_reads_walked(std::string_view sql, bool must_parse = true) {
  sql_syntax::StatementOutline outline;
  auto parsed = parse_query_with_dialect(sql, SqlDialect::DuckDb, outline);
  // With must_parse false, as for the fuzz corpus, text that fails to parse is simply skipped.
  EXPECT_TRUE(parsed.ok() || !must_parse) << sql;
  if (!parsed) return;
  const sql_syntax::AstStatement& statement = parsed.value();
  const StatementReads walked = collect_statement_reads(statement);
  const StatementReads outlined = collect_statement_reads(statement, outline);
  // Keys are sorted before comparison because the outline may find them in a different order from
  // the walk.
  EXPECT_EQ(sorted(outlined.tables), sorted(walked.tables)) << sql;
  EXPECT_EQ(sorted(outlined.unscoped), sorted(walked.unscoped)) << sql;
  EXPECT_EQ(outlined.table_bodies, walked.table_bodies) << sql;
  EXPECT_EQ(outlined.name_reading_function, walked.name_reading_function) << sql;
  // The same blocks, each once: every scope's block.
  std::vector<const sql_syntax::AstSelectBlock*> scope_blocks;
  // for_each_select_scope supplies the reference order. Scopes without a select block are left
  // out.
  sql_syntax::for_each_select_scope(statement, [&scope_blocks](const sql_syntax::SelectScope& scope) {
    if (scope.select != nullptr) scope_blocks.push_back(scope.select);
  });
  auto as_set = [](std::span<const sql_syntax::AstSelectBlock* const> listed) {
    std::vector<const sql_syntax::AstSelectBlock*> blocks(listed.begin(), listed.end());
    std::sort(blocks.begin(), blocks.end());
    return blocks;
  };
  // The walked blocks must match the scope order exactly. The outlined blocks are compared only as
  // pointer-sorted vectors, which still catches a block listed twice or left out.
  EXPECT_EQ(std::vector<const sql_syntax::AstSelectBlock*>(walked.blocks.begin(), walked.blocks.end()), scope_blocks)
      << sql;
  EXPECT_EQ(as_set(outlined.blocks), as_set(scope_blocks)) << sql;
}

TEST(StatementReads, FromTheOutlineAsFromTheWalk) {
  for (std::string_view sql : kShapes) expect_outlined_reads_walked(sql);
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) expect_outlined_reads_walked(sql);
  // These extra texts cover TABLE bodies, FROM-first syntax, samples, a CTE inside a subquery,
  // quoted and qualified names, column alias lists, subqueries as table function arguments, DML
  // with RETURNING, and two calls that read by name.
  const std::string_view more[] = {
      "TABLE s",
      "SELECT * FROM (TABLE s) AS x WHERE x.k IN (TABLE u) UNION TABLE w",
      "WITH x AS (TABLE s) SELECT max(salary) FROM x",
      "INSERT INTO pub TABLE s",
      "FROM s SELECT s.k WHERE s.k > (FROM u SELECT max(u.k))",
      "FROM s USING SAMPLE 10%",
      "SELECT * FROM s AS x TABLESAMPLE 10%",
      "SELECT * FROM t WHERE t.k IN (WITH s AS (SELECT 1 AS k) SELECT k FROM s)",
      "SELECT * FROM main.s JOIN \"S\" ON true JOIN \"weird.name\" ON true",
      "SELECT count(t.b) FROM s AS t(b, a) WHERE t.b IN (SELECT y.k FROM w AS y(k))",
      "SELECT * FROM range((SELECT 3 FROM s)) AS r, LATERAL f((SELECT 1 FROM g)) AS l, TABLE(h((SELECT 2 FROM i)))",
      "SELECT array(SELECT 1 FROM s), [y FOR y IN (SELECT [1] FROM z)]",
      "DELETE FROM scratch USING s, (u JOIN v ON true) WHERE scratch.k IN (SELECT w.k FROM w) RETURNING k",
      "UPDATE pub SET v = x.b FROM s AS x(b) WHERE pub.k IN (SELECT k FROM u) RETURNING v",
      "INSERT INTO pub SELECT * FROM s RETURNING k",
      "MERGE INTO pub USING s AS src(k) ON pub.k = src.k WHEN MATCHED THEN DELETE",
      // Two calls that read tables by name: the first in the scope order is named.
      "SELECT (SELECT * FROM query('SELECT 1')) FROM query_table('s')",
      "SELECT * FROM t WHERE t.k IN (SELECT k FROM query_table('a')) AND t.k IN (SELECT k FROM query('b'))",
  };
  for (std::string_view sql : more) expect_outlined_reads_walked(sql);
}

TEST(StatementReads, FromTheOutlineAsFromTheWalkOverTheFuzzCorpus) {
  const std::filesystem::path corpus = std::filesystem::path(TESSALINE_FUZZ_CORPUS);
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    // Each corpus file is read whole as bytes. Corpus texts that do not parse are passed over
    // instead of failing the test.
    expect_outlined_reads_walked(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                                 /*must_parse=*/false);
  }
}

// The set the early exit decides on is the union of the statement's keys and every scope's
// tables, found without the walk.
TEST(StatementReads, TablesFromTheOutlineAreTheAnalysedTables) {
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) {
    sql_syntax::StatementOutline outline;
    auto parsed = parse_query_with_dialect(sql, SqlDialect::DuckDb, outline);
    // Every bench statement must parse, so a failure stops the test instead of comparing against
    // nothing.
    ASSERT_TRUE(parsed.ok()) << sql;
    EXPECT_EQ(sorted(collect_statement_reads(parsed.value(), outline).tables), analysed_tables(sql)) << sql;
  }
}

// The texts the early exit tests are those of the keys the reads hold, for every query it can
// decide on; it declines what it cannot tell from the texts alone.
TEST(StatementReads, QueryReadTextsAreTheReadKeys) {
  // Collects every text handed to the callback, sorted and without repeats. complete receives the
  // call's result, which is true only when the callback accepts every text and the call can decide
  // on the query.
  auto texts = [](std::string_view sql, bool& complete) {
    sql_syntax::StatementOutline outline;
    auto parsed = parse_query_with_dialect(sql, SqlDialect::DuckDb, outline);
    EXPECT_TRUE(parsed.ok()) << sql;
    Keys out;
    complete = all_query_reads_pass(parsed.value(), outline, [&out](std::string_view text) {
      out.emplace_back(text);
      return true;
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  // The expected texts are the scoped tables together with the unscoped reads.
  auto read_keys = [](std::string_view sql) {
    const StatementReads reads = collect_statement_reads(statement_or_fail(std::string(sql)));
    OrderedTableKeySet all = reads.tables;
    all.insert_all(reads.unscoped);
    return sorted(all);
  };
  std::vector<std::string_view> queries;
  // Only query statements are kept from the bench and shape lists, since statements of other kinds
  // are declined below.
  auto add_if_query = [&queries](std::string_view sql) {
    if (statement_or_fail(std::string(sql)).kind() == sql_syntax::AstStatementKind::Query) queries.push_back(sql);
  };
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) add_if_query(sql);
  for (std::string_view sql : kShapes) add_if_query(sql);
  for (std::string_view sql : {"SELECT * FROM main.s JOIN \"S\" ON true JOIN \"we ird\".\"x.y\" ON true",
                               "SELECT count(t.b) FROM s AS t(b, a) WHERE t.b IN (SELECT y.k FROM w AS y(k))",
                               "SELECT * FROM (SELECT 1) AS \"Odd Alias\", range(3) AS r, LATERAL f(1) AS l",
                               "FROM s SELECT s.k WHERE s.k > (FROM u SELECT max(u.k))"}) {
    queries.push_back(sql);
  }
  for (std::string_view sql : queries) {
    bool complete = false;
    const Keys found = texts(sql, complete);
    EXPECT_TRUE(complete) << sql;
    EXPECT_EQ(found, read_keys(sql)) << sql;
  }
  // Texts it declines: TABLE bodies, calls that read tables by name, INSERT, UPDATE, DELETE, MERGE
  // and SUMMARIZE. Each must give false even though the callback accepts everything.
  const std::string_view declined[] = {
      "TABLE s",
      "SELECT * FROM t WHERE t.k IN (TABLE s)",
      "SELECT * FROM t WHERE t.k IN (SELECT k FROM query_table('s'))",
      "SELECT * FROM t, LATERAL query('FROM s') AS q",
      "INSERT INTO pub SELECT * FROM t",
      "UPDATE pub SET v = 1",
      "DELETE FROM scratch WHERE scratch.k = 1",
      "MERGE INTO pub USING t ON pub.k = t.k WHEN MATCHED THEN DELETE",
      "SUMMARIZE s",
  };
  for (std::string_view sql : declined) {
    // complete starts true, so a false result can only come from the call.
    bool complete = true;
    texts(sql, complete);
    EXPECT_FALSE(complete) << sql;
  }
  // The first text that fails ends the walk.
  sql_syntax::StatementOutline outline;
  auto parsed = parse_query_with_dialect("SELECT * FROM a, b WHERE a.k IN (SELECT k FROM c)", SqlDialect::DuckDb,
                                         outline);
  ASSERT_TRUE(parsed.ok());
  Keys asked;
  // The callback rejects only "b". The call returns false, and "b" being the last text asked shows
  // that no text was asked after the rejection.
  EXPECT_FALSE(all_query_reads_pass(parsed.value(), outline, [&asked](std::string_view text) {
    asked.emplace_back(text);
    return text != "b";
  }));
  EXPECT_EQ(asked.back(), "b");
}

}  // namespace
}  // namespace quorvel::sql
