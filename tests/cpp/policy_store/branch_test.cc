/*
 * Tests for building a branch store. PolicyStoreView::build takes a base store and a list of
 * BranchPolicyEntry values and returns a new PolicyStore that holds only those entries, numbered
 * from zero in list order. The new store shares the base's interned table keys and constraint
 * texts, while names first met in the branch are added only to the branch. branch_entry and
 * whole_branch_entry make entries from a base store and an optional origin id; they choose which
 * expression to carry and link the origin when the record is unchanged. The tests check that each
 * branch entry is compiled as registering its text would compile it, and that the base is left
 * untouched.
 */
#include "quorvel-core/policy_store/branch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/render.h"
#include "sql-syntax/printer.h"
#include "tests/cpp/policy_store/same_entry.h"
#include "tests/cpp/policy_store/store_fixtures.h"

namespace quorvel::policy_store {
namespace {

using names::TableKey;
using policy::Resolution;
using testing::make_policy;
using testing::table_keys;
using Ids = std::vector<PolicyId>;

// Parses a test constraint and unwraps the result; callers pass only text that parses.
sql_syntax::AstExpr expr(std::string_view text) { return sql::parse_projection_expr(text, sql::constraint_dialect()).value(); }

BranchPolicyEntry entry_of(testing::PolicyFields fields) {
  // Copied before fields is moved into make_policy, so the text is not read from a moved-from
  // object.
  std::string text = fields.constraint;
  return BranchPolicyEntry{make_policy(std::move(fields)), expr(text), std::nullopt};
}

TEST(BranchStore, EmptyListGivesAnEmptyStore) {
  PolicyStore base;
  base.register_maybe_parsed(make_policy({.sources = {"orders"}}), std::nullopt);
  base.register_maybe_parsed(make_policy({}), std::nullopt);
  // The base holds two policies but the list is empty, so every index and count in the branch is
  // empty.
  const PolicyStore branch = PolicyStoreView::build(base, {});
  EXPECT_TRUE(branch.entries().empty());
  EXPECT_TRUE(branch.ids().empty());
  EXPECT_TRUE(branch.candidate_by_source().empty());
  EXPECT_TRUE(branch.candidate_unscoped().empty());
  EXPECT_TRUE(branch.candidate_source_sets().indexes().empty());
  EXPECT_EQ(branch.active_count(), 0u);
  EXPECT_EQ(branch.remove_count(), 0u);
  const std::vector<TableKey> o = table_keys({"orders"});
  EXPECT_TRUE(branch.candidate_ids_for_tables(o).empty());
  EXPECT_TRUE(branch.enforcement_candidate_lookup(o).iter().collect().empty());
  EXPECT_TRUE(branch.candidate_ids_for_delete_lookup(std::nullopt, nullptr).empty());
  // The interners come along.
  EXPECT_EQ(branch.table_keys().size(), base.table_keys().size());
  EXPECT_EQ(branch.constraint_texts().size(), base.constraint_texts().size());
}

TEST(BranchStore, RegistersEntriesInListOrderFromIdZero) {
  PolicyStore base;
  // Five base policies, so a branch numbering from zero can be told apart from one continuing at
  // id 5.
  for (int i = 0; i < 5; ++i) base.register_maybe_parsed(make_policy({.sources = {"x"}}), std::nullopt);
  std::vector<BranchPolicyEntry> entries;
  entries.push_back(entry_of({.sources = {"orders"}, .constraint = "count(*) > 1"}));
  // Two identical entries are both registered; they get separate ids and equal records.
  entries.push_back(entry_of({.sources = {"orders"}, .constraint = "count(*) > 1"}));
  entries.push_back(entry_of({.sources = {"orders", "customers"}, .constraint = "max(orders.a) < 2"}));
  const PolicyStore branch = PolicyStoreView::build(base, std::move(entries));
  ASSERT_EQ(branch.entries().size(), 3u);
  for (PolicyId id = 0; id < 3; ++id) {
    EXPECT_EQ(branch.entry(id)->id, id);
    EXPECT_TRUE(branch.entry(id)->active);
  }
  EXPECT_EQ(branch.entry(0)->policy, branch.entry(1)->policy);
  EXPECT_EQ(branch.ids(), (Ids{0, 1, 2}));
  EXPECT_EQ(branch.active_count(), 3u);
  // All three entries use the default resolution, and remove_count reports three.
  EXPECT_EQ(branch.remove_count(), 3u);
  EXPECT_EQ(branch.candidate_ids_for_tables(table_keys({"orders", "customers"})), (Ids{0, 1, 2}));
  // Building the branch adds nothing to the base.
  EXPECT_EQ(base.entries().size(), 5u);
}

TEST(BranchStore, SharesInternedNamesOneWay) {
  PolicyStore base;
  base.register_maybe_parsed(make_policy({.sources = {"Orders"}, .constraint = "count(*) > 1"}), std::nullopt);
  const size_t base_tables = base.table_keys().size();
  const size_t base_texts = base.constraint_texts().size();

  std::vector<BranchPolicyEntry> entries;
  // ORDERS differs from the base's Orders only in case, and it resolves to the very same interned
  // key object; the identical constraint text reuses the base's text object too.
  entries.push_back(entry_of({.sources = {"ORDERS"}, .constraint = "count(*) > 1"}));
  // Both the table name and the constraint text are new to the base.
  entries.push_back(entry_of({.sources = {"fresh"}, .constraint = "count(*) > 7"}));
  PolicyStore branch = PolicyStoreView::build(base, std::move(entries));

  EXPECT_TRUE(branch.entry(0)->source_keys[0].shared().same_object(base.entry(0)->source_keys[0].shared()));
  EXPECT_TRUE(branch.entry(0)->constraint->text.same_object(base.entry(0)->constraint->text));
  EXPECT_TRUE(branch.intern_table_key("orders").shared().same_object(base.entry(0)->source_keys[0].shared()));
  // Names first met in the branch stay there.
  EXPECT_EQ(base.table_keys().size(), base_tables);
  EXPECT_EQ(base.constraint_texts().size(), base_texts);
  // fresh is interned in the branch's own table; the base's table does not gain it.
  EXPECT_FALSE(base.table_keys().contains("fresh"));
  EXPECT_TRUE(branch.table_keys().contains("fresh"));
  EXPECT_EQ(branch.constraint_texts().size(), base_texts + 1);
}

TEST(BranchStore, RewritesTheShorthandInTheTextAndKeepsTheGivenExpression) {
  std::vector<BranchPolicyEntry> entries;
  // The policy text uses the UNIQUE shorthand, while the given expression is a different
  // constraint, so each field shows which source it came from.
  entries.push_back(BranchPolicyEntry{make_policy({.sources = {"orders"}, .constraint = "UNIQUE orders.id"}),
                                      expr("count(orders.id) > 0"), std::nullopt});
  const PolicyStore branch = PolicyStoreView::build(PolicyStore(), std::move(entries));
  const CompiledPolicy& entry = *branch.entry(0);
  EXPECT_EQ(entry.policy.zvk().constraint, "(COUNT(DISTINCT orders.id) = 1)");
  EXPECT_EQ(entry.constraint->text.view(), "(COUNT(DISTINCT orders.id) = 1)");
  EXPECT_EQ(sql::render_expr(entry.constraint->expr), "count(orders.id) > 0");
  // The threshold is read from the rewritten text (a parenthesised comparison has none), not
  // from the expression (which would give count(orders.id) > 0).
  EXPECT_FALSE(entry.threshold.has_value());
}

TEST(BranchStore, CompilesFlagsThresholdsConjunctsAndPlansPerResolution) {
  const std::string two = "count(DISTINCT a.x) > 3 AND count(DISTINCT b.y) > 5";
  std::vector<BranchPolicyEntry> entries;
  // Entry 0 resolves by kill; the others keep the default resolution.
  entries.push_back(entry_of({.sources = {"t"}, .constraint = "count(*) > 3", .on_fail = Resolution::kill()}));
  entries.push_back(entry_of({.sources = {"t"}, .constraint = "count(*) > 3"}));
  entries.push_back(entry_of({.sources = {"a", "b"}, .constraint = two}));
  entries.push_back(entry_of({.sources = {"a", "b"}, .constraint = two, .sink = "s"}));
  entries.push_back(entry_of({.sources = {"a", "b"}, .constraint = two, .dimension_tables = {"d"}}));
  // Entry 5 shares source t with entry 1 and mixes median with sum.
  entries.push_back(entry_of({.sources = {"t"}, .constraint = "median(t.v) > 1 AND sum(t.w) > 0"}));
  const PolicyStore branch = PolicyStoreView::build(PolicyStore(), std::move(entries));

  const CompiledPolicy& kill = *branch.entry(0);
  EXPECT_FALSE(kill.join_pushdown);
  EXPECT_FALSE(kill.threshold.has_value());
  // kill_or_udf_count counts entry 0 alone.
  EXPECT_EQ(branch.kill_or_udf_count(), 1u);

  const CompiledPolicy& remove = *branch.entry(1);
  EXPECT_TRUE(remove.join_pushdown);
  ASSERT_TRUE(remove.threshold.has_value());
  EXPECT_EQ(remove.threshold->bound, 3.0);
  // Entries 1 and 5 are single-source policies on t with the default resolution; entry 0 is left
  // out because it resolves by kill.
  EXPECT_EQ(branch.join_pushdown_candidates(TableKey::from_source("t")), (Ids{1, 5}));

  const CompiledPolicy& split = *branch.entry(2);
  // Each conjunct of entry 2 names a single source, so the constraint is split into per-source
  // pairs kept in constraint order.
  ASSERT_TRUE(split.source_local_conjuncts.has_value());
  ASSERT_EQ(split.source_local_conjuncts->size(), 2u);
  EXPECT_EQ((*split.source_local_conjuncts)[0].first.text(), "a");
  EXPECT_EQ(sql::render_expr((*split.source_local_conjuncts)[0].second), "count(DISTINCT a.x) > 3");
  EXPECT_EQ((*split.source_local_conjuncts)[1].first.text(), "b");
  EXPECT_EQ(sql::render_expr((*split.source_local_conjuncts)[1].second), "count(DISTINCT b.y) > 5");
  EXPECT_EQ(testing::key_texts(split.referenced_source_keys), (std::vector<std::string>{"a", "b"}));

  // The same constraint with a sink (entry 3) or with a dimension table (entry 4) is not split,
  // and only the entry with a dimension table gets a dimension plan.
  EXPECT_FALSE(branch.entry(3)->source_local_conjuncts.has_value());
  EXPECT_FALSE(branch.entry(4)->source_local_conjuncts.has_value());
  EXPECT_TRUE(branch.entry(4)->dimension_plan.has_value());
  EXPECT_FALSE(split.dimension_plan.has_value());

  const policy::SemiringAnalysis& semiring = branch.entry(5)->semiring;
  EXPECT_EQ(semiring.aggregate_count, 2u);
  EXPECT_FALSE(semiring.all_distributive);
  // median is listed, as written, as the one non-distributive call; sum counts toward
  // aggregate_count but is not listed.
  EXPECT_EQ(semiring.non_distributive_calls, std::vector<std::string>{"median(t.v)"});
}

TEST(BranchEntry, PrefersTheGivenExpressionThenTheCompiledOneThenTheText) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "count(t.x) > 1"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "count(t.y) > 2"}), std::nullopt);
  // count( does not parse, so id 2 is registered without a compiled constraint.
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "count("}), std::nullopt);
  // Deactivating id 1 keeps its stored expression from being reused.
  ASSERT_TRUE(store.deactivate(1));

  struct Case {
    const char* name;
    std::optional<PolicyId> reuse;
    std::string text;
    std::optional<std::string> given;
    std::string expected;
  };
  // reuse is the origin id, text is the new record's constraint, given is a caller-supplied
  // expression, and expected is how the chosen expression renders. For example, id 0 is active and
  // compiled, so with nothing given its stored count(t.x) > 1 is used and the unparseable "(((" is
  // never read; ids 1, 2 and 9 fall back to parsing the text.
  const std::vector<Case> cases = {
      {"given, whatever the id", 0, "sum(t.z) > 0", "max(t.w) < 4", "max(t.w) < 4"},
      {"given, no id", std::nullopt, "(((", "max(t.w) < 4", "max(t.w) < 4"},
      {"active compiled id: the text is not parsed", 0, "(((", std::nullopt, "count(t.x) > 1"},
      {"inactive id", 1, "sum(t.z) > 0", std::nullopt, "sum(t.z) > 0"},
      {"uncompiled id", 2, "sum(t.z) > 0", std::nullopt, "sum(t.z) > 0"},
      {"unknown id", 9, "sum(t.z) > 0", std::nullopt, "sum(t.z) > 0"},
      {"no id", std::nullopt, "sum(t.z) > 0", std::nullopt, "sum(t.z) > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sql_syntax::AstExpr> given;
    if (c.given) given = expr(*c.given);
    const BranchPolicyEntry entry =
        branch_entry(store, c.reuse, make_policy({.sources = {"t"}, .constraint = c.text}), std::move(given));
    EXPECT_EQ(sql::render_expr(entry.expr), c.expected);
    // In every case the record keeps the new text, even when the expression came from elsewhere.
    EXPECT_EQ(entry.policy.zvk().constraint, c.text);
    // The reused id is the entry's origin, whether or not its expression was reused.
    EXPECT_EQ(entry.origin_id, c.reuse);
  }
}

