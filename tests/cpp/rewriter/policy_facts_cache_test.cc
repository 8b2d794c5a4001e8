/*
 * Tests a cache that keeps facts read from a policy entry, keyed by that entry and an aggregate
 * registry. The first test drives the cache directly, counting how often its maker runs. The
 * second test checks that the rewriter's own derived-table facts empty whenever a policy or user
 * aggregate is registered. The last two tests run each constraint shape against several queries
 * and require the derived-table propagation and the IN-to-join rewrite to give identical output
 * with kept facts as with facts read anew.
 */
#include "quorvel-core/rewriter/policy_facts_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/rewriter/derived_propagation.h"
#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "tests/cpp/rewriter/derived_support.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using policy_store::PolicyId;
using testing::policy_from_text;
using testing::sql_text;

using testing::remove_policy;

// Constraints of every shape the two rewrites tell apart: row-level, carried, passed over
// (not distributive, a call the parent cannot repeat), refused, with and without a threshold
// the IN rewrite can read.
std::vector<std::string> constraint_shapes(std::string_view table) {
  // Nine shapes are returned, so each of the two comparison tests below runs 9 × 3 = 27 cases.
  const std::string t(table);
  return {
      t + ".qty > 1",
      "SUM(" + t + ".qty) >= 100",
      "COUNT(DISTINCT " + t + ".supplier) >= 3",
      "MEDIAN(" + t + ".qty) < 9",
      "SUM(" + t + ".qty) FILTER (WHERE " + t + ".qty > 0) >= 5",
      "SUM(" + t + ".qty) + 1 > 3",
      "SUM(" + t + ".qty) > 2 AND " + t + ".qty > 0",
      std::string("COUNT(*) >= 2"),
      "MAX(" + t + ".price * 2) <> 7",
  };
}

// ---- The cache itself

TEST(PolicyFactsCache, MakesFactsOncePerEntryAndRegistry) {
  // One policy is registered, so every get below reads the same entry and only the registry
  // varies.
  QuorvelRewriter rewriter;
  const PolicyId id = rewriter.register_policy(policy_from_text(remove_policy("orders", "SUM(orders.amount) >= 100")));
  const auto& entry = rewriter.policy_store().entries()[id];
  PolicyFactsCache<int> cache;
  int made = 0;
  // `made` counts maker calls, so each returned value shows whether a get read its facts anew (new
  // number) or reused kept ones (same number).
  const auto make = [&] { return ++made; };
  const sql::AggregateRegistry registry = rewriter.aggregate_registry();
  EXPECT_EQ(*cache.get(entry, registry, make), 1);
  // Second get on the same key hits: make is not called and the value stays 1.
  EXPECT_EQ(*cache.get(entry, registry, make), 1);
  // A copy shares the registry's table: the same facts.
  const sql::AggregateRegistry copy = registry;
  EXPECT_EQ(*cache.get(entry, copy, make), 1);
  // A changed registry is another one.
  sql::AggregateRegistry changed = registry;
  changed.register_user_aggregate("my_sum", std::nullopt, sql::AggregateClassification::distributive_inline);
  // Miss on the changed registry calls make once (made = 2); the original key's entry stays,
  // giving two entries.
  EXPECT_EQ(*cache.get(entry, changed, make), 2);
  EXPECT_EQ(cache.size(), 2u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  // After clear the original key misses again, so make runs a third time.
  EXPECT_EQ(*cache.get(entry, registry, make), 3);
}

TEST(PolicyFactsCache, RewriterDropsKeptFactsWhenPoliciesOrAggregatesChange) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text(remove_policy("orders", "SUM(orders.amount) >= 100")));
  const std::string sql = "SELECT d.region, SUM(d.amount) FROM (SELECT o.region, o.amount FROM orders AS o) AS d "
                          "GROUP BY d.region";
  const auto rewritten = rewriter.rewrite(sql);
  ASSERT_TRUE(rewritten.ok());
  // One rewrite through a derived table leaves facts for the single registered policy.
  EXPECT_EQ(rewriter.derived_policy_facts().size(), 1u);
  rewriter.register_policy(policy_from_text(remove_policy("orders", "COUNT(DISTINCT orders.cid) >= 3")));
  // Registering a second policy empties the kept facts rather than adding to them.
  EXPECT_EQ(rewriter.derived_policy_facts().size(), 0u);
  ASSERT_TRUE(rewriter.rewrite(sql).ok());
  // Rewriting again rebuilds facts for both policies, giving two entries.
  EXPECT_EQ(rewriter.derived_policy_facts().size(), 2u);
  rewriter.register_user_aggregate("my_sum", std::nullopt, sql::AggregateClassification::distributive_inline);
  EXPECT_EQ(rewriter.derived_policy_facts().size(), 0u);
}

