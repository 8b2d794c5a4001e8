/*
 * Tests that policies spanning several sources are split into one part per source when a LEFT JOIN
 * can null one side, and that otherwise they are carried whole or no split is returned at all.
 * NullableSplitStore registers specs in a PolicyStore, parses a query into statement_, and calls
 * the store-level split with the select block's direct tables. Results are compared through the
 * parts and origins fixtures, which reduce entries to their sources with constraint text, and to
 * origin ids. Some tests also call split_policy_by_source_local_conjuncts directly, to compare
 * stored conjuncts with computed ones.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "tests/cpp/source_sets/split_fixtures.h"
#include "quorvel-core/policy_store/branch.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/policy/source_conjuncts.h"
#include "quorvel-core/sql/conjuncts.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/source_sets/split.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/printer.h"
#include "tests/cpp/policy_store/same_entry.h"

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

// Builds a PolicyIr through the shared fixture with no extra argument; the set-split tests pass a
// description as well.
PolicyIr make(Spec spec) { return split_fixtures::make_policy(std::move(spec)); }


const std::string kOrders = "count(DISTINCT orders.id) > 3";
const std::string kUsers = "count(DISTINCT users.id) > 5";
// orders is the preserved side and users the side the LEFT JOIN can null-extend.
const std::string kLeftJoin = "SELECT * FROM orders o LEFT JOIN users u ON o.uid = u.id";

class NullableSplitStore {
 public:
  // Ids come out as 0, 1, 2… in registration order, which the origin and deactivate checks below
  // rely on.
  policy_store::PolicyId add(Spec spec) { return store_.register_maybe_parsed(make(std::move(spec)), std::nullopt); }

  std::optional<std::vector<policy_store::BranchPolicyEntry>> split(const std::string& sql,
                                                                    const names::TableKey* sink = nullptr) {
    auto stmt = sql::parse_query(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    // The statement is kept in a member because the block reference and the scope point into it,
    // and a test rereads it after split returns; each call replaces the previous one.
    statement_ = std::move(stmt).value();
    // Assumes the query body is a plain select block; nothing checks the casts.
    const auto& block = *statement_.as<AstQuery>()->body->as<AstSelectBlock>();
    // The block's direct tables, as the rewriter passes them.
    const sql::TableScope scope = sql::TableScope::from_select(block);
    // A null sink means no sink table; nullopt means no policy needed splitting.
    return split_select_policies_for_nullable_joins_for_store(store_, block, scope.direct_tables, sink);
  }

  policy_store::PolicyStore store_;
  AstStatement statement_;
};

// Protected inheritance lets the tests call add and split and reach store_ and statement_
// directly.
class NullableSplit : public ::testing::Test, protected NullableSplitStore {};

TEST_F(NullableSplit, OrdersLeftJoinUsers) {
  add({{"orders", "users"}, kOrders + " AND " + kUsers});
  const auto entries = split(kLeftJoin);
  ASSERT_TRUE(entries.has_value());
  // The two-source policy becomes one part per source, each holding only its own conjunct.
  EXPECT_EQ(parts(*entries), (std::vector<Part>{{{"orders"}, kOrders}, {{"users"}, kUsers}}));
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.record().zvk().on_fail.is_remove());
    EXPECT_FALSE(e.record().zvk().sink.has_value());
  }
}

// The parts compiled at registration are the very parts the split makes from the stored
// conjuncts, and a branch store registers them as it registers those.
TEST_F(NullableSplit, PartsCompiledAtRegistrationMatchTheSplitOnes) {
  // The second spec lists orders and Orders, so it yields three parts, one per name. With the two
  // parts of the first spec that makes the five entries checked below.
  const std::vector<Spec> specs = {
      {{"orders", "users"}, kOrders + " AND " + kUsers},
      {{"orders", "Orders", "users"}, "sum(orders.total) < 100 AND max(users.age) <= 90"},
  };
  for (const Spec& spec : specs) add(spec);
  const auto from_store = split(kLeftJoin);
  ASSERT_TRUE(from_store.has_value());

  const auto& block = *statement_.as<AstQuery>()->body->as<AstSelectBlock>();
  const sql::TableScope scope = sql::TableScope::from_select(block);
  std::vector<policy_store::BranchPolicyEntry> from_split;
  for (policy_store::PolicyId id : store_.ids()) {
    const policy_store::CompiledPolicy& entry = *store_.entry(id);
    // Registration compiled one branch part per listed source name.
    ASSERT_EQ(entry.branch_parts.size(), entry.policy.zvk().sources.size());
    // Only the stored conjuncts are passed, with no expression, so this is the stored path.
    auto made = split_policy_by_source_local_conjuncts(entry.policy, &*entry.source_local_conjuncts, nullptr,
                                                       scope.direct_tables);
    ASSERT_TRUE(made.has_value());
    for (policy_store::BranchPolicyEntry& part : *made) {
      // The direct split has no policy id, so each part is stamped with its id to line up with the
      // store-made entries.
      part.origin_id = id;
      from_split.push_back(std::move(part));
    }
  }
  EXPECT_EQ(parts(*from_store), parts(from_split));
  ASSERT_EQ(from_store->size(), 5u);
  // Store-made entries carry an unchanged pointer and the directly split ones do not, yet the
  // branch stores built from the two lists must still match entry by entry.
  for (const policy_store::BranchPolicyEntry& part : *from_store) EXPECT_NE(part.unchanged, nullptr);
  for (const policy_store::BranchPolicyEntry& part : from_split) EXPECT_EQ(part.unchanged, nullptr);

  const policy_store::PolicyStore a = policy_store::PolicyStoreView::build(store_, *from_store);
  const policy_store::PolicyStore b = policy_store::PolicyStoreView::build(store_, std::move(from_split));
  ASSERT_EQ(a.entries().size(), b.entries().size());
  for (policy_store::PolicyId id : a.ids()) policy_store::testing::expect_same_entry(*a.entry(id), *b.entry(id));
}

// No split: an inner join nullifies nothing, single-source policies need no split, and a policy
// whose sources are not all read is no candidate.
TEST(NullableSplitNone, GivesNone) {
  // Each case gives the policies to register in a fresh store and the query to split.
  struct Case {
    std::vector<Spec> policies;
    std::string sql;
  };
  const Case cases[] = {
      {{{{"orders", "users"}, kOrders + " AND " + kUsers}}, "SELECT * FROM orders o JOIN users u ON o.uid = u.id"},
      {{{{"orders"}, kOrders}, {{"users"}, kUsers}}, kLeftJoin},
      {{{{"payments", "users"}, "count(*) > 1"}}, kLeftJoin},
  };
  for (const Case& c : cases) {
    // A fresh store per case keeps one case's policies out of the next.
    NullableSplitStore fixture;
    for (const Spec& spec : c.policies) fixture.add(spec);
    EXPECT_FALSE(fixture.split(c.sql).has_value()) << c.sql;
  }
}

TEST_F(NullableSplit, CrossConjunctStaysWhole) {
  // A conjunct naming both sources cannot be placed on one side. When it is the only policy
  // nothing splits, so the result is nullopt.
  add({{"orders", "users"}, "orders.region = users.region"});
  EXPECT_FALSE(split(kLeftJoin).has_value());
  add({{"orders"}, "count(*) > 1"});
  add({{"orders", "users"}, kOrders + " AND " + kUsers});
  // Once a splittable policy exists, whole policies are carried along in id order before and
  // beside its parts.
  const auto entries = split(kLeftJoin);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(parts(*entries), (std::vector<Part>{{{"orders", "users"}, "orders.region = users.region"},
                                                {{"orders"}, "count(*) > 1"},
                                                {{"orders"}, kOrders},
                                                {{"users"}, kUsers}}));
  // Both parts of policy 2 stand for it.
  EXPECT_EQ(origins(*entries), (std::vector<int64_t>{0, 1, 2, 2}));
}

TEST_F(NullableSplit, ResolutionsAndShapesThatStayWhole) {
  const std::string both = kOrders + " AND " + kUsers;
  // Each of the first six policies stays whole: three by their resolution, two by the extra spec
  // fields, and one because count(*) names no source. Together they still give no split.
  add({{"orders", "users"}, both, Resolution::udf("f")});
  add({{"orders", "users"}, both, Resolution::relation_udf("f")});
  add({{"orders", "users"}, both, Resolution::ui()});
  add({{"orders", "users"}, both, Resolution::remove(), std::nullopt, {"users"}});
  add({{"orders", "users"}, both, Resolution::remove(), std::nullopt, {}, true});
  add({{"orders", "users"}, "count(*) > 100 AND " + kUsers});
  EXPECT_FALSE(split(kLeftJoin).has_value());
  // A kill resolution allows the split and is kept on the parts.
  add({{"orders", "users"}, both, Resolution::kill()});
  const auto entries = split(kLeftJoin);
  ASSERT_TRUE(entries.has_value());
  // Eight entries: six whole policies plus the two parts of the kill policy.
  ASSERT_EQ(entries->size(), 8u);
  EXPECT_EQ(parts(*entries).back(), (Part{{"users"}, kUsers}));
  EXPECT_TRUE(entries->back().record().zvk().on_fail.is_kill());
}

// A deactivated policy is neither split nor carried whole, and one that would split decides
// nothing once deactivated.
TEST_F(NullableSplit, DeactivatedPoliciesAreLeftOut) {
  add({{"orders"}, "count(*) > 1"});
  add({{"orders", "users"}, kOrders + " AND " + kUsers});
  add({{"orders", "users"}, "sum(orders.total) < 100 AND max(users.age) <= 90"});
  add({{"users"}, kUsers});
  // With policies 0 and 1 deactivated, only policy 2 splits and policy 3 is carried whole, giving
  // origins 2, 2, 3.
  ASSERT_TRUE(store_.deactivate(0));
  ASSERT_TRUE(store_.deactivate(1));
  auto entries = split(kLeftJoin);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(parts(*entries), (std::vector<Part>{{{"orders"}, "sum(orders.total) < 100"},
                                                {{"users"}, "max(users.age) <= 90"},
                                                {{"users"}, kUsers}}));
  EXPECT_EQ(origins(*entries), (std::vector<int64_t>{2, 2, 3}));
  // Only the single-source policy 3 is left, so nothing needs splitting.
  ASSERT_TRUE(store_.deactivate(2));
  EXPECT_FALSE(split(kLeftJoin).has_value());
}

TEST_F(NullableSplit, SinkPolicyIsFoundThroughTheSinkAndStaysWhole) {
  add({{"orders", "users"}, kOrders + " AND " + kUsers, Resolution::remove(), std::string("report")});
  const names::TableKey sink = names::TableKey::from_source("report");
  // The policy is picked up only because the report key is passed as sink. It stays whole, and as
  // the only policy it leaves no split.
  EXPECT_FALSE(split(kLeftJoin, &sink).has_value());
}

TEST_F(NullableSplit, SplitPolicyBySourceLocalConjunctsPaths) {
  auto statement = sql::parse_query("SELECT * FROM orders LEFT JOIN users ON true");
  ASSERT_TRUE(statement.ok());
  const sql::TableScope scope =
      sql::TableScope::from_select(*statement.value().as<AstQuery>()->body->as<AstSelectBlock>());
  // Two names with one key: the stored conjuncts give an entry per name, the computed ones one.
  const PolicyIr policy = make({{"orders", "Orders", "users"}, kOrders + " AND " + kUsers});
  auto expr = parse_constraint_expr(policy.zvk().constraint);
  ASSERT_TRUE(expr.ok());
  // Keys match the sources by position, so Orders gets the same key as orders.
  const std::vector<names::TableKey> keys = {names::TableKey::from_source("orders"),
                                             names::TableKey::from_source("orders"),
                                             names::TableKey::from_source("users")};
  const auto local = compile_source_local_conjuncts(expr.value(), keys);
  ASSERT_TRUE(local.has_value());

  const auto stored = split_policy_by_source_local_conjuncts(policy, &*local, nullptr, scope.direct_tables);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(parts(*stored), (std::vector<Part>{{{"orders"}, kOrders}, {{"Orders"}, kOrders}, {{"users"}, kUsers}}));

  // With no stored conjuncts, the parsed expression is split by key, so the two orders names
  // collapse into one part.
  const auto computed = split_policy_by_source_local_conjuncts(policy, nullptr, &expr.value(), scope.direct_tables);
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(parts(*computed), (std::vector<Part>{{{"orders"}, kOrders}, {{"users"}, kUsers}}));

  // A source outside the tables: the stored conjuncts are not used and the computed split fails.
  const sql::TableScope orders_only = sql::TableScope::from_select(
      *sql::parse_query("SELECT * FROM orders").value().as<AstQuery>()->body->as<AstSelectBlock>());
  // users is not among the tables, so neither path can place its conjunct and the call returns
  // nullopt.
  EXPECT_FALSE(split_policy_by_source_local_conjuncts(policy, &*local, nullptr, orders_only.direct_tables));
}

TEST_F(NullableSplit, DerivedRecordKeepsItsOwnAliasesAndDescription) {
  PolicyIr policy = make({{"orders", "users"}, kOrders + " AND " + kUsers});
  policy.zvk().source_aliases.insert_or_assign("o", "orders");
  policy.zvk().source_aliases.insert_or_assign("u", "users");
  policy.zvk().description = "two sources";
  policy.zvk().sink_alias = "s";
  auto statement = sql::parse_query(kLeftJoin);
  const sql::TableScope scope =
      sql::TableScope::from_select(*statement.value().as<AstQuery>()->body->as<AstSelectBlock>());
  // Both conjunct inputs are null and the policy still splits into two parts.
  const auto entries = split_policy_by_source_local_conjuncts(policy, nullptr, nullptr, scope.direct_tables);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  const auto& users = (*entries)[1].policy.zvk();
  // The users part keeps only the alias that points at users. It keeps the shared description and
  // sink alias and has no required sources.
  EXPECT_EQ(users.source_aliases, (policy::TextMap{{"u", "users"}}));
  EXPECT_EQ(users.description, std::optional<std::string>("two sources"));
  EXPECT_EQ(users.sink_alias, std::optional<std::string>("s"));
  EXPECT_TRUE(users.required_sources.empty());
}

}  // namespace
}  // namespace quorvel::source_sets
