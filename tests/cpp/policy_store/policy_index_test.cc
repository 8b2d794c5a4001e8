#include "quorvel-core/policy_store/policy_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"

// Counts heap allocations so a test can check that the merge runs without any.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

namespace {
void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorvel::policy_store {
namespace {

using Ids = std::vector<PolicyId>;

// Active flags in the form the store keeps them: one byte per entry.
struct Flags {
  explicit Flags(size_t entries, bool active = true) : bytes(entries, active ? 1 : 0) {}
  void deactivate(PolicyId id) { bytes.at(id) = 0; }
  ActiveSet set() const { return ActiveSet(bytes); }
  std::vector<uint8_t> bytes;
};

PolicyIndex index_of(const Ids& ids) {
  PolicyIndex index;
  for (PolicyId id : ids) index.push_id(id);
  return index;
}

// An index in bitmap form holding `ids` plus filler ids from `filler_from` on (enough to
// reach 512); callers keep the filler outside the store's entries or inactive.
PolicyIndex bitmap_index_of(const Ids& ids, PolicyId filler_from) {
  PolicyIndex index = index_of(ids);
  for (PolicyId id = filler_from; !index.is_bitmap(); ++id) index.push_id(id);
  return index;
}

Ids drain(PolicyIndexMergeIter it) {
  Ids out;
  while (std::optional<PolicyId> id = it.next()) out.push_back(*id);
  return out;
}

Ids merged(const std::vector<const PolicyIndex*>& indexes, ActiveSet active) {
  MergedPolicyIndexView view(active);
  for (const PolicyIndex* index : indexes) view.add(*index);
  return drain(view.iter());
}

Ids range(PolicyId from, PolicyId to) {
  Ids out;
  for (PolicyId id = from; id < to; ++id) out.push_back(id);
  return out;
}

std::string invariant_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const diagnostics::InvariantViolation& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// The index and its list-to-bitmap conversion

TEST(PolicyIndex, StaysAListUpTo511IdsAndConvertsOnThe512th) {
  PolicyIndex index = index_of(range(0, 511));
  ASSERT_FALSE(index.is_bitmap());
  ASSERT_NE(index.list(), nullptr);
  EXPECT_EQ(*index.list(), range(0, 511));
  EXPECT_EQ(index.size(), 511u);

  index.push_id(511);
  ASSERT_TRUE(index.is_bitmap());
  EXPECT_EQ(index.list(), nullptr);
  ASSERT_NE(index.bitmap(), nullptr);
  EXPECT_EQ(index.bitmap()->cardinality(), 512u);
  EXPECT_TRUE(index.bitmap()->contains(0));
  EXPECT_TRUE(index.bitmap()->contains(510));
  EXPECT_TRUE(index.bitmap()->contains(511));

  index.push_id(600);
  EXPECT_TRUE(index.is_bitmap());
  EXPECT_EQ(index.size(), 513u);

  Flags flags(601);
  Ids expected = range(0, 512);
  expected.push_back(600);
  EXPECT_EQ(index.collect_active_sorted(flags.set()), expected);
}

// The bitmap cursor moves by "first member >= x" seeks; around the conversion point and across
// a 2^16 container boundary every step must land on the next member.
TEST(PolicyIndex, BitmapCursorSeeksAcrossTheConversionBoundary) {
  // Even ids 0, 2, ..., 1022: the 512th push (id 1022) converts.
  Ids evens;
  for (PolicyId id = 0; id < 1024; id += 2) evens.push_back(id);
  PolicyIndex index = index_of(Ids(evens.begin(), evens.end() - 1));
  ASSERT_FALSE(index.is_bitmap());
  index.push_id(evens.back());
  ASSERT_TRUE(index.is_bitmap());
  for (PolicyId id : {65535u, 65536u, 65537u, 131072u}) index.push_id(id);

  Flags all(131073);
  Ids expected = evens;
  expected.insert(expected.end(), {65535, 65536, 65537, 131072});
  EXPECT_EQ(index.collect_active_sorted(all.set()), expected);

  // Only the ids around the boundaries active: the cursor skips the rest.
  Flags some(131073, false);
  for (PolicyId id : {1020u, 1022u, 65536u, 131072u}) some.bytes[id] = 1;
  EXPECT_EQ(index.collect_active_sorted(some.set()), (Ids{1020, 1022, 65536, 131072}));
}

TEST(PolicyIndex, AListIdBeyond32BitsIsRejectedWhenTheListConverts) {
  PolicyIndex index = index_of(range(0, 510));
  index.push_id(PolicyId{1} << 32);  // a list holds 64-bit ids
  EXPECT_FALSE(index.is_bitmap());
  EXPECT_EQ(invariant_text([&] { index.push_id(PolicyId{1} << 33); }), "policy id exceeds u32");
  // The failed push leaves the index as it was.
  EXPECT_FALSE(index.is_bitmap());
  EXPECT_EQ(index.size(), 511u);
}

TEST(PolicyIndex, ABitmapRejectsAnIdBeyond32Bits) {
  PolicyIndex index = index_of(range(0, 512));
  ASSERT_TRUE(index.is_bitmap());
  index.push_id(0xFFFFFFFFu);
  EXPECT_EQ(invariant_text([&] { index.push_id(PolicyId{1} << 32); }), "policy id exceeds u32");
  EXPECT_EQ(index.size(), 513u);

  // The largest 32-bit id is the last member; stepping past it must end the cursor.
  Flags flags(4);
  EXPECT_EQ(index.collect_active_sorted(flags.set()), (Ids{0, 1, 2, 3}));
}

TEST(PolicyIndex, CollectActiveSortedOfEmptyOrAllInactiveIndexIsEmpty) {
  Flags none(1000, false);
  EXPECT_TRUE(PolicyIndex().collect_active_sorted(Flags(10).set()).empty());
  EXPECT_TRUE(index_of({1, 2, 3}).collect_active_sorted(none.set()).empty());
  EXPECT_TRUE(index_of(range(0, 600)).collect_active_sorted(none.set()).empty());
}

TEST(PolicyIndexActiveIter, SkipsInactiveAndOutOfRangeIdsAndStaysEnded) {
  Flags flags(8);
  flags.deactivate(0);
  flags.deactivate(5);
  for (bool bitmap : {false, true}) {
    SCOPED_TRACE(bitmap ? "bitmap" : "list");
    PolicyIndex index = bitmap ? bitmap_index_of({0, 3, 5, 7}, 8) : index_of({0, 3, 5, 7, 8, 9});
    ASSERT_EQ(index.is_bitmap(), bitmap);
    PolicyIndexActiveIter cursor(index, flags.set());
    EXPECT_EQ(cursor.next(), PolicyId{3});
    EXPECT_EQ(cursor.next(), PolicyId{7});
    EXPECT_EQ(cursor.next(), std::nullopt);
    EXPECT_EQ(cursor.next(), std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// Merged iteration

TEST(PolicyIndexMergeIter, MergesListsAndABitmapAscendingWithoutRepeats) {
  const PolicyIndex a = index_of({0, 1, 2});
  const PolicyIndex b = index_of({1, 3});
  // {2, 4} in bitmap form; the filler ids lie beyond the store's 5 entries.
  const PolicyIndex c = bitmap_index_of({2, 4}, 5);
  ASSERT_TRUE(c.is_bitmap());
  Flags flags(5);
  EXPECT_EQ(merged({&a, &b, &c}, flags.set()), (Ids{0, 1, 2, 3, 4}));
  EXPECT_EQ(merged({&c, &b, &a}, flags.set()), (Ids{0, 1, 2, 3, 4}));
}

TEST(PolicyIndexMergeIter, AnIdInThreeIndexesIsYieldedOnce) {
  const PolicyIndex a = index_of({4, 7});
  const PolicyIndex b = index_of({7});
  const PolicyIndex c = bitmap_index_of({1, 7}, 20);
  Flags flags(20);
  EXPECT_EQ(merged({&a, &b, &c}, flags.set()), (Ids{1, 4, 7}));
}

TEST(PolicyIndexMergeIter, InactiveSmallestIdsAreNeverYielded) {
  const PolicyIndex a = index_of({0, 1, 6});
  const PolicyIndex b = index_of({0, 2, 5});
  const PolicyIndex c = bitmap_index_of({0, 1, 2, 4}, 10);
  const PolicyIndex all_inactive = index_of({0, 1, 2});
  Flags flags(10);
  flags.deactivate(0);
  flags.deactivate(1);
  flags.deactivate(2);
  EXPECT_EQ(merged({&a, &b, &c, &all_inactive}, flags.set()), (Ids{4, 5, 6}));
  EXPECT_EQ(merged({&all_inactive}, flags.set()), Ids{});
}

TEST(PolicyIndexMergeIter, IdsNotBelowTheEntryCountAreSkipped) {
  const PolicyIndex a = index_of({1, 3, 4, 9});
  const PolicyIndex b = bitmap_index_of({0, 2}, 3);
  Flags flags(3);
  EXPECT_EQ(merged({&a, &b}, flags.set()), (Ids{0, 1, 2}));
  EXPECT_EQ(merged({&a, &b}, ActiveSet()), Ids{});
}

TEST(PolicyIndexMergeIter, EmptyViewAndExhaustedIteratorYieldNothingAgain) {
  Flags flags(4);
  MergedPolicyIndexView empty(flags.set());
  PolicyIndexMergeIter none = empty.iter();
  EXPECT_EQ(none.next(), std::nullopt);
  EXPECT_EQ(none.next(), std::nullopt);

  const PolicyIndex a = index_of({2});
  const PolicyIndex b = bitmap_index_of({1, 2}, 4);
  MergedPolicyIndexView view(flags.set());
  view.add(a);
  view.add(b);
  PolicyIndexMergeIter it = view.iter();
  EXPECT_EQ(it.next(), PolicyId{1});
  EXPECT_EQ(it.next(), PolicyId{2});
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(PolicyIndexMergeIter, ARepeatedIdInOneListIsYieldedOnce) {
  // A list only repeats an id when a caller pushed it twice; the merge still yields it once.
  const PolicyIndex a = index_of({2, 2, 3});
  Flags flags(4);
  EXPECT_EQ(merged({&a}, flags.set()), (Ids{2, 3}));
}

TEST(PolicyIndexMergeIter, ViewAndIteratorOfTheCommonSizeDoNotAllocate) {
  std::deque<PolicyIndex> indexes;
  for (PolicyId i = 0; i < MergedPolicyIndexView::kInlineIndexes; ++i) {
    indexes.push_back(i % 4 == 0 ? bitmap_index_of({i, i + 20}, 40) : index_of({i, i + 20}));
  }
  Flags flags(40);
  Ids out;
  out.reserve(64);

  const long before = g_allocations.load();
  {
    MergedPolicyIndexView full(flags.set());
    for (const PolicyIndex& index : indexes) full.add(index);
    MergedPolicyIndexView common(flags.set());
    for (PolicyId i = 0; i < PolicyIndexMergeIter::kInlineCursors; ++i) common.add(indexes[i]);
    PolicyIndexMergeIter it = common.iter();
    while (std::optional<PolicyId> id = it.next()) out.push_back(*id);
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(out, (Ids{0, 1, 2, 3, 4, 5, 6, 7, 20, 21, 22, 23, 24, 25, 26, 27}));
}

// Every combination of list and bitmap indexes, entry counts and active flags must give the
// plain sorted union of the indexes, filtered by the active test.
TEST(PolicyIndexMergeIter, MatchesASortedSetUnionOnRandomIndexes) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const PolicyId universe = 1 + rng() % (round % 5 == 0 ? 70000 : 2000);
    const size_t index_count = rng() % 21;  // past both inline capacities
    std::deque<PolicyIndex> indexes;
    std::set<PolicyId> all;
    for (size_t i = 0; i < index_count; ++i) {
      // Mostly small lists, some just below or above the conversion point, some large.
      const size_t pick = rng() % 8;
      const size_t target = pick < 4 ? rng() % 12 : pick < 6 ? 505 + rng() % 12 : rng() % 3000;
      std::set<PolicyId> ids;
      for (size_t k = 0; k < target; ++k) ids.insert(rng() % universe);
      PolicyIndex index;
      for (PolicyId id : ids) {
        index.push_id(id);
        all.insert(id);
      }
      indexes.push_back(std::move(index));
    }
    // Entry count sometimes below the largest id; about a third of the entries inactive.
    const size_t entries = rng() % 4 == 0 ? rng() % (universe + 1) : universe;
    Flags flags(entries);
    for (auto& byte : flags.bytes) byte = rng() % 3 == 0 ? 0 : 1;

    Ids expected;
    for (PolicyId id : all) {
      if (id < entries && flags.bytes[id]) expected.push_back(id);
    }
    std::vector<const PolicyIndex*> refs;
    for (const PolicyIndex& index : indexes) refs.push_back(&index);
    EXPECT_EQ(merged(refs, flags.set()), expected);

    for (const PolicyIndex& index : indexes) {
      Ids own;
      PolicyIndexActiveIter cursor(index, flags.set());
      while (std::optional<PolicyId> id = cursor.next()) own.push_back(*id);
      EXPECT_EQ(index.collect_active_sorted(flags.set()), own);
      for (size_t k = 1; k < own.size(); ++k) ASSERT_LT(own[k - 1], own[k]);
      for (PolicyId id : own) ASSERT_TRUE(id < entries && flags.bytes[id]);
    }
  }
}

}  // namespace
}  // namespace quorvel::policy_store
