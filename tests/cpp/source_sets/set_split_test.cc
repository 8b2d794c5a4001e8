/*
 * Tests splitting policies across the two bodies of a set operation such as UNION, at three
 * levels. It covers the key-level check policy_requires_set_split, the per-policy
 * split_policy_for_set_branches, and the store-level functions that decide whether a split is
 * needed, build left and right entry lists with origin ids, and filter candidate ids. keys builds
 * an ordered key set for the tables a branch reads. SetOp keeps a parsed statement alive and
 * exposes its two bodies. Every policy here gets the description "kept", so tests can check that
 * parts carry it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/policy/policy_record.h"
#include "tests/cpp/source_sets/split_fixtures.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/policy/source_conjuncts.h"
#include "quorvel-core/sql/conjuncts.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/source_sets/rewrites.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/source_tables.h"
#include "sql-syntax/printer.h"

namespace quorvel::source_sets {
namespace {

using namespace sql_syntax;
using policy::PolicyIr;
using policy::Resolution;
using policy::compile_source_local_conjuncts;
using sql::parse_constraint_expr;
using split_fixtures::Texts;

using split_fixtures::Spec;
using split_fixtures::Part;
using split_fixtures::parts;
using split_fixtures::origins;

// The second argument becomes each policy's description, which the ConjunctsGoToTheirSide test
// reads back as "kept".
PolicyIr make(Spec spec) { return split_fixtures::make_policy(std::move(spec), "kept"); }

// Repeated names collapse into one key because the result is a set.
sql::OrderedTableKeySet keys(const Texts& names) {
  sql::OrderedTableKeySet out;
  for (const std::string& name : names) out.insert(names::TableKey::from_source(name));
  return out;
}

// A set operation's two bodies.
struct SetOp {
  // The statement is owned here so that references from left and right stay valid as long as the
  // SetOp lives.
  AstStatement statement;
  // Assumes the query body is a set operation; the casts are not checked.
  const AstQueryBody& left() const { return *statement.as<AstQuery>()->body->as<AstSetOperation>()->left; }
  const AstQueryBody& right() const { return *statement.as<AstQuery>()->body->as<AstSetOperation>()->right; }
};

SetOp set_op(const std::string& sql) {
  auto stmt = sql::parse_query(sql);
  // A parse failure is reported, but value() is still taken.
  EXPECT_TRUE(stmt.ok()) << sql;
  return SetOp{std::move(stmt).value()};
}

const std::string kUnion = "SELECT id FROM orders UNION SELECT id FROM refunds";
const std::string kOrders = "count(DISTINCT orders.id) > 10";
const std::string kRefunds = "count(DISTINCT refunds.id) > 2";


TEST(PolicyRequiresSetSplit, KeyRules) {
  const PolicyIr ab = make({{"a", "b"}, "count(*) > 1"});
  // a is read only on the left and b only on the right, so the policy must split.
  EXPECT_TRUE(policy_requires_set_split(ab, keys({"a"}), keys({"b"})));
  // Both sources read on the left and none on the right still counts as needing a split.
  EXPECT_TRUE(policy_requires_set_split(ab, keys({"a", "b"}), keys({"c"})));
  // Read on both sides: no split; a source read nowhere: no split; one key: no split.
  EXPECT_FALSE(policy_requires_set_split(ab, keys({"a", "b"}), keys({"a", "b", "c"})));
  EXPECT_FALSE(policy_requires_set_split(ab, keys({"a"}), keys({"c"})));
  EXPECT_FALSE(policy_requires_set_split(make({{"Orders", "orders"}, "true"}), keys({"orders"}), keys({"x"})));
  EXPECT_FALSE(policy_requires_set_split(make({{"a"}, "true"}), keys({"a"}), keys({"b"})));
}

TEST(SplitPolicyForSetBranches, ConjunctsGoToTheirSide) {
  const auto split = split_policy_for_set_branches(make({{"orders", "refunds"}, kOrders + " AND " + kRefunds}),
                                                   nullptr, keys({"orders"}), keys({"refunds"}));
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->left.size(), 1u);
  ASSERT_EQ(split->right.size(), 1u);
  EXPECT_EQ(split->left[0].zvk().sources, Texts{"orders"});
  EXPECT_EQ(split->left[0].zvk().constraint, kOrders);
  EXPECT_EQ(split->right[0].zvk().sources, Texts{"refunds"});
  EXPECT_EQ(split->right[0].zvk().constraint, kRefunds);
  EXPECT_EQ(split->left[0].zvk().description, std::optional<std::string>("kept"));
}

TEST(SplitPolicyForSetBranches, SourcelessConjunctGoesToBothInOrder) {
  auto expr = parse_constraint_expr(kOrders + " AND count(*) > 100 AND " + kRefunds);
  ASSERT_TRUE(expr.ok());
  // When an expression is passed it is split instead of the policy's constraint text, which is why
  // that text can be junk here.
  const auto split = split_policy_for_set_branches(make({{"orders", "refunds"}, "ignored text"}), &expr.value(),
                                                   keys({"orders"}), keys({"refunds"}));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->left[0].zvk().constraint, kOrders + " AND count(*) > 100");
  // count(*) names no source, so it goes to both sides and keeps its place among the conjuncts.
  EXPECT_EQ(split->right[0].zvk().constraint, "count(*) > 100 AND " + kRefunds);
}

TEST(SplitPolicyForSetBranches, Refusals) {
  const Texts sources = {"orders", "refunds"};
  const std::string both = kOrders + " AND " + kRefunds;
  const std::vector<PolicyIr> refused = {
      make({sources, both + " AND orders.region = refunds.region"}),
      make({sources, both, Resolution::remove(), std::string("sink")}),
      make({sources, both, Resolution::remove(), std::nullopt, {"orders"}}),
      make({sources, both, Resolution::remove(), std::nullopt, {}, true}),
      make({sources, both, Resolution::udf("f")}),
      make({sources, both, Resolution::relation_udf("f")}),
      make({sources, both, Resolution::ui()}),
      // A conjunct on a source neither branch reads.
      make({{"orders", "refunds", "missing"}, both + " AND count(DISTINCT missing.id) > 1"}),
      make({sources, "sum(("}),
  };
  for (const PolicyIr& p : refused) {
    EXPECT_FALSE(split_policy_for_set_branches(p, nullptr, keys({"orders"}), keys({"refunds"})).has_value())
        << p.zvk().constraint;
  }
  // Kill is the non-remove resolution that still splits.
  EXPECT_TRUE(split_policy_for_set_branches(make({sources, both, Resolution::kill()}), nullptr, keys({"orders"}),
                                            keys({"refunds"}))
                  .has_value());
}

TEST(SplitPolicyForSetBranches, SideWithoutSourcesGetsNothing) {
  // Left reads a and b, right only c: a constraint naming no source splits to the left alone.
  const auto split =
      split_policy_for_set_branches(make({{"a", "b"}, "count(*) > 1"}), nullptr, keys({"a", "b"}), keys({"c"}));
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->left.size(), 1u);
  // The left part keeps both sources of the policy.
  EXPECT_EQ(split->left[0].zvk().sources, (Texts{"a", "b"}));
  EXPECT_TRUE(split->right.empty());
}

class StoreSplit : public ::testing::Test {
 protected:
  policy_store::PolicyId add(Spec spec) { return store_.register_maybe_parsed(make(std::move(spec)), std::nullopt); }
  policy_store::PolicyStore store_;
};

TEST_F(StoreSplit, OrdersRefundsUnion) {
  // Both halves come from policy 0, so each side reports origin 0.
  add({{"orders", "refunds"}, kOrders + " AND " + kRefunds});
  const SetOp op = set_op(kUnion);
  EXPECT_TRUE(set_operation_requires_cross_source_policies_for_store(store_, op.left(), op.right()));
  const auto entries = split_set_operation_policies_for_store(store_, op.left(), op.right());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(parts(entries->left), (std::vector<Part>{{{"orders"}, kOrders}}));
  EXPECT_EQ(parts(entries->right), (std::vector<Part>{{{"refunds"}, kRefunds}}));
  EXPECT_EQ(origins(entries->left), (std::vector<int64_t>{0}));
  EXPECT_EQ(origins(entries->right), (std::vector<int64_t>{0}));
}

TEST_F(StoreSplit, OneUnsplittablePolicyDropsEverything) {
  add({{"orders"}, "count(*) > 1"});
  add({{"orders", "refunds"}, kOrders + " AND " + kRefunds});
  // The cross-source conjunct makes policy 2 unsplittable, and the whole result becomes nullopt
  // even though the other policies are fine.
  add({{"orders", "refunds"}, kOrders + " AND orders.region = refunds.region"});
  const SetOp op = set_op(kUnion);
  EXPECT_FALSE(split_set_operation_policies_for_store(store_, op.left(), op.right()).has_value());
}

TEST_F(StoreSplit, RefusedResolutionsDropEverything) {
  add({{"orders", "refunds"}, kOrders + " AND " + kRefunds, Resolution::udf("f")});
  const SetOp op = set_op(kUnion);
  EXPECT_FALSE(split_set_operation_policies_for_store(store_, op.left(), op.right()).has_value());
}

TEST_F(StoreSplit, WholePoliciesGoToBothSidesInIdOrder) {
  add({{"orders"}, "count(*) > 1"});
  // Single-source policies go whole to both sides, and policy 1 is split between them, all in id
  // order.
  add({{"orders", "refunds"}, kOrders + " AND " + kRefunds});
  add({{"refunds"}, "count(*) > 2"});
  const SetOp op = set_op(kUnion);
  const auto entries = split_set_operation_policies_for_store(store_, op.left(), op.right());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(parts(entries->left), (std::vector<Part>{{{"orders"}, "count(*) > 1"},
                                                      {{"orders"}, kOrders},
                                                      {{"refunds"}, "count(*) > 2"}}));
  EXPECT_EQ(parts(entries->right), (std::vector<Part>{{{"orders"}, "count(*) > 1"},
                                                       {{"refunds"}, kRefunds},
                                                       {{"refunds"}, "count(*) > 2"}}));
  // Whole policies and split parts both name the candidate they stand for.
  EXPECT_EQ(origins(entries->left), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(origins(entries->right), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(StoreSplit, BothBranchesReadAllSources) {
  add({{"a", "b"}, "count(DISTINCT a.id) > 1 AND count(DISTINCT b.id) > 1"});
  // The two bodies name a and b in different orders and joins, yet both read both sources.
  const SetOp op = set_op("SELECT * FROM a JOIN b ON true UNION SELECT * FROM b, a");
  // No split is needed, so each side gets the same whole policy.
  EXPECT_FALSE(set_operation_requires_cross_source_policies_for_store(store_, op.left(), op.right()));
  const auto entries = split_set_operation_policies_for_store(store_, op.left(), op.right());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->left.size(), 1u);
  ASSERT_EQ(entries->right.size(), 1u);
  EXPECT_EQ(entries->left[0].policy, entries->right[0].policy);
  EXPECT_EQ(entries->left[0].policy.zvk().sources, (Texts{"a", "b"}));
}

TEST_F(StoreSplit, LeftReadsBothRightReadsNeither) {
  const SetOp op = set_op("SELECT * FROM a JOIN b ON true UNION SELECT * FROM c");
  // The constraint names a and b, none of them on the right: whole to both sides.
  add({{"a", "b"}, "count(DISTINCT a.id) > 1 AND count(DISTINCT b.id) > 1"});
  auto entries = split_set_operation_policies_for_store(store_, op.left(), op.right());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(parts(entries->left), (std::vector<Part>{{{"a", "b"}, "count(DISTINCT a.id) > 1 AND count(DISTINCT b.id) > 1"}}));
  EXPECT_EQ(parts(entries->right), parts(entries->left));

  // A constraint naming no source is split: all conjuncts left, nothing right.
  policy_store::PolicyStore second;
  second.register_maybe_parsed(make({{"a", "b"}, "count(*) > 1"}), std::nullopt);
  entries = split_set_operation_policies_for_store(second, op.left(), op.right());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(parts(entries->left), (std::vector<Part>{{{"a", "b"}, "count(*) > 1"}}));
  EXPECT_TRUE(entries->right.empty());
}

TEST_F(StoreSplit, SingleSourcePoliciesAndEmptyBranchesNeedNoSplit) {
  add({{"orders"}, "count(*) > 1"});
  add({{"refunds"}, "count(*) > 1"});
  const SetOp op = set_op(kUnion);
  // Single-source policies alone never call for a split; adding the two-source policy does.
  EXPECT_FALSE(set_operation_requires_cross_source_policies_for_store(store_, op.left(), op.right()));
  add({{"orders", "refunds"}, kOrders + " AND " + kRefunds});
  EXPECT_TRUE(set_operation_requires_cross_source_policies_for_store(store_, op.left(), op.right()));
  const SetOp values = set_op("SELECT id FROM orders UNION VALUES (1)");
  // The VALUES body reads no table, so the two-source policy needs no split there.
  EXPECT_FALSE(set_operation_requires_cross_source_policies_for_store(store_, values.left(), values.right()));
}

TEST_F(StoreSplit, DeactivatedPoliciesAreIgnored) {
  const auto id = add({{"orders", "refunds"}, kOrders + " AND orders.region = refunds.region"});
  const SetOp op = set_op(kUnion);
  EXPECT_TRUE(set_operation_requires_cross_source_policies_for_store(store_, op.left(), op.right()));
  ASSERT_TRUE(store_.deactivate(id));
  // Once the only policy is deactivated, no split is needed, and the split returns two empty lists
  // rather than nullopt.
  EXPECT_FALSE(set_operation_requires_cross_source_policies_for_store(store_, op.left(), op.right()));
  const auto entries = split_set_operation_policies_for_store(store_, op.left(), op.right());
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->left.empty() && entries->right.empty());
}

TEST_F(StoreSplit, CollectActiveCandidateIds) {
  add({{"a"}, "true"});
  const auto second = add({{"b"}, "true"});
  add({{"c"}, "true"});
  store_.deactivate(second);
  const std::vector<policy_store::PolicyId> ids = {2, 0, 1, 9, 2};
  // From {2, 0, 1, 9, 2}, the deactivated id 1 and the unregistered id 9 are dropped. Order and
  // the repeated 2 are kept, giving {2, 0, 2}.
  EXPECT_EQ(collect_active_candidate_ids(ids, store_), (std::vector<policy_store::PolicyId>{2, 0, 2}));
}

}  // namespace
}  // namespace quorvel::source_sets
