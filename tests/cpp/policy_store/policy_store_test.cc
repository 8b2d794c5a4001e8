/*
 * Registers policies in a `PolicyStore` and checks what registration derives from each one. It
 * covers the indexes a policy is filed under, the per-resolution counts, the interned keys and
 * texts, and the compiled parts: threshold, source-local conjuncts, dimension plan, referenced
 * keys and dominance scope. Deactivation and `set_scan_ready_expr` replace an entry with a new
 * copy at the same position, so a `shared_ptr` taken earlier still sees the old state. Constraint
 * text that fails to compile still registers, with the compiled parts left empty.
 */
#include "quorvel-core/policy_store/policy_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/sql/dialect.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/render.h"
#include "tests/cpp/policy_store/store_fixtures.h"

namespace quorvel::policy_store {
namespace {

using policy::Resolution;
using testing::held_ids;
using testing::key_texts;
using testing::make_policy;
using testing::PolicyFields;
using testing::slot_ids;
using Ids = std::vector<PolicyId>;
using Texts = std::vector<std::string>;

// Where one registration was filed, read back from every index of the store.
struct Filing {
  // Ids found under the "orders" slot of the by-source candidate, enforcement and join-pushdown
  // indexes, under the "audit" slot of the sink index, and in the two unscoped indexes.
  Ids candidate_orders, enforcement_orders, pushdown_orders, sink_audit, candidate_unscoped, enforcement_unscoped;
  Ids candidate_sets, enforcement_sets;  // ids of every source set, in set order
  // Number of slots in the candidate by-source index: 1 when the policy was filed under "orders",
  // 0 when it went elsewhere.
  size_t by_source_slots = 0;

