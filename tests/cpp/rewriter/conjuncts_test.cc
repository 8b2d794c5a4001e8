/*
 * Tests the rewriter's conjunct helpers. These split an expression on its top-level AND nodes,
 * fold a list back into a left-deep AND chain and join conditions with parentheses around OR
 * operands. They also append a filter to a block's WHERE or HAVING, wrap a named table in a
 * filtered subquery, and read function arguments, table names and parsed text. Most cases parse
 * SQL with expr or select, run one helper and compare the text sql_text prints; a few compare the
 * trees as well. The last test round-trips a chain of 100000 terms inside run_on_small_stack.
 */
#include "quorvel-core/rewriter/conjuncts.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/sql/builders.h"
#include "tests/cpp/rewriter/small_stack.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using sql_syntax::AstBinaryOp;
using sql_syntax::AstBinaryOperator;
using sql_syntax::AstExpr;
using List = std::vector<std::string>;

// Each case lists the conjuncts expected from the top-level AND chain only: parentheses and NOT
// stop the split, so "(a AND b) AND c" yields two terms, not three, and "a OR b" stays one.
TEST(FlattenAnd, SplitsOnlyAndNodesAndKeepsParenthesisedGroups) {
  struct Case {
    const char* input;
    List conjuncts;
  };
  const Case cases[] = {
      {"a AND (b OR c)", {"a", "(b OR c)"}},
      {"a OR b", {"a OR b"}},
      {"(a AND b)", {"(a AND b)"}},
      {"(a AND b) AND c", {"(a AND b)", "c"}},
      {"a AND b AND c", {"a", "b", "c"}},
      {"NOT (a AND b) AND c", {"NOT (a AND b)", "c"}},
      {"t.x > 1", {"t.x > 1"}},
  };
  // The input is streamed after a failed expectation so the failing case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(sql_texts(flatten_and(expr(c.input))), c.conjuncts) << c.input;
}

TEST(RebuildAnd, FoldsLeftDeep) {
  // An empty list has no AND to fold, so rebuild_and returns nullopt; join_conjuncts below treats
  // the same empty input as a broken precondition instead.
  EXPECT_EQ(rebuild_and({}), std::nullopt);

  std::vector<AstExpr> one;
  one.push_back(expr("a OR b"));
  // A single term comes back as it is, with no parentheses added even though it is an OR.
  EXPECT_EQ(sql_text(*rebuild_and(std::move(one))), "a OR b");

  const AstExpr left_deep = expr("a AND b AND (c OR d)");
  // Flattening then rebuilding a left-deep chain gives back an equal tree, the parenthesised third
  // term included.
  EXPECT_EQ(*rebuild_and(flatten_and(left_deep)), left_deep);

  // a AND (b AND c) as a builder would nest it, without a parenthesis node.
  const AstExpr right_nested =
      AstBinaryOp(expr("a"), AstBinaryOperator::And, AstBinaryOp(expr("b"), AstBinaryOperator::And, expr("c")));
  // The right-nested tree flattens to a, b, c and is rebuilt left-deep, so it equals the tree the
  // parser gives for the flat text.
  const AstExpr rebuilt = *rebuild_and(flatten_and(right_nested));
  EXPECT_EQ(rebuilt, expr("a AND b AND c"));
  EXPECT_EQ(sql_text(rebuilt), "a AND b AND c");
}

TEST(JoinConjuncts, EmptyListIsAnInvariantViolation) {
  // Unlike rebuild_and, join_conjuncts has no empty result to return and throws
  // InvariantViolation.
  EXPECT_THROW(join_conjuncts({}), diagnostics::InvariantViolation);
  std::vector<AstExpr> two;
  two.push_back(expr("a OR b"));
  two.push_back(expr("c"));
  // An OR term gains parentheses, since AND binds tighter than OR and the bare text would read as
  // a OR (b AND c).
  EXPECT_EQ(sql_text(join_conjuncts(std::move(two))), "(a OR b) AND c");
}

TEST(AndExpr, ParenthesisesOnlyAnOrOperand) {
  EXPECT_EQ(sql_text(and_expr(expr("a OR b"), expr("c"))), "(a OR b) AND c");
  EXPECT_EQ(sql_text(and_expr(expr("c"), expr("a OR b"))), "c AND (a OR b)");
  // A parenthesis node already there is kept, not doubled.
  EXPECT_EQ(sql_text(and_expr(expr("(a OR b)"), expr("c"))), "(a OR b) AND c");
  // An AND operand stays bare because AND is associative, and NOT binds tighter than AND, so
  // neither needs parentheses.
  EXPECT_EQ(sql_text(and_expr(expr("a AND b"), expr("NOT c"))), "a AND b AND NOT c");
}