// ---- Kept facts rewrite exactly as facts read anew

// The whole propagation of `sql`'s block, planned with `facts` (or reading every constraint
// when null).
std::string propagate(const QuorvelRewriter& rewriter, const std::string& sql,
                      PolicyFactsCache<DerivedPolicyFacts>* facts) {
  // A null `facts` makes the helper read every constraint itself, which gives the baseline the
  // cached runs are compared with.
  return testing::propagated_block(rewriter.policy_store(), rewriter.aggregate_registry(), sql, facts);
}

TEST(PolicyFactsCache, DerivedPlansWithKeptFactsMatchPlansReadingEachConstraint) {
  const std::vector<std::string> queries = {
      "SELECT d.region, SUM(d.amount) FROM (SELECT o.region, o.qty FROM orders AS o) AS d GROUP BY d.region",
      "SELECT d.region, COUNT(*) FROM (SELECT region, qty, supplier, price FROM orders) AS d GROUP BY d.region",
      "SELECT d.r, MAX(d.q) FROM (SELECT * FROM orders) AS d (r, q) GROUP BY d.r",
  };
  // Counts cases whose propagated text is not "none", so the test can require that the shapes
  // reach real plans.
  size_t planned = 0;
  for (const std::string& constraint : constraint_shapes("orders")) {
    for (const std::string& query : queries) {
      SCOPED_TRACE(constraint + " / " + query);
      QuorvelRewriter rewriter;
      rewriter.register_policy(policy_from_text(remove_policy("orders", constraint)));
      const std::string read = propagate(rewriter, query, nullptr);
      PolicyFactsCache<DerivedPolicyFacts> cache;
      EXPECT_EQ(propagate(rewriter, query, &cache), read);  // made
      EXPECT_EQ(propagate(rewriter, query, &cache), read);  // kept
      // With one policy registered the cache holds at most one entry; it may hold none when the
      // block needs no facts.
      EXPECT_LE(cache.size(), 1u);
      if (read != "none") ++planned;
    }
  }
  // The table reaches planned propagations and refusals, not only blocks left alone.
  EXPECT_GE(planned, 6u);
}

// Pairs the rewritten SQL text with the extra filters, so a single equality compares both.
struct InOutcome {
  std::string sql;
  std::vector<ExtraVktFilter> filters;
  bool operator==(const InOutcome&) const = default;
};

InOutcome rewrite_in(const QuorvelRewriter& rewriter, const std::string& sql) {
  sql_syntax::AstStatement statement = testing::statement(sql);
  auto& block = *statement.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
  // Calls the IN rewrite directly on the statement's outer select block, which it edits in place
  // before the text is read back.
  auto joined = rewriter.rewrite_in_subqueries_as_joins_impl(block);
  // An error becomes the outcome's text, so a failing rewrite must also fail the same way on every
  // run.
  if (!joined.ok()) return {"error: " + joined.error().to_string(), {}};
  return {sql_text(statement), joined.value().filters};
}

TEST(PolicyFactsCache, InJoinsWithKeptFactsMatchJoinsReadingEachConstraint) {
  const std::vector<std::string> queries = {
      "SELECT o.id FROM orders AS o WHERE o.amount > 0 AND o.id IN (SELECT order_ref FROM items WHERE items.qty > 1)",
      "SELECT o.id FROM orders AS o, customers AS c WHERE c.id IN (SELECT i.cid FROM items AS i) AND o.cid = c.id",
      "SELECT id FROM orders WHERE id IN (SELECT order_ref FROM items GROUP BY order_ref)",
  };
  size_t joined = 0;
  for (const std::string& constraint : constraint_shapes("items")) {
    for (const std::string& query : queries) {
      SCOPED_TRACE(constraint + " / " + query);
      QuorvelRewriter rewriter;
      rewriter.register_policy(policy_from_text(remove_policy("items", constraint)));
      const InOutcome first = rewrite_in(rewriter, query);  // made
      EXPECT_EQ(rewrite_in(rewriter, query), first);        // kept
      // A rewriter whose kept facts were dropped reads the constraint again.
      rewriter.register_policy(policy_from_text(remove_policy("unrelated", "unrelated.v > 0")));
      // The third run, after kept facts are dropped, must still equal the first.
      EXPECT_EQ(rewrite_in(rewriter, query), first);
      // Counts cases where the IN rewrite produced extra filters.
      if (!first.filters.empty()) ++joined;
    }
  }
  // At least 6 of the 27 cases must yield filters, so the comparison covers real joins and not
  // only rewrites that were left alone.
  EXPECT_GE(joined, 6u);
}

}  // namespace
}  // namespace quorvel::rewriter
