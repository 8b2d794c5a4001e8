#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "printer_test_trees.h"
#include "sql-syntax/parser.h"
#include "sql-syntax/printer.h"

namespace sql_syntax {
namespace {

using namespace test_trees;  // NOLINT

constexpr int kChainOperands = 100000;

AstExpr left_deep_chain(int n, AstBinaryOperator op) {
  AstExpr acc = id("c0");
  for (int i = 1; i < n; ++i) acc = bin(std::move(acc), op, id("c" + std::to_string(i)));
  return acc;
}

AstExpr right_deep_chain(int n, AstBinaryOperator op) {
  AstExpr acc = id("c" + std::to_string(n - 1));
  for (int i = n - 2; i >= 0; --i) acc = bin(id("c" + std::to_string(i)), op, std::move(acc));
  return acc;
}

TEST(AstEquality, IgnoresSourcePositions) {
  AstIdent a{"x", 0, AstSpan{3, 14}};
  AstIdent b{"x", 0, AstSpan{}};
  EXPECT_EQ(AstExpr(a), AstExpr(b));
  AstExpr ea = and_(AstExpr(a), col("t", "y"));
  AstExpr eb = and_(AstExpr(b), col("t", "y"));
  EXPECT_EQ(ea, eb);
}

// A position keeps its column in full and its line up to the largest one it can hold; the quote
// style beside it is untouched when it is set, and a copy of the identifier keeps both.
TEST(AstSpan, KeepsColumnsAndCapsLines) {
  const struct {
    uint32_t line, column, kept_line;
  } cases[] = {{0, 0, 0},
               {1, 1, 1},
               {2, 70000, 2},
               {AstSpan::kMaxLine, 0xFFFFFFFFu, AstSpan::kMaxLine},
               {AstSpan::kMaxLine + 1, 0x01000000u, AstSpan::kMaxLine},
               {0xFFFFFFFFu, 7, AstSpan::kMaxLine}};
  for (const auto& c : cases) {
    AstIdent ident{"x", '`', {}};
    ident.span.set(c.line, c.column);
    const AstIdent copy = ident;
    EXPECT_EQ(copy.span.line(), c.kept_line) << c.line;
    EXPECT_EQ(copy.span.column(), c.column) << c.line;
    EXPECT_EQ(copy.quote_style, '`') << c.line;
    EXPECT_EQ(AstSpan(c.line, c.column).column(), c.column) << c.line;
  }
}

TEST(AstEquality, DistinguishesQuoteStyleOperatorAndShape) {
  EXPECT_NE(id("x"), qid("x"));
  EXPECT_NE(and_(id("a"), id("b")), or_(id("a"), id("b")));
  EXPECT_NE(and_(and_(id("a"), id("b")), id("c")), and_(id("a"), and_(id("b"), id("c"))));
  EXPECT_NE(and_(nested(id("a")), id("b")), and_(id("a"), id("b")));
  EXPECT_NE(num("1"), num("1.0"));
  EXPECT_EQ(and_(and_(id("a"), id("b")), id("c")), and_(and_(id("a"), id("b")), id("c")));
}

TEST(AstCopy, IsDeepAndIndependent) {
  AstExpr original = and_(eq(col("t", "a"), num("1")), or_(id("b"), id("c")));
  AstExpr copy = original;
  EXPECT_EQ(copy, original);
  copy.as<AstBinaryOp>()->right->as<AstBinaryOp>()->op = AstBinaryOperator::And;
  EXPECT_NE(copy, original);
  EXPECT_EQ(to_sql(original), "t.a = 1 AND (b OR c)");
  AstExpr assigned = id("z");
  assigned = original;
  EXPECT_EQ(assigned, original);

  // A comparison of two leaves is copied without the chain walk: as deep and independent.
  AstExpr comparison = eq(col("t", "a"), num("1"));
  AstExpr comparison_copy = comparison;
  EXPECT_EQ(comparison_copy, comparison);
  *comparison_copy.as<AstBinaryOp>()->left = id("b");
  EXPECT_NE(comparison_copy, comparison);
  EXPECT_EQ(to_sql(comparison), "t.a = 1");
  EXPECT_EQ(to_sql(comparison_copy), "b = 1");
}

// The rarely written parts of a query and of its select block (wildcard options, DISTINCT ON,
// named windows, GROUP BY modifiers, OFFSET, FETCH, locking) are kept on the heap: a copy owns
// its own, so emptying them in the copy changes the copy's text and leaves the original's.
TEST(AstCopy, RareQueryPartsAreOwnedByEachCopy) {
  struct Case {
    Grammar grammar;
    std::string sql;
    std::string without_rare_parts;
  };
  const Case cases[] = {
      {Grammar::DuckDb, "SELECT * EXCLUDE (a) REPLACE (b + 1 AS b) FROM t", "SELECT * FROM t"},
      {Grammar::PostgreSql,
       "SELECT DISTINCT ON (a) a, b FROM t WINDOW w AS (PARTITION BY a) ORDER BY a OFFSET 2 ROWS FETCH FIRST 3 "
       "ROWS ONLY FOR UPDATE OF t NOWAIT",
       "SELECT a, b FROM t ORDER BY a"},
      {Grammar::ClickHouse, "SELECT a, count(*) FROM t GROUP BY a WITH ROLLUP WITH TOTALS",
       "SELECT a, count(*) FROM t GROUP BY a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto parsed = parse_statements(c.sql, c.grammar);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->size(), 1u);
    const AstStatement& original = parsed->front();
    AstStatement copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(to_sql(copy), c.sql);

    AstQuery& query = *copy.as<AstQuery>();
    AstSelectBlock& block = *query.body->as<AstSelectBlock>();
    for (AstSelectListItem& item : block.projection) {
      if (AstWildcardParts* parts = item.wildcard_if()) parts->options = AstWildcardOptions{};
    }
    block.distinct = AstDistinct{};
    block.windows.clear();
    block.group_by.modifiers.clear();
    query.offset.reset();
    query.fetch.reset();
    query.locking.clear();
    EXPECT_NE(copy, original);
    EXPECT_EQ(to_sql(copy), c.without_rare_parts);
    EXPECT_EQ(to_sql(original), c.sql);

    AstStatement assigned = copy;
    assigned = original;
    EXPECT_EQ(assigned, original);
    EXPECT_EQ(to_sql(assigned), c.sql);
  }
}

TEST(AstMove, ReplacingANodeByItsOwnChildIsSafe) {
  AstExpr e = and_(and_(id("a"), id("b")), id("c"));
  AstBinaryOp& top = *e.as<AstBinaryOp>();
  top = std::move(*top.left->as<AstBinaryOp>());
  EXPECT_EQ(to_sql(e), "a AND b");
}

TEST(AstDeepChain, LeftDeepChainOnASmallStack) {
  bool copied_equal = false;
  bool differs_after_change = false;
  size_t printed_size = 0;
  std::string head;
  run_on_small_stack([&] {
    AstExpr chain = left_deep_chain(kChainOperands, AstBinaryOperator::And);
    AstExpr copy = chain;
    copied_equal = (copy == chain);
    // Change the deepest operand: comparison must walk the whole spine to see it.
    AstExpr* cur = &copy;
    while (auto* b = cur->as<AstBinaryOp>()) cur = b->left.get();
    *cur = id("changed");
    differs_after_change = !(copy == chain);
    std::string out;
    print(chain, out);
    printed_size = out.size();
    head = out.substr(0, 18);
    AstExpr assigned = id("x");
    assigned = chain;
  });
  EXPECT_TRUE(copied_equal);
  EXPECT_TRUE(differs_after_change);
  EXPECT_EQ(head, "c0 AND c1 AND c2 A");
  size_t expected = 0;
  for (int i = 0; i < kChainOperands; ++i) expected += 1 + std::to_string(i).size() + (i > 0 ? 5 : 0);
  EXPECT_EQ(printed_size, expected);
}

TEST(AstDeepChain, RightDeepChainCopiesComparesAndDestroysOnASmallStack) {
  bool copied_equal = false;
  run_on_small_stack([&] {
    AstExpr chain = right_deep_chain(kChainOperands, AstBinaryOperator::Plus);
    AstExpr copy = chain;
    copied_equal = (copy == chain);
  });
  EXPECT_TRUE(copied_equal);
}

TEST(AstDeepChain, ChainInsideAQueryCopiesOnASmallStack) {
  bool ok = false;
  run_on_small_stack([&] {
    AstStatement stmt = query(select({star()}, {from(table("t"))}, left_deep_chain(kChainOperands, AstBinaryOperator::Or)));
    AstStatement copy = stmt;
    ok = (copy == stmt);
  });
  EXPECT_TRUE(ok);
}

TEST(AstMemory, TreesFreedOnOtherThreadsAndRebuiltStayIntact) {
  // Expression blocks freed on one thread are reused by the next trees built there; trees
  // built on worker threads that exit, freed on this one, then rebuilt here must come out whole.
  auto make = [](int i) {
    return query(select({item(and_(col("t", "a" + std::to_string(i)), bin(num("1"), AstBinaryOperator::Plus, id("b"))))},
                        {from(table("t"))}, or_(id("x"), nested(id("y")))));
  };
  std::vector<AstStatement> built(8);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&built, &make, w] {
      AstStatement scratch = make(100 + w);  // freed here before the thread exits
      built[2 * w] = make(2 * w);
      built[2 * w + 1] = make(2 * w + 1);
    });
  }
  for (auto& t : workers) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(built[i], make(i)) << i;
  const std::vector<AstStatement> copies = built;
  built.clear();  // blocks of the workers' trees freed on this thread
  for (int i = 0; i < 8; ++i) {
    AstStatement rebuilt = make(i);
    EXPECT_EQ(rebuilt, copies[i]) << i;
    EXPECT_EQ(to_sql(rebuilt), to_sql(copies[i])) << i;
  }
}

