// Forms that only some grammars read: each prints back as written where its database reads it,
// and is refused in the other grammars. A table read anywhere inside a form is reached by the
// child enumeration.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "parser_test_support.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace sql_syntax::testing {
namespace {

constexpr Grammar G = Grammar::Generic;
constexpr Grammar P = Grammar::PostgreSql;
constexpr Grammar D = Grammar::DuckDb;
constexpr Grammar S = Grammar::Sqlite;
constexpr Grammar C = Grammar::ClickHouse;

struct FormCase {
  const char* sql;
  std::initializer_list<Grammar> grammars;  // where it reads; refused in every other grammar
};

const FormCase kForms[] = {
    // The standard's keyword-separated calls.
    {"SELECT SUBSTRING(c_phone FROM 1 FOR 2) AS cntrycode FROM customer", {G, P, D}},
    {"SELECT substring(x FROM 2) FROM t", {G, P, D}},
    {"SELECT substring(x FOR 2) FROM t", {G, P, D}},
    {"SELECT position('a' IN x), position(a || 'b' IN lower(x)) FROM t", {G, P, D}},
    {"SELECT trim(BOTH 'x' FROM y), trim(LEADING FROM y), trim(TRAILING 'ab' FROM y) FROM t", {G, P, D}},
    {"SELECT trim('x' FROM y), trim(FROM y), trim(BOTH y) FROM t", {G, P, D}},
    {"SELECT overlay(x PLACING 'ab' FROM 2 FOR 3), overlay(x PLACING 'ab' FROM 2) FROM t", {G, P, D}},
    // WITH before data-changing statements.
    {"WITH c AS (SELECT 1 AS a) INSERT INTO t SELECT a FROM c", {G, P, D, S}},
    {"WITH c AS (SELECT 1 AS a) UPDATE t SET a = 1 WHERE a IN (SELECT a FROM c)", {G, P, D, S}},
    {"WITH RECURSIVE c AS (SELECT 1 AS a) DELETE FROM t WHERE a IN (SELECT a FROM c)", {G, P, D, S}},
    // ON CONFLICT.
    {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", {P, D, S}},
    {"INSERT INTO t (a, b) VALUES (1, 2) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE t.b < 3 RETURNING *",
     {P, D, S}},
    {"INSERT INTO t SELECT * FROM s WHERE true ON CONFLICT (a, b) WHERE a > 1 DO NOTHING", {P, D, S}},
    {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT t_pkey DO NOTHING", {P}},
    // DEFAULT as a value.
    {"INSERT INTO t VALUES (DEFAULT, 1), (2, DEFAULT)", {G, P, D}},
    {"UPDATE t SET a = DEFAULT, b = 2 WHERE c = 1 RETURNING a", {G, P, D}},
    {"INSERT INTO t BY NAME SELECT 1 AS a", {D}},
    // Locking clauses.
    {"SELECT * FROM t WHERE id = 1 LIMIT 1 FOR UPDATE", {P}},
    {"SELECT * FROM t AS x JOIN u ON true FOR NO KEY UPDATE OF x, u NOWAIT FOR KEY SHARE OF u SKIP LOCKED", {P}},
    {"SELECT * FROM (SELECT * FROM t FOR SHARE) AS s", {P}},
    // Limits, FROM first, frames, the empty grouping set, IS.
    {"SELECT * FROM t ORDER BY a LIMIT ALL OFFSET 2", {P, D}},
    {"SELECT * FROM t LIMIT 10%", {D}},
    {"SELECT a, b FROM t ORDER BY ALL DESC NULLS LAST LIMIT 10 PERCENT", {D}},
    {"SELECT * FROM t ORDER BY ALL", {D}},
    {"INSERT INTO t BY POSITION SELECT 1", {D}},
    {"FROM t", {D}},
    {"FROM t SELECT DISTINCT a WHERE a > 1 ORDER BY a", {D}},
    {"SELECT * FROM (FROM t SELECT a) AS x WHERE x.a IN (FROM u)", {D}},
    {"SELECT sum(a) OVER (ORDER BY b ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW) FROM t",
     {P, D, S}},
    {"SELECT sum(a) OVER (ORDER BY b GROUPS UNBOUNDED PRECEDING EXCLUDE GROUP), "
     "sum(a) OVER (ORDER BY b RANGE CURRENT ROW EXCLUDE TIES), "
     "sum(a) OVER (ORDER BY b ROWS CURRENT ROW EXCLUDE NO OTHERS) FROM t",
     {P, D, S}},
    {"SELECT count(*) FROM t GROUP BY ()", {P, D}},
    // WITH TIES: not DuckDB's, and PostgreSQL's only after ORDER BY.
    {"SELECT a FROM t ORDER BY a FETCH FIRST 5 ROWS WITH TIES", {G, P, Grammar::ClickHouse}},
    {"SELECT a FROM t FETCH NEXT 1 ROW WITH TIES", {G, Grammar::ClickHouse}},
    {"SELECT count(*) FROM t GROUP BY a, ()", {P, D}},
    {"SELECT a IS b, a IS NOT b + 1 FROM t", {S}},
    // Lists: the bare form is DuckDB's (and ClickHouse's), ARRAY[...] PostgreSQL's and DuckDB's;
    // SQLite reads [1, 2] as a quoted name.
    {"SELECT [1, 2] AS a", {G, D, S, Grammar::ClickHouse}},
    {"SELECT ARRAY[1, 2] AS a", {G, P, D}},
    // Fields of composite values and structs.
    {"SELECT (s).x, (s).x.y, ((s)).\"X\", (l)[1].a FROM t", {P, D}},
    {"SELECT (SELECT s FROM t).x, (s).x::INTEGER FROM t", {P, D}},
    // List comprehensions.
    // SQLite reads [...] as a quoted name, as it does everywhere.
    {"SELECT [x * 2 FOR x IN l IF x > 0] FROM t", {D, S}},
    {"SELECT [x + i FOR x, i IN [1, 2, 3]], [[y FOR y IN x] FOR x IN l] FROM t", {D}},
    // Samples: DuckDB's forms after a block and after a table, PostgreSQL's method calls.
    {"SELECT * FROM t USING SAMPLE 10%", {D}},
    {"SELECT * FROM t USING SAMPLE 10 PERCENT (bernoulli)", {D}},
    {"SELECT * FROM t USING SAMPLE 10 PERCENT (bernoulli, 42)", {D}},
    {"SELECT * FROM t USING SAMPLE reservoir(50 ROWS) REPEATABLE (100)", {D}},
    {"SELECT a FROM t WHERE a > 1 USING SAMPLE 50 ROWS ORDER BY a LIMIT 5", {D}},
    {"FROM t USING SAMPLE (10%)", {D}},
    {"SELECT * FROM t AS x TABLESAMPLE 10% JOIN (SELECT * FROM u) AS y TABLESAMPLE reservoir(5 ROWS) ON true", {D}},
    {"SELECT * FROM t TABLESAMPLE 50, 'data.csv' TABLESAMPLE 1.5 PERCENT (system)", {D}},
    {"SELECT * FROM t AS x TABLESAMPLE SYSTEM(10) REPEATABLE (42)", {P}},
    {"SELECT * FROM t TABLESAMPLE bernoulli(50 + 1)", {P}},
    // Prefix operators outside the fixed set, and OPERATOR(...).
    {"SELECT |/ 25, ||/ 27, @ -5, @ a + 1 > 2, 2 * (|/ 4) FROM t", {P, D}},
    {"SELECT a OPERATOR(pg_catalog.+) b * 2, OPERATOR(pg_catalog.-) a, a OPERATOR(~~) 'x%' FROM t", {P}},
    // Forms as each database reads them: a field of a call, a slice's stride, the null treatment
    // inside or after the call, an interval of an expression, a qualified SET target, LATERAL.
    {"SELECT (f(x)).y, (s.f(x)).y.z FROM t", {P, D}},
    {"SELECT l[1:3:2] + 0, l[:3:1] FROM t", {G, D, C}},
    {"SELECT l[1:3] + 0, l[:3], l[2:], (l)[1], $1[1] FROM t", {G, P, D, C}},
    {"SELECT (a).b[1].c FROM t", {P, D}},
    {"SELECT f(x)[1] + 0, [1, 2][1] FROM t", {G, D, C}},
    {"SELECT first_value(x IGNORE NULLS) OVER (ORDER BY y) FROM t", {G, D, C}},
    {"SELECT INTERVAL 1 DAY, INTERVAL (a + 1) DAY FROM t", {G, D, C}},
    {"SELECT INTERVAL '1' DAY, INTERVAL '1 day' FROM t", {G, P, D, C}},
    {"UPDATE t SET t.a = 1", {G, P, C}},
    {"SELECT * FROM t, LATERAL (SELECT 1) AS l, LATERAL f(t.a) AS g", {G, P, D, C}},
    {"SELECT left(a, 1), right(a, 1) FROM t", {G, P, D, S, C}},
    // A query as a call's argument: only ARRAY(...) takes one where ARRAY is known.
    {"SELECT f(SELECT 1)", {G, C}},
    {"SELECT ARRAY(SELECT a FROM t), array(VALUES (1))", {G, P, D, C}},
    // Statements kept as text, known by their first word.
    {"PRAGMA table_info('t')", {G, D, S}},
    {"SUMMARIZE t", {G, D}},
    {"VACUUM", {G, P, D, S}},
    {"LISTEN channel", {G, P}},
};

bool listed(const FormCase& c, Grammar g) {
  for (Grammar x : c.grammars)
    if (x == g) return true;
  return false;
}

TEST(StatementForms, PrintAsWrittenWhereReadAndRefusedElsewhere) {
  for (const FormCase& c : kForms) {
    for (Grammar g : kAllGrammars) {
      if (listed(c, g)) {
        EXPECT_EQ(round_trip(c.sql, g), c.sql) << "grammar " << static_cast<int>(g);
      } else {
        EXPECT_NE(parse_error(c.sql, g), "OK") << c.sql << " grammar " << static_cast<int>(g);
      }
    }
  }
}

TEST(StatementForms, KeptInTheirOwnNodes) {
  struct Case {
    const char* sql;
    Grammar grammar;
    const char* shape;
  };
  const Case cases[] = {
      {"SELECT a IS b", S, "(IsNotDistinctFrom a b)"},
      {"SELECT a IS NOT b", S, "(IsDistinctFrom a b)"},
  };
  for (const Case& c : cases) {
    const AstStatement stmt = tessaline::testing::statement_or_fail(c.sql, c.grammar);
    const auto& block = *stmt.as<AstQuery>()->body->as<AstSelectBlock>();
    EXPECT_EQ(sexpr(block.projection.front().expr), c.shape) << c.sql;
  }
  // The new forms, with the grouping their databases give them.
  const Case more[] = {
      {"SELECT (s).x.y", D, "(Field (Field (Nested s) x) y)"},
      {"SELECT (l)[1].a::INT", P, "(ColonCast (Field (Index (Nested l) 1) a) INT)"},
      {"SELECT [x FOR x, i IN l IF i > 1]", D, "(ListFor x x i IN l IF (> i 1))"},
      {"SELECT |/ 4 + 5 || 'x'", P, "(|| (Op |/ (+ 4 5)) 'x')"},
      {"SELECT @ a = 5", D, "(= (Op @ a) 5)"},
      {"SELECT a OPERATOR(pg_catalog.=) b || c", P, "(|| (Op pg_catalog.= a b) c)"},
      {"SELECT NOT a OPERATOR(s.@@) b * c", P, "(Not (Op s.@@ a (* b c)))"},
  };
  for (const Case& c : more) {
    const AstStatement stmt = tessaline::testing::statement_or_fail(c.sql, c.grammar);
    const auto& block = *stmt.as<AstQuery>()->body->as<AstSelectBlock>();
    EXPECT_EQ(sexpr(block.projection.front().expr), c.shape) << c.sql;
  }
  const AstStatement sampled =
      tessaline::testing::statement_or_fail("SELECT * FROM t AS x TABLESAMPLE 1% USING SAMPLE 10 ROWS (reservoir, 7)", D);
  const auto& sampled_block = *sampled.as<AstQuery>()->body->as<AstSelectBlock>();
  ASSERT_TRUE(sampled_block.sample.has_value());
  EXPECT_EQ(sampled_block.sample->form, AstSampleForm::SizeThenMethod);
  EXPECT_EQ(sampled_block.sample->size, "10");
  EXPECT_EQ(sampled_block.sample->unit, AstSampleUnit::Rows);
  const auto* sampled_table = sampled_block.from.front().relation.as<AstNamedTable>();
  ASSERT_NE(sampled_table, nullptr);
  ASSERT_TRUE(sampled_table->sample.has_value());
  EXPECT_EQ(sampled_table->sample->unit, AstSampleUnit::PercentSign);
  // A field of a bare name prints in parentheses: a.b would be a qualified column.
  AstFieldAccess built;
  built.expr = AstExpr(AstIdent::plain("a"));
  built.field = AstIdent::plain("b");
  EXPECT_EQ(to_sql(AstExpr(built)), "(a).b");

  const AstStatement substring = tessaline::testing::statement_or_fail("SELECT substring(x FROM 1 FOR 2)", D);
  const auto* call =
      substring.as<AstQuery>()->body->as<AstSelectBlock>()->projection.front().expr.as<AstFunctionCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->syntax, AstCallSyntax::SubstringFrom);
  // Built with the plain form, the same call prints as a plain call.
  AstFunctionCall plain = *call;
  plain.syntax = AstCallSyntax::Plain;
  EXPECT_EQ(to_sql(AstExpr(plain)), "substring(x, 1, 2)");
}

TEST(StatementForms, ReadingsThatMustNotChange) {
  // 10 % 3 is a remainder, not a share; a column called both is no TRIM side.
  EXPECT_EQ(reprint("SELECT 1 LIMIT 10 % 3"), "SELECT 1 LIMIT 10 % 3");
  EXPECT_EQ(reprint("SELECT trim(both) FROM t", P), "SELECT trim(\"both\") FROM t");
  EXPECT_EQ(reprint("SELECT substring(x, 1, 2), position(a, b), trim(x, 'y')"),
            "SELECT substring(x, 1, 2), position(a, b), trim(x, 'y')");
  // FROM inside a nested query is not the call's own keyword.
  EXPECT_EQ(reprint("SELECT substring((SELECT max(a) FROM t), 1)", P), "SELECT substring((SELECT max(a) FROM t), 1)");
  // DEFAULT is a value only in the INSERT's own VALUES rows.
  EXPECT_NE(parse_error("SELECT * FROM (VALUES (DEFAULT)) AS v", P), "OK");
  EXPECT_NE(parse_error("INSERT INTO t VALUES ((VALUES (DEFAULT)))", P), "OK");
  EXPECT_NE(parse_error("SELECT DEFAULT", P), "OK");
  // What DuckDB refuses of samples: a share above 100%, an unknown method, a count for a
  // method that draws shares, a seed without a method, an expression as the size.
  for (const char* sql : {"SELECT * FROM t USING SAMPLE 150%", "SELECT * FROM t USING SAMPLE 10% (foo)",
                          "SELECT * FROM t TABLESAMPLE bernoulli(10)", "SELECT * FROM t USING SAMPLE 50 ROWS (system)",
                          "SELECT * FROM t USING SAMPLE 10% REPEATABLE (1)", "SELECT * FROM t USING SAMPLE 1 + 1",
                          "SELECT * FROM t USING SAMPLE 50 (reservoir, 1.5)", "SELECT * FROM t TABLESAMPLE 10% AS x",
                          "SELECT a FROM t USING SAMPLE 5% WHERE a > 1", "FROM t USING SAMPLE 5% SELECT a"}) {
    EXPECT_NE(parse_error(sql, D), "OK") << sql;
  }
  // A prefix operator's operand runs over every operator tighter than the prefix operators,
  // wherever the operator stands, as the databases read it; printed in parentheses as an operand.
  for (Grammar g : {P, D}) {
    EXPECT_EQ(expr_shape("2 * |/ 4 + 5", g), "(* 2 (Op |/ (+ 4 5)))");
    EXPECT_EQ(expr_shape("2 * |/ 4 * 3 = 1", g), "(= (* 2 (Op |/ (* 4 3))) 1)");
    EXPECT_EQ(expr_shape("- @ a + 1", g), "(Neg (Op @ (+ a 1)))");
    EXPECT_EQ(reprint("SELECT 2 * |/ 4 + 5, - @ a", g), "SELECT 2 * (|/ 4 + 5), -(@ a)");
  }
  // A field of a call (DuckDB) prints with the call in parentheses, as a field of any operand.
  EXPECT_EQ(reprint("SELECT f(x).y, s.f(x)[1].y, sum(x) OVER ().y FROM t", D),
            "SELECT (f(x)).y, s.f(x)[1].y, (sum(x) OVER ()).y FROM t");
  // Written after the call, the null treatment moves inside the parentheses, where it reads.
  EXPECT_EQ(reprint("SELECT first_value(x) IGNORE NULLS OVER (ORDER BY y) FROM t", G),
            "SELECT first_value(x IGNORE NULLS) OVER (ORDER BY y) FROM t");
  for (Grammar g : {P, D, S}) {
    EXPECT_NE(parse_error("SELECT first_value(x) IGNORE NULLS OVER (ORDER BY y) FROM t", g), "OK");
  }
  // Keywords DuckDB keeps for functions and clauses are no column names there; elsewhere they
  // are, printed quoted. After a qualifier they name a column everywhere.
  for (Grammar g : kAllGrammars) {
    EXPECT_EQ(parse_error("SELECT asof, semi, at FROM t", g) == "OK", g != D) << static_cast<int>(g);
    EXPECT_EQ(reprint("SELECT t.asof FROM t", g), "SELECT t.\"asof\" FROM t");
  }
  // A field of a call or of a name is no field selection here; other runs stay refused.
  EXPECT_NE(parse_error("SELECT f(x).y", P), "OK");
  EXPECT_NE(parse_error("SELECT current_date.y", D), "OK");
  // A field spelled like a reserved word would print quoted, keeping its case.
  for (Grammar g : {P, D}) {
    EXPECT_NE(parse_error("SELECT (SELECT s FROM t).FROM t", g), "OK");
    EXPECT_NE(parse_error("SELECT (s).Select FROM t", g), "OK");
    EXPECT_EQ(reprint("SELECT (s).x.y, (s).\"from\" FROM t", g), "SELECT (s).x.y, (s).\"from\" FROM t");
  }
  EXPECT_NE(parse_error("SELECT f(x).y(z)", D), "OK");
  EXPECT_NE(parse_error("SELECT a |/ b", P), "OK");
  EXPECT_NE(parse_error("SELECT @@ a", P), "OK");
  // operator stays a name where no parenthesis follows.
  EXPECT_EQ(reprint("SELECT operator FROM t", P), "SELECT operator FROM t");
}

// Where a name stands alone, a word no database takes as one is refused, as in FROM.
// PostgreSQL folds unquoted names to lower case; the printer quotes a name spelled like a word
// some grammar reserves, keeping its spelling: quoted, Merge would name another column there.
TEST(StatementForms, ReservedWordsWhereANameStands) {
  for (Grammar g : kAllGrammars) {
    for (const char* sql : {"INSERT INTO UNION SELECT 1", "INSERT INTO select VALUES (1)",
                            "SELECT sum(a) OVER (OR) FROM t", "SELECT sum(a) OVER union FROM t",
                            "SELECT a FROM t WINDOW union AS ()", "SELECT * FROM t, LATERAL select(a)"}) {
      EXPECT_NE(parse_error(sql, g), "OK") << sql << " grammar " << static_cast<int>(g);
    }
  }
  EXPECT_EQ(reprint("SELECT merge, t.at, asof(1) FROM t AS filter", P),
            "SELECT \"merge\", t.\"at\", \"asof\"(1) FROM t AS \"filter\"");
  for (const char* sql : {"SELECT Merge FROM t", "SELECT t.AT FROM t", "SELECT ASOF(1)", "SELECT 1 FROM t AS Filter",
                          "SELECT * FROM t, LATERAL AT(a)", "INSERT INTO t (Merge) VALUES (1)"}) {
    EXPECT_NE(parse_error(sql, P), "OK") << sql;
  }
  // Reserved words that are also functions print bare, and so keep their spelling.
  EXPECT_EQ(reprint("SELECT LEFT(a, 1), CURRENT_DATE, USER, s.MERGE(a) FROM t", P),
            "SELECT LEFT(a, 1), CURRENT_DATE, USER, s.MERGE(a) FROM t");
  // Where quoted names match regardless of case, the spelling stays as written.
  EXPECT_EQ(reprint("SELECT Merge FROM t", S), "SELECT \"Merge\" FROM t");
}

// DuckDB runs SUMMARIZE, DESCRIBE and SHOW in parentheses as a table; read as a table name with
// an alias, `(SUMMARIZE t)` would hide the statement, so it is refused. Elsewhere the words are
// names, and a parenthesised join of a table so named still reads.
TEST(StatementForms, StatementsInParenthesesInFromAreRefusedInDuckDb) {
  for (const char* sql : {"SELECT * FROM (SUMMARIZE t)", "SELECT * FROM ((describe t)) AS d",
                          "SELECT * FROM u JOIN (SHOW t) ON true"}) {
    EXPECT_NE(parse_error(sql, D), "OK") << sql;
    EXPECT_EQ(parse_error(sql, P), "OK") << sql;
  }
  EXPECT_EQ(reprint("SELECT * FROM (\"summarize\" AS s JOIN t ON true)", D),
            "SELECT * FROM (\"summarize\" AS s JOIN t ON true)");
}

TEST(StatementForms, UnknownFirstWordIsASyntaxError) {
  for (Grammar g : kAllGrammars) {
    EXPECT_EQ(parse_failure("SELEC a FROM t", g), unexpected_token_at(1, "a SQL statement", "SELEC"));
    EXPECT_EQ(parse_failure("  frobnicate", g), unexpected_token_at(3, "a SQL statement", "frobnicate"));
  }
  EXPECT_EQ(statement_shape("VACUUM t"), "(Other Other \"VACUUM t\")");
}

// Every table read inside a form must be met by a walk built on for_each_child.
TEST(StatementForms, ChildEnumerationReachesTablesInsideEachForm) {
  struct Case {
    const char* sql;
    Grammar grammar;
  };
  const Case cases[] = {
      {"WITH c AS (SELECT * FROM secret) INSERT INTO t SELECT * FROM c", P},
      {"WITH c AS (SELECT * FROM secret) UPDATE t SET a = 1", D},
      {"WITH c AS (SELECT * FROM secret) DELETE FROM t", S},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = (SELECT max(x) FROM secret)", P},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 1 WHERE EXISTS (SELECT 1 FROM secret)", S},
      {"INSERT INTO t VALUES (1) ON CONFLICT ((SELECT 1 FROM secret)) DO NOTHING", D},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) WHERE a IN (SELECT a FROM secret) DO NOTHING", D},
      {"INSERT INTO t VALUES (DEFAULT, (SELECT 1 FROM secret))", P},
      {"SELECT substring(x FROM (SELECT 1 FROM secret))", P},
      {"SELECT position((SELECT 'a' FROM secret) IN x)", D},
      {"SELECT trim(LEADING (SELECT 'a' FROM secret) FROM x)", P},
      {"SELECT overlay(x PLACING (SELECT 'a' FROM secret) FROM 1)", D},
      {"SELECT * FROM t FOR UPDATE OF t", P},  // a name in OF is no read: only t
      {"FROM secret", D},
      {"FROM t SELECT (FROM secret SELECT max(a))", D},
      {"SELECT sum(a) OVER (ORDER BY (SELECT 1 FROM secret) ROWS CURRENT ROW EXCLUDE TIES) FROM t", D},
      {"SELECT a IS (SELECT 1 FROM secret) FROM t", S},
      {"SELECT (SELECT s FROM secret).x", P},
      {"SELECT [x FOR x IN (SELECT l FROM secret)]", D},
      {"SELECT [x FOR x IN l IF x IN (SELECT a FROM secret)] FROM t", D},
      {"SELECT * FROM secret USING SAMPLE 10%", D},
      {"SELECT * FROM (SELECT * FROM secret) TABLESAMPLE 10%", D},
      {"SELECT * FROM secret AS s TABLESAMPLE SYSTEM(10)", P},
      {"SELECT * FROM t TABLESAMPLE SYSTEM((SELECT 1 FROM secret))", P},
      {"SELECT * FROM t TABLESAMPLE SYSTEM(1) REPEATABLE ((SELECT 1 FROM secret))", P},
      {"SELECT @ (SELECT 1 FROM secret)", P},
      {"SELECT 1 OPERATOR(pg_catalog.+) (SELECT 1 FROM secret)", P},
      {"SELECT 2 * |/ (SELECT 1 FROM secret) + 1", P},
      {"SELECT f((SELECT s FROM secret)).x", D},
      {"SELECT struct_pack(a := 1).a FROM t", D},
  };
  for (const Case& c : cases) {
    const AstStatement stmt = tessaline::testing::statement_or_fail(c.sql, c.grammar);
    std::vector<std::string> tables;
    for_each_descendant(AstConstNodeRef(&stmt), [&](AstConstNodeRef ref) {
      if (const auto* s = std::get_if<const AstTableSource*>(&ref)) {
        if (const auto* named = (*s)->as<AstNamedTable>()) tables.push_back(to_sql(named->name));
      }
      return true;
    });
    const bool expects_secret = std::string(c.sql).find("secret") != std::string::npos;
    bool found = false;
    for (const std::string& t : tables) found = found || t == "secret";
    EXPECT_EQ(found, expects_secret) << c.sql;
  }
}

}  // namespace
}  // namespace sql_syntax::testing
