#include "sql-syntax/compact_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printer_test_trees.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/printer.h"

namespace sql_syntax {
namespace {

using namespace test_trees;  // NOLINT

// Texts on both sides of the inline limit, including the empty one.
std::vector<std::string> sample_texts() {
  std::vector<std::string> out = {"", "a", "o_orderkey", std::string(14, 'x'), std::string(15, 'y'),
                                  std::string(16, 'z'), "a name longer than any kept inline", std::string(600, 'q')};
  out.push_back(std::string("nul\0inside", 10));
  return out;
}

TEST(CompactText, HoldsEveryTextAsGivenAndMovesToAHeapBlockPastTheInlineLimit) {
  for (const std::string& s : sample_texts()) {
    const CompactText t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_EQ(t.str(), s);
    EXPECT_EQ(t.on_heap(), s.size() > CompactText::kInlineCapacity) << s.size();
  }
}

// Every length a name takes inline, cut from texts that go on with other bytes: the inline room
// holds exactly the bytes taken, in order, and nothing of what follows them (an inline
// equality compares all sixteen bytes of both objects).
TEST(CompactText, EveryInlineLengthHoldsExactlyItsBytesAndNothingAfterThem) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (size_t n = 0; n <= CompactText::kInlineCapacity + 2; ++n) {
    const std::string other = text.substr(0, n) + std::string(20, '#');
    const CompactText taken(text.data(), n);
    const CompactText taken_elsewhere(other.data(), n);
    EXPECT_EQ(taken.view(), text.substr(0, n)) << n;
    EXPECT_EQ(taken.size(), n);
    EXPECT_TRUE(taken == taken_elsewhere) << n;
  }
}

// A name taken from a longer text by word loads holds exactly the bytes taken and nothing of
// what follows them, inline up to the limit and in a block past it, whatever the object held
// before (an inline text, a longer inline one, a block).
TEST(CompactText, TakenFromALongerTextHoldsExactlyItsBytes) {
  const std::string text = std::string("0123456789abcdefghijklmnopqrstuvwxyz") + std::string(16, '#');
  for (size_t start : {size_t{0}, size_t{3}}) {
    for (size_t n = 0; n <= CompactText::kInlineCapacity + 2; ++n) {
      for (const std::string& before : {std::string(), std::string("abcdefghijklmno"), std::string(40, 'b')}) {
        CompactText taken(before);
        taken.assign_from_longer(text.data() + start, n);
        const CompactText expected(text.data() + start, n);
        EXPECT_EQ(taken.view(), text.substr(start, n)) << start << " " << n;
        EXPECT_EQ(taken.size(), n) << start << " " << n;
        EXPECT_EQ(taken.on_heap(), n > CompactText::kInlineCapacity) << n;
        EXPECT_TRUE(taken == expected) << start << " " << n;
      }
    }
  }
}

TEST(CompactText, EqualityAndOrderAgreeWithTheTextsOwn) {
  // The inline comparison of whole objects must give what comparing the texts gives.
  const std::vector<std::string> texts = sample_texts();
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      const CompactText x(a);
      const CompactText y(b);
      EXPECT_EQ(x == y, a == b) << a << " / " << b;
      EXPECT_EQ(x == b, a == b) << a << " / " << b;
      EXPECT_EQ(x < y, a < b) << a << " / " << b;
    }
  }
  // Reassigning a longer inline text with a shorter one leaves no stale bytes behind.
  CompactText shrunk("abcdefghij");
  shrunk = "abc";
  EXPECT_EQ(shrunk, CompactText("abc"));
}

TEST(CompactText, CopiesAreDeepMovesLeaveTheSourceEmptyAndSelfAssignmentIsSafe) {
  for (const std::string& s : sample_texts()) {
    CompactText original(s);
    CompactText copy = original;
    EXPECT_EQ(copy, original);
    if (original.on_heap()) {
      EXPECT_NE(copy.data(), original.data());
    }
    CompactText moved = std::move(original);
    EXPECT_EQ(moved.view(), s);
    EXPECT_TRUE(original.empty());  // NOLINT: the moved-from state is specified
    CompactText& alias = moved;
    moved = alias;
    EXPECT_EQ(moved.view(), s);
    moved.assign(moved.data() + s.size() / 2, s.size() - s.size() / 2);  // a part of itself
    EXPECT_EQ(moved.view(), std::string_view(s).substr(s.size() / 2));
  }
}

TEST(CompactText, LongNamesBuiltOnAnExitingThreadAreFreedOnAnother) {
  std::vector<AstIdent> names;
  std::thread([&names] {
    for (int i = 0; i < 64; ++i) names.push_back(AstIdent::plain("a column name of some length " + std::to_string(i)));
  }).join();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(names[i].value, "a column name of some length " + std::to_string(i));
  names.clear();
}

TEST(AstFunctionCallExtras, ACallWithoutRarePartsEqualsOneWhoseBlockIsEmpty) {
  AstFunctionCall plain = std::get<AstFunctionCall>(call("count", {id("x")}).node);
  AstFunctionCall emptied = plain;
  emptied.extras();
  ASSERT_NE(emptied.extras_if(), nullptr);
  EXPECT_EQ(plain, emptied);
  EXPECT_EQ(emptied, plain);
  AstFunctionCall filtered = plain;
  filtered.extras().filter = id("f");
  EXPECT_NE(plain, filtered);
  EXPECT_NE(filtered, emptied);
  EXPECT_EQ(to_sql(AstExpr(filtered)), "count(x) FILTER (WHERE f)");
}

}  // namespace
}  // namespace sql_syntax
