/*
 * Tests StatementCandidateCache, which keeps the result of a candidate-policy lookup keyed by
 * policy store, table set and optional sink. Each check compares what the cache returns, its
 * policy ids in order and its semiring, with look_up_statement_candidates run directly on the same
 * store. The tests also cover the entry count, clear(), and the rewriter's own cache, which
 * empties whenever a policy is registered or deleted.
 */
#include "quorvel-core/rewriter/candidate_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/rewriter/rewriter.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using names::TableKey;
using testing::policy_from_text;
using testing::remove_policy;

// Turns source names into a key set through TableKey::from_source, so a name with a schema such as
// "main.customer" keeps that schema in its key.
sql::OrderedTableKeySet tables_of(const std::vector<std::string>& names) {
  sql::OrderedTableKeySet out;
  for (const std::string& name : names) out.insert(TableKey::from_source(name));
  return out;
}

// Copying the ids into vectors compares both their members and their order. The label names the
// input that failed.
void expect_same(const StatementCandidateCache::Found& kept, const StatementCandidateCache::Found& fresh,
                 const std::string& label) {
  EXPECT_EQ(std::vector<policy_store::PolicyId>(kept.ids.begin(), kept.ids.end()),
            std::vector<policy_store::PolicyId>(fresh.ids.begin(), fresh.ids.end()))
      << label;
  EXPECT_EQ(kept.semiring, fresh.semiring) << label;
}

// Every table set and sink, asked twice in a row and then again after all the others: the kept
// lookup is the one the store gives, and no two inputs share an answer.
TEST(StatementCandidateCache, AgreesWithTheLookupForEveryInput) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text(remove_policy("orders", "SUM(orders.amount) >= 100")));
  rewriter.register_policy(policy_from_text(remove_policy("main.customer", "customer.region <> 'x'")));
  rewriter.register_policy(policy_from_text(remove_policy("lineitem", "MEDIAN(lineitem.qty) < 9")));
  rewriter.register_policy(policy_from_text(
      "SOURCES orders, customer CONSTRAINT COUNT(DISTINCT customer.id) >= 2 AND SUM(orders.amount) > 0 ON FAIL "
      "REMOVE"));
  // A policy limited to the sink report, so the answer for payroll depends on the sink.
  rewriter.register_policy(policy_from_text("SOURCES payroll SINK report CONSTRAINT payroll.salary < 10 ON FAIL "
                                            "REMOVE"));
  const policy_store::PolicyStore& store = rewriter.policy_store();

  // The table sets include orders and customer in both orders, a name with and without a schema,
  // and the empty set.
  const std::vector<std::vector<std::string>> table_sets = {
      {},
      {"orders"},
      {"customer"},
      {"main.customer"},
      {"orders", "customer"},
      {"customer", "orders"},
      {"orders", "customer", "lineitem"},
      {"lineitem"},
      {"payroll"},
      {"nation", "region"},
      // Texts whose concatenations agree: only their lengths tell them apart.
      {"ab", "c"},
      {"a", "bc"},
  };
  // The sinks are none, the payroll policy's own sink, an unrelated name, and a name that is also
  // a source table.
  const std::vector<std::optional<std::string>> sinks = {std::nullopt, "report", "other", "orders"};

  StatementCandidateCache cache;
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<std::string>& names : table_sets) {
      for (const std::optional<std::string>& sink_name : sinks) {
        const sql::OrderedTableKeySet tables = tables_of(names);
        std::optional<TableKey> sink;
        if (sink_name) sink = TableKey::from_source(*sink_name);
        // The lookup takes a pointer, with nullptr meaning no sink. It points into sink, which
        // lives until the end of this iteration.
        const TableKey* sink_ptr = sink ? &*sink : nullptr;
        std::string label = "round " + std::to_string(round) + ", tables:";
        for (const std::string& name : names) label += " " + name;
        label += ", sink: " + sink_name.value_or("none");
        // The reference answer, computed from the store with no cache.
        const StatementCandidateCache::Found fresh = look_up_statement_candidates(store, tables, sink_ptr);
        // The first call in round 0 fills the entry and the second is served from it. In round 1
        // every entry is read again after all the other entries were added.
        expect_same(*cache.lookup(store, tables, sink_ptr), fresh, label);
        expect_same(*cache.lookup(store, tables, sink_ptr), fresh, label + " (again)");
      }
    }
  }
  // 12 table sets times 4 sinks makes 48 entries. So every listed input is its own key, including
  // the two orders of orders and customer, and round 1 adds no entry.
  EXPECT_EQ(cache.size(), table_sets.size() * sinks.size());
  // Some inputs have candidates and some have none: the comparisons above are not all empty.
  EXPECT_FALSE(cache.lookup(store, tables_of({"orders", "customer"}), nullptr)->ids.empty());
  EXPECT_TRUE(cache.lookup(store, tables_of({"nation"}), nullptr)->ids.empty());
}