  // Defaulted equality compares every field, so one `EXPECT_EQ` checks the whole filing at once.
  bool operator==(const Filing&) const = default;
};

// Flattens the ids of every index the source-set index holds, in the order `indexes()` returns
// them.
Ids set_ids(const SourceSetPolicyIndex& index) {
  Ids out;
  for (const PolicyIndex& set : index.indexes()) {
    for (PolicyId id : held_ids(set)) out.push_back(id);
  }
  return out;
}

// The initializer follows the field order of `Filing`, so reordering either one silently swaps
// what is compared.
Filing filing_of(const PolicyStore& store) {
  return Filing{slot_ids(store.candidate_by_source(), "orders"),
                slot_ids(store.enforcement_by_source(), "orders"),
                slot_ids(store.join_pushdown_by_source(), "orders"),
                slot_ids(store.by_sink(), "audit"),
                held_ids(store.candidate_unscoped()),
                held_ids(store.enforcement_unscoped()),
                set_ids(store.candidate_source_sets()),
                set_ids(store.enforcement_source_sets()),
                store.candidate_by_source().size()};
}

// Each case uses a fresh store, so the single registration always gets id 0. Only a Remove on one
// source is filed for join pushdown: Kill, a required source or a sink keeps it out. Two source
// names, even "orders" and "ORDERS", go to the source-set indexes instead of by-source. No sources
// and no sink file the policy as unscoped.
TEST(PolicyStoreRegistration, FilesEachShapeInTheIndexesItBelongsTo) {
  struct Case {
    const char* name;
    PolicyFields fields;
    Filing expected;
    bool join_pushdown;
  };
  const Ids first = {0};
  const std::vector<Case> cases = {
      {"remove on one source", {.sources = {"orders"}}, {first, first, first, {}, {}, {}, {}, {}, 1}, true},
      {"kill on one source",
       {.sources = {"orders"}, .on_fail = Resolution::kill()},
       {first, first, {}, {}, {}, {}, {}, {}, 1},
       false},
      {"remove with a required source",
       {.sources = {"orders"}, .required_sources = {"orders"}},
       {first, first, {}, {}, {}, {}, {}, {}, 1},
       false},
      {"sink only", {.sink = "audit"}, {{}, {}, {}, first, {}, {}, {}, {}, 0}, false},
      {"sources and sink", {.sources = {"orders"}, .sink = "audit"}, {first, first, {}, first, {}, {}, {}, {}, 1}, false},
      {"neither sources nor sink", {}, {{}, {}, {}, {}, first, first, {}, {}, 0}, false},
      {"two sources", {.sources = {"orders", "customers"}}, {{}, {}, {}, {}, {}, {}, first, first, 0}, false},
      {"one source twice", {.sources = {"orders", "ORDERS"}}, {{}, {}, {}, {}, {}, {}, first, first, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyStore store;
    // Registration returns the new entry's id, which is its position in the store.
    EXPECT_EQ(store.register_maybe_parsed(make_policy(c.fields), std::nullopt), 0u);
    EXPECT_EQ(filing_of(store), c.expected);
    EXPECT_EQ(store.entry(0)->join_pushdown, c.join_pushdown);
    EXPECT_EQ(store.ids(), first);
    EXPECT_EQ(store.active_count(), 1u);
  }
}

// Kill and Udf share one counter. From the six resolutions: Remove ×2 gives 2, Kill plus Udf gives
// 2, Ui gives 1, RelationUdf gives 1, and all six are active.
TEST(PolicyStoreRegistration, CountsEachResolutionWithKillAndUdfTogether) {
  PolicyStore store;
  for (Resolution r : {Resolution::remove(), Resolution::kill(), Resolution::udf("f"), Resolution::ui(),
                       Resolution::relation_udf("g"), Resolution::remove()}) {
    store.register_maybe_parsed(make_policy({.sources = {"orders"}, .on_fail = r}), std::nullopt);
  }
  EXPECT_EQ(store.remove_count(), 2u);
  EXPECT_EQ(store.kill_or_udf_count(), 2u);
  EXPECT_EQ(store.ui_count(), 1u);
  EXPECT_EQ(store.relation_udf_count(), 1u);
  EXPECT_EQ(store.active_count(), 6u);
  EXPECT_EQ(store.ids(), (Ids{0, 1, 2, 3, 4, 5}));

  // Id 2 is the third registration, the Udf one, so the shared Kill/Udf count drops from 2 to 1.
  EXPECT_TRUE(store.deactivate(2));  // the Udf policy
  EXPECT_EQ(store.kill_or_udf_count(), 1u);
  EXPECT_EQ(store.active_count(), 5u);
}

TEST(PolicyStoreRegistration, DeactivationIsFinalAndLeavesTheIdEverywhere) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"orders"}}), std::nullopt);
  // Holding the entry's `shared_ptr` lets the test show that deactivation swaps in a new object
  // rather than changing this one.
  const std::shared_ptr<const CompiledPolicy> before = store.entries()[0];

  EXPECT_TRUE(store.deactivate(0));
  // A second deactivation of the same id returns false. So does id 1, which was never registered.
  EXPECT_FALSE(store.deactivate(0));
  EXPECT_FALSE(store.deactivate(1));
  // The only Remove policy is now inactive, so the Remove count falls to 0.
  EXPECT_EQ(store.remove_count(), 0u);
  EXPECT_EQ(store.active_count(), 0u);

  // The entry stays at its position, replaced by an inactive copy; a holder of the old one
  // still sees it as it was.
  ASSERT_EQ(store.entries().size(), 1u);
  EXPECT_FALSE(store.entry(0)->active);
  EXPECT_NE(store.entries()[0], before);
  EXPECT_TRUE(before->active);
  EXPECT_EQ(store.entry(0)->policy, before->policy);

  // The id stays filed in every index and in `ids()`; readers must filter through `active_set()`,
  // which now reports it inactive.
  EXPECT_EQ(slot_ids(store.candidate_by_source(), "orders"), Ids{0});
  EXPECT_EQ(slot_ids(store.join_pushdown_by_source(), "orders"), Ids{0});
  EXPECT_EQ(store.ids(), Ids{0});
  EXPECT_FALSE(store.active_set().is_active(0));
}

