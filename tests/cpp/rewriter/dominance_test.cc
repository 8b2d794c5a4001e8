/*
 * Tests the pruning that drops an applicable policy when another policy bounds the same quantity
 * more strictly and has a compatible fail action. Most cases register policy texts in a fresh
 * PolicyStore, resolve them with resolve_scope_policies over tables t and s, and compare the
 * surviving ids and the diagnostics counters. Other tests call
 * prune_dominated_applicable_with_store directly on hand-built lists, which can carry verdicts or
 * ids the store does not hold. In every expectation, survivors come back in ascending id order.
 */
#include "quorvel-core/rewriter/dominance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/rewriter/scope_policies.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"

namespace quorvel::rewriter {
namespace {

using policy_store::PolicyId;
using policy_store::PolicyStore;
using testing::add_policy;
using testing::tables;

// One table row: the policy texts, the ids expected to survive, in order, and the count expected
// in diagnostics.dominated_policies.
struct PairCase {
  std::string name;
  std::vector<std::string> policies;  // registered in this order, ids 0, 1, ...
  std::vector<PolicyId> kept;
  uint64_t dominated;
};

// Wraps a constraint in a single-source policy on t that removes on failure, e.g. "count(t.x) > 5"
// becomes "SOURCES t CONSTRAINT count(t.x) > 5 ON FAIL REMOVE".
std::string remove_policy(std::string_view constraint) {
  return "SOURCES t CONSTRAINT " + std::string(constraint) + " ON FAIL REMOVE";
}

// The cases rely on these rules. A stricter bound removes the weaker one whichever comes first. At
// the same number, > removes >=. Equal bounds, equalities and != never remove each other.
// Different aggregates, different source lists or dimensions, and mismatched fail actions keep
// both. Two KILL policies prune like REMOVE, and two UDF policies do not. In the three-policy case
// only id 0 is removed: id 1, which ties it, stays beside the stricter id 2.
TEST(DominancePruning, PairsOfPolicies) {
  const std::vector<PairCase> cases = {
      {"lower bound, stricter first", {remove_policy("count(t.x) > 10"), remove_policy("count(t.x) > 5")}, {0}, 1},
      {"lower bound, stricter second", {remove_policy("count(t.x) > 5"), remove_policy("count(t.x) > 10")}, {1}, 1},
      {"strict beats inclusive", {remove_policy("count(t.x) >= 5"), remove_policy("count(t.x) > 5")}, {1}, 1},
      {"strict beats inclusive, reversed", {remove_policy("count(t.x) > 5"), remove_policy("count(t.x) >= 5")}, {0}, 1},
      {"equal strict bounds both stay", {remove_policy("count(t.x) > 5"), remove_policy("count(t.x) > 5")}, {0, 1}, 0},
      {"upper bound", {remove_policy("sum(t.x) < 3"), remove_policy("sum(t.x) < 5")}, {0}, 1},
      {"upper strict beats inclusive", {remove_policy("sum(t.x) <= 5"), remove_policy("sum(t.x) < 5")}, {1}, 1},
      {"different directions", {remove_policy("sum(t.x) > 5"), remove_policy("sum(t.x) < 10")}, {0, 1}, 0},
      {"equalities never imply one another", {remove_policy("count(t.x) = 3"), remove_policy("count(t.x) = 5")},
       {0, 1}, 0},
      {"inequalities never imply one another", {remove_policy("count(t.x) != 7"), remove_policy("count(t.x) != 2")},
       {0, 1}, 0},
      {"count and distinct count are different quantities",
       {remove_policy("count(t.u) >= 5"), remove_policy("count(DISTINCT t.u) >= 3")}, {0, 1}, 0},
      {"sum and count are different quantities", {remove_policy("sum(t.x) > 10"), remove_policy("count(t.x) > 5")},
       {0, 1}, 0},
      {"bounds one double apart in text only",
       {remove_policy("sum(t.x) > 0.1"), remove_policy("sum(t.x) >= 0.10000000000000001")}, {0, 1}, 0},
      {"a tiny positive bound implies a zero bound", {remove_policy("sum(t.x) > 0"), remove_policy("sum(t.x) >= 1e-17")},
       {1}, 1},
      {"A, B, C: B ties A, C removes A", {remove_policy("count(t.x) > 5"), remove_policy("count(t.x) > 5"),
                                         remove_policy("count(t.x) > 7")}, {1, 2}, 1},
      {"same quantity over other sources",
       {"SOURCES t, s CONSTRAINT count(DISTINCT t.u) >= 5 ON FAIL REMOVE", remove_policy("count(DISTINCT t.u) >= 3")},
       {0, 1}, 0},
      {"same quantity, aliases swapped",
       {"SOURCES t AS a, s AS b CONSTRAINT count(a.u) >= 5 ON FAIL REMOVE",
        "SOURCES t AS b, s AS a CONSTRAINT count(a.u) >= 3 ON FAIL REMOVE"}, {0, 1}, 0},
      {"same quantity with a dimension", {"SOURCES t DIMENSIONS d CONSTRAINT count(t.u) >= 5 ON FAIL REMOVE",
                                          remove_policy("count(t.u) >= 3")}, {0, 1}, 0},
      {"stricter Udf does not cover Remove",
       {"SOURCES t CONSTRAINT count(t.x) > 10 ON FAIL UDF f", remove_policy("count(t.x) > 5")}, {0, 1}, 0},
      {"stricter Ui does not cover Remove",
       {"SOURCES t CONSTRAINT count(t.x) > 10 ON FAIL UI", remove_policy("count(t.x) > 5")}, {0, 1}, 0},
      {"stricter RelationUdf does not cover Remove",
       {"SOURCES t CONSTRAINT count(t.x) > 10 ON FAIL RELATION UDF g", remove_policy("count(t.x) > 5")}, {0, 1}, 0},
      {"stricter Remove does not cover Kill",
       {remove_policy("count(t.x) > 10"), "SOURCES t CONSTRAINT count(t.x) > 5 ON FAIL KILL"}, {0, 1}, 0},
      {"Kill with Kill", {"SOURCES t CONSTRAINT count(t.x) > 5 ON FAIL KILL",
                          "SOURCES t CONSTRAINT count(t.x) > 10 ON FAIL KILL"}, {1}, 1},
      {"Udf with Udf takes no part", {"SOURCES t CONSTRAINT count(t.x) > 5 ON FAIL UDF f",
                                      "SOURCES t CONSTRAINT count(t.x) > 10 ON FAIL UDF f"}, {0, 1}, 0},
  };
  // A fresh store per case restarts ids at 0, so the kept lists can name ids by position.
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyStore store;
    for (const std::string& text : c.policies) add_policy(store, text);
    const ScopePolicyResolution resolved = resolve_scope_policies(store, tables({"t", "s"}), std::nullopt, false, {}, {});
    std::vector<PolicyId> kept;
    for (const ApplicablePolicy& entry : resolved.applicable) kept.push_back(entry.id);
    EXPECT_EQ(kept, c.kept);
    // Counts the policies found applicable before pruning, which is every registered one here,
    // while dominated_policies counts only those pruned.
    EXPECT_EQ(resolved.diagnostics.applicable_policies, c.policies.size());
    EXPECT_EQ(resolved.diagnostics.dominated_policies, c.dominated);
  }
}

// Many quantities in one scope: every pair is settled within its own quantity, however many
// other quantities the scope compares at the same time.
TEST(DominancePruning, ManyQuantitiesEachPrunedOnItsOwn) {
  // For even k, id 40+k (> 7) removes id k (> 5); for odd k, id k (> 5) removes id 40+k (> 3).
  // Survivors are the odd ids 1..39 followed by 40, 42, ..., 78, and exactly 40 are removed.
  constexpr PolicyId kQuantities = 40;
  PolicyStore store;
  // Ids 0..39 bound count(t.c<k>) by 5; ids 40..79 bound the same quantity by 7 (stricter) for
  // even k and by 3 (weaker) for odd k.
  for (PolicyId k = 0; k < kQuantities; ++k) add_policy(store, remove_policy("count(t.c" + std::to_string(k) + ") > 5"));
  for (PolicyId k = 0; k < kQuantities; ++k) {
    add_policy(store, remove_policy("count(t.c" + std::to_string(k) + ") > " + (k % 2 == 0 ? "7" : "3")));
  }
  const ScopePolicyResolution resolved = resolve_scope_policies(store, tables({"t"}), std::nullopt, false, {}, {});
  std::vector<PolicyId> kept;
  for (const ApplicablePolicy& entry : resolved.applicable) kept.push_back(entry.id);
  std::vector<PolicyId> expected;
  for (PolicyId k = 1; k < kQuantities; k += 2) expected.push_back(k);
  for (PolicyId k = 0; k < kQuantities; k += 2) expected.push_back(kQuantities + k);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(resolved.diagnostics.dominated_policies, kQuantities);
}

// Without the verdict, id 1 (> 10) would remove id 0 (> 5). An entry marked RequiredSourceMissing
// is compared with nothing, is passed through with its verdict kept, and nothing is removed.
TEST(DominancePruning, RequiredSourceMissingEntriesNeverTakePart) {
  PolicyStore store;
  add_policy(store, remove_policy("count(t.x) > 5"));
  add_policy(store, remove_policy("count(t.x) > 10"));
  ApplicablePolicies list = {
      {&store.entry(0)->policy, 0, ApplicabilityVerdict::Applies},
      {&store.entry(1)->policy, 1, ApplicabilityVerdict::RequiredSourceMissing},
  };
  const DominancePruneResult result = prune_dominated_applicable_with_store(store, list);
  EXPECT_EQ(result.removed, 0u);
  ASSERT_EQ(result.kept.size(), 2u);
  EXPECT_EQ(result.kept[1].verdict, ApplicabilityVerdict::RequiredSourceMissing);
}

// Ids 7, 8 and 9 are absent from the empty store. Id 8 (> 9) removes id 7 (> 5) through their
// texts, while KILL id 9 is left out of the comparison and survives.
TEST(DominancePruning, RemoveWithoutStoreEntryDerivesItsThresholdFromText) {
  // Ids beyond the store (not cached anywhere): a Remove policy still compares through its text,
  // a Kill policy without a cached threshold takes no part.
  PolicyStore store;
  const policy::PolicyIr weak = testing::policy_from_text(remove_policy("count(t.x) > 5"));
  const policy::PolicyIr strong = testing::policy_from_text(remove_policy("count(t.x) > 9"));
  const policy::PolicyIr kill = testing::policy_from_text("SOURCES t CONSTRAINT count(t.x) > 1 ON FAIL KILL");
  const DominancePruneResult result = prune_dominated_applicable_with_store(
      store, {{&weak, 7, ApplicabilityVerdict::Applies},
              {&strong, 8, ApplicabilityVerdict::Applies},
              {&kill, 9, ApplicabilityVerdict::Applies}});
  EXPECT_EQ(result.removed, 1u);
  ASSERT_EQ(result.kept.size(), 2u);
  EXPECT_EQ(result.kept[0].id, 8u);
  EXPECT_EQ(result.kept[1].id, 9u);
}

// An empty list prunes nothing, and a constraint with no aggregate bound (a plain column equality)
// gives nothing to compare, so its single entry is kept.
TEST(DominancePruning, EmptyAndThresholdFreeListsComeBackUnchanged) {
  PolicyStore store;
  add_policy(store, "SOURCES t CONSTRAINT t.status = 'closed' ON FAIL REMOVE");
  EXPECT_EQ(prune_dominated_applicable_with_store(store, {}).removed, 0u);
  const DominancePruneResult result =
      prune_dominated_applicable_with_store(store, {{&store.entry(0)->policy, 0, ApplicabilityVerdict::Applies}});
  EXPECT_EQ(result.removed, 0u);
  EXPECT_EQ(result.kept.size(), 1u);
}

}  // namespace
}  // namespace quorvel::rewriter
