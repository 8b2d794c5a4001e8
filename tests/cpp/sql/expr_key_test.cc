/*
 * Pins ExprKey as the rendered text of an expression: equality, hashing in both absl and std sets,
 * expr_keys_equal and expr_key_matches_str all follow that text, not the tree's shape.
 */
#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <string>
#include <unordered_set>

#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr_key.h"
#include "quorvel-core/sql/render.h"

namespace quorvel::sql {
namespace {

using namespace sql_syntax;

// Builds sum(table.column) without parsing, so the tests do not depend on the parser.
AstExpr sum_of(const char* table, const char* column) {
  std::vector<AstExpr> args;
  args.push_back(qualified_column(table, column));
  return function_call("sum", std::move(args));
}

TEST(ExprKey, IsThePrintedText) {
  const AstExpr expr = binary_comparison(sum_of("t", "x"), AstBinaryOperator::Gt, int_literal(5));
  const ExprKey key = ExprKey::from_expr(expr);
  EXPECT_EQ(key.text(), render_expr(expr));
  EXPECT_EQ(key.text(), "sum(t.x) > 5");
}

// Keys differ only by the case of the table name, which the printed text keeps, so t and T are
// distinct keys.
TEST(ExprKey, EqualityAndHashingFollowTheText) {
  const ExprKey a = ExprKey::from_expr(sum_of("t", "x"));
  const ExprKey b = ExprKey::from_expr(sum_of("t", "x"));
  const ExprKey c = ExprKey::from_expr(sum_of("T", "x"));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);

  // Three inserts collapse to two entries in both set types, showing the hash agrees with
  // equality.
  absl::flat_hash_set<ExprKey> keys{a, b, c};
  EXPECT_EQ(keys.size(), 2u);
  std::unordered_set<ExprKey> std_keys{a, b, c};
  EXPECT_EQ(std_keys.size(), 2u);
}

TEST(ExprKey, KeysEqualComparesPrintedTexts) {
  // Structurally different trees that print alike are the same expression.
  AstExpr built = qualified_column("s.t", "c");
  AstCompoundIdent three_parts;
  three_parts.parts = {AstIdent::plain("s"), AstIdent::plain("t"), AstIdent::plain("c")};
  EXPECT_TRUE(expr_keys_equal(built, AstExpr(three_parts)));
  EXPECT_FALSE(expr_keys_equal(sum_of("t", "x"), sum_of("t", "y")));
  // A quoted identifier prints with its quotes, so it differs from the unquoted one.
  EXPECT_FALSE(expr_keys_equal(AstExpr(AstIdent::plain("a")), AstExpr(AstIdent::quoted("a"))));
}

// No case folding, trimming or whitespace normalising: only the exact rendered text "sum(t.x)"
// matches.
TEST(ExprKey, MatchesStrIsByteExact) {
  const AstExpr expr = sum_of("t", "x");
  EXPECT_TRUE(expr_key_matches_str(expr, "sum(t.x)"));
  EXPECT_FALSE(expr_key_matches_str(expr, "SUM(t.x)"));
  EXPECT_FALSE(expr_key_matches_str(expr, "sum(T.x)"));
  EXPECT_FALSE(expr_key_matches_str(expr, "sum( t.x )"));
  EXPECT_FALSE(expr_key_matches_str(expr, " sum(t.x)"));
  EXPECT_FALSE(expr_key_matches_str(expr, ""));
}

}  // namespace
}  // namespace quorvel::sql