// The text does not parse, yet the entry is active and counted as a Remove. Its semiring records
// the raw text with an "unparseable::" prefix, and every compiled part is empty. Its source keys
// still come from the source names, and the two sources file it as a source set.
TEST(PolicyStoreRegistration, UncompilableConstraintRegistersWithoutCompiledParts) {
  PolicyStore store;
  const PolicyId id = store.register_maybe_parsed(
      make_policy({.sources = {"a", "b"}, .constraint = "count(a.x >"}), std::nullopt);
  const CompiledPolicy& entry = *store.entry(id);
  EXPECT_TRUE(entry.active);
  EXPECT_FALSE(entry.constraint.has_value());
  EXPECT_EQ(entry.semiring.non_distributive_calls, Texts{"unparseable::count(a.x >"});
  EXPECT_EQ(entry.semiring.aggregate_count, 0u);
  EXPECT_FALSE(entry.semiring.all_distributive);
  EXPECT_FALSE(entry.threshold.has_value());
  EXPECT_TRUE(entry.referenced_source_keys.empty());
  EXPECT_TRUE(entry.referenced_column_keys.empty());
  EXPECT_FALSE(entry.source_local_conjuncts.has_value());
  EXPECT_FALSE(entry.dimension_plan.has_value());
  EXPECT_EQ(key_texts(entry.source_keys), (Texts{"a", "b"}));
  EXPECT_EQ(set_ids(store.candidate_source_sets()), Ids{0});
  EXPECT_EQ(store.remove_count(), 1u);
}

// Preprocessing expands `UNIQUE orders.id` into `(COUNT(DISTINCT orders.id) = 1)` before anything
// is stored.
TEST(PolicyStoreRegistration, StoresThePreprocessedConstraintText) {
  const std::string written = "UNIQUE orders.id AND count(*) > 2";
  const std::string preprocessed = "(COUNT(DISTINCT orders.id) = 1) AND count(*) > 2";

  PolicyStore store;
  const PolicyId self_compiled = store.register_maybe_parsed(make_policy({.sources = {"orders"}, .constraint = written}),
                                                             std::nullopt);
  auto parsed = policy::parse_policy_constraint_with_registry(
      written, sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb));
  ASSERT_TRUE(parsed.ok());
  const PolicyId given = store.register_maybe_parsed(make_policy({.sources = {"orders"}, .constraint = written}),
                                                     std::move(parsed).value());
  // Not compilable: the text is still preprocessed before it is stored.
  const PolicyId broken = store.register_maybe_parsed(
      make_policy({.sources = {"orders"}, .constraint = "UNIQUE orders.id AND ("}), std::nullopt);

  // The store-compiled and caller-parsed paths keep the same preprocessed text in the policy, the
  // interned text and the rendered expression.
  for (PolicyId id : {self_compiled, given}) {
    const CompiledPolicy& entry = *store.entry(id);
    EXPECT_EQ(entry.policy.zvk().constraint, preprocessed);
    ASSERT_TRUE(entry.constraint.has_value());
    EXPECT_EQ(entry.constraint->text.view(), preprocessed);
    EXPECT_EQ(sql::render_expr(entry.constraint->expr), preprocessed);
  }
  // The preprocessed text is stored even when it then fails to parse, and the unparseable marker
  // carries that text too.
  EXPECT_EQ(store.entry(broken)->policy.zvk().constraint, "(COUNT(DISTINCT orders.id) = 1) AND (");
  EXPECT_EQ(store.entry(broken)->semiring.non_distributive_calls,
            Texts{"unparseable::(COUNT(DISTINCT orders.id) = 1) AND ("});
}

// "Orders", "\"orders\"" and " ORDERS " all intern to one "orders" object, and the sinks "Audit"
// and "AUDIT" to one key. That leaves two table keys. The identical constraint texts are stored
// once.
TEST(PolicyStoreRegistration, InternsConstraintTextsAndKeysOnce) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"Orders"}, .constraint = "count(*) > 1", .sink = "Audit"}),
                              std::nullopt);
  store.register_maybe_parsed(
      make_policy({.sources = {"\"orders\""}, .constraint = "count(*) > 1", .sink = "AUDIT"}), std::nullopt);
  const CompiledPolicy& a = *store.entry(0);
  const CompiledPolicy& b = *store.entry(1);
  EXPECT_TRUE(a.constraint->text.same_object(b.constraint->text));
  EXPECT_TRUE(a.source_keys[0].shared().same_object(b.source_keys[0].shared()));
  EXPECT_TRUE(a.sink_key->shared().same_object(b.sink_key->shared()));
  EXPECT_EQ(a.source_keys[0].text(), "orders");
  EXPECT_TRUE(store.intern_table_key(" ORDERS ").shared().same_object(a.source_keys[0].shared()));
  EXPECT_EQ(store.table_keys().size(), 2u);
  EXPECT_EQ(store.constraint_texts().size(), 1u);
  EXPECT_EQ(slot_ids(store.candidate_by_source(), "orders"), (Ids{0, 1}));
}

