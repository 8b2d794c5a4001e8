/*
 * Checks that to_sql turns expression trees into exact SQL text. It covers literals, identifier
 * quoting, binary and unary operators with precedence-driven parentheses, IS/IN/BETWEEN/LIKE
 * predicates, function calls with their clauses, compound values and subqueries. Each test builds
 * nodes with the test_trees helpers or by aggregate initialisation, then compares the whole
 * printed string. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "printer_test_trees.h"
#include "sql-syntax/printer.h"

namespace sql_syntax {
namespace {

using namespace test_trees;  // NOLINT

// Numbers print exactly as given, keeping sign, decimal point and exponent. A plain string doubles
// each inner single quote, so it's ON FAIL becomes 'it''s ON FAIL', and its keywords stay inside
// the quotes. The empty string prints as two quotes.
TEST(PrinterLiteral, PrintsEachLiteralForm) {
  // The expected outputs show the second field is the type name for TypedString and the tag for
  // DollarString. It is empty for the other kinds.
  AstLiteral typed{"2020-01-01", "DATE", AstLiteralKind::TypedString, false, false};
  // Escape-string text is written unchanged: the stored backslash and the already-doubled quote
  // come out as they are, E'a\nb''c'.
  AstLiteral esc{"a\\nb''c", "", AstLiteralKind::EscapeString, false, false};
  // A national string doubles its inner quote like a plain string: it's gives N'it''s'.
  AstLiteral national{"it's", "", AstLiteralKind::NationalString, false, false};
  AstLiteral hex{"4142", "", AstLiteralKind::HexString, false, false};
  // The dollar-quoted body sits between two $tag$ delimiters, and its single quote is not doubled.
  AstLiteral dollar{"a'b", "tag", AstLiteralKind::DollarString, false, false};
  AstLiteral placeholder{"$1", "", AstLiteralKind::Placeholder, false, false};
  const std::vector<std::pair<AstExpr, std::string>> cases = {
      {num("1"), "1"},
      {num("1.0"), "1.0"},
      {num("-5"), "-5"},
      {num("1e10"), "1e10"},
      {str("it's ON FAIL"), "'it''s ON FAIL'"},
      {str(""), "''"},
      {boolean(true), "true"},
      {boolean(false), "false"},
      {null(), "NULL"},
      {typed, "DATE '2020-01-01'"},
      {esc, "E'a\\nb''c'"},
      {national, "N'it''s'"},
      {hex, "X'4142'"},
      {dollar, "$tag$a'b$tag$"},
      {placeholder, "$1"},
  };
  // No message is streamed, so a failing case shows only the two compared strings.
  for (const auto& [e, want] : cases) EXPECT_EQ(to_sql(e), want);
}

// qid's optional second argument picks the quote style, and double quotes are the default. Only
// the closing character is doubled: pay]roll in brackets gives [pay]]roll], while a [ inside would
// be left alone.
TEST(PrinterIdent, QuoteStylesDoubleTheirClosingCharacter) {
  EXPECT_EQ(to_sql(qid("Amount")), "\"Amount\"");
  EXPECT_EQ(to_sql(qid("a\"b")), "\"a\"\"b\"");
  EXPECT_EQ(to_sql(qid("pay`roll", '`')), "`pay``roll`");
  EXPECT_EQ(to_sql(qid("payroll", '[')), "[payroll]");
  EXPECT_EQ(to_sql(qid("pay]roll", '[')), "[pay]]roll]");
  EXPECT_EQ(to_sql(qid("x", '`')), "`x`");
}

// Plain names print bare. A plain name starts with a letter or underscore and may hold digits or $
// after that. UTF-8 bytes count as letters, one dot between two plain parts is allowed, and
// already-quoted parts inside dotted text pass through as written.
TEST(PrinterIdent, WellFormedUnquotedNamesPrintVerbatim) {
  for (const char* text : {"amount", "Amount", "_x", "a1$", "__quorvel_filter_in_metric_3",
                           "in_subquery.__quorvel_filter_in_metric_3", "sales.orders", "s.t.c", "\"A\".b",
                           "a.\"we\"\"ird\"", "count_star", "Gr\xc3\xb6\xc3\x9f" "e", "\xc3\xa9t\xc3\xa9"}) {
    // The streamed text names the failing name among the thirteen.
    EXPECT_EQ(to_sql(id(text)), text) << text;
  }
}

// An empty name is quoted as "" wherever it is printed: alone, as either part of a column, or as a
// function name before its parentheses.
TEST(PrinterIdent, EmptyUnquotedNameIsQuoted) {
  EXPECT_EQ(to_sql(id("")), "\"\"");
  EXPECT_EQ(to_sql(col("", "")), "\"\".\"\"");
  EXPECT_EQ(to_sql(col("t", "")), "t.\"\"");
  EXPECT_EQ(to_sql(call("", {})), "\"\"()");
}

// Text that is not a well-formed name is wrapped whole in one pair of double quotes, with inner
// double quotes doubled. So x FROM t1) -- becomes a single name and never runs as SQL. A reserved
// word standing alone, or after a dot as in t.select, is also quoted as one whole text.
TEST(PrinterIdent, AnyOtherUnquotedTextIsQuotedAsOneName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"count_*", "\"count_*\""},
      {"x FROM t1) --", "\"x FROM t1) --\""},
      {"a\"b", "\"a\"\"b\""},
      {"Total Sales", "\"Total Sales\""},
      {"1abc", "\"1abc\""},
      {"", "\"\""},
      {"a..b", "\"a..b\""},
      {"a.", "\"a.\""},
      {".a", "\".a\""},
      {"\"open", "\"\"\"open\""},
      {"select", "\"select\""},
      {"FROM", "\"FROM\""},
      {"t.select", "\"t.select\""},
      {"a;b", "\"a;b\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(to_sql(id(text)), want) << text;
}

// The reserved-word test ignores case and matches only the whole word, so adding a letter, digit
// or underscore (ass, thens, as1, x_as) leaves the name bare. A reserved last part such as
// t.Select quotes the whole text.
TEST(PrinterIdent, ReservedWordsAreQuotedInAnyCaseAndLengthOnlyWhenWhole) {
  // Short, middle and long reserved words (one to three packed machine words), any case.
  for (const char* text : {"AS", "oN", "Then", "Within", "concurrently", "Authorization", "CURRENT_TIMESTAMP",
                           "current_catalog", "t.Select", "Localtimestamp"}) {
    EXPECT_EQ(to_sql(id(text)), "\"" + std::string(text) + "\"") << text;
  }
  for (const char* text : {"ass", "o", "thens", "withi", "concurrentl", "authorizations", "current_timestamps",
                           "current_catalogs", "t.selects", "localtimestamp_", "x_as", "as1"}) {
    EXPECT_EQ(to_sql(id(text)), text) << text;
  }
  // A Unicode space inside a name would split it: the name is quoted.
  EXPECT_EQ(to_sql(id("a\xc2\xa0" "b")), "\"a\xc2\xa0" "b\"");
  // An ideographic space at the start of a name also forces quotes, just like the no-break space
  // inside one.
  EXPECT_EQ(to_sql(id("\xe3\x80\x80" "b")), "\"\xe3\x80\x80" "b\"");
}

TEST(PrinterIdent, CompoundPartsPrintEachWithItsStyle) {
  AstCompoundIdent c{{AstIdent::quoted("_OUTPUT_"), AstIdent::plain("total")}};
  EXPECT_EQ(to_sql(AstExpr(c)), "\"_OUTPUT_\".total");
  EXPECT_EQ(to_sql(col("s.t", "c")), "s.t.c");
  EXPECT_EQ(to_sql(col("t", "order")), "t.\"order\"");
}

// A left-nested AND under AND needs no parentheses, because the printed text reads back as the
// same left-deep tree.
TEST(PrinterBinary, LeftDeepAndChainPrintsFlat) {
  EXPECT_EQ(to_sql(and_(and_(id("x"), id("y")), id("z"))), "x AND y AND z");
}

// AND and OR also print flat when nested on the right. Minus and plus behave differently (see the
// next tests).
TEST(PrinterBinary, AndAndOrAreAssociativeOnBothSides) {
  EXPECT_EQ(to_sql(and_(id("e"), and_(id("x"), id("y")))), "e AND x AND y");
  EXPECT_EQ(to_sql(or_(id("e"), or_(id("x"), id("y")))), "e OR x OR y");
}

// A child of lower precedence than its parent gets parentheses, and a tighter one does not. The
// outputs give this order, loosest first: OR, AND, comparison, ||, +, *. For example, || under +
// is grouped, but + under || is not.
TEST(PrinterBinary, LowerPrecedenceOperandsGetParentheses) {
  EXPECT_EQ(to_sql(and_(or_(id("a"), id("b")), id("c"))), "(a OR b) AND c");
  EXPECT_EQ(to_sql(and_(id("c"), or_(id("a"), id("b")))), "c AND (a OR b)");
  EXPECT_EQ(to_sql(or_(and_(id("a"), id("b")), id("c"))), "a AND b OR c");
  EXPECT_EQ(to_sql(times(plus(id("a"), id("b")), id("c"))), "(a + b) * c");
  EXPECT_EQ(to_sql(times(id("c"), plus(id("a"), id("b")))), "c * (a + b)");
  EXPECT_EQ(to_sql(plus(times(id("a"), id("b")), id("c"))), "a * b + c");
  EXPECT_EQ(to_sql(eq(plus(id("a"), id("b")), id("c"))), "a + b = c");
  EXPECT_EQ(to_sql(and_(eq(id("a"), num("1")), gt(id("b"), num("2")))), "a = 1 AND b > 2");
  EXPECT_EQ(to_sql(bin(id("a"), AstBinaryOperator::StringConcat, plus(id("b"), id("c")))), "a || b + c");
  EXPECT_EQ(to_sql(plus(bin(id("a"), AstBinaryOperator::StringConcat, id("b")), id("c"))), "(a || b) + c");
}

// For left-associative operators, an equal-precedence child on the right is grouped, even for +
// where the value would not change. This keeps the printed text reading back as the same tree
// shape.
TEST(PrinterBinary, EqualPrecedenceOnTheRightOfALeftAssociativeOperator) {
  EXPECT_EQ(to_sql(minus(minus(id("a"), id("b")), id("c"))), "a - b - c");
  EXPECT_EQ(to_sql(minus(id("a"), minus(id("b"), id("c")))), "a - (b - c)");
  EXPECT_EQ(to_sql(plus(id("a"), plus(id("b"), id("c")))), "a + (b + c)");
  // Divide and multiply share a level, so a product on the right of / is grouped.
  EXPECT_EQ(to_sql(bin(id("a"), AstBinaryOperator::Divide, times(id("b"), id("c")))), "a / (b * c)");
}

// Comparisons do not associate: an equal-level comparison on either side is grouped. An IN under
// LIKE is grouped as an equal-level comparison, but under = it prints bare on either side.
TEST(PrinterBinary, ComparisonsDoNotChain) {
  EXPECT_EQ(to_sql(eq(eq(id("a"), id("b")), id("c"))), "(a = b) = c");
  EXPECT_EQ(to_sql(eq(id("a"), eq(id("b"), id("c")))), "a = (b = c)");
  AstInList in{Box<AstExpr>(id("a")), {num("1")}, false};
  AstLike like{AstLikeKind::Like, false, Box<AstExpr>(AstExpr(in)), Box<AstExpr>(str("x")), {}};
  EXPECT_EQ(to_sql(AstExpr(like)), "(a IN (1)) LIKE 'x'");
  EXPECT_EQ(to_sql(eq(id("c"), AstExpr(in))), "c = a IN (1)");
  EXPECT_EQ(to_sql(eq(AstExpr(in), id("c"))), "a IN (1) = c");
}

// IS NULL binds looser than =, so a = b IS NULL already means (a = b) IS NULL, and IS tests chain
// to the left. NOT binds looser than IS: NOT under IS is grouped, and IS under NOT is not. An IS
// NULL under =, or as the right side of IS DISTINCT FROM, is grouped.
TEST(PrinterBinary, IsTestsBindLooserThanComparisons) {
  AstIsNull isn{Box<AstExpr>(eq(id("a"), id("b"))), false};
  EXPECT_EQ(to_sql(AstExpr(isn)), "a = b IS NULL");
  // The inner node has negated false and the outer has true, which prints as two IS tests in
  // sequence.
  AstIsNull chained{Box<AstExpr>(AstExpr(AstIsNull{Box<AstExpr>(id("a")), false})), true};
  EXPECT_EQ(to_sql(AstExpr(chained)), "a IS NULL IS NOT NULL");
  AstIsNull over_not{Box<AstExpr>(not_(id("a"))), false};
  EXPECT_EQ(to_sql(AstExpr(over_not)), "(NOT a) IS NULL");
  EXPECT_EQ(to_sql(not_(AstExpr(AstIsNull{Box<AstExpr>(id("a")), false}))), "NOT a IS NULL");
  EXPECT_EQ(to_sql(eq(id("c"), AstExpr(AstIsNull{Box<AstExpr>(id("a")), false}))), "c = (a IS NULL)");
  AstIsDistinctFrom dist{Box<AstExpr>(id("a")), Box<AstExpr>(eq(id("b"), id("c"))), false};
  EXPECT_EQ(to_sql(AstExpr(dist)), "a IS DISTINCT FROM b = c");
  AstIsDistinctFrom dist2{Box<AstExpr>(id("a")), Box<AstExpr>(AstExpr(AstIsNull{Box<AstExpr>(id("b")), false})), false};
  EXPECT_EQ(to_sql(AstExpr(dist2)), "a IS DISTINCT FROM (b IS NULL)");
}

TEST(PrinterBinary, JsonArrowStandsInParenthesesUnderAnyOtherOperator) {
  // DuckDB reads `->` below every other operator and lets it take all that follows, so
  // `t.j -> 'a' AND p` would read back as `t.j -> ('a' AND p)`.
  const AstExpr arrow = bin(col("t", "j"), AstBinaryOperator::JsonArrow, str("a"));
  // Every position tried here is grouped: either side of AND, the left of = and ||, under NOT,
  // under IS NULL and before ::.
  EXPECT_EQ(to_sql(and_(arrow, id("p"))), "(t.j -> 'a') AND p");
  EXPECT_EQ(to_sql(and_(id("p"), arrow)), "p AND (t.j -> 'a')");
  EXPECT_EQ(to_sql(eq(arrow, str("x"))), "(t.j -> 'a') = 'x'");
  EXPECT_EQ(to_sql(bin(arrow, AstBinaryOperator::StringConcat, id("s"))), "(t.j -> 'a') || s");
  EXPECT_EQ(to_sql(not_(arrow)), "NOT (t.j -> 'a')");
  EXPECT_EQ(to_sql(AstExpr(AstIsNull{Box<AstExpr>(arrow), false})), "(t.j -> 'a') IS NULL");
  EXPECT_EQ(to_sql(AstExpr(AstCast{AstCastKind::DoubleColon, Box<AstExpr>(arrow), AstDataType{"VARCHAR"}})),
            "(t.j -> 'a')::VARCHAR");
  // Arrows chain to the left; one on the right is grouped.
  EXPECT_EQ(to_sql(bin(arrow, AstBinaryOperator::JsonArrow, str("b"))), "t.j -> 'a' -> 'b'");
  EXPECT_EQ(to_sql(bin(col("t", "j"), AstBinaryOperator::JsonArrow, bin(str("a"), AstBinaryOperator::JsonArrow, str("b")))),
            "t.j -> ('a' -> 'b')");
  // Its own operands group as for the other symbolic operators, which suits both readings.
  EXPECT_EQ(to_sql(bin(and_(id("p"), id("q")), AstBinaryOperator::JsonArrow, str("a"))), "(p AND q) -> 'a'");
  EXPECT_EQ(to_sql(bin(col("t", "j"), AstBinaryOperator::JsonArrow, eq(str("a"), str("b")))), "t.j -> ('a' = 'b')");
  // A lambda body that is an arrow or a lambda is grouped too.
  AstLambda lambda;
  lambda.params.push_back(AstIdent::plain("x"));
  lambda.body = arrow;
  EXPECT_EQ(to_sql(AstExpr(lambda)), "x -> (t.j -> 'a')");
  // `->>` binds like the other symbolic operators everywhere.
  EXPECT_EQ(to_sql(eq(bin(col("t", "j"), AstBinaryOperator::JsonLongArrow, str("a")), str("x"))), "t.j ->> 'a' = 'x'");
}

// Nested nodes print their own parentheses, and the printer adds none around them, so (a OR b) is
// not doubled. A Nested around a lone identifier still prints as (d).
TEST(PrinterBinary, NestedNodesPrintTheirParenthesesOnly) {
  EXPECT_EQ(to_sql(and_(nested(or_(id("a"), id("b"))), id("c"))), "(a OR b) AND c");
  EXPECT_EQ(to_sql(and_(nested(and_(id("a"), id("b"))), nested(and_(id("c"), nested(id("d")))))),
            "(a AND b) AND (c AND (d))");
  EXPECT_EQ(to_sql(nested(eq(id("t"), num("1")))), "(t = 1)");
}

// Operators not spelled in other tests. Each prints with one blank on each side.
TEST(PrinterBinary, EveryOperatorSpelling) {
  const std::vector<std::pair<AstBinaryOperator, std::string>> cases = {
      {AstBinaryOperator::NotEq, "<>"},          {AstBinaryOperator::NullSafeEq, "<=>"},
      {AstBinaryOperator::LtEq, "<="},           {AstBinaryOperator::GtEq, ">="},
      {AstBinaryOperator::IntegerDivide, "//"},  {AstBinaryOperator::Modulo, "%"},
      {AstBinaryOperator::Exponent, "^"},        {AstBinaryOperator::RegexIMatch, "~*"},
      {AstBinaryOperator::JsonLongArrow, "->>"}, {AstBinaryOperator::Contains, "@>"},
      {AstBinaryOperator::ShiftLeft, "<<"},      {AstBinaryOperator::Overlaps, "&&"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(to_sql(bin(id("a"), op, id("b"))), "a " + text + " b");
}

// NOT groups AND and OR operands but not comparisons, which bind tighter than NOT. A NOT under =
// is grouped, while a NOT as an operand of AND prints bare. A Nested operand keeps its single pair
// of parentheses.
TEST(PrinterUnary, NotGroupsCompoundOperands) {
  EXPECT_EQ(to_sql(not_(and_(id("a"), id("b")))), "NOT (a AND b)");
  EXPECT_EQ(to_sql(not_(or_(id("a"), id("b")))), "NOT (a OR b)");
  EXPECT_EQ(to_sql(not_(eq(id("a"), id("b")))), "NOT a = b");
  EXPECT_EQ(to_sql(not_(id("e"))), "NOT e");
  EXPECT_EQ(to_sql(not_(not_(id("e")))), "NOT NOT e");
  EXPECT_EQ(to_sql(not_(nested(and_(id("a"), id("b"))))), "NOT (a AND b)");
  EXPECT_EQ(to_sql(eq(id("a"), not_(id("b")))), "a = (NOT b)");
  EXPECT_EQ(to_sql(and_(not_(id("a")), id("b"))), "NOT a AND b");
  EXPECT_EQ(to_sql(and_(id("a"), not_(id("b")))), "a AND NOT b");
}

// When the operand's text starts with a minus, a blank separates the two signs, so -- (a comment
// opener) never forms. Unary minus over a binary operator is grouped, and it binds tighter than *.
// A negative literal under :: is grouped, so the cast applies to the whole signed value.
TEST(PrinterUnary, MinusNeverFormsACommentOrRebinds) {
  EXPECT_EQ(to_sql(neg(num("5"))), "-5");
  EXPECT_EQ(to_sql(neg(num("-5"))), "- -5");
  EXPECT_EQ(to_sql(neg(neg(id("x")))), "- -x");
  EXPECT_EQ(to_sql(neg(plus(id("a"), id("b")))), "-(a + b)");
  EXPECT_EQ(to_sql(minus(id("a"), num("-5"))), "a - -5");
  EXPECT_EQ(to_sql(times(neg(id("a")), id("b"))), "-a * b");
  AstCast c{AstCastKind::DoubleColon, Box<AstExpr>(num("-5")), AstDataType{"INTEGER"}};
  EXPECT_EQ(to_sql(AstExpr(c)), "(-5)::INTEGER");
  AstUnaryOp plus_over_neg{AstUnaryOperator::Plus, Box<AstExpr>(neg(id("x")))};
  EXPECT_EQ(to_sql(AstExpr(plus_over_neg)), "+ -x");
  AstUnaryOp bit_not{AstUnaryOperator::BitwiseNot, Box<AstExpr>(id("x"))};
  EXPECT_EQ(to_sql(AstExpr(bit_not)), "~x");
}

// Long output is produced in pieces; the blank that keeps `- -5` from opening a comment must
// land between the two minus signs wherever a piece ends.
TEST(PrinterUnary, MinusSpacingHoldsAcrossLongOutput) {
  // Name lengths 1 to 4999 move the "(- -5)" text across every offset of the output pieces. Both
  // trees, a minus over literal -5 and two minuses over 5, must print identically. ASSERT stops at
  // the first failing length, which is reported through n.
  for (size_t n = 1; n < 5000; ++n) {
    const std::string name(n, 'f');
    const std::string want = name + "(- -5)";
    ASSERT_EQ(to_sql(call(name, {neg(num("-5"))})), want) << n;
    ASSERT_EQ(to_sql(call(name, {neg(neg(num("5")))})), want) << n;
  }
}

TEST(PrinterPredicates, IsInBetweenLikeForms) {
  // The boolean flag is the negation: true adds NOT inside the IS test.
  AstIsNull is_not_null{Box<AstExpr>(id("e")), true};
  EXPECT_EQ(to_sql(AstExpr(is_not_null)), "e IS NOT NULL");
  AstIsBool is_true{Box<AstExpr>(id("e")), AstTruthValue::True, false};
  EXPECT_EQ(to_sql(AstExpr(is_true)), "e IS TRUE");
  // The last flag negates, giving IS NOT followed by the truth value.
  AstIsBool not_unknown{Box<AstExpr>(id("e")), AstTruthValue::Unknown, true};
  EXPECT_EQ(to_sql(AstExpr(not_unknown)), "e IS NOT UNKNOWN");
  AstIsDistinctFrom dist{Box<AstExpr>(id("a")), Box<AstExpr>(id("b")), true};
  EXPECT_EQ(to_sql(AstExpr(dist)), "a IS NOT DISTINCT FROM b");

  AstInList in;
  in.expr = col("orders", "amount");
  in.list.push_back(num("1"));
  in.list.push_back(num("2"));
  EXPECT_EQ(to_sql(AstExpr(in)), "orders.amount IN (1, 2)");
  // The same node is reused, and setting negated moves NOT before IN.
  in.negated = true;
  EXPECT_EQ(to_sql(AstExpr(in)), "orders.amount NOT IN (1, 2)");

  AstBetween between;
  between.expr = call("COUNT", {});
  // call gives an empty argument list, which is reached through as<AstFunctionCall>()->arg_list()
  // to append the star argument.
  between.expr->as<AstFunctionCall>()->arg_list()->args.push_back(star_arg());
  between.low = num("5");
  between.high = num("10");
  EXPECT_EQ(to_sql(AstExpr(between)), "COUNT(*) BETWEEN 5 AND 10");
  // An AND as the low bound is grouped, because a bare AND would be read as the BETWEEN separator.
  between.low = and_(id("a"), id("b"));
  between.negated = true;
  EXPECT_EQ(to_sql(AstExpr(between)), "COUNT(*) NOT BETWEEN (a AND b) AND 10");
  // A BETWEEN inside an AND chain reads back the same way.
  AstBetween b2{Box<AstExpr>(id("x")), false, Box<AstExpr>(num("1")), Box<AstExpr>(num("2"))};
  EXPECT_EQ(to_sql(and_(AstExpr(b2), id("y"))), "x BETWEEN 1 AND 2 AND y");

  AstLike like{AstLikeKind::Like, false, Box<AstExpr>(col("t", "a")), Box<AstExpr>(str("x%")), {}};
  EXPECT_EQ(to_sql(AstExpr(like)), "t.a LIKE 'x%'");
  like.kind = AstLikeKind::ILike;
  like.negated = true;
  // Setting escape adds an ESCAPE clause after the pattern, and negated puts NOT before ILIKE.
  like.escape = str("!");
  EXPECT_EQ(to_sql(AstExpr(like)), "t.a NOT ILIKE 'x%' ESCAPE '!'");
  like.kind = AstLikeKind::SimilarTo;
  like.negated = false;
  // A default Box clears the escape, and the ESCAPE clause disappears.
  like.escape = Box<AstExpr>();
  EXPECT_EQ(to_sql(AstExpr(like)), "t.a SIMILAR TO 'x%'");
  like.kind = AstLikeKind::Glob;
  EXPECT_EQ(to_sql(AstExpr(like)), "t.a GLOB 'x%'");
}

TEST(PrinterPredicates, AnyAllKeepsItsParentheses) {
  AstAnyAll any{Box<AstExpr>(id("x")), AstBinaryOperator::Eq, AstQuantifier::Any,
                Box<AstExpr>(AstArrayLiteral{{num("1"), num("2")}, true})};
  EXPECT_EQ(to_sql(AstExpr(any)), "x = ANY (ARRAY[1, 2])");
  AstScalarSubquery sub{Box<AstQuery>(query(select({item(num("0"))})))};
  AstAnyAll all{Box<AstExpr>(id("x")), AstBinaryOperator::Gt, AstQuantifier::All, Box<AstExpr>(AstExpr(sub))};
  // The subquery prints its own parentheses, so (SELECT 0) appears once.
  EXPECT_EQ(to_sql(AstExpr(all)), "x > ALL (SELECT 0)");
  // Parsed forms keep the parentheses in the operand node: they are not doubled.
  AstAnyAll nested_any{Box<AstExpr>(id("x")), AstBinaryOperator::Eq, AstQuantifier::Some,
                       Box<AstExpr>(nested(AstArrayLiteral{{num("1")}, false}))};
  EXPECT_EQ(to_sql(AstExpr(nested_any)), "x = SOME ([1])");
  AstAnyAll tuple_any{Box<AstExpr>(id("x")), AstBinaryOperator::NotEq, AstQuantifier::All,
                      Box<AstExpr>(AstTuple{{num("1"), num("2")}, false})};
  // A tuple supplies its own parentheses, so they are not doubled either.
  EXPECT_EQ(to_sql(AstExpr(tuple_any)), "x <> ALL (1, 2)");
}

// Builder calls print name(args), with arguments separated by comma and blank. distinct_call puts
// DISTINCT inside the parentheses, and calls and operators nest freely as arguments.
TEST(PrinterCalls, BuilderCallForms) {
  EXPECT_EQ(to_sql(call("n", {id("x"), id("y")})), "n(x, y)");
  EXPECT_EQ(to_sql(call("quorvel_kill", {})), "quorvel_kill()");
  EXPECT_EQ(to_sql(distinct_call("count", col("t", "c"))), "count(DISTINCT t.c)");
  EXPECT_EQ(to_sql(eq(distinct_call("count", col("t", "c")), num("1"))), "count(DISTINCT t.c) = 1");
  EXPECT_EQ(to_sql(distinct_call("COUNT", col("t", "user_id"))), "COUNT(DISTINCT t.user_id)");
  EXPECT_EQ(to_sql(call("max", {col("t", "c")})), "max(t.c)");
  EXPECT_EQ(to_sql(call("round", {bin(call("sum", {col("t", "x")}), AstBinaryOperator::Divide,
                                       call("count", {col("t", "x")})),
                                  num("2")})),
            "round(sum(t.x) / count(t.x), 2)");
}

TEST(PrinterCalls, ReservedWordNamesThatAreNotFunctionsAreQuoted) {
  // A built call of a function named like a keyword (a policy's UDF, say) must still call it:
  // bare, not(x) would negate x and interval(x) would cast it.
  EXPECT_EQ(to_sql(call("not", {id("x")})), "\"not\"(x)");
  EXPECT_EQ(to_sql(call("NOT", {id("x")})), "\"NOT\"(x)");
  EXPECT_EQ(to_sql(call("interval", {id("x")})), "\"interval\"(x)");
  EXPECT_EQ(to_sql(call("distinct", {id("x")})), "\"distinct\"(x)");
  // A dotted name whose first part is reserved is quoted whole, like an unquoted identifier.
  EXPECT_EQ(to_sql(call("all.f", {id("x")})), "\"all.f\"(x)");
  // Reserved words that name functions, and reserved words after a schema, stay bare.
  EXPECT_EQ(to_sql(call("left", {id("x"), num("1")})), "left(x, 1)");
  // ARRAY(SELECT ...) is a call of ARRAY; quoted it would not read back.
  EXPECT_EQ(to_sql(call("ARRAY", {id("x")})), "ARRAY(x)");
  EXPECT_EQ(to_sql(call("CURRENT_DATE", {})), "CURRENT_DATE()");
  EXPECT_EQ(to_sql(call("s.not", {id("x")})), "s.not(x)");
  // Building the name from two parts prints the same as the dotted text on the line above.
  AstFunctionCall qualified;
  qualified.name.parts.push_back(AstIdent::plain("s"));
  qualified.name.parts.push_back(AstIdent::plain("not"));
  qualified.args = AstFunctionArgList{};
  EXPECT_EQ(to_sql(AstExpr(std::move(qualified))), "s.not()");
}

TEST(PrinterCalls, ArgumentKindsAndClauses) {
  AstExpr count_star = call("count", {});
  count_star.as<AstFunctionCall>()->arg_list()->args.push_back(star_arg());
  EXPECT_EQ(to_sql(count_star), "count(*)");

  AstExpr qualified = call("count", {});
  // A qualified wildcard argument prints as the qualifier followed by .*.
  AstFunctionArg qa;
  qa.value = AstQualifiedWildcardArg{name("t")};
  qualified.as<AstFunctionCall>()->arg_list()->args.push_back(qa);
  EXPECT_EQ(to_sql(qualified), "count(t.*)");

  AstFunctionCall no_list;
  no_list.name = name("CURRENT_DATE");
  no_list.args = AstFunctionArgsNone{};
  EXPECT_EQ(to_sql(AstExpr(no_list)), "CURRENT_DATE");

  // A named argument prints as its name, the assign operator := and the value, after the
  // positional arguments.
  AstFunctionCall named_args;
  named_args.name = name("read_csv");
  AstFunctionArgList list;
  list.args.push_back(arg(str("/tmp/x")));
  AstFunctionArg header;
  header.kind = AstFunctionArgKind::Named;
  header.name = AstIdent::plain("header");
  header.arg_operator = AstArgOperator::Assign;
  header.value = Box<AstExpr>(boolean(false));
  list.args.push_back(header);
  named_args.args = list;
  EXPECT_EQ(to_sql(AstExpr(named_args)), "read_csv('/tmp/x', header := false)");

  AstFunctionCall agg;
  agg.name = name("string_agg");
  AstFunctionArgList agg_args;
  agg_args.args.push_back(arg(id("x")));
  agg_args.args.push_back(arg(str(",")));
  // Judging by the outputs, the second field false prints DESC and true prints ASC, a third field
  // of true prints NULLS FIRST, and nullopt prints nothing for either.
  agg.extras().order_by.push_back(AstOrderByExpr{Box<AstExpr>(id("y")), false, true, std::nullopt});
  agg.args = agg_args;
  // The FILTER clause follows the closing parenthesis, and the ORDER BY from extras() goes inside
  // it, after the arguments.
  agg.extras().filter = gt(col("t", "b"), num("0"));
  EXPECT_EQ(to_sql(AstExpr(agg)), "string_agg(x, ',' ORDER BY y DESC NULLS FIRST) FILTER (WHERE t.b > 0)");

  AstFunctionCall window;
  window.name = name("sum");
  window.args = AstFunctionArgList{std::nullopt, {arg(id("x"))}};
  AstWindowSpec spec;
  spec.partition_by.push_back(id("a"));
  spec.order_by.push_back(AstOrderByExpr{Box<AstExpr>(id("b")), true, std::nullopt, std::nullopt});
  // A frame prints its units, then BETWEEN the start bound AND the end bound. CurrentRow needs no
  // expression.
  AstWindowFrame frame;
  frame.units = AstFrameUnits::Rows;
  frame.start = AstFrameBound{AstFrameBoundKind::Preceding, Box<AstExpr>(num("1"))};
  frame.end = AstFrameBound{AstFrameBoundKind::CurrentRow, {}};
  spec.frame = frame;
  window.extras().over = spec;
  EXPECT_EQ(to_sql(AstExpr(window)),
            "sum(x) OVER (PARTITION BY a ORDER BY b ASC ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)");
  // Setting over to an identifier prints OVER w in place of a window spec. IGNORE NULLS lands
  // inside the argument parentheses.
  window.extras().over = AstIdent::plain("w");
  window.null_treatment = AstNullTreatment::IgnoreNulls;
  EXPECT_EQ(to_sql(AstExpr(window)), "sum(x IGNORE NULLS) OVER w");

  AstFunctionCall within;
  within.name = name("percentile_cont");
  within.args = AstFunctionArgList{std::nullopt, {arg(num("0.5"))}};
  // An order item with every option nullopt prints only its expression in WITHIN GROUP.
  within.extras().within_group.push_back(AstOrderByExpr{Box<AstExpr>(id("a")), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(to_sql(AstExpr(within)), "percentile_cont(0.5) WITHIN GROUP (ORDER BY a)");

  AstFunctionCall parametric;
  parametric.name = name("quantile");
  // Once parameters holds a vector, it prints as a parenthesized list before the argument list,
  // even when it has only one element.
  parametric.extras().parameters = std::vector<AstExpr>{};
  parametric.extras().parameters->push_back(num("0.9"));
  parametric.args = AstFunctionArgList{std::nullopt, {arg(id("x"))}};
  EXPECT_EQ(to_sql(AstExpr(parametric)), "quantile(0.9)(x)");

  AstFunctionCall quoted_name;
  // Quoted parts keep their quotes even when their text would be a plain name.
  quoted_name.name = AstQualifiedName{{AstIdent::quoted("Pg"), AstIdent::quoted("SUM")}};
  quoted_name.args = AstFunctionArgList{std::nullopt, {arg(id("x"))}};
  EXPECT_EQ(to_sql(AstExpr(quoted_name)), "\"Pg\".\"SUM\"(x)");

  AstFunctionCall keyword_name;  // a name the grammar reads as a call
  keyword_name.name = name("left");
  keyword_name.args = AstFunctionArgList{std::nullopt, {arg(id("s")), arg(num("2"))}};
  EXPECT_EQ(to_sql(AstExpr(keyword_name)), "left(s, 2)");

  // A name holding parentheses and a comment marker is quoted whole, so it cannot close the call
  // early or comment out the rest.
  AstFunctionCall hostile;
  hostile.name = name("f(1) --");
  hostile.args = AstFunctionArgList{};
  EXPECT_EQ(to_sql(AstExpr(hostile)), "\"f(1) --\"()");
}

TEST(PrinterCompound, CaseArraysCastsAndLiterals) {
  // Conditions and results are parallel vectors, so each WHEN takes the result at the same index.
  AstCase c;
  c.conditions.push_back(id("x"));
  c.results.push_back(id("y"));
  c.else_result = id("e");
  EXPECT_EQ(to_sql(AstExpr(c)), "CASE WHEN x THEN y ELSE e END");
  c.operand = col("t", "a");
  // With an operand set and else_result cleared by an empty Box, the simple CASE form prints with
  // no ELSE.
  c.else_result = Box<AstExpr>();
  EXPECT_EQ(to_sql(AstExpr(c)), "CASE t.a WHEN x THEN y END");

  EXPECT_EQ(to_sql(AstExpr(AstArrayLiteral{{id("e")}, false})), "[e]");
  EXPECT_EQ(to_sql(AstExpr(AstArrayLiteral{{null()}, false})), "[NULL]");
  EXPECT_EQ(to_sql(AstExpr(AstArrayLiteral{{num("1"), num("2")}, true})), "ARRAY[1, 2]");

  AstCast cast{AstCastKind::Cast, Box<AstExpr>(col("orders", "x")), AstDataType{"INT"}};
  EXPECT_EQ(to_sql(AstExpr(cast)), "CAST(orders.x AS INT)");
  cast.kind = AstCastKind::TryCast;
  EXPECT_EQ(to_sql(AstExpr(cast)), "TRY_CAST(orders.x AS INT)");
  cast.kind = AstCastKind::DoubleColon;
  EXPECT_EQ(to_sql(AstExpr(cast)), "orders.x::INT");
  cast.expr = plus(id("a"), id("b"));
  EXPECT_EQ(to_sql(AstExpr(cast)), "(a + b)::INT");

  AstStructLiteral st;
  // A key with quote character ' prints as 'a', and a plain key prints bare.
  st.fields.push_back(AstStructField{AstIdent{"a", '\'', {}}, Box<AstExpr>(num("1"))});
  st.fields.push_back(AstStructField{AstIdent::plain("b"), Box<AstExpr>(str("x"))});
  EXPECT_EQ(to_sql(AstExpr(st)), "{'a': 1, b: 'x'}");
  AstMapLiteral map;
  map.entries.push_back(AstMapEntry{Box<AstExpr>(str("k")), Box<AstExpr>(num("1"))});
  EXPECT_EQ(to_sql(AstExpr(map)), "MAP {'k': 1}");
  EXPECT_EQ(to_sql(AstExpr(AstTuple{{num("1"), num("2")}, false})), "(1, 2)");
  EXPECT_EQ(to_sql(AstExpr(AstTuple{{num("1")}, true})), "ROW(1)");
  // A one-element tuple prints as ROW(1) with either flag, since a bare (1) would read back as a
  // grouped value.
  EXPECT_EQ(to_sql(AstExpr(AstTuple{{num("1")}, false})), "ROW(1)");

  AstSubscript sub;
  sub.expr = id("d");
  sub.index = num("1");
  EXPECT_EQ(to_sql(AstExpr(sub)), "d[1]");
  // The slice form prints lower, a blank-separated missing upper and the stride, so lower 1 and
  // stride 2 give d[1: :2].
  sub.is_slice = true;
  sub.index = Box<AstExpr>();
  sub.lower = num("1");
  sub.stride = num("2");
  EXPECT_EQ(to_sql(AstExpr(sub)), "d[1: :2]");
  AstSubscript over_cast;
  over_cast.expr = AstCast{AstCastKind::DoubleColon, Box<AstExpr>(id("d")), AstDataType{"INTEGER[]"}};
  over_cast.index = num("1");
  // A cast as the subscript base is grouped, so the index applies to the cast result.
  EXPECT_EQ(to_sql(AstExpr(over_cast)), "(d::INTEGER[])[1]");

  // An empty trailing unit omits the TO part.
  AstInterval iv{Box<AstExpr>(str("1")), "DAY", ""};
  EXPECT_EQ(to_sql(AstExpr(iv)), "INTERVAL '1' DAY");
  iv.value = plus(num("1"), num("1"));
  iv.leading_unit = "YEAR";
  iv.trailing_unit = "MONTH";
  // A binary value is grouped between INTERVAL and the unit.
  EXPECT_EQ(to_sql(AstExpr(iv)), "INTERVAL (1 + 1) YEAR TO MONTH");
  AstInterval negative{Box<AstExpr>(neg(num("5"))), "DAY", ""};
  // A unary minus value prints without parentheses.
  EXPECT_EQ(to_sql(AstExpr(negative)), "INTERVAL -5 DAY");

  AstExtract ex{"YEAR", Box<AstExpr>(id("d"))};
  EXPECT_EQ(to_sql(AstExpr(ex)), "EXTRACT(YEAR FROM d)");
  AstAtTimeZone tz{Box<AstExpr>(id("ts")), Box<AstExpr>(str("UTC"))};
  EXPECT_EQ(to_sql(AstExpr(tz)), "ts AT TIME ZONE 'UTC'");
  AstCollate coll{Box<AstExpr>(id("c")), name("NOCASE")};
  EXPECT_EQ(to_sql(AstExpr(coll)), "c COLLATE NOCASE");

  // The flag chooses whether the parameters are parenthesized. The body binds looser than the
  // arrow, so x + 1 stays ungrouped.
  AstLambda one{{AstIdent::plain("x")}, false, Box<AstExpr>(plus(id("x"), num("1")))};
  EXPECT_EQ(to_sql(AstExpr(one)), "x -> x + 1");
  AstLambda two{{AstIdent::plain("x"), AstIdent::plain("y")}, true, Box<AstExpr>(plus(id("x"), id("y")))};
  EXPECT_EQ(to_sql(AstExpr(two)), "(x, y) -> x + y");
  EXPECT_EQ(to_sql(call("list_transform", {id("l"), AstExpr(one)})), "list_transform(l, x -> x + 1)");

  AstGroupingSets gs;
  gs.sets = {{id("a"), id("b")}, {id("c")}, {}};
  // An empty set prints as (), and every set keeps its parentheses, even with one element.
  EXPECT_EQ(to_sql(AstExpr(gs)), "GROUPING SETS ((a, b), (c), ())");
}

TEST(PrinterCompound, SubqueryExpressions) {
  AstScalarSubquery sub{Box<AstQuery>(query(select({item(id("e"))}, {from(table("t"))})))};
  EXPECT_EQ(to_sql(AstExpr(sub)), "(SELECT e FROM t)");
  AstExists ex{Box<AstQuery>(query(select({item(num("1"))}, {from(table("items"))}))), false};
  EXPECT_EQ(to_sql(AstExpr(ex)), "EXISTS (SELECT 1 FROM items)");
  ex.negated = true;
  EXPECT_EQ(to_sql(AstExpr(ex)), "NOT EXISTS (SELECT 1 FROM items)");
  // NOT EXISTS under = is grouped, like any NOT operand of a comparison.
  EXPECT_EQ(to_sql(eq(id("a"), AstExpr(ex))), "a = (NOT EXISTS (SELECT 1 FROM items))");
  AstInSubquery in{Box<AstExpr>(col("o", "id")),
                   Box<AstQuery>(query(select({item(id("order_ref"))}, {from(table("items"))}))), true};
  // The true flag is the negation, giving NOT IN before the subquery.
  EXPECT_EQ(to_sql(AstExpr(in)), "o.id NOT IN (SELECT order_ref FROM items)");
}

TEST(PrinterCompound, KillFilterShapes) {
  // p OR CASE WHEN NOT (p) THEN quorvel_kill() ELSE true END, with p an AND predicate.
  AstExpr p = and_(gt(id("a"), num("1")), gt(id("b"), num("2")));
  AstCase c;
  c.conditions.push_back(not_(nested(p)));
  c.results.push_back(call("quorvel_kill", {}));
  c.else_result = boolean(true);
  // p's AND sits on the left of OR without parentheses because AND binds tighter. Inside the CASE,
  // the Nested node supplies the parentheses after NOT.
  EXPECT_EQ(to_sql(or_(p, AstExpr(c))),
            "a > 1 AND b > 2 OR CASE WHEN NOT (a > 1 AND b > 2) THEN quorvel_kill() ELSE true END");
  // Without the Nested node the printer still keeps the negation over the whole predicate.
  c.conditions[0] = not_(p);
  EXPECT_EQ(to_sql(AstExpr(c)), "CASE WHEN NOT (a > 1 AND b > 2) THEN quorvel_kill() ELSE true END");
}

}  // namespace
}  // namespace sql_syntax