TEST(AddFilter, AppendsToWhereOrHaving) {
  struct Case {
    const char* query;
    bool having;
    const char* expected;
  };
  // An existing clause is kept as the left operand, parenthesised when it is an OR; with no clause
  // the filter becomes the whole clause, and the having flag picks HAVING over WHERE.
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = 1 OR b = 2", false, "SELECT * FROM t WHERE (a = 1 OR b = 2) AND f"},
      {"SELECT * FROM t WHERE x = 1", false, "SELECT * FROM t WHERE x = 1 AND f"},
      {"SELECT * FROM t", false, "SELECT * FROM t WHERE f"},
      {"SELECT k, count(*) FROM t WHERE x = 1 GROUP BY k", true,
       "SELECT k, count(*) FROM t WHERE x = 1 GROUP BY k HAVING f"},
      {"SELECT k FROM t GROUP BY k HAVING count(*) > 1", true,
       "SELECT k FROM t GROUP BY k HAVING count(*) > 1 AND f"},
  };
  for (const Case& c : cases) {
    auto block = select(c.query);
    ASSERT_TRUE(add_filter(block, expr("f"), c.having).ok());
    EXPECT_EQ(sql_text(block), c.expected) << c.query;
  }
}

// add_filter keeps the existing condition in its own node; the tree must be the one and_expr
// builds from the two conditions, OR operands on either side included.
TEST(AddFilter, BuildsTheTreeAndExprBuilds) {
  // Each pair is an existing condition and a filter; every pair runs once on WHERE and once on
  // HAVING.
  const std::pair<const char*, const char*> cases[] = {
      {"a = 1 OR b = 2", "f"},        {"x = 1", "f"},     {"x = 1", "f OR g"},
      {"(a = 1 OR b = 2)", "f OR g"}, {"x AND y", "f"},   {"a OR b AND c", "NOT f"},
  };
  for (const auto& [where, filter] : cases) {
    for (const bool having : {false, true}) {
      auto block = select("SELECT k FROM t");
      (having ? block.having : block.selection) = expr(where);
      ASSERT_TRUE(add_filter(block, expr(filter), having).ok());
      const sql_syntax::AstExpr expected = and_expr(expr(where), expr(filter));
      // Trees are compared rather than printed text, so the nesting of the AND node and of any
      // parenthesis node must match too.
      EXPECT_EQ(*(having ? block.having : block.selection), expected) << where << " / " << filter;
    }
  }
}

