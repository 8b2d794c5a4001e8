/*
 * Tests how the source-set policy index groups policies by their sorted multiset of table keys and
 * finds sets for a query's tables. A lookup with any=false returns only sets covered by the query,
 * and any=true returns sets sharing at least one table. The helpers turn returned index pointers
 * back into set numbers so results can be compared as sorted lists. The cases cover case folding,
 * repeated keys, schema-qualified names, byte-wise sorting, and a brute-force cross-check.
 */
#include "quorvel-core/policy_store/source_set_index.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::policy_store {
namespace {

using names::TableKey;
using Ids = std::vector<PolicyId>;

// Builds keys through from_source, the same path the index sees, so case folding and qualifier
// handling apply to test input too.
std::vector<TableKey> keys(std::initializer_list<std::string_view> texts) {
  std::vector<TableKey> out;
  for (std::string_view text : texts) out.push_back(TableKey::from_source(text));
  return out;
}

std::vector<std::string> texts(const SourceSetPolicyIndex::SourceSet& set) {
  std::vector<std::string> out;
  for (const TableKey& key : set) out.emplace_back(key.text());
  return out;
}

// The set numbers behind the indexes a lookup returned, ascending (the lookup's own order is
// unspecified).
std::vector<size_t> set_numbers(const SourceSetPolicyIndex& index, const SourceSetPolicyIndex::IndexList& found) {
  std::vector<size_t> out;
  for (const PolicyIndex* hit : found) {
    // Identifies a hit by address, so this works only because lookups return pointers into the
    // index's own indexes() storage.
    const auto at = std::find_if(index.indexes().begin(), index.indexes().end(),
                                 [&](const PolicyIndex& candidate) { return &candidate == hit; });
    // Fails when a returned pointer is not one of this index's entries; the position pushed next
    // would then be the list's size.
    EXPECT_NE(at, index.indexes().end());
    out.push_back(static_cast<size_t>(at - index.indexes().begin()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<size_t> lookup(const SourceSetPolicyIndex& index, std::initializer_list<std::string_view> tables, bool any) {
  return set_numbers(index, index.index_lists_for(keys(tables), any));
}

// "Customers"/"ORDERS" fold to the same sorted set as "orders"/"customers", so both ids share one
// set and one index.
TEST(SourceSetPolicyIndex, SourceOrderDoesNotMatter) {
  SourceSetPolicyIndex index;
  index.register_policy(keys({"orders", "customers"}), 0);
  index.register_policy(keys({"Customers", "ORDERS"}), 1);

  ASSERT_EQ(index.sets().size(), 1u);
  EXPECT_EQ(texts(index.sets()[0]), (std::vector<std::string>{"customers", "orders"}));
  ASSERT_EQ(index.indexes().size(), 1u);
  std::vector<uint8_t> active(2, 1);
  // With both ids active, the single index yields them in ascending order.
  EXPECT_EQ(index.indexes()[0].collect_active_sorted(ActiveSet(active)), (Ids{0, 1}));
  EXPECT_EQ(index.set_ids().size(), 1u);
  EXPECT_EQ(index.set_ids().at(index.sets()[0]), 0u);
  EXPECT_EQ(index.policy_ids(), (Ids{0, 1}));
}

TEST(SourceSetPolicyIndex, CoveredAndTouchingSets) {
  SourceSetPolicyIndex index;
  index.register_policy(keys({"a", "b"}), 0);  // set 0
  index.register_policy(keys({"c", "a"}), 1);  // set 1: {a, c}

  struct Case {
    std::initializer_list<std::string_view> tables;
    bool any;
    std::vector<size_t> sets;
  };
  // For example {a,b} with any=false covers set 0 but not set 1, whose c is missing; with any=true
  // set 1 is touched through a. An empty query returns nothing in either mode.
  const Case cases[] = {
      {{"a", "b"}, false, {0}},
      {{"a", "b"}, true, {0, 1}},
      {{"b"}, false, {}},
      {{"b"}, true, {0}},
      {{"a", "b", "c"}, false, {0, 1}},
      {{"c", "x"}, false, {}},
      {{"c", "x"}, true, {1}},
      {{"x"}, true, {}},
      {{}, true, {}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (std::string_view t : c.tables) label += std::string(t) + " ";
    SCOPED_TRACE(label + (c.any ? "any" : "all"));
    EXPECT_EQ(lookup(index, c.tables, c.any), c.sets);
  }
}

TEST(SourceSetPolicyIndex, ARepeatedSourceIsItsOwnSetAndCoveredByThatOneTable) {
  SourceSetPolicyIndex index;
  index.register_policy(keys({"a", "a"}), 0);       // set 0: [a, a]
  index.register_policy(keys({"a", "b", "a"}), 1);  // set 1: [a, a, b]
  index.register_policy(keys({"b", "a"}), 2);       // set 2: [a, b]

  ASSERT_EQ(index.sets().size(), 3u);
  EXPECT_EQ(texts(index.sets()[0]), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(texts(index.sets()[1]), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(texts(index.sets()[2]), (std::vector<std::string>{"a", "b"}));
  // A set number is listed once per occurrence of the key.
  EXPECT_EQ(index.by_table().at(TableKey::from_source("a")), (absl::InlinedVector<size_t, 4>{0, 0, 1, 1, 2}));
  EXPECT_EQ(index.by_table().at(TableKey::from_source("b")), (absl::InlinedVector<size_t, 4>{1, 2}));

  // A single "a" covers [a,a], because both positions match the one table, but not [a,b], which
  // also needs b.
  EXPECT_EQ(lookup(index, {"a"}, false), (std::vector<size_t>{0}));
  EXPECT_EQ(lookup(index, {"a", "b"}, false), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(lookup(index, {"b"}, true), (std::vector<size_t>{1, 2}));
}

TEST(SourceSetPolicyIndex, TablesReachSetsUnderOtherSchemaParts) {
  SourceSetPolicyIndex index;
  index.register_policy(keys({"payroll", "orders"}), 0);       // set 0
  index.register_policy(keys({"hr.payroll", "main.orders"}), 1);  // set 1
  index.register_policy(keys({"payroll", "payroll"}), 2);       // set 2: one table twice

  // A bare registered name is reached by any qualifier, so main.payroll matches payroll in sets 0
  // and 2. It does not match hr.payroll, which leaves set 1 uncovered.
  EXPECT_EQ(lookup(index, {"main.payroll", "memory.main.orders"}, false), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(lookup(index, {"payroll", "orders"}, false), (std::vector<size_t>{0, 1, 2}));
  // A bare query name matches a qualified registered one, which is why payroll and orders cover
  // set 1 as well.
  EXPECT_EQ(lookup(index, {"hr.payroll", "orders"}, false), (std::vector<size_t>{0, 1, 2}));
  // Differing qualifiers do not match: other.orders misses main.orders, so set 1 drops out.
  EXPECT_EQ(lookup(index, {"hr.payroll", "other.orders"}, false), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(lookup(index, {"main.payroll", "other.orders"}, false), (std::vector<size_t>{0, 2}));
  // Matching is by whole name, not substring, so xpayroll reaches nothing when coverage is
  // required. With any=true, orders alone still touches sets 0 and 1.
  EXPECT_EQ(lookup(index, {"xpayroll", "orders"}, false), (std::vector<size_t>{}));
  EXPECT_EQ(lookup(index, {"xpayroll", "orders"}, true), (std::vector<size_t>{0, 1}));
  // Two tables naming the same source cover its position once: neither set 0 nor set 1 is
  // covered without an orders table.
  EXPECT_EQ(lookup(index, {"payroll", "main.payroll", "hr.payroll"}, false), (std::vector<size_t>{2}));
}

TEST(SourceSetPolicyIndex, SortIsBytewiseAndStable) {
  SourceSetPolicyIndex index;
  // "ab" is a prefix of "abc" and sorts first; upper case is folded before the sort; "_" (0x5F)
  // sorts after "Z" but before "a", "é" (UTF-8 0xC3 0xA9) after every ASCII byte.
  index.register_policy(keys({"zeta", "abc", "\xC3\xA9t\xC3\xA9", "AB", "a_b", "ab"}), 7);
  // Six keys give one set, and the folded "AB" is kept beside "ab" as a repeat rather than merged.
  ASSERT_EQ(index.sets().size(), 1u);
  EXPECT_EQ(texts(index.sets()[0]),
            (std::vector<std::string>{"a_b", "ab", "ab", "abc", "zeta", "\xC3\xA9t\xC3\xA9"}));
}

TEST(SourceSetPolicyIndex, PolicyIdsKeepRegistrationOrderWithRepeats) {
  SourceSetPolicyIndex index;
  index.register_policy(keys({"b", "c"}), 3);
  index.register_policy(keys({"a", "b"}), 5);
  // Registering the same id and sources twice records the id twice but adds no new set. {c,b}
  // joins the existing {b,c} set, so {a,b} stays set 1.
  index.register_policy(keys({"c", "b"}), 8);
  index.register_policy(keys({"c", "b"}), 8);
  EXPECT_EQ(index.policy_ids(), (Ids{3, 5, 8, 8}));
  EXPECT_EQ(index.sets().size(), 2u);
  EXPECT_EQ(index.set_ids().at(index.sets()[1]), 1u);
  EXPECT_EQ(texts(index.sets()[1]), (std::vector<std::string>{"a", "b"}));
}

TEST(SourceSetPolicyIndex, EmptyIndexFindsNothing) {
  const SourceSetPolicyIndex index;
  // With no sets registered, every lookup is empty, including one with no tables.
  EXPECT_TRUE(index.index_lists_for(keys({"a", "b"}), false).empty());
  EXPECT_TRUE(index.index_lists_for(keys({"a"}), true).empty());
  EXPECT_TRUE(index.index_lists_for(std::vector<TableKey>{}, true).empty());
}

TEST(SourceSetPolicyIndex, AcceptsAnyRangeOfTables) {
  SourceSetPolicyIndex index;
  index.register_policy(keys({"orders", "customers"}), 0);
  absl::flat_hash_set<TableKey> tables;
  for (const TableKey& key : keys({"orders", "customers", "items"})) tables.insert(key);
  // Lookup takes any range of keys; an unordered hash set with an extra table still covers set 0.
  EXPECT_EQ(set_numbers(index, index.index_lists_for(tables, false)), (std::vector<size_t>{0}));
}

// Many sets sharing one table (past the lookup's inline tally) against a brute-force check of
// every set's keys.
TEST(SourceSetPolicyIndex, ManySetsMatchABruteForceCoverCheck) {
  SourceSetPolicyIndex index;
  const std::vector<std::string> names = {"hub", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
  std::vector<std::vector<std::string>> registered;
  PolicyId id = 0;
  // j starts at i, so sets like {hub, t0, t0} repeat a key. That gives 10+9+…+1 = 55 distinct
  // sets, all sharing "hub".
  for (size_t i = 1; i < names.size(); ++i) {
    for (size_t j = i; j < names.size(); ++j) {
      registered.push_back({"hub", names[i], names[j]});
      std::vector<TableKey> policy_keys;
      for (const std::string& name : registered.back()) policy_keys.push_back(TableKey::from_source(name));
      index.register_policy(policy_keys, id++);
    }
  }
  ASSERT_EQ(index.sets().size(), registered.size());

  const std::vector<std::vector<std::string>> queries = {
      {"hub"}, {"hub", "t0"}, {"hub", "t1", "t2", "t3"}, {"t1", "t2"}, {"hub", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}};
  for (const auto& query : queries) {
    // Unique names for the reference check, since a query table may cover several positions of the
    // same key.
    const std::set<std::string> tables(query.begin(), query.end());
    std::vector<TableKey> query_keys;
    for (const std::string& name : query) query_keys.push_back(TableKey::from_source(name));
    for (bool any : {false, true}) {
      std::vector<size_t> expected;
      for (size_t set = 0; set < registered.size(); ++set) {
        const auto& members = registered[set];
        // Covered means every member, repeats included, appears among the query's tables, matching
        // the index's rule that one table covers each occurrence of its key.
        const bool covered = std::all_of(members.begin(), members.end(), [&](const auto& m) { return tables.count(m) > 0; });
        const bool touched = std::any_of(members.begin(), members.end(), [&](const auto& m) { return tables.count(m) > 0; });
        // For example, query {hub} covers no set, because each set also names a t-table, but with
        // any=true it touches all 55.
        if (any ? touched : covered) expected.push_back(set);
      }
      EXPECT_EQ(set_numbers(index, index.index_lists_for(query_keys, any)), expected)
          << query.size() << " tables, any=" << any;
    }
  }
}

}  // namespace
}  // namespace quorvel::policy_store
