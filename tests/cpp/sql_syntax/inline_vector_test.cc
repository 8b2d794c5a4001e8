/*
 * Runs each test on three vector layouts holding Counted, an element that tracks how many
 * instances are alive. Each test builds vectors of the sizes in kSizes through make and checks
 * them with expect_holds. TearDown then requires the live count to be back at zero, so any element
 * built but never destroyed, or destroyed twice, fails the test it happened in. Two plain tests
 * cover equality, initializer lists and reverse iteration on InlineVector<std::string, 2>. A third
 * checks that the AST name nodes keep two parts inline and move a third to the heap.
 */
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
  // Shared by every test and every layout; each test must leave it at zero, which TearDown checks.
  static int live;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  // A move counts as a new instance because the moved-from object is still destroyed later, so
  // live stays equal to constructions minus destructions.
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  // Assignments neither create nor destroy an object, so they leave the count alone.
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  // Compares the text only, which the vectors' own equality is tested through.
  bool operator==(const Counted&) const = default;
};
int Counted::live = 0;

// Texts long enough to live on the heap themselves, so a shallow copy would show as a double free.
std::string text(size_t i) { return "element number " + std::to_string(i) + " of the vector under test"; }

// Empty, partly filled inline, full inline, just spilled, and well past the inline room.
constexpr size_t kSizes[] = {0, 1, 2, 3, 17};

template <class Vec>
class InlineVectorTest : public ::testing::Test {
 protected:
  // Runs after the test body, when every vector it made is already out of scope.
  void TearDown() override { EXPECT_EQ(Counted::live, 0); }

  static Vec make(size_t n) {
    Vec v;
    for (size_t i = 0; i < n; ++i) v.emplace_back(text(i));
    return v;
  }

  // Checks size, emptiness, capacity of at least n, and that iteration yields text(0), text(1), …
  // in order.
  static void expect_holds(const Vec& v, size_t n) {
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(v.empty(), n == 0);
    // Only the spilled direction is required, because vectors that grew and then shrank may keep
    // their heap block.
    if (n > Vec::inline_capacity()) {
      EXPECT_TRUE(v.on_heap());
    }
    EXPECT_GE(v.capacity(), n);
    size_t i = 0;
    for (const Counted& c : v) EXPECT_EQ(c.text, text(i++));
    // Catches an iterator range that is longer or shorter than size().
    EXPECT_EQ(i, n);
  }
};

// Two parts inline (column references), none (the plain tree list), and one.
using Layouts = ::testing::Types<InlineVector<Counted, 2>, AstList<Counted>, InlineVector<Counted, 1>>;
TYPED_TEST_SUITE(InlineVectorTest, Layouts);

TYPED_TEST(InlineVectorTest, GrowsPastInlineRoomKeepingOrder) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    TypeParam v = this->make(n);
    this->expect_holds(v, n);
    // Fresh vectors must be placed exactly: with an inline room of 2, n = 2 stays inline and n = 3
    // spills; AstList spills from one element.
    EXPECT_EQ(v.on_heap(), n > TypeParam::inline_capacity());
    // Growth that relocates elements must destroy each old copy, or the count would exceed n.
    EXPECT_EQ(Counted::live, static_cast<int>(n));
  }
}

TYPED_TEST(InlineVectorTest, CopyIsDeepAndIndependent) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    const TypeParam original = this->make(n);
    TypeParam copy = original;
    this->expect_holds(copy, n);
    EXPECT_EQ(copy, original);
    // Growing the copy must leave the original's n elements untouched, so the two share no
    // storage.
    copy.emplace_back("extra");
    EXPECT_NE(copy, original);
    this->expect_holds(original, n);
    if (n > 0) {
      // Copy-assigns a shorter vector over the n + 1 element copy, then edits it to show the
      // elements were not shared.
      copy = original;
      copy[0].text = "changed";
      EXPECT_EQ(original[0].text, text(0));
    }
    // Five elements spill every layout here, so this assigns from a heap vector down to each size,
    // including inline and empty.
    TypeParam assigned = this->make(5);
    assigned = original;
    EXPECT_EQ(assigned, original);
  }
}

