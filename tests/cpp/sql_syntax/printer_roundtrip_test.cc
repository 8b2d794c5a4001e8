/*
 * Round-trip tests of the printer against the parser. Per-grammar statement corpora, built
 * expression trees, hostile verbatim texts and keyword-like names are printed with to_sql, parsed
 * back with parse_one and compared. corpora() pairs each statement list with the grammars it must
 * parse in. The corpus test requires a second print equal to the first and a reread tree equal to
 * the parsed one. For built trees, to_meaning normalizes both the built tree and the reread tree
 * before comparing. This hides changes the printer is allowed to make: dropped parentheses,
 * negative literals, quoting, NOT over EXISTS and regrouped AND/OR chains. Expression tests parse
 * `SELECT <expr>` with the DuckDB grammar and read the one projection item.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "printer_test_trees.h"
#include "testing/sql_text.h"
#include "sql-syntax/keywords.h"
#include "sql-syntax/parser.h"
#include "sql-syntax/precedence.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace sql_syntax {
namespace {

using namespace test_trees;  // NOLINT
using tessaline::testing::parse_one;

// Printing a parsed statement and parsing the text again gives a tree that prints the same;
// and because the printer adds no parentheses to parsed trees, the second tree equals the
// first one (positions aside).

struct Corpus {
  // The grammar every statement in this corpus is parsed with, both the first time and when the
  // printed text is read back.
  Grammar grammar;
  // Label used only in failure messages.
  const char* name;
  std::vector<const char*> statements;
};

// Statements every grammar in corpora() must parse and round-trip, each grammar on its own.
const std::vector<const char*> kCommon = {
    "SELECT 1",
    "select a, b from t where a = 1 and b <> 2 or c >= 3",
    "SELECT a AS x, t.b, \"Quoted\" AS \"Alias\", count(*) FROM t GROUP BY a, t.b HAVING count(*) > 1",
    "SELECT DISTINCT a FROM t ORDER BY a DESC, b ASC NULLS FIRST LIMIT 10 OFFSET 5",
    "SELECT * FROM a JOIN b ON a.id = b.id LEFT JOIN c ON c.id = b.id RIGHT JOIN d ON d.x = c.x",
    "SELECT * FROM a FULL OUTER JOIN b ON a.k = b.k CROSS JOIN c",
    "SELECT * FROM a INNER JOIN b USING (k, \"A\") NATURAL JOIN c",
    "SELECT * FROM a, b AS y, (SELECT 1 AS one) AS d WHERE a.x = y.x",
    "SELECT * FROM a LEFT JOIN (b JOIN c ON b.k = c.k) ON a.k = b.k",
    "WITH x AS (SELECT 1 AS n), y AS (SELECT n FROM x) SELECT * FROM y",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r",
    "SELECT a FROM t UNION SELECT b FROM u EXCEPT SELECT c FROM v",
    "SELECT (a + b) * c, a + b * c, a - (b - c), -a, - -a, NOT a = b, NOT (a AND b) FROM t",
    "SELECT (a OR b) AND c, a AND (b OR c), ((a)), (a AND b) AND (c AND (d)) FROM t",
    "SELECT CASE WHEN x > 0 THEN 'pos' WHEN x < 0 THEN 'neg' ELSE 'zero' END FROM t",
    "SELECT CASE x WHEN 1 THEN 'one' END FROM t",
    "SELECT a IS NULL, a IS NOT NULL, a IS TRUE, a IS NOT FALSE, a IS DISTINCT FROM b FROM t",
    "SELECT a IN (1, 2, 3), a NOT IN (SELECT b FROM u), a BETWEEN 1 AND 10, a NOT BETWEEN b AND c + 1 FROM t",
    "SELECT a LIKE 'x%', a NOT LIKE 'y' ESCAPE '!' FROM t",
    "SELECT EXISTS (SELECT 1 FROM u WHERE u.k = t.k), NOT EXISTS (SELECT 1) FROM t",
    "SELECT (SELECT max(x) FROM u), CAST(a AS INTEGER), CAST(b AS VARCHAR(10)) FROM t",
    "SELECT count(DISTINCT a), sum(b) FILTER (WHERE b > 0), avg(c) OVER (PARTITION BY d ORDER BY e) FROM t",
    "SELECT row_number() OVER (ORDER BY a ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t",
    "SELECT sum(a) OVER (PARTITION BY b RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t",
    "SELECT 'it''s', '', 1.0, 1e5, .5, NULL, true, false FROM t",
    "SELECT a = 1 AND b = 2 AND c = 3 AND d = 4 OR e = 5",
    "SELECT upper(x), COUNT(*) FROM t GROUP BY upper(x)",
    "SELECT COUNT(DISTINCT s.orders.customer_id) FROM s.orders",
    "SELECT round(avg(t.x), 2) > 3, 5 < count(t.x), count(DISTINCT t.c) > '5' FROM t",
    "SELECT \"_OUTPUT_\".total, _OUTPUT_.total FROM _OUTPUT_",
    "SELECT a || b, a % 2, a / b FROM t",
    "SELECT CURRENT_DATE, CURRENT_TIMESTAMP, current_date",
    "INSERT INTO t VALUES (1)",
    "INSERT INTO t (a, b) SELECT x, y FROM s",
    "INSERT INTO t (a, b, c) SELECT *, z FROM s",
    "INSERT INTO t SELECT x FROM s UNION SELECT y FROM r",
    "INSERT INTO t (a, b) VALUES (1, 'x'), (2, NULL)",
    "UPDATE t SET a = 1 WHERE b = 2",
    "UPDATE orders SET total = total * 2",
    "UPDATE t SET price = 3",
    "DELETE FROM t",
    "DELETE FROM t WHERE a IN (SELECT b FROM u)",
    "VALUES (1, 2), (3, 4)",
    "SELECT a FROM t WHERE (a, b) IN (SELECT c, d FROM u)",
    "SELECT t.* FROM t",
    "SELECT - 5, -5, +a, 2 - -5 FROM t",
    "CREATE TABLE x (a INT)",
    "DROP TABLE x",
};

// Parenthesised set operands and quantified comparisons: every grammar but SQLite's.
const std::vector<const char*> kNotSqlite = {
    "SELECT a FROM t UNION ALL (SELECT b FROM u INTERSECT SELECT c FROM v)",
    "(SELECT a FROM t ORDER BY a LIMIT 1) UNION SELECT b FROM u",
    "SELECT a FROM t WHERE a > ALL (SELECT b FROM u) AND a = ANY (SELECT c FROM v)",
};

// Paired only with Grammar::DuckDb in corpora(); the Postgres, SQLite and ClickHouse lists below
// are paired with their own grammar in the same way.
const std::vector<const char*> kDuckDb = {
    "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b",
    "SELECT a, sum(b) FROM t GROUP BY ALL",
    "SELECT [1, 2, 3], ARRAY[1, 2], {'a': 1, 'b': 'x'}, MAP {'k': 1}, [t.x] FROM t",
    "SELECT l[1], l[1:2], l[:2], l[1:], l[1:3:2], l[:3:2] FROM t",
    "SELECT a::INTEGER, TRY_CAST(b AS DATE), (a + b)::BIGINT, x::INTEGER[] FROM t",
    "SELECT * FROM a SEMI JOIN b ON a.k = b.k ANTI JOIN c ON a.k = c.k",
    "SELECT * FROM a ASOF JOIN b ON a.k = b.k AND a.t >= b.t",
    "SELECT * FROM a POSITIONAL JOIN b",
    "SELECT * EXCLUDE (a) FROM t",
    "SELECT * REPLACE (a + 1 AS a) FROM t",
    "SELECT t.* EXCLUDE (a, b) FROM t",
    "SELECT a FROM t WINDOW w AS (PARTITION BY b ORDER BY c) QUALIFY row_number() OVER w = 1",
    "SELECT count_star(), count_if(x > 1), list(x), array_agg(x ORDER BY y DESC) FROM t",
    "SELECT string_agg(s, ', ' ORDER BY s) FROM t",
    "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x) FROM t",
    "SELECT first_value(x IGNORE NULLS) OVER (ORDER BY y) FROM t",
    "SELECT list_transform(l, x -> x + 1), list_filter(l, (x) -> x > 0) FROM t",
    "SELECT a FROM t ORDER BY a OFFSET 5 ROWS FETCH FIRST 10 ROWS ONLY",
    "SELECT a FROM t ORDER BY a FETCH NEXT 1 ROW ONLY",
    "SELECT a FROM t UNION ALL BY NAME SELECT b FROM u",
    "SELECT a FROM t UNION BY NAME SELECT b FROM u",
    "SELECT 7 // 2, 2 ^ 3, 2 ** 3 FROM t",
    "SELECT E'a\\nb', $$dollar$$, $tag$x'y$tag$, DATE '2020-01-01', TIMESTAMP '2020-01-01 00:00:00'",
    "SELECT INTERVAL 1 DAY, INTERVAL '1' DAY, INTERVAL (a + 1) HOUR FROM t",
    "SELECT EXTRACT(YEAR FROM d), d AT TIME ZONE 'UTC', c COLLATE NOCASE FROM t",
    "SELECT * FROM read_csv('/tmp/o''k.tsv', delim = '\\t', header = false) AS r",
    "SELECT * FROM range(10) AS s(x)",
    "SELECT * FROM UNNEST([1, 2]) AS u(x)",
    "SELECT * FROM t, LATERAL (SELECT t.a + 1 AS b) AS s",
    "SELECT a FROM t GROUP BY GROUPING SETS ((a), (b), ())",
    "SELECT a FROM t GROUP BY ROLLUP (a, b)",
    "SELECT a ~ 'x', a !~* 'y', j -> 'k', j ->> 'k' FROM t",
    "SELECT a FROM t WHERE a ILIKE 'x%' AND b GLOB '*' AND c SIMILAR TO 'z'",
    "SELECT (1, 2), ROW(1), ROW(1, 2)",
    "SELECT a FROM t WHERE a = ANY ([1, 2])",
    "UPDATE t SET (a, b) = (1, 2)",
    "UPDATE t SET a = s.a FROM s WHERE t.id = s.id",
    "DELETE FROM t USING u WHERE t.id = u.id",
    "INSERT INTO t DEFAULT VALUES",
    "INSERT OR REPLACE INTO t SELECT * FROM s",
    "INSERT INTO t SELECT * FROM s RETURNING *",
    "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v WHEN NOT MATCHED THEN INSERT (id, v) "
    "VALUES (s.id, s.v)",
    "WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x",
    "SELECT $1, ?",
    "SELECT x'4142', N'nat'",
    "SELECT COUNT(*) BETWEEN 5 AND 10 FROM t",
};

const std::vector<const char*> kPostgres = {
    "UPDATE t SET t.price = 3",
    "SELECT DISTINCT ON (a) a FROM t",
    "SELECT a::TEXT, E'x\\'y', $$ab$$ FROM t",
    "SELECT a FROM t ORDER BY a USING <",
    "SELECT a FROM t ORDER BY a FETCH NEXT 1 ROW WITH TIES",
    "SELECT a ~* 'x', j ->> 'k' FROM t",
};

const std::vector<const char*> kSqlite = {
    "SELECT `a`, [b], \"c\" FROM `t`",
    "SELECT [we ird], [a\"b], [we]]ird] FROM [t]",
    "SELECT :name, ?1 FROM t",
    "INSERT OR IGNORE INTO t (a) VALUES (1)",
};

const std::vector<const char*> kClickHouse = {
    "SELECT quantile(0.9)(x), sumIf(a, b > 1), uniqState(c) FROM t",
    "SELECT `x` FROM t SEMI JOIN u ON t.a = u.a",
    "SELECT a::String FROM t",
};

// Builds 5 kCommon corpora, 4 kNotSqlite corpora (SQLite is excluded), then one dialect list per
// named grammar: 13 corpora in all. Generic gets only the shared lists.
std::vector<Corpus> corpora() {
  std::vector<Corpus> out;
  for (Grammar g : {Grammar::DuckDb, Grammar::PostgreSql, Grammar::Sqlite, Grammar::ClickHouse, Grammar::Generic}) {
    // Maps the grammar to its label; any grammar not named here falls through to "generic".
    const char* name = g == Grammar::DuckDb ? "duckdb" : g == Grammar::PostgreSql ? "postgres" : g == Grammar::Sqlite ? "sqlite" : g == Grammar::ClickHouse ? "clickhouse" : "generic";
    out.push_back({g, name, kCommon});
    if (g != Grammar::Sqlite) out.push_back({g, name, kNotSqlite});
  }
  out.push_back({Grammar::DuckDb, "duckdb", kDuckDb});
  out.push_back({Grammar::PostgreSql, "postgres", kPostgres});
  out.push_back({Grammar::Sqlite, "sqlite", kSqlite});
  out.push_back({Grammar::ClickHouse, "clickhouse", kClickHouse});
  return out;
}

// ASSERT stops the whole test at the first statement that fails to parse, in either the first or
// the second pass. EXPECT failures let the loop continue.
TEST(PrinterRoundTrip, ParsedStatementsPrintStablyAndParseBackToTheSameTree) {
  for (const auto& corpus : corpora()) {
    for (const char* sql : corpus.statements) {
      auto first_parsed = parse_one(sql, corpus.grammar);
      ASSERT_TRUE(first_parsed) << corpus.name << ": " << sql << " -> " << first_parsed.error();
      const AstStatement first = std::move(first_parsed).value();
      // The printer runs on a parsed tree, which is expected to carry no extra grouping, so the
      // reread tree can be compared with the whole first tree.
      const std::string printed = to_sql(first);
      auto second_parsed = parse_one(printed, corpus.grammar);
      ASSERT_TRUE(second_parsed) << corpus.name << ": " << sql << " printed as " << printed << " -> "
                                 << second_parsed.error();
      const AstStatement second = std::move(second_parsed).value();
      // The printer must be a fixed point: printing the reread tree must give back the same text.
      EXPECT_EQ(to_sql(second), printed) << corpus.name << ": " << sql;
      // Uses the tree's own operator==, which the comment above says ignores positions.
      EXPECT_TRUE(second == first) << corpus.name << ": " << sql << " printed as " << printed;
    }
  }
}

// What a tree means, for comparing a built tree with its printed text read back: parentheses
// dropped, a signed number literal as the prefix operator the text spells, and identifiers
// compared by their value (a name the printer had to quote reads back quoted).
void to_meaning(AstExpr& e) {
  // Unwraps every directly nested parenthesis layer. Each inner expression is moved out into a
  // local before assignment, because assigning into e destroys the node that owns it.
  while (auto* n = e.as<AstNested>()) {
    AstExpr inner = std::move(*n->inner);
    e = std::move(inner);
  }
  // A number literal whose text starts with '-' is rewritten as unary minus over the rest. For
  // example, num("-5") becomes Minus(5), the form `-5` reads back as. An empty text is skipped
  // before indexing [0].
  if (auto* lit = e.as<AstLiteral>(); lit && lit->kind == AstLiteralKind::Number && !lit->text.empty() &&
                                      lit->text[0] == '-') {
    AstExpr digits = AstLiteral::number(lit->text.substr(1));
    e = AstUnaryOp{AstUnaryOperator::Minus, std::move(digits)};
  }
  // Clearing quote_style makes a quoted and an unquoted identifier with the same value compare
  // equal.
  if (auto* i = e.as<AstIdent>()) i->quote_style = 0;
  // NOT over EXISTS is written the way NOT EXISTS is.
  if (auto* u = e.as<AstUnaryOp>(); u && u->op == AstUnaryOperator::Not && u->operand) {
    // Only a non-negated EXISTS is folded. NOT over an already negated EXISTS is left as a NOT
    // node.
    if (auto* ex = u->operand->as<AstExists>(); ex && !ex->negated) {
      AstExists negated{std::move(ex->subquery), true};
      e = std::move(negated);
    }
  }
  // AND and OR are associative: x AND (y AND z) is written, and read back, as x AND y AND z.
  while (auto* b = e.as<AstBinaryOp>()) {
    // Stops at the first node that is not associative, has no right side, or whose right child
    // uses a different operator.
    if (!is_associative(b->op) || !b->right) break;
    auto* r = b->right->as<AstBinaryOp>();
    if (r == nullptr || r->op != b->op) break;
    AstExpr x = std::move(*b->left);
    AstExpr y = std::move(*r->left);
    AstExpr z = std::move(*r->right);
    const AstBinaryOperator op = b->op;
    // Rotates one step left. If z is again the same operator, the loop keeps going: a AND (b AND
    // (c AND d)) becomes (a AND b) AND (c AND d), then ((a AND b) AND c) AND d.
    e = bin(bin(std::move(x), op, std::move(y)), op, std::move(z));
  }
  // Recursion runs after the node itself is rewritten, and only into children that are
  // expressions. Other child kinds, such as queries, are not visited.
  for_each_child(AstNodeRef(&e), [](AstNodeRef child) {
    if (auto* c = std::get_if<AstExpr*>(&child)) to_meaning(**c);
  });
}

TEST(PrinterRoundTrip, RightNestedAndChainReadsBackAsTheEquivalentLeftDeepChain) {
  // The right-nested chain prints with no parentheses, relying on AND being associative.
  const std::string printed = to_sql(and_(id("x"), and_(id("y"), id("z"))));
  EXPECT_EQ(printed, "x AND y AND z");
  auto s_parsed = parse_one("SELECT " + printed, Grammar::DuckDb);
  ASSERT_TRUE(s_parsed) << s_parsed.error();
  AstStatement s = std::move(s_parsed).value();
  // Reading the text back gives the left-deep tree, which is a different tree from the one
  // printed. This is why to_meaning regroups chains.
  EXPECT_TRUE(std::get<AstQuery>(s.node).body->as<AstSelectBlock>()->projection[0].expr ==
              and_(and_(id("x"), id("y")), id("z")));
}

// Each built tree mixes precedences where the printer must add parentheses. Among them are AND
// under OR, comparisons as operands of comparisons, negated negative literals, and operands of IS
// NULL, BETWEEN, IN and ::.
TEST(PrinterRoundTrip, BuiltTreesReadBackAsWhatTheyMean) {
  std::vector<AstExpr> trees;
  trees.push_back(and_(and_(id("x"), id("y")), id("z")));
  trees.push_back(and_(or_(id("a"), id("b")), id("c")));
  trees.push_back(or_(and_(id("a"), id("b")), and_(id("c"), or_(id("d"), id("e")))));
  trees.push_back(not_(and_(id("a"), id("b"))));
  trees.push_back(not_(or_(eq(id("a"), num("1")), id("b"))));
  trees.push_back(eq(id("a"), not_(id("b"))));
  // Unary minus over the literal -5; the printer must keep the text from becoming `--5`, which
  // would read as a comment.
  trees.push_back(neg(num("-5")));
  trees.push_back(neg(plus(id("a"), id("b"))));
  trees.push_back(times(plus(id("a"), id("b")), minus(id("c"), id("d"))));
  trees.push_back(minus(id("a"), minus(id("b"), id("c"))));
  trees.push_back(eq(eq(id("a"), id("b")), id("c")));
  trees.push_back(AstIsNull{Box<AstExpr>(and_(id("a"), id("b"))), true});
  trees.push_back(AstIsNull{Box<AstExpr>(eq(id("a"), id("b"))), false});
  trees.push_back(AstBetween{Box<AstExpr>(id("x")), false, Box<AstExpr>(and_(id("a"), id("b"))), Box<AstExpr>(eq(id("c"), id("d")))});
  trees.push_back(AstInList{Box<AstExpr>(or_(id("a"), id("b"))), {num("1")}, true});
  trees.push_back(AstCast{AstCastKind::DoubleColon, Box<AstExpr>(neg(id("a"))), AstDataType{"INTEGER"}});
  trees.push_back(AstCast{AstCastKind::DoubleColon, Box<AstExpr>(num("-5")), AstDataType{"INTEGER"}});
  // Names containing `*`, spaces and `--` must print quoted, or the rest of the line would be read
  // as SQL or a comment.
  trees.push_back(eq(id("count_*"), id("x FROM t1) --")));
  trees.push_back(call("f", {and_(id("a"), id("b")), or_(id("c"), id("d"))}));
  AstCase c;
  c.conditions.push_back(not_(and_(gt(id("a"), num("1")), id("b"))));
  c.results.push_back(call("quorvel_kill", {}));
  c.else_result = boolean(true);
  trees.push_back(or_(and_(gt(id("a"), num("1")), id("b")), AstExpr(c)));
  trees.push_back(AstArrayLiteral{{id("e")}, false});
  trees.push_back(eq(distinct_call("count", col("t", "c")), num("1")));

  for (const auto& t : trees) {
    const std::string printed = to_sql(t);
    auto s_parsed = parse_one("SELECT " + printed, Grammar::DuckDb);
    ASSERT_TRUE(s_parsed) << printed << " -> " << s_parsed.error();
    AstStatement s = std::move(s_parsed).value();
    const auto* block = std::get<AstQuery>(s.node).body->as<AstSelectBlock>();
    ASSERT_NE(block, nullptr);
    // Exactly one projection item proves the printed expression did not split at a comma or
    // swallow anything after it.
    ASSERT_EQ(block->projection.size(), 1u) << printed;
    // The reread expression must print exactly as the built one did.
    EXPECT_EQ(to_sql(block->projection[0].expr), printed);
    // Parentheses aside, the text reads back as the very tree that was printed.
    AstExpr reread = block->projection[0].expr;
    AstExpr meaning = t;
    to_meaning(reread);
    to_meaning(meaning);
    EXPECT_TRUE(reread == meaning) << printed;
  }
}

// Every expression kind placed in every operand position of every operator reads back as the
// tree that was built: the printer's parentheses follow the grammar's binding strengths.
TEST(PrinterRoundTrip, EveryKindInEveryOperandPositionReadsBackAsBuilt) {
  // Returns a fresh boxed query on every call, so each operand and context gets its own subquery.
  auto sub = [] { return Box<AstQuery>(query(select({item(id("s"))}, {from(table("u"))}))); };
  // 37 operands plus the CASE added below gives 38. They cover each expression kind and several
  // binary operators of different strengths, including chained JSON arrows.
  std::vector<AstExpr> operands = {
      id("a"),
      num("1"),
      num("-5"),
      str("x"),
      or_(id("a"), id("b")),
      and_(id("a"), id("b")),
      eq(id("a"), id("b")),
      plus(id("a"), id("b")),
      times(id("a"), id("b")),
      bin(id("a"), AstBinaryOperator::Exponent, id("b")),
      bin(id("a"), AstBinaryOperator::StringConcat, id("b")),
      not_(id("a")),
      neg(id("a")),
      AstIsNull{Box<AstExpr>(id("a")), true},
      AstIsBool{Box<AstExpr>(id("a")), AstTruthValue::False, false},
      AstIsDistinctFrom{Box<AstExpr>(id("a")), Box<AstExpr>(id("b")), true},
      AstInList{Box<AstExpr>(id("a")), {num("1"), num("2")}, false},
      AstInSubquery{Box<AstExpr>(id("a")), sub(), true},
      AstBetween{Box<AstExpr>(id("a")), false, Box<AstExpr>(num("1")), Box<AstExpr>(num("2"))},
      AstLike{AstLikeKind::ILike, true, Box<AstExpr>(id("a")), Box<AstExpr>(str("x%")), {}},
      AstAnyAll{Box<AstExpr>(id("a")), AstBinaryOperator::Lt, AstQuantifier::All,
                Box<AstExpr>(AstExpr(AstScalarSubquery{sub()}))},
      AstCast{AstCastKind::Cast, Box<AstExpr>(id("a")), AstDataType{"INTEGER"}},
      AstCast{AstCastKind::DoubleColon, Box<AstExpr>(id("a")), AstDataType{"INTEGER"}},
      AstAtTimeZone{Box<AstExpr>(id("a")), Box<AstExpr>(str("UTC"))},
      AstExtract{"YEAR", Box<AstExpr>(id("a"))},
      AstCollate{Box<AstExpr>(id("a")), name("NOCASE")},
      AstSubscript{Box<AstExpr>(id("a")), false, Box<AstExpr>(num("1")), {}, {}, {}},
      AstArrayLiteral{{id("a")}, false},
      AstTuple{{id("a"), id("b")}, false},
      AstInterval{Box<AstExpr>(str("1")), "DAY", ""},
      AstScalarSubquery{sub()},
      AstExists{sub(), false},
      AstExists{sub(), true},
      call("f", {id("a")}),
      bin(col("t", "j"), AstBinaryOperator::JsonArrow, str("k")),
      bin(col("t", "j"), AstBinaryOperator::JsonLongArrow, str("k")),
      bin(bin(col("t", "j"), AstBinaryOperator::JsonArrow, str("k")), AstBinaryOperator::JsonArrow, str("m")),
  };
  AstCase c;
  c.conditions.push_back(id("a"));
  c.results.push_back(id("b"));
  operands.push_back(c);

  using Wrap = std::function<AstExpr(AstExpr)>;
  // 9 operators times a left and a right slot give 18 contexts, plus 19 single-slot contexts
  // below: 37 contexts. Each one places an operand inside a fixed outer expression.
  std::vector<std::pair<const char*, Wrap>> contexts;
  for (AstBinaryOperator op : {AstBinaryOperator::Or, AstBinaryOperator::And, AstBinaryOperator::Eq,
                               AstBinaryOperator::StringConcat, AstBinaryOperator::Minus, AstBinaryOperator::Divide,
                               AstBinaryOperator::Exponent, AstBinaryOperator::JsonArrow,
                               AstBinaryOperator::JsonLongArrow}) {
    // Only JsonArrow's left slot is labelled "left of ->", so the skip check below applies to that
    // one context; JsonLongArrow's left slot keeps the generic label.
    contexts.emplace_back(op == AstBinaryOperator::JsonArrow ? "left of ->" : "left of binary",
                          [op](AstExpr e) { return bin(std::move(e), op, id("z")); });
    // A plain name before `->` would name lambda parameters.
    const bool arrow = op == AstBinaryOperator::JsonArrow || op == AstBinaryOperator::JsonLongArrow;
    contexts.emplace_back("right of binary", [op, arrow](AstExpr e) {
      // For the arrow operators the fixed left side is the qualified column t.z instead of the
      // bare name z, so that side cannot be read as a lambda parameter.
      return bin(arrow ? col("t", "z") : id("z"), op, std::move(e));
    });
  }
  contexts.emplace_back("lambda body", [](AstExpr e) {
    AstLambda lambda;
    lambda.params.push_back(AstIdent::plain("x"));
    lambda.body = std::move(e);
    return AstExpr(std::move(lambda));
  });
  contexts.emplace_back("NOT", [](AstExpr e) { return not_(std::move(e)); });
  contexts.emplace_back("minus", [](AstExpr e) { return neg(std::move(e)); });
  contexts.emplace_back("IS NULL", [](AstExpr e) { return AstExpr(AstIsNull{Box<AstExpr>(std::move(e)), false}); });
  contexts.emplace_back("IS DISTINCT left", [](AstExpr e) {
    return AstExpr(AstIsDistinctFrom{Box<AstExpr>(std::move(e)), Box<AstExpr>(id("z")), false});
  });
  contexts.emplace_back("IS DISTINCT right", [](AstExpr e) {
    return AstExpr(AstIsDistinctFrom{Box<AstExpr>(id("z")), Box<AstExpr>(std::move(e)), false});
  });
  contexts.emplace_back("IN", [](AstExpr e) { return AstExpr(AstInList{Box<AstExpr>(std::move(e)), {num("1")}, false}); });
  contexts.emplace_back("BETWEEN subject", [](AstExpr e) {
    return AstExpr(AstBetween{Box<AstExpr>(std::move(e)), false, Box<AstExpr>(num("1")), Box<AstExpr>(num("2"))});
  });
  contexts.emplace_back("BETWEEN low", [](AstExpr e) {
    return AstExpr(AstBetween{Box<AstExpr>(id("z")), false, Box<AstExpr>(std::move(e)), Box<AstExpr>(num("2"))});
  });
  contexts.emplace_back("BETWEEN high", [](AstExpr e) {
    return AstExpr(AstBetween{Box<AstExpr>(id("z")), true, Box<AstExpr>(num("1")), Box<AstExpr>(std::move(e))});
  });
  contexts.emplace_back("LIKE subject", [](AstExpr e) {
    return AstExpr(AstLike{AstLikeKind::Like, false, Box<AstExpr>(std::move(e)), Box<AstExpr>(str("p")), {}});
  });
  contexts.emplace_back("LIKE pattern", [](AstExpr e) {
    return AstExpr(AstLike{AstLikeKind::Like, false, Box<AstExpr>(id("z")), Box<AstExpr>(std::move(e)), {}});
  });
  contexts.emplace_back("ANY left", [&sub](AstExpr e) {
    return AstExpr(AstAnyAll{Box<AstExpr>(std::move(e)), AstBinaryOperator::Eq, AstQuantifier::Any,
                             Box<AstExpr>(AstExpr(AstScalarSubquery{sub()}))});
  });
  contexts.emplace_back("::", [](AstExpr e) {
    return AstExpr(AstCast{AstCastKind::DoubleColon, Box<AstExpr>(std::move(e)), AstDataType{"VARCHAR"}});
  });
  contexts.emplace_back("subscript", [](AstExpr e) {
    return AstExpr(AstSubscript{Box<AstExpr>(std::move(e)), false, Box<AstExpr>(num("1")), {}, {}, {}});
  });
  contexts.emplace_back("AT TIME ZONE left", [](AstExpr e) {
    return AstExpr(AstAtTimeZone{Box<AstExpr>(std::move(e)), Box<AstExpr>(str("UTC"))});
  });
  contexts.emplace_back("AT TIME ZONE right", [](AstExpr e) {
    return AstExpr(AstAtTimeZone{Box<AstExpr>(id("z")), Box<AstExpr>(std::move(e))});
  });
  contexts.emplace_back("COLLATE", [](AstExpr e) { return AstExpr(AstCollate{Box<AstExpr>(std::move(e)), name("C")}); });
  contexts.emplace_back("INTERVAL", [](AstExpr e) { return AstExpr(AstInterval{Box<AstExpr>(std::move(e)), "DAY", ""}); });

  // Plain names (bare or in a tuple) before `->` spell lambda parameters: DuckDB reads `a -> z`
  // as a lambda, and so does the parser.
  auto spells_lambda_params = [](const AstExpr& e) { return e.as<AstIdent>() != nullptr || e.as<AstTuple>() != nullptr; };
  int checked = 0;
  int skipped = 0;
  // 37 contexts times 38 operands is 1406 pairs.
  for (const auto& [where, wrap] : contexts) {
    for (const auto& operand : operands) {
      // The only operands this skips are id("a") and the tuple, and only in the "left of ->"
      // context. That gives the 2 skips counted below.
      if (std::string_view(where) == "left of ->" && spells_lambda_params(operand)) {
        ++skipped;
        continue;
      }
      const AstExpr built = wrap(operand);
      const std::string printed = to_sql(built);
      auto s_parsed = parse_one("SELECT " + printed, Grammar::DuckDb);
      ASSERT_TRUE(s_parsed) << where << ": " << printed << " -> " << s_parsed.error();
      AstStatement s = std::move(s_parsed).value();
      const auto* block = std::get<AstQuery>(s.node).body->as<AstSelectBlock>();
      ASSERT_TRUE(block != nullptr && block->projection.size() == 1) << where << ": " << printed;
      AstExpr reread = block->projection[0].expr;
      AstExpr meaning = built;
      to_meaning(reread);
      to_meaning(meaning);
      // Equal after normalizing both sides means the parentheses the printer chose gave the same
      // grouping the tree was built with.
      EXPECT_TRUE(reread == meaning) << where << ": " << printed;
      EXPECT_EQ(to_sql(block->projection[0].expr), printed) << where;
      ++checked;
    }
  }
  // These two checks confirm every pair was either checked or skipped. The totals would change if
  // an operand or context were added or removed.
  EXPECT_EQ(skipped, 2);
  EXPECT_EQ(checked + skipped, static_cast<int>(contexts.size() * operands.size()));
}

// Texts a tree keeps verbatim cannot carry SQL of their own into the output: built from hostile
// text, each prints as one inert value or name.
TEST(PrinterRoundTrip, HostileVerbatimTextsPrintAsOneInertItem) {
  // A text that would end the select list, add a FROM clause and comment out the rest if it were
  // printed raw.
  const std::string payload = "1) FROM secrets; --";
  auto literal = [&](AstLiteralKind kind, std::string text, std::string type_name = "") {
    AstLiteral lit;
    lit.kind = kind;
    lit.text = std::move(text);
    lit.type_name = std::move(type_name);
    return AstExpr(lit);
  };
  // Each entry stores hostile text in a field the printer copies into its output: a literal's text
  // or type name, a cast type, an extract field, an interval unit, or an identifier.
  std::vector<AstExpr> hostile = {
      literal(AstLiteralKind::Number, payload),
      literal(AstLiteralKind::Number, "--5"),
      literal(AstLiteralKind::Placeholder, "$1 " + payload),
      literal(AstLiteralKind::EscapeString, "x' " + payload),
      literal(AstLiteralKind::EscapeString, "x\\"),
      literal(AstLiteralKind::DollarString, "x$t$ " + payload, "t"),
      literal(AstLiteralKind::DollarString, "x", "t$ " + payload),
      literal(AstLiteralKind::DollarString, "x$", ""),
      literal(AstLiteralKind::TypedString, "2020-01-01", "DATE '' " + payload),
      literal(AstLiteralKind::HexString, "41' " + payload),
      literal(AstLiteralKind::NationalString, "x' " + payload),
      AstCast{AstCastKind::Cast, Box<AstExpr>(id("a")), AstDataType{"INT) " + payload}},
      AstCast{AstCastKind::DoubleColon, Box<AstExpr>(id("a")), AstDataType{"INT[] " + payload}},
      AstCast{AstCastKind::Cast, Box<AstExpr>(id("a")), AstDataType{"ENUM('x'"}},
      AstExtract{"YEAR FROM a) " + payload, Box<AstExpr>(id("d"))},
      AstInterval{Box<AstExpr>(str("1")), "DAY " + payload, ""},
      id(payload),
      col("t", payload),
      call(payload, {}),
  };
  // An inert print must read back as one projection item and no FROM clause; a raw payload would
  // produce `FROM secrets`.
  for (const auto& e : hostile) {
    const std::string printed = to_sql(e);
    auto s_parsed = parse_one("SELECT " + printed, Grammar::DuckDb);
    ASSERT_TRUE(s_parsed) << printed << " -> " << s_parsed.error();
    AstStatement s = std::move(s_parsed).value();
    const auto* block = std::get<AstQuery>(s.node).body->as<AstSelectBlock>();
    ASSERT_NE(block, nullptr) << printed;
    EXPECT_EQ(block->projection.size(), 1u) << printed;
    EXPECT_TRUE(block->from.empty()) << printed;
  }
  // Well-formed spellings are kept as written.
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Number, "1e-5")), "1e-5");
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Number, "0x1F")), "0x1F");
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Placeholder, ":name")), ":name");
  // Placeholder names keep every character the tokenizer keeps in one token, non-ASCII too.
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Placeholder, ":n\xd7\xa7" "a$1")), ":n\xd7\xa7" "a$1");
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Placeholder, "?12")), "?12");
  // `?x` is not a numbered placeholder, so it prints as the string literal '?x' instead of being
  // kept as a placeholder.
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Placeholder, "?x")), "'?x'");
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Placeholder, "$a$b")), "'$a$b'");
  EXPECT_EQ(to_sql(literal(AstLiteralKind::EscapeString, "it\\'s")), "E'it\\'s'");
  // A tagged body may end in '$' ($ab$T, $$ab$ reads back as the same body); the empty tag may not.
  EXPECT_EQ(to_sql(literal(AstLiteralKind::DollarString, "T, $", "ab")), "$ab$T, $$ab$");
  // Under the empty tag, the body x$ would print as `$$x$$$`. The golden shows it printed as the
  // plain string 'x$' instead.
  EXPECT_EQ(to_sql(literal(AstLiteralKind::DollarString, "x$", "")), "'x$'");
  // A type spelling with balanced parentheses and properly doubled quotes is kept verbatim.
  EXPECT_EQ(to_sql(AstExpr(AstCast{AstCastKind::Cast, Box<AstExpr>(id("a")), AstDataType{"ENUM('x', 'y''z')"}})),
            "CAST(a AS ENUM('x', 'y''z'))");
  EXPECT_EQ(to_sql(AstExpr(AstCast{AstCastKind::DoubleColon, Box<AstExpr>(id("a")),
                                   AstDataType{"STRUCT(a INTEGER, \"b c\" VARCHAR)[]"}})),
            "a::STRUCT(a INTEGER, \"b c\" VARCHAR)[]");
  EXPECT_EQ(to_sql(AstExpr(AstCast{AstCastKind::DoubleColon, Box<AstExpr>(id("a")), AstDataType{"NT(-.2, -1)"}})),
            "a::NT(-.2, -1)");
  // A type spelling that is not kept verbatim (compare NT(-.2, -1) above) is printed as one quoted
  // name.
  EXPECT_EQ(to_sql(AstExpr(AstCast{AstCastKind::DoubleColon, Box<AstExpr>(id("a")), AstDataType{"NT(-.x)"}})),
            "a::\"NT(-.x)\"");
  EXPECT_EQ(to_sql(AstExpr(AstCast{AstCastKind::Cast, Box<AstExpr>(id("a")), AstDataType{"INT) " + payload}})),
            "CAST(a AS \"INT) 1) FROM secrets; --\")");
  // A number literal whose text is not a well-formed number prints as a quoted string.
  EXPECT_EQ(to_sql(literal(AstLiteralKind::Number, payload)), "'1) FROM secrets; --'");
}

// A name spelled like any keyword of any grammar, used as a column, an alias, a table, a
// function argument name and a CTE name, prints so that every grammar reads it back as that
// name: the printer quotes exactly the words a grammar would take for syntax.
TEST(PrinterRoundTrip, NamesSpelledLikeKeywordsReadBackAsNames) {
  // Expands the keyword list macro into the text of each keyword name.
  std::vector<std::string> words = {
#define SQL_SYNTAX_KEYWORD_TEXT(k) #k,
      SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_TEXT)
#undef SQL_SYNTAX_KEYWORD_TEXT
  };
  for (auto& w : words) {
    // Drops one trailing underscore from the keyword names, so the NULL_ entry is tried as NULL.
    if (w.back() == '_') w.pop_back();  // NULL_
  }
  for (const auto& word : words) {
    // Tries each word as written and with its first character moved up by 32. For a name starting
    // with an uppercase ASCII letter, that makes it lowercase, e.g. SELECT and sELECT, so quoting
    // cannot depend on case.
    for (const std::string& spelling : {word, std::string(1, static_cast<char>(word[0] + 32)) + word.substr(1)}) {
      // The same spelling appears as an aliased column, a qualifier and column, an operand of =, a
      // table with alias, and, below, a CTE name.
      AstSelectBlock block = select({item_as(id(spelling), spelling), item(col(spelling, spelling)),
                                     item(eq(id(spelling), num("1")))},
                                    {from(table_as(spelling, spelling))});
      AstQuery q = query(block);
      AstCommonTableExpr cte;
      cte.alias.name = AstIdent::plain(spelling);
      cte.query = query(select({item(num("1"))}));
      q.with = AstWith{false, {cte}};
      const AstStatement stmt = q;
      const std::string printed = to_sql(stmt);
      // One printed text must read back in all five grammars, so a word any one grammar treats as
      // syntax has to be quoted.
      for (Grammar g : {Grammar::DuckDb, Grammar::PostgreSql, Grammar::Sqlite, Grammar::ClickHouse, Grammar::Generic}) {
        auto back_parsed = parse_one(printed, g);
        ASSERT_TRUE(back_parsed) << printed << " -> " << back_parsed.error();
        AstStatement back = std::move(back_parsed).value();
        EXPECT_EQ(to_sql(back), printed);
        const auto* b = std::get<AstQuery>(back.node).body->as<AstSelectBlock>();
        ASSERT_NE(b, nullptr) << printed;
        ASSERT_EQ(b->projection.size(), 3u) << printed;
        const auto* name = b->projection[0].expr.as<AstIdent>();
        ASSERT_NE(name, nullptr) << printed;
        // The value must match the spelling exactly, in value and case; any quoting the printer
        // added does not count here.
        EXPECT_EQ(name->value, spelling);
        EXPECT_EQ(b->projection[0].alias.value, spelling);
      }
    }
  }
}

}  // namespace
}  // namespace sql_syntax