// A threshold comes from the compilation when it has one. Otherwise only a Remove policy derives
// one from its constraint text.
TEST(PolicyStoreRegistration, ThresholdComesFromTheCompilationElseFromTheTextForRemoveOnly) {
  const auto registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  PolicyStore store;
  // A compilation without a threshold: a Remove policy still gets one from its text.
  auto parsed = policy::parse_policy_constraint_with_registry("count(*) > 5", registry);
  ASSERT_TRUE(parsed.ok());
  // Dropping the threshold stands for a compilation that found none, so any threshold on the entry
  // must come from the text.
  parsed->threshold.reset();
  const PolicyId from_text =
      store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "count(*) > 5"}), *parsed);
  const PolicyId kill = store.register_maybe_parsed(
      make_policy({.sources = {"t"}, .constraint = "count(*) > 5", .on_fail = Resolution::kill()}), *parsed);
  auto with_threshold = policy::parse_policy_constraint_with_registry("count(*) > 5", registry);
  ASSERT_TRUE(with_threshold.ok());
  const PolicyId kill_compiled = store.register_maybe_parsed(
      make_policy({.sources = {"t"}, .constraint = "count(*) > 5", .on_fail = Resolution::kill()}),
      std::move(with_threshold).value());

  ASSERT_TRUE(store.entry(from_text)->threshold.has_value());
  // From "count(*) > 5" the text path reads bound 5 with a lower direction: the count must stay
  // above 5.
  EXPECT_EQ(store.entry(from_text)->threshold->bound, 5.0);
  EXPECT_EQ(store.entry(from_text)->threshold->direction, policy::ThresholdDirection::Lower);
  // A Kill policy given the same threshold-less compilation gets none, because the text fallback
  // is for Remove only.
  EXPECT_FALSE(store.entry(kill)->threshold.has_value());
  ASSERT_TRUE(store.entry(kill_compiled)->threshold.has_value());
  EXPECT_EQ(store.entry(kill_compiled)->threshold->quantity, "count(*)");
}

// Conjuncts are kept only for Remove or Kill policies with at least two sources, no sink, no
// required source and no dimension table. Each conjunct is grouped under the single source it
// reads. For "a" that gives the first and third, rejoined with AND in their written order; for "b"
// it gives the second.
TEST(PolicyStoreRegistration, SourceLocalConjunctsOnlyForSeparablePolicies) {
  const std::string constraint = "count(DISTINCT a.x) > 3 AND count(DISTINCT b.y) > 5 AND max(a.z) < 9";
  struct Case {
    const char* name;
    PolicyFields fields;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"remove, two sources", {.sources = {"a", "b"}}, true},
      {"kill, two sources", {.sources = {"a", "b"}, .on_fail = Resolution::kill()}, true},
      {"ui", {.sources = {"a", "b"}, .on_fail = Resolution::ui()}, false},
      {"udf", {.sources = {"a", "b"}, .on_fail = Resolution::udf("f")}, false},
      {"sink", {.sources = {"a", "b"}, .sink = "s"}, false},
      {"required source", {.sources = {"a", "b"}, .required_sources = {"a"}}, false},
      {"dimension table", {.sources = {"a", "b"}, .dimension_tables = {"d"}}, false},
      {"one source", {.sources = {"a"}}, false},
  };
  // Each case is taken by value so its constraint can be filled in here without touching the
  // table.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.fields.constraint = constraint;
    PolicyStore store;
    store.register_maybe_parsed(make_policy(c.fields), std::nullopt);
    const CompiledPolicy& entry = *store.entry(0);
    ASSERT_EQ(entry.source_local_conjuncts.has_value(), c.expected);
    if (!c.expected) continue;
    const auto& conjuncts = *entry.source_local_conjuncts;
    ASSERT_EQ(conjuncts.size(), 2u);
    EXPECT_EQ(conjuncts[0].first.text(), "a");
    EXPECT_EQ(sql::render_expr(conjuncts[0].second), "count(DISTINCT a.x) > 3 AND max(a.z) < 9");
    EXPECT_EQ(conjuncts[1].first.text(), "b");
    EXPECT_EQ(sql::render_expr(conjuncts[1].second), "count(DISTINCT b.y) > 5");
  }
}