TYPED_TEST(InlineVectorTest, MoveTakesEverythingAndLeavesTheSourceEmptyAndUsable) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    TypeParam source = this->make(n);
    TypeParam moved = std::move(source);
    this->expect_holds(moved, n);
    // A moved-from vector must be empty, back to inline storage, and still accept new elements.
    this->expect_holds(source, 0);  // NOLINT: the moved-from state is what is tested
    EXPECT_FALSE(source.on_heap());
    source.emplace_back(text(0));
    this->expect_holds(source, 1);

    TypeParam target = this->make(4);
    target = std::move(moved);
    this->expect_holds(target, n);
    this->expect_holds(moved, 0);  // NOLINT
    // n elements moved into target plus the one added to source; the four target elements were
    // destroyed by the assignment.
    EXPECT_EQ(Counted::live, static_cast<int>(n + 1));
  }
}

TYPED_TEST(InlineVectorTest, SelfAssignmentKeepsTheElements) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    TypeParam v = this->make(n);
    TypeParam& alias = v;
    v = alias;
    this->expect_holds(v, n);
    // Self move-assignment must also keep the elements rather than empty the vector.
    v = std::move(alias);
    this->expect_holds(v, n);
  }
}

TYPED_TEST(InlineVectorTest, AppendingAnElementOfItselfWhenFull) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    // At least one element so v[0] exists; the loop fills to capacity so the next push_back must
    // grow.
    TypeParam v = this->make(std::max<size_t>(n, 1));
    while (v.size() < v.capacity()) v.emplace_back(text(v.size()));
    const size_t full = v.size();
    v.push_back(v[0]);  // the vector grows while the argument still refers into it
    ASSERT_EQ(v.size(), full + 1);
    EXPECT_EQ(v.back().text, text(0));
    EXPECT_EQ(v[0].text, text(0));
  }
}

TYPED_TEST(InlineVectorTest, PopBackClearAndReserve) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    TypeParam v = this->make(n);
    if (n > 0) {
      v.pop_back();
      this->expect_holds(v, n - 1);
    }
    v.clear();
    EXPECT_TRUE(v.empty());
    // After clear, reserve must still reach 40 on every layout and the vector must stay usable.
    v.reserve(40);
    EXPECT_GE(v.capacity(), 40u);
    v.emplace_back(text(0));
    EXPECT_EQ(v.front().text, text(0));
  }
}

TEST(InlineVector, EqualityComparesSizeAndElementsInOrder) {
  // Each pair differs in one way: size, content, order, a missing last element, or a different
  // last element; the sizes cover inline and spilled storage.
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
  // Three elements exceed the inline room of two, so the list starts on the heap; the later
  // assignment replaces all three with one.
  InlineVector<std::string, 2> v{"a", "b", "c"};
  EXPECT_TRUE(v.on_heap());
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(std::vector<std::string>(v.rbegin(), v.rend()), (std::vector<std::string>{"c", "b", "a"}));
  v = {"x"};
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.front(), "x");
}

TEST(InlineVector, NameNodesKeepTwoPartsInline) {
  AstCompoundIdent two{{AstIdent::plain("o"), AstIdent::plain("id")}};
  EXPECT_FALSE(two.parts.on_heap());
  AstCompoundIdent three{{AstIdent::plain("s"), AstIdent::plain("o"), AstIdent::plain("id")}};
  EXPECT_TRUE(three.parts.on_heap());
  AstExpr e = three;
  AstExpr copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_NE(AstExpr(two), e);
  // These two names differ only in the quote style of f, which equality must notice.
  AstQualifiedName name{{AstIdent::plain("s"), AstIdent::quoted("f")}};
  EXPECT_EQ(AstQualifiedName{name}, name);
  EXPECT_NE(name, (AstQualifiedName{{AstIdent::plain("s"), AstIdent::plain("f")}}));
}

}  // namespace
}  // namespace sql_syntax