// Another store is another key, even for the same tables.
TEST(StatementCandidateCache, KeepsEachStoreApart) {
  QuorvelRewriter with_orders;
  with_orders.register_policy(policy_from_text(remove_policy("orders", "orders.amount > 1")));
  QuorvelRewriter without;
  without.register_policy(policy_from_text(remove_policy("lineitem", "lineitem.qty > 1")));
  StatementCandidateCache cache;
  const sql::OrderedTableKeySet tables = tables_of({"orders"});
  // Both stores are asked about the same tables, but only the first holds an orders policy: one id
  // against none, and two entries.
  EXPECT_EQ(cache.lookup(with_orders.policy_store(), tables, nullptr)->ids.size(), 1u);
  EXPECT_EQ(cache.lookup(without.policy_store(), tables, nullptr)->ids.size(), 0u);
  EXPECT_EQ(cache.size(), 2u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

// The rewriter forgets its kept lookups when its policies change: a new policy is found at once,
// and a deleted one is no longer enforced.
TEST(StatementCandidateCache, RewriterDropsKeptLookupsWhenPoliciesChange) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text(remove_policy("orders", "orders.amount > 1")));
  const std::string sql = "SELECT o.amount, c.name FROM orders AS o JOIN customer AS c ON o.cid = c.id";
  const auto before = rewriter.rewrite(sql);
  ASSERT_TRUE(before.ok());
  // One rewrite of a statement leaves exactly one cached lookup.
  EXPECT_EQ(rewriter.candidate_cache().size(), 1u);
  // Before a customer policy exists, the rewrite carries no customer.name predicate.
  EXPECT_EQ(before.value().find("customer.name"), std::string::npos);
  EXPECT_EQ(before.value().find("c.name <> 'x'"), std::string::npos);

  // Registering a policy empties the rewriter's cache before the next rewrite.
  rewriter.register_policy(policy_from_text(remove_policy("customer", "customer.name <> 'x'")));
  EXPECT_EQ(rewriter.candidate_cache().size(), 0u);
  const auto with_customer = rewriter.rewrite(sql);
  ASSERT_TRUE(with_customer.ok());
  // The new policy is enforced at once, its customer qualifier written as the statement's alias c.
  EXPECT_NE(with_customer.value().find("c.name <> 'x'"), std::string::npos) << with_customer.value();

  // Deletes by source list only. Every other filter is nullopt, and the call returns true.
  ASSERT_TRUE(rewriter.delete_policy(std::vector<std::string>{"customer"}, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt));
  EXPECT_EQ(rewriter.candidate_cache().size(), 0u);
  const auto after = rewriter.rewrite(sql);
  ASSERT_TRUE(after.ok());
  // Once the policy is deleted, the rewrite matches the first one character for character.
  EXPECT_EQ(after.value(), before.value());
}

}  // namespace
}  // namespace quorvel::rewriter