// A plan needs both dimension tables and a constraint that compiled. The "count(" case has
// dimensions but fails to compile, so it gets none.
TEST(PolicyStoreRegistration, DimensionPlanOnlyWithDimensionsAndACompiledConstraint) {
  PolicyStore store;
  const PolicyId with = store.register_maybe_parsed(
      make_policy({.sources = {"a"}, .constraint = "count(d.k) > 1", .dimension_tables = {"d"}}), std::nullopt);
  const PolicyId without = store.register_maybe_parsed(make_policy({.sources = {"a"}}), std::nullopt);
  const PolicyId broken = store.register_maybe_parsed(
      make_policy({.sources = {"a"}, .constraint = "count(", .dimension_tables = {"d"}}), std::nullopt);
  EXPECT_TRUE(store.entry(with)->dimension_plan.has_value());
  EXPECT_FALSE(store.entry(without)->dimension_plan.has_value());
  EXPECT_FALSE(store.entry(broken)->dimension_plan.has_value());
}

// Source keys are folded in case, made distinct and sorted. So are the column pairs: `count(A.X)`
// and `sum(a.x)` give one (a, x), and `b."Y"` and `b.y` give one (b, y).
TEST(PolicyStoreRegistration, ReferencedKeysAreDistinctAndSorted) {
  PolicyStore store;
  store.register_maybe_parsed(
      make_policy({.sources = {"b", "a"},
                   .constraint = "max(b.y) > 1 AND count(A.X) > 2 AND sum(a.x) > 0 AND min(o.w) < 3 AND b.\"Y\" > 0"}),
      std::nullopt);
  const CompiledPolicy& entry = *store.entry(0);
  EXPECT_EQ(key_texts(entry.referenced_source_keys),
            (Texts{"a", "b"}));
  std::vector<std::pair<std::string, std::string>> columns;
  for (const auto& [table, column] : entry.referenced_column_keys) columns.emplace_back(table.text(), column.text());
  // Every qualifier counts here, a source or not (o is an alias the store does not resolve).
  EXPECT_EQ(columns, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"b", "y"}, {"o", "w"}}));
  // The column key for `b."Y"` is the same interned object that `intern_column_key("Y")` returns.
  EXPECT_TRUE(entry.referenced_column_keys[1].second.shared().same_object(store.intern_column_key("Y").shared()));
}

// Duplicates are removed and the pairs sorted by table, then column. From five pairs with two
// repeats, three remain: (a,b), (a,z), (b,a).
TEST(PolicyStoreColumnKeys, DedupKeepsFirstOccurrencesSortedByTableThenColumn) {
  PolicyStore store;
  auto pair = [&](std::string_view t, std::string_view c) {
    return std::make_pair(store.intern_table_key(t), store.intern_column_key(c));
  };
  ReferencedColumnKeys pairs = {pair("b", "a"), pair("a", "z"), pair("b", "a"), pair("a", "b"), pair("a", "z")};
  const ReferencedColumnKeys expected = {pair("a", "b"), pair("a", "z"), pair("b", "a")};
  EXPECT_EQ(dedup_referenced_column_keys(pairs), expected);
  EXPECT_TRUE(dedup_referenced_column_keys({}).empty());
}

