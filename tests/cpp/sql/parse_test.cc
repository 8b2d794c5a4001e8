/*
 * Tests dialect-name parsing, the fixed numbering and default of SqlDialect, and parse_query's
 * rules. These cover the single-statement rule, the syntax-error wording, the nesting limit and
 * the unsupported-form wording. They also show how the grammar follows the dialect passed to
 * parse_query_with_dialect, while parse_query always reads DuckDB. A round-trip test requires that
 * printing, reparsing and printing again gives the same text in five dialects.
 */
#include "quorvel-core/sql/parse.h"

#include <gtest/gtest.h>

#include "quorvel-core/sql/render.h"

namespace quorvel::sql {
namespace {

TEST(SqlDialectFromStr, AcceptsExactNamesTrimmedAndCaseFolded) {
  // Names are trimmed even of non-ASCII spaces (U+00A0, U+3000) and case-folded; several spellings
  // map to one dialect, but inner spaces and abbreviations such as "pg" or "duck" are refused.
  const std::pair<const char*, std::optional<SqlDialect>> cases[] = {
      {"duckdb", SqlDialect::DuckDb},
      {"  PostgreSQL  ", SqlDialect::Postgres},
      {"postgres", SqlDialect::Postgres},
      {" postgres", SqlDialect::Postgres},
      {"\u00a0sqlite\u3000", SqlDialect::Sqlite},
      {"ClickHouse", SqlDialect::ClickHouse},
      {"datafusion", SqlDialect::DataFusion},
      {"UMBRA", SqlDialect::Umbra},
      {"ansi", SqlDialect::Generic},
      {"generic", SqlDialect::Generic},
      {"generic_ansi", SqlDialect::Generic},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"duck", std::nullopt},
      {"pg", std::nullopt},
      {"post gres", std::nullopt},
      {"generic ansi", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(SqlDialectName::from_str(name), expected) << "'" << name << "'";
  }
}

TEST(SqlDialect, ValuesKeepTheirOrderAndDefault) {
  // The numbering is pinned from 0 for DuckDb to 6 for Generic, and a value-initialised SqlDialect
  // is DuckDb.
  EXPECT_EQ(static_cast<int>(SqlDialect::DuckDb), 0);
  EXPECT_EQ(static_cast<int>(SqlDialect::Generic), 6);
  EXPECT_EQ(SqlDialect{}, SqlDialect::DuckDb);
}

TEST(ParseQuery, SingleStatementRule) {
  // Empty text, blank text, a lone semicolon and two statements, even with a doubled semicolon
  // between, all give the same single-statement error.
  for (const char* text : {"", "   \n\t ", ";", "SELECT 1; SELECT 2", "SELECT 1;;SELECT 2"}) {
    auto parsed = parse_query(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), ParseError::expected_single_statement()) << text;
    EXPECT_EQ(parsed.error().to_string(), "expected exactly one SQL statement");
    EXPECT_EQ(parsed.error().debug(), "ExpectedSingleStatement");
  }
  // One trailing semicolon is accepted and not printed back.
  auto one = parse_query("SELECT 1;");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(render_statement(one.value()), "SELECT 1");
}

TEST(ParseQuery, SyntaxErrorCarriesTheParserText) {
  auto parsed = parse_query("SELECT FROM WHERE");
  ASSERT_FALSE(parsed.ok());
  const std::string text = parsed.error().to_string();
  EXPECT_EQ(text.rfind("SQL parse error: sql parser error: ", 0), 0u) << text;
  // debug() names the Sql alternative, while to_string() gives the readable wording.
  EXPECT_EQ(parsed.error().debug().rfind("Sql(", 0), 0u);
}

TEST(ParseQuery, NestingLimitText) {
  std::string deep = "SELECT ";
  // Sixty nested parentheses exceed the parser's limit and ten stay under it, so the limit lies
  // between.
  for (int i = 0; i < 60; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 60; ++i) deep += ")";
  auto parsed = parse_query(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().to_string(), "SQL parse error: sql parser error: recursion limit exceeded");

  std::string shallow = "SELECT ";
  for (int i = 0; i < 10; ++i) shallow += "(";
  shallow += "1";
  for (int i = 0; i < 10; ++i) shallow += ")";
  EXPECT_TRUE(parse_query(shallow).ok());
}

TEST(ParseQuery, UnsupportedVariantText) {
  const ParseError e = ParseError::unsupported("table factor x");
  EXPECT_EQ(e.to_string(), "unsupported query form: table factor x");
  EXPECT_EQ(e.debug(), "Unsupported(\"table factor x\")");
}

TEST(ParseQueryWithDialect, PostgresOnlyTextNeedsThePostgresGrammar) {
  // ORDER BY ... USING < is accepted by the Postgres grammar alone among the seven dialects.
  const char* pg_only = "SELECT a FROM t ORDER BY a USING <";
  EXPECT_TRUE(parse_query_with_dialect(pg_only, SqlDialect::Postgres).ok());
  for (SqlDialect d : {SqlDialect::DuckDb, SqlDialect::Sqlite, SqlDialect::ClickHouse, SqlDialect::DataFusion,
                       SqlDialect::Umbra, SqlDialect::Generic}) {
    EXPECT_FALSE(parse_query_with_dialect(pg_only, d).ok()) << static_cast<int>(d);
  }
  // parse_query always reads DuckDB, whatever dialect a caller uses elsewhere.
  EXPECT_FALSE(parse_query(pg_only).ok());
  // QUALIFY parses through parse_query, consistent with it reading DuckDB.
  EXPECT_TRUE(parse_query("SELECT * FROM t QUALIFY row_number() OVER () = 1").ok());
}

TEST(ParseQueryWithDialect, GenericFamilyAcceptsTheSameTexts) {
  const char* texts[] = {
      "SELECT a, b FROM t WHERE a > 1",
      "SELECT a FROM t ORDER BY a USING <",
      "SELECT [1, 2]",
      "SELECT `a` FROM t",
      "SELECT x::INT FROM t",
      "SELECT a FROM t GROUP BY ALL",
      "SELECT DISTINCT ON (a) a FROM t",
      "WITH c AS (SELECT 1 AS x) SELECT x FROM c UNION ALL SELECT 2",
      "SELECT a FROM t SEMI JOIN u ON t.a = u.a",
  };
  for (const char* text : texts) {
    // DataFusion and Umbra must accept or refuse each text exactly as Generic does, whichever way
    // that goes.
    const bool generic = parse_query_with_dialect(text, SqlDialect::Generic).ok();
    EXPECT_EQ(parse_query_with_dialect(text, SqlDialect::DataFusion).ok(), generic) << text;
    EXPECT_EQ(parse_query_with_dialect(text, SqlDialect::Umbra).ok(), generic) << text;
  }
}

TEST(RenderStatement, PrintParsePrintIsStableInEveryDialect) {
  const char* corpus[] = {
      "select a, count(*) from t group by a having count(*) > 1 order by a desc nulls last limit 10",
      "WITH x AS (SELECT 1 AS a) SELECT * FROM x WHERE a IN (SELECT a FROM x)",
      "SELECT o.id FROM orders o LEFT JOIN users u ON o.uid = u.id AND u.active",
      "INSERT INTO t (a, b) SELECT x, y FROM s",
      "UPDATE t SET a = 1 WHERE b = 2",
      "DELETE FROM t WHERE a IS NOT NULL",
      "SELECT CASE WHEN a > 0 THEN 'pos' ELSE 'neg' END AS sign FROM t",
      "SELECT (a + b) * c, -5, NOT (a AND b) FROM t",
      "DROP TABLE t",
  };
  // DataFusion and Umbra are left out of this loop.
  for (SqlDialect d : {SqlDialect::DuckDb, SqlDialect::Postgres, SqlDialect::Sqlite, SqlDialect::ClickHouse,
                       SqlDialect::Generic}) {
    for (const char* text : corpus) {
      // The input need not survive unchanged; only the first print must reprint identically after
      // a second parse.
      auto first = parse_query_with_dialect(text, d);
      ASSERT_TRUE(first.ok()) << text << " / " << static_cast<int>(d) << ": " << first.error().to_string();
      const std::string printed = render_statement(first.value());
      auto second = parse_query_with_dialect(printed, d);
      ASSERT_TRUE(second.ok()) << printed;
      EXPECT_EQ(render_statement(second.value()), printed);
    }
  }
}

TEST(RenderExpr, PrintsTheExpressionAlone) {
  auto parsed = parse_query("SELECT count(DISTINCT t.user_id) >= 5");
  ASSERT_TRUE(parsed.ok());
  const auto* query = parsed.value().as<sql_syntax::AstQuery>();
  ASSERT_NE(query, nullptr);
  const auto* block = query->body->as<sql_syntax::AstSelectBlock>();
  ASSERT_NE(block, nullptr);
  // Only the first projection's expression is rendered, with no SELECT keyword around it.
  EXPECT_EQ(render_expr(block->projection.at(0).expr), "count(DISTINCT t.user_id) >= 5");
}

}  // namespace
}  // namespace quorvel::sql
