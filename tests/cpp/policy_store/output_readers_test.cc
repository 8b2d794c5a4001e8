/*
 * Checks that the store's count of policies that may read `_OUTPUT_` agrees with the per-entry
 * test `may_read_output` for constraints that name it anywhere, and for policies that only name it
 * as a sink or a source. Each table case builds a fresh one-policy store, so a count of 1 or 0
 * stands for that single entry. The last test shows the count falls only when a reading policy is
 * deactivated, and a branch view counts only the entries it was built from.
 */
#include "quorvel-core/policy_store/output_readers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/policy_store/branch.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "tests/cpp/policy_store/store_fixtures.h"

namespace quorvel::policy_store {
namespace {

using testing::make_policy;

// One table row: a constraint text, and whether a policy holding it should be found to read the
// output.
struct Case {
  const char* constraint;
  bool reads_output;
};

// `_OUTPUT_` in every kind of expression position, in any letter case or quoting, and
// constraints that only look alike.
const Case kCases[] = {
    {"_OUTPUT_.total > 10", true},
    {"\"_output_\".total > 10", true},
    {"_Output_.total > 10", true},
    {"orders.note LIKE _OUTPUT_.prefix || '%'", true},
    {"orders.note NOT ILIKE 'a%' ESCAPE '!' OR _OUTPUT_.x = 1", true},
    {"list_filter([1, 2], x -> x = _OUTPUT_.k) IS NOT NULL", true},
    {"CASE WHEN orders.v > 1 THEN _OUTPUT_.a ELSE 0 END > 0", true},
    {"CASE _OUTPUT_.a WHEN 1 THEN true ELSE false END", true},
    {"orders.v IN (1, _OUTPUT_.y)", true},
    {"orders.v BETWEEN 0 AND _OUTPUT_.y", true},
    {"CAST(_OUTPUT_.total AS INTEGER) < 5", true},
    {"sum(orders.v) FILTER (WHERE _OUTPUT_.y > 0) > 1", true},
    {"orders.v > (SELECT max(r.v) FROM r WHERE r.k = _OUTPUT_.k)", true},
    {"EXISTS (SELECT 1 FROM r WHERE r.k = _OUTPUT_.k)", true},
    {"orders.v IN (SELECT r.v FROM r GROUP BY r.v HAVING max(r.w) > _OUTPUT_.k)", true},
    {"coalesce(abs(_OUTPUT_.x), 0) >= 0", true},
    {"NOT (_OUTPUT_.x IS NULL)", true},
    {"orders.v > 1", false},
    {"orders.note = '_OUTPUT_.x'", false},
    {"count(DISTINCT orders.id) >= 3", false},
    {"orders.output_ > 1", false},
};

// A fresh store holding one policy on source "orders" with the given constraint. It passes no
// pre-parsed form, so the store compiles the text itself, and the entry takes id 0.
PolicyStore store_with(const char* constraint) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"orders"}, .constraint = constraint}), std::nullopt);
  return store;
}

TEST(OutputReaders, TheStoreCountsPoliciesNamingTheOutputAnywhere) {
  for (const Case& c : kCases) {
    PolicyStore store = store_with(c.constraint);
    const CompiledPolicy* entry = store.entry(0);
    ASSERT_NE(entry, nullptr) << c.constraint;
    // An uncompiled constraint is always counted: the table would not test the walk.
    ASSERT_TRUE(entry->constraint.has_value()) << c.constraint;
    // The per-entry answer and the store-wide count must agree for every row, so the count is
    // checked alongside it.
    EXPECT_EQ(may_read_output(*entry), c.reads_output) << c.constraint;
    EXPECT_EQ(store.output_reading_count(), c.reads_output ? 1u : 0u) << c.constraint;
  }
}

// A constraint that never names the output still counts when the sink is `_OUTPUT_`. A second
// policy counts through its lower-case source `_output_`, reached by the alias "o".
TEST(OutputReaders, NamesOfThePolicyRecordCount) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"orders"}, .constraint = "orders.v > 1", .sink = "_OUTPUT_"}),
                              std::nullopt);
  EXPECT_EQ(store.output_reading_count(), 1u);
  policy::PolicyIr aliased = make_policy({.sources = {"_output_"}, .constraint = "o.v > 1"});
  aliased.zvk().source_aliases.insert_or_assign("o", "_output_");
  store.register_maybe_parsed(std::move(aliased), std::nullopt);
  EXPECT_EQ(store.output_reading_count(), 2u);
}

// Ids 0 and 2 read the output and id 1 does not, so the store starts at 2.
TEST(OutputReaders, DeactivationAndBranchStoresKeepTheCount) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"orders"}, .constraint = "_OUTPUT_.x > 1"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"orders"}, .constraint = "orders.v > 1"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"r"}, .constraint = "r.k < _OUTPUT_.k"}), std::nullopt);
  EXPECT_EQ(store.output_reading_count(), 2u);

  std::vector<BranchPolicyEntry> entries;
  // A branch entry is built for ids 1 and 2 only; of these only id 2 reads the output, so the view
  // counts 1 while the store keeps 2.
  for (PolicyId id : {PolicyId{1}, PolicyId{2}}) {
    entries.push_back(branch_entry(store, id, store.entry(id)->policy, std::nullopt));
  }
  EXPECT_EQ(PolicyStoreView::build(store, std::move(entries)).output_reading_count(), 1u);

  // Deactivating the non-reader (id 1) leaves the count at 2. Deactivating reader 0 drops it to 1.
  // A second deactivation of 0 returns false and changes nothing, and deactivating reader 2
  // reaches 0.
  EXPECT_TRUE(store.deactivate(1));
  EXPECT_EQ(store.output_reading_count(), 2u);
  EXPECT_TRUE(store.deactivate(0));
  EXPECT_EQ(store.output_reading_count(), 1u);
  EXPECT_FALSE(store.deactivate(0));
  EXPECT_EQ(store.output_reading_count(), 1u);
  EXPECT_TRUE(store.deactivate(2));
  EXPECT_EQ(store.output_reading_count(), 0u);
}

}  // namespace
}  // namespace quorvel::policy_store