TEST(BranchEntry, AnUnparseableTextWithNothingToReuseIsABrokenInvariant) {
  PolicyStore store;
  try {
    // Nothing is given and there is no origin to reuse, so the text must be parsed, and count(
    // cannot be.
    branch_entry(store, std::nullopt, make_policy({.sources = {"t"}, .constraint = "count("}), std::nullopt);
    FAIL() << "expected an invariant violation";
  } catch (const diagnostics::InvariantViolation& e) {
    const std::string text = e.what();
    // rfind at position 0 checks that the message begins with the prefix; the size check requires
    // some detail after it.
    EXPECT_EQ(text.rfind("branch policy constraint must parse: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("branch policy constraint must parse: ").size());
  }
}


// A branch entry repeating its policy unchanged is registered from the parts its origin keeps,
// and must come out exactly as registering its text and expression would make it, whatever
// judged the origin: here a PostgreSQL store and a caller's compilation, which decompose avg
// and judge aggregates differently from a branch store.
TEST(BranchStore, AnUnchangedEntryComesOutAsRegisteringItsTextWould) {
  const sql::DialectContext& postgres = sql::DialectContext::of(sql::SqlDialect::Postgres);
  PolicyStore base(postgres);
  // Each shape below is registered twice, once compiled by the store itself and once with the
  // caller's parse, so base ids 2k and 2k+1 come from the same fields.
  const std::vector<testing::PolicyFields> fields = {
      {.sources = {"t"}, .constraint = "avg(t.v) > 3"},
      {.sources = {"t"}, .constraint = "UNIQUE t.id"},
      {.sources = {"t"}, .constraint = "t.v <> 0", .on_fail = Resolution::kill()},
      {.sources = {"a", "b"}, .constraint = "count(DISTINCT a.x) > 3 AND sum(b.y) < 5"},
      {.sources = {"a", "b"}, .constraint = "count(*) >= 2", .sink = "s"},
      {.sources = {"a"}, .constraint = "d.k = a.k AND count(*) > 1", .dimension_tables = {"d"}},
      {.sources = {"t"}, .constraint = "median(t.v) > 1"},
  };
  for (const testing::PolicyFields& f : fields) {
    base.register_maybe_parsed(make_policy(f), std::nullopt);
    auto parsed = policy::parse_policy_constraint_with_registry(f.constraint, postgres.aggregates());
    ASSERT_TRUE(parsed.ok()) << f.constraint;
    base.register_maybe_parsed(make_policy(f), std::move(parsed).value());
  }
  std::vector<BranchPolicyEntry> reused;
  std::vector<BranchPolicyEntry> plain;
  std::vector<BranchPolicyEntry> referenced;
  for (PolicyId id : base.ids()) {
    // The record equals its origin's, so branch_entry links the origin entry as unchanged.
    BranchPolicyEntry entry = branch_entry(base, id, base.entry(id)->policy, std::nullopt);
    EXPECT_EQ(entry.unchanged.get(), base.entry(id));
    plain.push_back(entry);
    // plain repeats the entry with the link cleared, which makes the branch compile it from text
    // and expression; this is the baseline the other two lists are compared with.
    plain.back().unchanged = nullptr;
    // The same entry made without copying the record reads as the copy does.
    BranchPolicyEntry whole = whole_branch_entry(base, id);
    EXPECT_TRUE(whole.by_reference);
    EXPECT_EQ(whole.unchanged.get(), base.entry(id));
    EXPECT_EQ(whole.origin_id, entry.origin_id);
    // record() and constraint_expr() read through the linked origin and must equal the copied
    // policy and expression.
    EXPECT_EQ(whole.record(), entry.policy);
    EXPECT_EQ(sql_syntax::to_sql(whole.constraint_expr()), sql_syntax::to_sql(entry.expr));
    referenced.push_back(std::move(whole));
    reused.push_back(std::move(entry));
  }
  // A changed record is not taken for its origin.
  policy::PolicyIr changed = base.entry(0)->policy;
  // A change to the sources alone is enough to drop the unchanged link.
  changed.zvk().sources = {"u"};
  EXPECT_EQ(branch_entry(base, 0, std::move(changed), std::nullopt).unchanged, nullptr);

  // Three branches over one base from the same ids: one reuses origins through copies, one
  // compiles from text, and one reuses origins by reference.
  const PolicyStore from_origin = PolicyStoreView::build(base, std::move(reused));
  const PolicyStore from_text = PolicyStoreView::build(base, std::move(plain));
  const PolicyStore from_reference = PolicyStoreView::build(base, std::move(referenced));
  ASSERT_EQ(from_origin.entries().size(), base.entries().size());
  ASSERT_EQ(from_text.entries().size(), base.entries().size());
  ASSERT_EQ(from_reference.entries().size(), base.entries().size());
  for (PolicyId id : base.ids()) {
    // Both origin-based branches must match the text-based one entry by entry.
    testing::expect_same_entry(*from_origin.entry(id), *from_text.entry(id));
    testing::expect_same_entry(*from_reference.entry(id), *from_text.entry(id));
  }
  // The store-wide counts agree as well.
  EXPECT_EQ(from_origin.remove_count(), from_text.remove_count());
  EXPECT_EQ(from_origin.dominance_scope_count(), from_text.dominance_scope_count());
  // The avg policy's threshold is read from the text in a branch store, not from its origin's
  // decomposed expression.
  ASSERT_TRUE(from_origin.entry(1)->threshold.has_value());
  // Id 1 is the second registration of avg(t.v) > 3, the one carrying the caller's Postgres parse.
  EXPECT_EQ(from_origin.entry(1)->threshold->metric, "t.v");
  EXPECT_NE(from_origin.entry(1)->threshold, base.entry(1)->threshold);
}

}  // namespace
}  // namespace quorvel::policy_store
