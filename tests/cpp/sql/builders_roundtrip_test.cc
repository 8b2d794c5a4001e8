/*
 * Checks that each built expression, rendered with render_expr and parsed back as "SELECT " plus
 * the text, yields a single projection item equal to the built tree. Equal trees mean the printer
 * adds parentheses wherever the built grouping differs from SQL precedence, as with an OR element
 * inside an AND chain.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"

namespace quorvel::sql {
namespace {

using namespace sql_syntax;

AstExpr ident(const char* name) { return AstIdent::plain(name); }
AstExpr bin(AstExpr l, AstBinaryOperator op, AstExpr r) { return binary_comparison(std::move(l), op, std::move(r)); }
std::vector<AstExpr> exprs(std::vector<AstExpr> v) { return v; }

// A built tree prints as what it means: the printed text parses back to the same tree.
TEST(Builders, PrintedPredicatesParseBackToTheBuiltTree) {
  // Each entry pairs a label for failure messages with a tree built by the builders, not by the
  // parser.
  std::vector<std::pair<const char*, AstExpr>> built;
  built.emplace_back("and chain with OR elements",
                     *and_exprs(exprs({bin(ident("a"), AstBinaryOperator::Or, ident("b")), ident("c"),
                                       bin(ident("d"), AstBinaryOperator::Or, ident("e"))})));
  built.emplace_back("kill filter over AND",
                     quorvel_kill_pass_filter(bin(ident("a"), AstBinaryOperator::And, ident("b"))));
  built.emplace_back("kill filter over OR", quorvel_kill_pass_filter(bin(ident("a"), AstBinaryOperator::Or, ident("b"))));
  built.emplace_back("kill filter over NOT", quorvel_kill_pass_filter(AstUnaryOp{AstUnaryOperator::Not, Box<AstExpr>(ident("a"))}));
  built.emplace_back("count distinct", count_distinct_eq_one("t", "c"));
  for (auto& [name, expr] : built) {
    const std::string text = render_expr(expr);
    auto parsed = parse_query("SELECT " + text);
    ASSERT_TRUE(parsed.ok()) << name << ": " << text;
    const auto* query = parsed->as<AstQuery>();
    ASSERT_NE(query, nullptr) << name;
    const auto* block = query->body->as<AstSelectBlock>();
    ASSERT_NE(block, nullptr) << name;
    ASSERT_EQ(block->projection.size(), 1u) << name;
    // Tree equality, not text equality, catches grouping lost in printing. For example, a OR b AND
    // c would parse with AND inside OR.
    EXPECT_EQ(block->projection[0].expr, expr) << name << ": " << text;
  }
}

}  // namespace
}  // namespace quorvel::sql
