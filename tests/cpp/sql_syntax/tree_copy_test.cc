// A boxed expression is copied by a path of its own for the frequent kinds (column references,
// names, literals, binary operations over leaves) and by the generic copy for the rest: both
// must give a tree equal to the original, printing the same text, owning every node it holds.

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql-syntax/ast.h"
#include "sql-syntax/parser.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace sql_syntax {
namespace {

std::string text_of(const AstExpr& expr) {
  std::string out;
  print(expr, out);
  return out;
}

std::string text_of(const AstStatement& stmt) {
  std::string out;
  print(stmt, out);
  return out;
}

constexpr std::array kGrammars = {Grammar::Generic, Grammar::PostgreSql, Grammar::DuckDb, Grammar::Sqlite,
                                  Grammar::ClickHouse};

// Copies every expression of `stmt` through a Box, as the tree's own copies do, and checks each
// against its original; `kinds` counts the kinds copied.
void expect_every_expression_copies(const AstStatement& stmt, std::array<size_t, 64>& kinds,
                                    const std::string& sql) {
  for_each_descendant(AstConstNodeRef(&stmt), [&](AstConstNodeRef node) {
    if (const auto* expr = std::get_if<const AstExpr*>(&node)) {
      const Box<AstExpr> original(**expr);
      const Box<AstExpr> copy(original);
      ++kinds[static_cast<size_t>((*expr)->kind())];
      EXPECT_TRUE(copy == original) << sql << "\n  at " << text_of(**expr);
      EXPECT_NE(copy.get(), original.get());
      EXPECT_EQ(text_of(*copy), text_of(**expr)) << sql;
    }
    return true;
  });
}

TEST(TreeCopy, EveryExpressionOfTheCorpusCopiesEqualAndPrintsTheSame) {
  const std::filesystem::path corpus = std::filesystem::path(TESSALINE_FUZZ_CORPUS);
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  std::array<size_t, 64> kinds{};
  size_t statements = 0;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (Grammar grammar : kGrammars) {
      auto parsed = parse_statements(sql, grammar);
      if (!parsed.ok()) continue;
      for (const AstStatement& stmt : parsed.value()) {
        const AstStatement copy = stmt;
        EXPECT_TRUE(copy == stmt) << sql;
        EXPECT_EQ(text_of(copy), text_of(stmt)) << sql;
        expect_every_expression_copies(stmt, kinds, sql);
        ++statements;
      }
    }
  }
  EXPECT_GT(statements, 100u);
  // The kinds with a path of their own, and the generic copy, were all taken.
  for (AstExprKind kind : {AstExprKind::Identifier, AstExprKind::CompoundIdentifier, AstExprKind::Literal,
                           AstExprKind::BinaryOp, AstExprKind::FunctionCall, AstExprKind::Case,
                           AstExprKind::ScalarSubquery, AstExprKind::InList, AstExprKind::Cast}) {
    EXPECT_GT(kinds[static_cast<size_t>(kind)], 0u) << static_cast<int>(kind);
  }
}

// Shapes the corpus may hold rarely: long names (a block of their own), references of one and of
// many parts, binary operations over leaves, over other binary operations and with a side
// missing, and a long chain.
TEST(TreeCopy, TableOfShapesCopiesEqualAndOwnsItsNodes) {
  const std::string long_name(40, 'n');
  const std::vector<std::string> cases = {
      "a",
      "\"" + long_name + "\"",
      "t.c",
      "t." + long_name,
      long_name + ".c",
      "s.t.c",
      "d.s.t." + long_name,
      "1",
      "'a string literal longer than the inline room of a name'",
      "DATE '2020-01-01'",
      "a = 1",
      "t." + long_name + " <> 'x'",
      "a = 1 AND b <> 'x'",
      "(a = 1 OR b = 2) AND c = 3",
      "a AND b AND c AND d",
      "NOT a = 1",
      "f(a, b) > 0",
      "a IN (1, 2, 3)",
      "CASE WHEN a THEN 1 ELSE 2 END",
      "x = (SELECT max(y) FROM t WHERE t.k = 1)",
  };
  for (const std::string& text : cases) {
    auto parsed = parse_statements("SELECT " + text, Grammar::DuckDb);
    ASSERT_TRUE(parsed.ok()) << text;
    const auto* block = parsed.value()[0].as<AstQuery>()->body->as<AstSelectBlock>();
    ASSERT_NE(block, nullptr) << text;
    const Box<AstExpr> original(block->projection[0].expr);
    const std::string printed = text_of(*original);
    Box<AstExpr> copy(original);
    EXPECT_TRUE(copy == original) << text;
    EXPECT_EQ(text_of(*copy), printed) << text;
    // The copy is its own: changing it leaves the original as it was.
    *copy = AstExpr(AstIdent::plain("changed"));
    EXPECT_FALSE(copy == original) << text;
    EXPECT_EQ(text_of(*original), printed) << text;
  }

  // A binary operation with a side missing (a node under construction) copies as it stands.
  AstBinaryOp half;
  half.op = AstBinaryOperator::Eq;
  half.left = AstExpr(AstIdent::plain("a"));
  const Box<AstExpr> half_box(AstExpr(std::move(half)));
  const Box<AstExpr> half_copy(half_box);
  ASSERT_TRUE(half_copy);
  const auto* copied = half_copy->as<AstBinaryOp>();
  ASSERT_NE(copied, nullptr);
  EXPECT_FALSE(copied->right);
  ASSERT_TRUE(copied->left);
  EXPECT_TRUE(*copied->left == AstExpr(AstIdent::plain("a")));
  EXPECT_TRUE(half_copy == half_box);
}

}  // namespace
}  // namespace sql_syntax