TEST(AstMemory, LargeTreesAndTheirPartsOutliveTheThreadThatBuiltThem) {
  // Trees far larger than a thread keeps for reuse, built on a worker that exits before they
  // are freed; a part moved out of a tree stays whole when the rest of that tree is freed.
  constexpr int kOperands = 20000;
  AstExpr kept;
  AstExpr part;
  std::thread([&] {
    kept = left_deep_chain(kOperands, AstBinaryOperator::Or);
    AstExpr other = left_deep_chain(kOperands, AstBinaryOperator::And);
    part = std::move(*other.as<AstBinaryOp>()->left->as<AstBinaryOp>()->left);
    AstExpr scratch = left_deep_chain(kOperands, AstBinaryOperator::Plus);  // freed on the worker
  }).join();
  EXPECT_EQ(to_sql(kept), to_sql(left_deep_chain(kOperands, AstBinaryOperator::Or)));
  EXPECT_EQ(to_sql(part), to_sql(left_deep_chain(kOperands - 2, AstBinaryOperator::And)));
  kept = id("x");  // the worker's blocks freed on this thread
  EXPECT_EQ(part, left_deep_chain(kOperands - 2, AstBinaryOperator::And));
}

TEST(AstMemory, ListsOfEverySizeKeepTheirElements) {
  // A list keeps its elements in a tree block up to the largest block size and in a plain heap
  // block beyond it (from six expressions on); growing moves them from one kind to the other.
  // The lists are made on a worker that exits, then read, copied and freed on this thread.
  static_assert(std::is_base_of_v<detail::TreeListAllocator<AstExpr>, std::allocator<AstExpr>>);
  constexpr int kLongest = 40;
  std::vector<std::vector<AstExpr>> lists;
  std::thread([&lists] {
    for (int n = 1; n <= kLongest; ++n) {
      std::vector<AstExpr> list;
      for (int i = 0; i < n; ++i) list.push_back(col("t", "c" + std::to_string(i)));
      lists.push_back(list);  // storage of exactly n elements
      lists.push_back(std::move(list));  // storage grown by doubling
    }
  }).join();
  ASSERT_EQ(lists.size(), 2u * kLongest);
  for (size_t k = 0; k < lists.size(); ++k) {
    const std::vector<AstExpr> copy = lists[k];
    ASSERT_EQ(copy.size(), k / 2 + 1) << k;
    for (size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(to_sql(copy[i]), "t.c" + std::to_string(i)) << k;
    EXPECT_EQ(copy, lists[k]) << k;
  }
  lists.clear();  // the worker's blocks freed on this thread
  std::vector<AstExpr> regrown(kLongest, id("x"));
  EXPECT_EQ(to_sql(regrown.back()), "x");
}

}  // namespace
}  // namespace sql_syntax
