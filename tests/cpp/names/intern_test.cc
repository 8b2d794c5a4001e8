/*
 * Tests that copies of a SharedString share one reference-counted allocation while equality
 * compares bytes, and that StringInterner hands back one allocation per distinct text. The counts
 * checked rely on use_count reporting every live handle, including the copy the interner keeps for
 * itself.
 */
#include "quorvel-core/names/intern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::names {
namespace {

TEST(SharedStringTest, CopiesShareOneAllocation) {
  SharedString a = SharedString::make("orders");
  EXPECT_EQ(a.use_count(), 1u);
  {
    SharedString b = a;
    EXPECT_TRUE(b.same_object(a));
    EXPECT_EQ(a.use_count(), 2u);
  }
  EXPECT_EQ(a.use_count(), 1u);
  // After the move only moved holds the allocation, so the count stays at 1 and does not rise.
  SharedString moved = std::move(a);
  EXPECT_EQ(moved.view(), "orders");
  EXPECT_EQ(moved.use_count(), 1u);
}

TEST(SharedStringTest, EqualityComparesBytes) {
  SharedString a = SharedString::make("orders");
  SharedString b = SharedString::make("orders");
  EXPECT_FALSE(a.same_object(b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == SharedString::make("Orders"));
  EXPECT_EQ(SharedString::make(""), SharedString());
  EXPECT_TRUE(SharedString::make("").empty());
  // An embedded NUL counts toward size, so all three bytes of the string are kept.
  EXPECT_EQ(SharedString::make(std::string("a\0b", 3)).size(), 3u);
}

TEST(SharedStringTest, ReferenceCountIsThreadSafe) {
  SharedString s = SharedString::make("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s] {
      for (int i = 0; i < 10000; ++i) {
        SharedString copy = s;
        (void)copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread's captured copy and every loop copy are destroyed by the time join returns, so
  // only s remains; a lost or doubled count update would leave this off 1.
  EXPECT_EQ(s.use_count(), 1u);
}

TEST(StringInternerTest, OneSharedStringPerDistinctText) {
  StringInterner interner;
  SharedString a = interner.intern("orders");
  SharedString b = interner.intern(std::string("orders"));
  SharedString c = interner.intern("Orders");
  EXPECT_TRUE(a.same_object(b));
  EXPECT_FALSE(a.same_object(c));
  EXPECT_EQ(c.view(), "Orders");
  EXPECT_EQ(interner.size(), 2u);
  EXPECT_EQ(a.use_count(), 3u);  // the interner's copy plus two handed out
  // Empty text is interned like any other, so two calls give the same object.
  EXPECT_TRUE(interner.intern("").same_object(interner.intern("")));
}

}  // namespace
}  // namespace quorvel::names
