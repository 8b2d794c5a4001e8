#include "sql-syntax/inline_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql-syntax/ast.h"

namespace sql_syntax {
namespace {

// An element that counts its live instances, so every test also checks that the vector
// destroys exactly what it built (inline, on the heap, after growth, copy and move).
struct Counted {
  static int live;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  bool operator==(const Counted&) const = default;
};
int Counted::live = 0;

using Vec = InlineVector<Counted, 2>;

// Texts long enough to live on the heap themselves, so a shallow copy would show as a double free.
std::string text(size_t i) { return "element number " + std::to_string(i) + " of the vector under test"; }

Vec make(size_t n) {
  Vec v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(text(i));
  return v;
}

void expect_holds(const Vec& v, size_t n) {
  ASSERT_EQ(v.size(), n);
  EXPECT_EQ(v.empty(), n == 0);
  if (n > Vec::inline_capacity()) {
    EXPECT_TRUE(v.on_heap());
  }
  EXPECT_GE(v.capacity(), n);
  size_t i = 0;
  for (const Counted& c : v) EXPECT_EQ(c.text, text(i++));
  EXPECT_EQ(i, n);
}

class InlineVectorSizes : public ::testing::TestWithParam<size_t> {
 protected:
  void TearDown() override { EXPECT_EQ(Counted::live, 0); }
};

// Empty, partly filled inline, full inline, just spilled, and well past the inline room.
INSTANTIATE_TEST_SUITE_P(Sizes, InlineVectorSizes, ::testing::Values(0, 1, 2, 3, 17));

TEST_P(InlineVectorSizes, GrowsPastInlineRoomKeepingOrder) {
  const size_t n = GetParam();
  Vec v = make(n);
  expect_holds(v, n);
  EXPECT_EQ(v.on_heap(), n > Vec::inline_capacity());
  EXPECT_EQ(Counted::live, static_cast<int>(n));
}

TEST_P(InlineVectorSizes, CopyIsDeepAndIndependent) {
  const size_t n = GetParam();
  const Vec original = make(n);
  Vec copy = original;
  expect_holds(copy, n);
  EXPECT_EQ(copy, original);
  copy.emplace_back("extra");
  EXPECT_NE(copy, original);
  expect_holds(original, n);
  if (n > 0) {
    copy = original;
    copy[0].text = "changed";
    EXPECT_EQ(original[0].text, text(0));
  }
  Vec assigned = make(5);
  assigned = original;
  EXPECT_EQ(assigned, original);
}

TEST_P(InlineVectorSizes, MoveTakesEverythingAndLeavesTheSourceEmptyAndUsable) {
  const size_t n = GetParam();
  Vec source = make(n);
  Vec moved = std::move(source);
  expect_holds(moved, n);
  expect_holds(source, 0);  // NOLINT: the moved-from state is what is tested
  EXPECT_FALSE(source.on_heap());
  source.emplace_back(text(0));
  expect_holds(source, 1);

  Vec target = make(4);
  target = std::move(moved);
  expect_holds(target, n);
  expect_holds(moved, 0);  // NOLINT
  EXPECT_EQ(Counted::live, static_cast<int>(n + 1));
}

TEST_P(InlineVectorSizes, SelfAssignmentKeepsTheElements) {
  const size_t n = GetParam();
  Vec v = make(n);
  Vec& alias = v;
  v = alias;
  expect_holds(v, n);
  v = std::move(alias);
  expect_holds(v, n);
}

TEST_P(InlineVectorSizes, AppendingAnElementOfItselfWhenFull) {
  Vec v = make(std::max<size_t>(GetParam(), 1));
  while (v.size() < v.capacity()) v.emplace_back(text(v.size()));
  const size_t full = v.size();
  v.push_back(v[0]);  // the vector grows while the argument still refers into it
  ASSERT_EQ(v.size(), full + 1);
  EXPECT_EQ(v.back().text, text(0));
  EXPECT_EQ(v[0].text, text(0));
}

TEST_P(InlineVectorSizes, PopBackClearAndReserve) {
  const size_t n = GetParam();
  Vec v = make(n);
  if (n > 0) {
    v.pop_back();
    expect_holds(v, n - 1);
  }
  v.clear();
  EXPECT_TRUE(v.empty());
  v.reserve(40);
  EXPECT_GE(v.capacity(), 40u);
  v.emplace_back(text(0));
  EXPECT_EQ(v.front().text, text(0));
}

TEST(InlineVector, EqualityComparesSizeAndElementsInOrder) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {"a"}}, {{"a"}, {"b"}}, {{"a", "b"}, {"b", "a"}}, {{"a", "b"}, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"a", "b", "d"}},
  };
  for (const auto& [left, right] : cases) {
    InlineVector<std::string, 2> a;
    InlineVector<std::string, 2> b;
    for (const auto& s : left) a.push_back(s);
    for (const auto& s : right) b.push_back(s);
    EXPECT_NE(a, b) << left.size() << " vs " << right.size();
    InlineVector<std::string, 2> a_again = a;
    EXPECT_EQ(a, a_again);
  }
}

TEST(InlineVector, InitializerListAndRangeUse) {
  InlineVector<std::string, 2> v{"a", "b", "c"};
  EXPECT_TRUE(v.on_heap());
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(std::vector<std::string>(v.rbegin(), v.rend()), (std::vector<std::string>{"c", "b", "a"}));
  v = {"x"};
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.front(), "x");
}

TEST(InlineVector, NameNodesKeepTwoPartsWithoutGrowingExpressions) {
  AstCompoundIdent two{{AstIdent::plain("o"), AstIdent::plain("id")}};
  EXPECT_FALSE(two.parts.on_heap());
  AstCompoundIdent three{{AstIdent::plain("s"), AstIdent::plain("o"), AstIdent::plain("id")}};
  EXPECT_TRUE(three.parts.on_heap());
  AstExpr e = three;
  AstExpr copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_NE(AstExpr(two), e);
}

}  // namespace
}  // namespace sql_syntax