// An active, compiled entry returns its stored expression and ignores the text passed in. Every
// other case parses that text and counts one parse in the stats.
TEST(PolicyStoreConstraintExpr, ReusesTheCompiledExpressionOnlyForActiveCompiledEntries) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "count(t.x) > 1"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "count("}), std::nullopt);
  diagnostics::RewriteStatsCell stats;

  // The given text "max(t.y) < 3" is ignored for entry 0, and the parse count stays 0.
  auto compiled = store.constraint_expr(0, "max(t.y) < 3", &stats);
  ASSERT_TRUE(compiled.ok());
  EXPECT_EQ(sql::render_expr(*compiled), "count(t.x) > 1");
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);

  // Uncompiled, unknown and inactive entries parse the text given, counting each parse.
  auto uncompiled = store.constraint_expr(1, "max(t.y) < 3", &stats);
  ASSERT_TRUE(uncompiled.ok());
  EXPECT_EQ(sql::render_expr(*uncompiled), "max(t.y) < 3");
  // Id 7 is not registered, so the call just parses the text and returns the same error a direct
  // parse of "(" gives.
  auto unknown = store.constraint_expr(7, "(", &stats);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), sql::parse_projection_expr("(", sql::constraint_dialect()).error());
  ASSERT_TRUE(store.deactivate(0));
  auto inactive = store.constraint_expr(0, "max(t.y) < 3", &stats);
  ASSERT_TRUE(inactive.ok());
  EXPECT_EQ(sql::render_expr(*inactive), "max(t.y) < 3");
  // Three parses were counted: the uncompiled entry, the unknown id and the now inactive entry 0.
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 3u);
  // A null stats pointer is accepted; the parse then goes uncounted.
  EXPECT_TRUE(store.constraint_expr(1, "true", nullptr).ok());
}

TEST(PolicyStoreScanReady, ReplacesTheEntryAlsoWhenInactiveAndIgnoresUnknownIds) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"t"}}), std::nullopt);
  const auto expr = [](std::string_view text) { return sql::parse_projection_expr(text, sql::constraint_dialect()).value(); };

  // Id 1 equals the number of entries, so it is out of range and the call does nothing.
  store.set_scan_ready_expr(1, expr("a > 1"));  // id == number of entries
  EXPECT_EQ(store.entries().size(), 1u);
  EXPECT_FALSE(store.entry(0)->scan_ready_expr.has_value());

  const std::shared_ptr<const CompiledPolicy> before = store.entries()[0];
  store.set_scan_ready_expr(0, expr("a > 1"));
  ASSERT_TRUE(store.entry(0)->scan_ready_expr.has_value());
  EXPECT_EQ(sql::render_expr(*store.entry(0)->scan_ready_expr), "a > 1");
  // The entry is replaced by a copy holding the expression; the earlier holder still has none.
  EXPECT_FALSE(before->scan_ready_expr.has_value());

  ASSERT_TRUE(store.deactivate(0));
  // An inactive entry still takes a new scan-ready expression and stays inactive.
  store.set_scan_ready_expr(0, expr("b > 2"));
  EXPECT_EQ(sql::render_expr(*store.entry(0)->scan_ready_expr), "b > 2");
  EXPECT_FALSE(store.entry(0)->active);
}

TEST(PolicyStoreSemiring, MergesAggregateListsAndActiveCandidates) {
  // An empty aggregate list counts as all distributive, with zero aggregates.
  const policy::SemiringAnalysis none = merge_semiring_from_aggregates({});
  EXPECT_TRUE(none.all_distributive);
  EXPECT_EQ(none.aggregate_count, 0u);
  EXPECT_TRUE(none.non_distributive_calls.empty());

  std::vector<policy::AggregateAnalysis> list(3);
  list[0] = {"count", "count(x)", std::nullopt, true};
  list[1] = {"median", "median(y)", "aggregate is not distributive in the supported semiring", false};
  list[2] = {"mode", "mode(z)", "aggregate is not distributive in the supported semiring", false};
  const policy::SemiringAnalysis mixed = merge_semiring_from_aggregates(list);
  EXPECT_FALSE(mixed.all_distributive);
  EXPECT_EQ(mixed.aggregate_count, 3u);
  // Only the calls flagged not distributive are listed, in input order.
  EXPECT_EQ(mixed.non_distributive_calls, (Texts{"median(y)", "mode(z)"}));

  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "median(t.x) > 1 AND count(*) > 2"}),
                              std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "sum(t.x) > 1"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"t"}, .constraint = "mode(t.y) > 1"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"u"}, .constraint = "quantile_cont(t.y, 0.5) > 1"}),
                              std::nullopt);
  // Id 2 holds the mode aggregate; deactivating it removes mode from the merge.
  ASSERT_TRUE(store.deactivate(2));
  const std::vector<names::TableKey> tables = testing::table_keys({"t"});
  // `visited` is added to, not reset. The candidates for "t" are ids 0 to 2, with id 3 filed under
  // "u". Only the two active ones are visited, so 10 becomes 12. Their aggregates are median and
  // count from id 0 and sum from id 1, which makes 3, with only median not distributive.
  uint64_t visited = 10;
  const policy::SemiringAnalysis merged = merge_semiring(store.candidate_scope_lookup(tables, nullptr, false).iter(),
                                                         store, visited);
  EXPECT_EQ(visited, 12u);
  EXPECT_EQ(merged.aggregate_count, 3u);
  EXPECT_FALSE(merged.all_distributive);
  EXPECT_EQ(merged.non_distributive_calls, Texts{"median(t.x)"});
}

