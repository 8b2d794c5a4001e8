// Expression shapes: precedence, grouping kept as written, literal forms, calls and casts.

#include <gtest/gtest.h>

#include "parser_test_support.h"

namespace sql_syntax::testing {
namespace {

// input is an expression text; shape is expr_shape's rendering: node kind or operator first,
// operands after, and written parentheses kept as Nested.
struct ShapeCase {
  const char* input;
  const char* shape;
};

// Each INSTANTIATE_TEST_SUITE_P below adds one named group of cases to this single test.
class ExprShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Uses expr_shape's default grammar; the failure message names the input.
TEST_P(ExprShapeTest, DuckDbGrammar) {
  EXPECT_EQ(expr_shape(GetParam().input), GetParam().shape) << GetParam().input;
}

// Many cases come in pairs written both ways round to show the binding in each direction.
// Left-associative chains nest to the left, so 1 - 2 - 3 gives (- (- 1 2) 3). Unary minus binds
// tighter than ^, but :: binds tighter than unary minus. IS DISTINCT FROM takes a whole comparison
// on its right.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ExprShapeTest,
    ::testing::Values(
        ShapeCase{"a OR b AND c", "(Or a (And b c))"},
        ShapeCase{"a AND b OR c", "(Or (And a b) c)"},
        ShapeCase{"a AND b AND c AND d", "(And (And (And a b) c) d)"},
        ShapeCase{"NOT a = b", "(Not (= a b))"},
        ShapeCase{"NOT a AND b", "(And (Not a) b)"},
        ShapeCase{"NOT a IS NULL", "(Not (IsNull a))"},
        ShapeCase{"NOT (a AND b)", "(Not (Nested (And a b)))"},
        ShapeCase{"(a AND b) AND (c AND (d))", "(And (Nested (And a b)) (Nested (And c (Nested d))))"},
        ShapeCase{"1 + 2 * 3", "(+ 1 (* 2 3))"},
        ShapeCase{"1 - 2 - 3", "(- (- 1 2) 3)"},
        ShapeCase{"a * b % c", "(% (* a b) c)"},
        ShapeCase{"a // b * c", "(* (// a b) c)"},
        ShapeCase{"2 ** 3 ^ 2", "(^ (^ 2 3) 2)"},
        ShapeCase{"-2 ^ 2", "(^ (Neg 2) 2)"},
        ShapeCase{"-a::INT", "(Neg (ColonCast a INT))"},
        ShapeCase{"a || b + c", "(|| a (+ b c))"},
        ShapeCase{"a || b = c", "(= (|| a b) c)"},
        ShapeCase{"a = b IS NULL", "(IsNull (= a b))"},
        ShapeCase{"a IS NULL = b", "(= (IsNull a) b)"},
        ShapeCase{"1 + 2 IS NULL", "(IsNull (+ 1 2))"},
        ShapeCase{"a = b IN (1)", "(= a (In b [1]))"},
        ShapeCase{"a IN (1) = b", "(= (In a [1]) b)"},
        ShapeCase{"a = b LIKE c", "(= a (Like b c))"},
        ShapeCase{"a BETWEEN 1 AND 2 AND c", "(And (Between a 1 2) c)"},
        ShapeCase{"a BETWEEN 1 AND 2 = c", "(= (Between a 1 2) c)"},
        ShapeCase{"a IS DISTINCT FROM b = c", "(IsDistinctFrom a (= b c))"},
        ShapeCase{"a + b AT TIME ZONE 'x'", "(+ a (AtTimeZone b 'x'))"},
        ShapeCase{"a COLLATE nocase || b", "(|| (Collate a nocase) b)"},
        ShapeCase{"a <=> b = c", "(= (<=> a b) c)"},
        ShapeCase{"a & b | c", "(| (& a b) c)"},
        ShapeCase{"a << b + c", "(<< a (+ b c))"},
        ShapeCase{"a ~ b || c", "(|| (~ a b) c)"},
        ShapeCase{"a ->> 'k'", "(->> a 'k')"},
        ShapeCase{"a @> b + c", "(@> a (+ b c))"}));

// Different spellings fold into one node: != and <> both give <>, and == gives =. IN over a bare
// query gives InSubquery, but a list whose first item is a parenthesised query followed by more
// items stays In with a Subquery element.
INSTANTIATE_TEST_SUITE_P(
    Operators, ExprShapeTest,
    ::testing::Values(
        ShapeCase{"a <> b", "(<> a b)"},
        ShapeCase{"a != b", "(<> a b)"},
        ShapeCase{"a == b", "(= a b)"},
        ShapeCase{"-5", "(Neg 5)"},
        ShapeCase{"- - - 1", "(Neg (Neg (Neg 1)))"},
        ShapeCase{"+a", "(Pos a)"},
        ShapeCase{"~a", "(BitNot a)"},
        ShapeCase{"a IS NOT NULL", "(IsNotNull a)"},
        ShapeCase{"a IS TRUE", "(IsTrue a)"},
        ShapeCase{"a IS NOT FALSE", "(IsNotFalse a)"},
        ShapeCase{"a IS UNKNOWN", "(IsUnknown a)"},
        ShapeCase{"a IS NOT DISTINCT FROM b", "(IsNotDistinctFrom a b)"},
        ShapeCase{"a NOT IN (1, 2)", "(NotIn a [1 2])"},
        ShapeCase{"a IN (SELECT b FROM t)", "(InSubquery a (Select b (From {t})))"},
        ShapeCase{"a NOT IN (SELECT b FROM t)", "(NotInSubquery a (Select b (From {t})))"},
        ShapeCase{"a IN ((SELECT 1) UNION (SELECT 2))",
                  "(InSubquery a (Union (Paren (Select 1)) (Paren (Select 2))))"},
        ShapeCase{"a IN ((SELECT 1), 2)", "(In a [(Subquery (Select 1)) 2])"},
        ShapeCase{"a NOT BETWEEN 1 AND 2", "(NotBetween a 1 2)"},
        ShapeCase{"t.a LIKE 'x%'", "(Like t.a 'x%')"},
        ShapeCase{"a NOT ILIKE 'x' ESCAPE '!'", "(NotILike a 'x' escape='!')"},
        ShapeCase{"a SIMILAR TO 'x'", "(SimilarTo a 'x')"},
        ShapeCase{"a GLOB 'x'", "(Glob a 'x')"},
        ShapeCase{"a = ANY (SELECT 1)", "(Any = a (Subquery (Select 1)))"},
        ShapeCase{"a < ALL ([1, 2])", "(All < a (Nested ([1 2])))"},
        ShapeCase{"a ~* 'x'", "(~* a 'x')"},
        ShapeCase{"a !~ 'x'", "(!~ a 'x')"}));

// Numbers keep their written text (.5e3, 1_000, 0x1F). Plain strings show their value with ''
// folded to one quote. Prefixed strings show the prefix, and an E string keeps its backslash. A
// dollar string with no tag leaves an empty tag slot, hence the two spaces.
INSTANTIATE_TEST_SUITE_P(
    Literals, ExprShapeTest,
    ::testing::Values(
        ShapeCase{"1", "1"},
        ShapeCase{"1.0", "1.0"},
        ShapeCase{".5e3", ".5e3"},
        ShapeCase{"1e10", "1e10"},
        ShapeCase{"0x1F", "0x1F"},
        ShapeCase{"1_000", "1_000"},
        ShapeCase{"'it''s ON FAIL'", "'it's ON FAIL'"},
        ShapeCase{"E'a\\'b'", "(E 'a\\'b')"},
        ShapeCase{"N'x'", "(N 'x')"},
        ShapeCase{"X'AB'", "(X 'AB')"},
        ShapeCase{"$$a;b$$", "(Dollar  'a;b')"},
        ShapeCase{"$tag$x$tag$", "(Dollar tag 'x')"},
        ShapeCase{"true", "true"},
        ShapeCase{"FALSE", "false"},
        ShapeCase{"NULL", "NULL"},
        ShapeCase{"$1", "(Param $1)"},
        ShapeCase{"?", "(Param ?)"},
        ShapeCase{"$name", "(Param $name)"},
        ShapeCase{"DATE '2020-01-01'", "(Typed DATE '2020-01-01')"},
        ShapeCase{"INTERVAL 1 DAY", "(Interval 1 DAY)"},
        ShapeCase{"INTERVAL '1 day'", "(Interval '1 day')"},
        ShapeCase{"INTERVAL (a) days", "(Interval (Nested a) DAYS)"},
        ShapeCase{"[1, 2, 3]", "([1 2 3])"},
        ShapeCase{"[]", "([])"},
        ShapeCase{"ARRAY[1]", "(ARRAY [1])"},
        ShapeCase{"{'a': 1, b: 2}", "(Struct 'a':1 b:2)"},
        ShapeCase{"MAP {'a': 1}", "(Map 'a':1)"},
        ShapeCase{"(1, 2)", "(Tuple 1 2)"},
        ShapeCase{"ROW(1, 2)", "(Row 1 2)"}));

// Call shapes list arguments in brackets, followed by filter=, within=, ignore_nulls and over=
// when present. noargs marks a keyword call written without parentheses, unlike f() with an empty
// list. f(a = 1) is a comparison argument, not a named one.
INSTANTIATE_TEST_SUITE_P(
    NamesAndCalls, ExprShapeTest,
    ::testing::Values(
        ShapeCase{"a", "a"},
        ShapeCase{"\"_OUTPUT_\".total", "\"_OUTPUT_\".total"},
        ShapeCase{"\"a\"\"b\"", "\"a\"b\""},
        ShapeCase{"s.orders.customer_id", "s.orders.customer_id"},
        ShapeCase{"count(*)", "(Call count [*])"},
        ShapeCase{"count(t.*)", "(Call count [t.*])"},
        ShapeCase{"f()", "(Call f [])"},
        ShapeCase{"CURRENT_DATE", "(Call CURRENT_DATE noargs)"},
        ShapeCase{"current_timestamp", "(Call current_timestamp noargs)"},
        ShapeCase{"COUNT(DISTINCT s.orders.customer_id)", "(Call COUNT [DISTINCT s.orders.customer_id])"},
        ShapeCase{"main.array_agg(t.x)", "(Call main.array_agg [t.x])"},
        ShapeCase{"\"Pg\".\"SUM\"(x)", "(Call \"Pg\".\"SUM\" [x])"},
        ShapeCase{"sumIf(x, y)", "(Call sumIf [x y])"},
        ShapeCase{"round(avg(t.x), 2) > 3", "(> (Call round [(Call avg [t.x]) 2]) 3)"},
        ShapeCase{"sum(t.a) FILTER (WHERE t.b > 0) > t.c", "(> (Call sum [t.a] filter=(> t.b 0)) t.c)"},
        ShapeCase{"count(*) FILTER (a > 1)", "(Call count [*] filter=(> a 1))"},
        ShapeCase{"string_agg(a, ',' ORDER BY a DESC)", "(Call string_agg [a ',' (OrderBy a:desc)])"},
        ShapeCase{"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)",
                  "(Call percentile_cont [0.5] within=(OrderBy a))"},
        ShapeCase{"first_value(x IGNORE NULLS) OVER ()", "(Call first_value [x] ignore_nulls over=(Window))"},
        ShapeCase{"row_number() OVER (PARTITION BY a ORDER BY b NULLS LAST)",
                  "(Call row_number [] over=(Window (PartitionBy a) (OrderBy b:nullslast)))"},
        ShapeCase{"sum(x) OVER (ORDER BY y ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
                  "(Call sum [x] over=(Window (OrderBy y) (Frame rows unbounded_preceding current)))"},
        ShapeCase{"sum(x) OVER (w RANGE 3 PRECEDING)", "(Call sum [x] over=(Window base=w (Frame range 3_preceding)))"},
        ShapeCase{"sum(x) OVER w", "(Call sum [x] over=w)"},
        ShapeCase{"f(a := 1, b => 2)", "(Call f [a:=1 b=>2])"},
        ShapeCase{"f(a = 1)", "(Call f [(= a 1)])"},
        ShapeCase{"left(s, 2)", "(Call left [s 2])"},
        ShapeCase{"list_transform(l, x -> x + 1)", "(Call list_transform [l (Lambda x -> (+ x 1))])"},
        ShapeCase{"list_reduce(l, (x, y) -> x + y)", "(Call list_reduce [l (Lambda x y -> (+ x y))])"},
        ShapeCase{"list_transform(l, lambda x: x + 1)", "(Call list_transform [l (Lambda x -> (+ x 1))])"},
        ShapeCase{"array(SELECT 1)", "(Call array (Select 1))"},
        ShapeCase{"f((SELECT 1))", "(Call f [(Subquery (Select 1))])"}));

// Cast target types print in upper case, including multi-word and nested types. A slice lists
// start, end and step, with - for each part left out.
INSTANTIATE_TEST_SUITE_P(
    SpecialForms, ExprShapeTest,
    ::testing::Values(
        ShapeCase{"CASE WHEN t.a > 0 THEN t.b ELSE u.c END", "(Case (When (> t.a 0) t.b) (Else u.c))"},
        ShapeCase{"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "(Case operand=x (When 1 'a') (When 2 'b'))"},
        ShapeCase{"CAST(a AS INT)", "(Cast a INT)"},
        ShapeCase{"TRY_CAST(a AS varchar)", "(TryCast a VARCHAR)"},
        ShapeCase{"a::decimal(10,2)", "(ColonCast a DECIMAL(10, 2))"},
        ShapeCase{"a::int[]", "(ColonCast a INT[])"},
        ShapeCase{"CAST(a AS timestamp with time zone)", "(Cast a TIMESTAMP WITH TIME ZONE)"},
        ShapeCase{"CAST(a AS double precision)", "(Cast a DOUBLE PRECISION)"},
        ShapeCase{"CAST(a AS STRUCT(Name varchar, b int))", "(Cast a STRUCT(Name VARCHAR, b INT))"},
        ShapeCase{"CAST(a AS MAP(varchar, int))", "(Cast a MAP(VARCHAR, INT))"},
        ShapeCase{"sum(CAST(orders.x AS INT))", "(Call sum [(Cast orders.x INT)])"},
        ShapeCase{"EXTRACT(year FROM a)", "(Extract YEAR a)"},
        ShapeCase{"EXISTS (SELECT 1)", "(Exists (Select 1))"},
        ShapeCase{"NOT EXISTS (SELECT 1)", "(NotExists (Select 1))"},
        ShapeCase{"(SELECT id, region FROM regions)", "(Subquery (Select id, region (From {regions})))"},
        ShapeCase{"((SELECT 1))", "(Nested (Subquery (Select 1)))"},
        ShapeCase{"l[1]", "(Index l 1)"},
        ShapeCase{"l[1:2:1]", "(Slice l 1 2 1)"},
        ShapeCase{"l[:2]", "(Slice l - 2 -)"},
        ShapeCase{"l[1:]", "(Slice l 1 - -)"},
        ShapeCase{"l[:-1]", "(Slice l - (Neg 1) -)"},
        ShapeCase{"l[:3:2]", "(Slice l - 3 2)"},
        ShapeCase{"[1, 2, 3][2]", "(Index ([1 2 3]) 2)"},
        ShapeCase{"GROUPING SETS ((a), ())", "(GroupingSets (a) ())"}));

TEST(ExprParse, DuckDbArrowTakesEverythingToItsRight) {
  // DuckDB reads "->" below every other operator: a lambda when its left side names the
  // parameters, the JSON arrow otherwise. PostgreSQL's "->" binds like its other operators.
  EXPECT_EQ(expr_shape("j -> 'a' = 'x'"), "(Lambda j -> (= 'a' 'x'))");
  // A qualified name cannot name lambda parameters, so this is the JSON arrow; its right side
  // takes the whole comparison.
  EXPECT_EQ(expr_shape("t.j -> 'a' = 'x'"), "(-> t.j (= 'a' 'x'))");
  // The arrow sits below +, so 1 + j is grouped first and becomes the arrow's left side.
  EXPECT_EQ(expr_shape("1 + j -> 'a'"), "(-> (+ 1 j) 'a')");
  // It sits below = as well: the comparison x = j becomes the left side.
  EXPECT_EQ(expr_shape("x = j -> 'a'"), "(-> (= x j) 'a')");
  // A single parenthesised name counts as a parameter list.
  EXPECT_EQ(expr_shape("(x) -> x"), "(Lambda x -> x)");
  // Quoted names are parameters too (DuckDB filters a list with "x" -> "x" > 1), so a parameter
  // spelled like a keyword, which prints quoted, reads back as the same lambda.
  EXPECT_EQ(expr_shape("\"x\" -> \"x\" > 1"), "(Lambda \"x\" -> (> \"x\" 1))");
  EXPECT_EQ(expr_shape("(\"a\", b) -> \"a\" + b"), "(Lambda \"a\" b -> (+ \"a\" b))");
  EXPECT_EQ(expr_shape("\"filter\" -> x > 0"), "(Lambda \"filter\" -> (> x 0))");
  // A further "->" takes the whole arrow before it as its left side (DuckDB: t.j -> 'a' -> 'b'
  // extracts 'b' from the value at 'a'; x -> y -> x + y is rejected as a lambda over a lambda).
  EXPECT_EQ(expr_shape("t.j -> 'a' -> 'b'"), "(-> (-> t.j 'a') 'b')");
  // The second arrow takes the first arrow, with its comparison, as its left side; its right side
  // runs to the end, including the OR.
  EXPECT_EQ(expr_shape("t.j -> 'a' = 'x' -> 'b' OR c"), "(-> (-> t.j (= 'a' 'x')) (Or 'b' c))");
  // The first arrow reads as a lambda over x with body y, and that lambda becomes the left side of
  // a JSON arrow.
  EXPECT_EQ(expr_shape("x -> y -> x + y"), "(-> (Lambda x -> y) (+ x y))");
  // Parentheses keep the inner lambda inside the outer one's body.
  EXPECT_EQ(expr_shape("x -> (y -> x + y)"), "(Lambda x -> (Nested (Lambda y -> (+ x y))))");
  // Parentheses around a qualified name still do not make it a parameter list.
  EXPECT_EQ(expr_shape("(t.j) -> 'a'"), "(-> (Nested t.j) 'a')");
  // Under PostgreSQL the arrow binds tighter than =.
  EXPECT_EQ(expr_shape("j -> 'a' = 'x'", Grammar::PostgreSql), "(= (-> j 'a') 'x')");
  // ->> does not take everything to its right: in DuckDB it also binds tighter than =.
  EXPECT_EQ(expr_shape("j ->> 'a' = 'x'"), "(= (->> j 'a') 'x')");
}

TEST(ExprParse, AliasIsNotSwallowedFromReservedWords) {
  // A bare word after an expression becomes its alias, but WHERE after t is not taken as an alias
  // of t.
  EXPECT_EQ(statement_shape("SELECT a b FROM t"), "(Select a AS b (From {t}))");
  EXPECT_EQ(statement_shape("SELECT a AS \"Total Sales\" FROM t"), "(Select a AS \"Total Sales\" (From {t}))");
  EXPECT_EQ(statement_shape("SELECT a FROM t WHERE b"), "(Select a (From {t}) (Where b))");
  EXPECT_EQ(statement_shape("SELECT count(*) FROM t"), "(Select (Call count [*]) (From {t}))");
}

TEST(ExprParse, IdentifiersKeepCaseAndQuoteStyle) {
  // The ClickHouse grammar accepts backtick quoting; each name stores its text without quotes and
  // records the quote character, or 0 when unquoted.
  auto parsed = parse_statements("SELECT \"Amount\", aMoUnT, `x`", Grammar::ClickHouse);
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto& items = (*parsed)[0].as<AstQuery>()->body->as<AstSelectBlock>()->projection;
  const AstIdent* quoted = items[0].expr.as<AstIdent>();
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(quoted->value, "Amount");
  EXPECT_EQ(quoted->quote_style, '"');
  EXPECT_EQ(items[1].expr.as<AstIdent>()->value, "aMoUnT");
  EXPECT_EQ(items[1].expr.as<AstIdent>()->quote_style, 0);
  EXPECT_EQ(items[2].expr.as<AstIdent>()->quote_style, '`');
  // Lines and columns count from 1, and a quoted name starts at its opening quote: "SELECT " is
  // seven characters, so the quote is at column 8.
  EXPECT_EQ(quoted->span.line(), 1u);
  EXPECT_EQ(quoted->span.column(), 8u);
}

// Positions count lines and characters (not bytes), in names' spans and in errors alike; text
// with characters above ASCII is read on another path than ASCII text.
TEST(ExprParse, PositionsCountLinesAndCharacters) {
  const struct {
    std::string_view sql;
    uint32_t line;
    uint32_t column;
  } names[] = {{"SELECT\n  'e', \"Amount\"", 2, 8}, {"SELECT\n  '\xc3\xa9', \"Amount\"", 2, 8},
               {"SELECT 'e', amount", 1, 13},       {"SELECT '\xc3\xa9', amount", 1, 13},
               {"SELECT '\xc3\xa9', '\xc3\xbc',\n\tamount", 2, 2}};
  for (const auto& c : names) {
    auto parsed = parse_statements(c.sql, Grammar::DuckDb);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const auto& items = (*parsed)[0].as<AstQuery>()->body->as<AstSelectBlock>()->projection;
    const AstIdent* name = items.back().expr.as<AstIdent>();
    ASSERT_NE(name, nullptr) << c.sql;
    EXPECT_EQ(name->span.line(), c.line) << c.sql;
    EXPECT_EQ(name->span.column(), c.column) << c.sql;
  }
  // On the second line, column 9 is the opening quote of 'a', even though é came before it on the
  // first line.
  EXPECT_EQ(parse_error("SELECT '\xc3\xa9',\n t.j -> 'a' ->> 'b' = 'x'"),
            "sql parser error: A chain of -> and ->> operators needs parentheses at Line: 2, Column: 9");
  // Counting characters, é and ü take one column each, which puts the opening quote of 'ö' at
  // column 27.
  EXPECT_EQ(parse_error("SELECT \"\xc3\xa9\" AS \"\xc3\xbc\", t.j -> '\xc3\xb6' ->> 'b' = 'x'"),
            "sql parser error: A chain of -> and ->> operators needs parentheses at Line: 1, Column: 27");
  // The second FROM starts at column 11; in the next case é takes one column, so it starts at
  // column 10.
  EXPECT_EQ(parse_error("SELECT 'e',\n  e2 FROM FROM"),
            "sql parser error: Expected: a table name, found: FROM at Line: 2, Column: 11");
  EXPECT_EQ(parse_error("SELECT '\xc3\xa9',\n  \xc3\xa9 FROM FROM"),
            "sql parser error: Expected: a table name, found: FROM at Line: 2, Column: 10");
}

TEST(ExprParse, CastFormsAreOneNodeKind) {
  // All three spellings produce the same node kind; only their shapes (Cast, TryCast, ColonCast)
  // tell them apart.
  for (const char* text : {"CAST(x AS INT)", "TRY_CAST(x AS INT)", "x::INT"}) {
    EXPECT_EQ(tessaline::testing::expr_or_fail(text).kind(), AstExprKind::Cast) << text;
  }
}

TEST(ExprParse, GrammarGatedSyntax) {
  // DuckDB literals and operators stay out of grammars that lack them.
  EXPECT_NE(expr_shape("{'a': 1}", Grammar::PostgreSql).rfind("ERROR", 0), std::string::npos);
  EXPECT_NE(expr_shape("a::INT", Grammar::Sqlite).rfind("ERROR", 0), std::string::npos);
  // Only checks that PostgreSQL does not read TRY_CAST as a TryCast node.
  EXPECT_NE(expr_shape("TRY_CAST(a AS INT)", Grammar::PostgreSql), "(TryCast a INT)");
  EXPECT_EQ(expr_shape("`a b`", Grammar::Sqlite), "`a b`");
  EXPECT_EQ(expr_shape("[a b]", Grammar::Sqlite), "[a b]");
  // SQLite's bracket and backtick quotes fold a doubled closing character into one: [a]]b] gives
  // the name a]b.
  EXPECT_EQ(expr_shape("[a]]b]", Grammar::Sqlite), "[a]b]");
  EXPECT_EQ(expr_shape("`a``b`", Grammar::Sqlite), "`a`b`");
  EXPECT_EQ(expr_shape(":name", Grammar::Sqlite), "(Param :name)");
  // In ClickHouse the first parenthesised list holds parameters and the second holds the
  // arguments.
  EXPECT_EQ(expr_shape("quantile(0.9)(x)", Grammar::ClickHouse), "(Call quantile params[0.9] [x])");
  // ClickHouse strings also accept a backslash-escaped quote.
  EXPECT_EQ(expr_shape("'it\\'s'", Grammar::ClickHouse), "'it's'");
  // DuckDB refuses backtick quoting.
  EXPECT_NE(expr_shape("`a`", Grammar::DuckDb).rfind("ERROR", 0), std::string::npos);
  // PostgreSQL reads # as a binary operator.
  EXPECT_EQ(expr_shape("a # b", Grammar::PostgreSql), "(# a b)");
}

}  // namespace
}  // namespace sql_syntax::testing