TEST(FilterTableFactor, WrapsNamedTablesOnly) {
  struct Case {
    const char* query;
    const char* expected;
  };
  // A named table becomes a subquery filtered by f and aliased as the block names it, by its alias
  // or else its last name part; any other source is returned as it was.
  const Case cases[] = {
      {"SELECT * FROM orders AS o", "(SELECT * FROM orders AS o WHERE f) AS o"},
      {"SELECT * FROM sales.orders", "(SELECT * FROM sales.orders WHERE f) AS orders"},
      // The wrapper is named as the block names the table: quotes kept, so a quoted name with a
      // dot or a clause in it stays one name.
      {"SELECT * FROM \"Sales\".\"Orders\"", "(SELECT * FROM \"Sales\".\"Orders\" WHERE f) AS \"Orders\""},
      {"SELECT * FROM orders AS \"o.x\"", "(SELECT * FROM orders AS \"o.x\" WHERE f) AS \"o.x\""},
      {"SELECT * FROM orders AS \"o) AS o; DROP TABLE t; --\"",
       "(SELECT * FROM orders AS \"o) AS o; DROP TABLE t; --\" WHERE f) AS \"o) AS o; DROP TABLE t; --\""},
      // Not named tables: unchanged, the filter dropped.
      {"SELECT * FROM (SELECT 1 AS a) AS d", "(SELECT 1 AS a) AS d"},
      {"SELECT * FROM range(3) AS r", "range(3) AS r"},
      {"SELECT * FROM (a JOIN b ON a.id = b.id)", "(a JOIN b ON a.id = b.id)"},
  };
  for (const Case& c : cases) {
    auto block = select(c.query);
    // Only the first FROM item is rewritten, in place through this reference.
    auto& source = block.from.front().relation;
    ASSERT_TRUE(filter_table_factor(source, expr("f")).ok());
    EXPECT_EQ(sql_text(source), c.expected) << c.query;
  }

  // A named table with no name parts cannot be wrapped: the call reports an error and the source
  // is left equal to what it was.
  sql_syntax::AstTableSource nameless = sql_syntax::AstNamedTable{};
  auto failed = filter_table_factor(nameless, expr("f"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "unsupported query form: table without name");
  EXPECT_EQ(nameless, sql_syntax::AstTableSource(sql_syntax::AstNamedTable{}));
}

TEST(FirstFunctionExpr, ReadsOnlyTheFirstArgument) {
  struct Case {
    const char* call;
    std::optional<std::string> first;
  };
  // Star forms and an empty call have no first argument that is an expression, so nullopt;
  // DISTINCT, FILTER and a named argument do not hide the first argument.
  const Case cases[] = {
      {"count(*)", std::nullopt},
      {"count(t.*)", std::nullopt},
      {"count()", std::nullopt},
      {"sum(x, y)", "x"},
      {"count(DISTINCT x)", "x"},
      {"sum(x) FILTER (WHERE y > 0)", "x"},
      {"f(a := x + 1)", "x + 1"},
  };
  for (const Case& c : cases) {
    const AstExpr call = expr(c.call);
    const auto* fn = call.as<sql_syntax::AstFunctionCall>();
    ASSERT_NE(fn, nullptr) << c.call;
    auto first = first_function_expr(*fn);
    if (c.first) {
      ASSERT_TRUE(first.has_value()) << c.call;
      EXPECT_EQ(sql_text(*first), *c.first) << c.call;
    } else {
      EXPECT_FALSE(first.has_value()) << c.call;
    }
  }
}

TEST(ParseExprOrIdentity, FallsBackToTrue) {
  // Unparseable or empty text falls back to true, the identity of AND, so a conjunction that takes
  // it in keeps its other terms unchanged.
  EXPECT_EQ(sql_text(parse_expr_or_identity("(")), "true");
  EXPECT_EQ(sql_text(parse_expr_or_identity("")), "true");
  EXPECT_EQ(sql_text(parse_expr_or_identity("a + 1")), "a + 1");
}

TEST(TableFactorBaseAndAlias, BaseKeepsQuotesAliasDropsThem) {
  // The base keeps the table name as written, quotes included; the alias is unquoted or nullopt;
  // the derived table at index 2 yields nullopt.
  auto block = select("SELECT * FROM \"Sales\".\"Orders\" AS \"O\", t, (SELECT 1) AS d");
  EXPECT_EQ(table_factor_base_and_alias(block.from[0].relation),
            (TableFactorBaseAlias{"\"Sales\".\"Orders\"", "O"}));
  EXPECT_EQ(table_factor_base_and_alias(block.from[1].relation), (TableFactorBaseAlias{"t", std::nullopt}));
  EXPECT_EQ(table_factor_base_and_alias(block.from[2].relation), std::nullopt);
}

TEST(Conjuncts, HundredThousandConjunctsOnASmallStack) {
  constexpr size_t kCount = 100000;
  // A helper that descended the chain one stack frame per AND node would run out of this small
  // stack at 100000 nodes.
  run_on_small_stack([&] {
    std::vector<AstExpr> conjuncts;
    conjuncts.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) conjuncts.push_back(sql::qualified_column("t", "c" + std::to_string(i)));
    std::optional<AstExpr> chain = rebuild_and(std::move(conjuncts));
    ASSERT_TRUE(chain.has_value());
    std::vector<AstExpr> flat = flatten_and(*chain);
    ASSERT_EQ(flat.size(), kCount);
    // Order survives the round trip: the first and last columns come back at the ends.
    EXPECT_EQ(sql_text(flat.front()), "t.c0");
    EXPECT_EQ(sql_text(flat.back()), "t.c99999");
    std::optional<AstExpr> again = rebuild_and(std::move(flat));
    ASSERT_TRUE(again.has_value());
    // Comparing the two 100000-deep trees also runs on the small stack.
    EXPECT_TRUE(*again == *chain);
  });
}

}  // namespace
}  // namespace quorvel::rewriter