// Pruning compares scope numbers, so two policies share a number exactly when everything that
// must match before one may prune the other matches: the quantity, direction and resolution
// kind, and the sources in their roles. Policies without a threshold, or resolved otherwise than
// by Remove or Kill, get no number.
TEST(PolicyStore, DominanceScopeNumbers) {
  PolicyStore store;
  auto add = [&store](testing::PolicyFields fields) {
    return store.register_maybe_parsed(testing::make_policy(std::move(fields)), std::nullopt);
  };
  const PolicyId base = add({.sources = {"t"}, .constraint = "count(DISTINCT t.u) >= 5"});
  const PolicyId stricter = add({.sources = {"t"}, .constraint = "count(DISTINCT t.u) >= 9"});
  const PolicyId other_quantity = add({.sources = {"t"}, .constraint = "count(t.u) >= 5"});
  const PolicyId other_direction = add({.sources = {"t"}, .constraint = "count(DISTINCT t.u) <= 5"});
  const PolicyId killed = add({.sources = {"t"}, .constraint = "count(DISTINCT t.u) >= 5",
                               .on_fail = policy::Resolution::kill()});
  const PolicyId other_source = add({.sources = {"s"}, .constraint = "count(DISTINCT t.u) >= 5"});
  const PolicyId with_sink = add({.sources = {"t"}, .constraint = "count(DISTINCT t.u) >= 5", .sink = "r"});
  const PolicyId with_dimension =
      add({.sources = {"t"}, .constraint = "count(DISTINCT t.u) >= 5", .dimension_tables = {"d"}});
  const PolicyId udf = add({.sources = {"t"}, .constraint = "count(DISTINCT t.u) >= 5",
                            .on_fail = policy::Resolution::udf("f")});
  const PolicyId no_threshold = add({.sources = {"t"}, .constraint = "t.status = 'closed'"});

  // Dereferences the record directly; every id used here is registered, so the record exists.
  auto scope = [&store](PolicyId id) { return store.dominance_record(id)->scope; };
  // The bounds 5 and 9 differ but everything else matches, so both get one number and either may
  // prune the other.
  EXPECT_EQ(scope(base), scope(stricter));
  // Each of these differs from `base` in exactly one respect, and all seven numbers must be
  // distinct and real.
  const std::vector<PolicyId> apart = {base, other_quantity, other_direction, killed,
                                       other_source, with_sink, with_dimension};
  for (size_t i = 0; i < apart.size(); ++i) {
    EXPECT_NE(scope(apart[i]), DominanceRecord::kNoScope) << apart[i];
    for (size_t j = i + 1; j < apart.size(); ++j) EXPECT_NE(scope(apart[i]), scope(apart[j])) << apart[i] << " " << apart[j];
  }
  // A Udf resolution and a constraint with no threshold both get no scope.
  EXPECT_EQ(scope(udf), DominanceRecord::kNoScope);
  EXPECT_EQ(scope(no_threshold), DominanceRecord::kNoScope);
  // The store counts one scope per distinct number, here the seven in `apart`; `stricter` shares
  // `base`'s number.
  EXPECT_EQ(store.dominance_scope_count(), apart.size());
  // An id past the last entry has no record, and the lookup returns null.
  EXPECT_EQ(store.dominance_record(no_threshold + 1), nullptr);
}

}  // namespace
}  // namespace quorvel::policy_store
