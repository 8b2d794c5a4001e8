/*
 * Holds the state behind one rewriter and the rules for changing it. Policies live in a shared
 * store that is copied before any change if another holder shares it (writable_store). Each change
 * to policies or aggregates first calls forget_branch_stores, so no kept branch store, split,
 * predicate or candidate lookup outlives the state it was built from. Branch rewriters for
 * set-operation branches and outer-join sides are built from BranchParts. Their prepared stores
 * and the outer-join splits are kept in two bounded lists under branch_stores_mutex_, and the
 * oldest entry is dropped first.
 */
#include "quorvel-core/rewriter/rewriter.h"

#include <algorithm>
#include <span>
#include <utility>

#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/policy/validation.h"
#include "quorvel-core/policy_store/branch.h"
#include "quorvel-core/rewriter/scan_transform.h"
#include "quorvel-core/source_sets/split.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/source_tables.h"

namespace quorvel::rewriter {

using policy::PolicyIr;
using policy_store::PolicyId;

// Once the cell is poisoned, every new value is dropped, so a later take still gives nothing.
void UiFollowupCell::set(std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return;
  value_ = std::move(value);
}

// The reset is needed because moving out of an optional leaves it engaged with a moved-from
// string; without it a second take would return a value instead of none.
std::optional<std::string> UiFollowupCell::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return std::nullopt;
  std::optional<std::string> out = std::move(value_);
  value_.reset();
  return out;
}

// The pieces a branch rewriter is made from; its caches and cells start empty.
struct QuorvelRewriter::BranchParts {
  // Prepared: every active entry has its scan-ready form.
  std::shared_ptr<const policy_store::PolicyStore> store;
  std::shared_ptr<const policy::TableCatalog> catalog;
  sql::AggregateRegistry registry;
  sql::SqlDialect dialect;
  std::vector<UserAggregateDeclaration> user_aggregates;
};

namespace {

// Branch stores a rewriter keeps.
constexpr size_t kKeptBranchStores = 8;
// Outer-join splits a rewriter keeps, a split that left everything whole included.
constexpr size_t kKeptSplits = 16;

// The catalog a new rewriter starts with, one for all of them.
const std::shared_ptr<const policy::TableCatalog>& empty_catalog() {
  // A function-local static, so every default rewriter points at the same empty catalog instead of
  // allocating one.
  static const std::shared_ptr<const policy::TableCatalog> empty = std::make_shared<const policy::TableCatalog>();
  return empty;
}

}  // namespace

// The store is created non-const here, which is what lets writable_store cast away const later.
QuorvelRewriter::QuorvelRewriter()
    : policy_store_(std::make_shared<policy_store::PolicyStore>()),
      catalog_(empty_catalog()),
      aggregate_registry_(sql::DialectContext::duckdb().aggregates()) {}

// Delegating first sets the default registry, so each policy is prepared with the DuckDB
// aggregates, in the order given.
QuorvelRewriter::QuorvelRewriter(std::vector<PolicyIr> policies) : QuorvelRewriter() {
  for (PolicyIr& policy : policies) register_policy(std::move(policy));
}

// Takes the store as given, already prepared, without registering or preparing anything again.
QuorvelRewriter::QuorvelRewriter(BranchParts parts)
    : policy_store_(std::move(parts.store)),
      catalog_(std::move(parts.catalog)),
      aggregate_registry_(std::move(parts.registry)),
      dialect_(parts.dialect),
      user_aggregates_(std::move(parts.user_aggregates)) {}

// When use_count is above 1, another holder shares the store. Copying before the change keeps that
// holder on the old policies while this rewriter gets its own store to change.
policy_store::PolicyStore& QuorvelRewriter::writable_store() {
  if (policy_store_.use_count() > 1) policy_store_ = std::make_shared<policy_store::PolicyStore>(*policy_store_);
  // Every store this rewriter holds was made non-const (the constructors and the copy above).
  return const_cast<policy_store::PolicyStore&>(*policy_store_);
}

// The splits are cleared together with the branch stores because each split holds a branch store
// built from this rewriter's store.
void QuorvelRewriter::forget_branch_stores() {
  predicate_cache_.clear();
  in_semijoin_facts_.clear();
  derived_policy_facts_.clear();
  candidate_cache_.clear();
  std::lock_guard<std::mutex> lock(branch_stores_mutex_);
  branch_stores_.clear();
  splits_.clear();
}

QuorvelRewriter QuorvelRewriter::from_policies(std::vector<PolicyIr> policies) {
  return QuorvelRewriter(std::move(policies));
}

// The dialect and the aggregate merge entries are read before the snapshot is moved into the
// catalog. Example: a dialect text that from_str does not know gives DuckDb.
void QuorvelRewriter::apply_catalog_snapshot(policy::CatalogSnapshot snapshot) {
  std::optional<sql::SqlDialect> named;
  if (snapshot.dialect) named = sql::SqlDialectName::from_str(*snapshot.dialect);
  dialect_ = named.value_or(sql::SqlDialect::DuckDb);
  const std::vector<sql::AggregateMergeEntry> merge_entries =
      policy::aggregate_merge_entries(snapshot.aggregate_functions);
  policy::TableCatalog catalog = policy::TableCatalog::from_snapshot(std::move(snapshot));
  // A loaded catalog turns on validation in register_validated_policy.
  catalog.loaded = true;
  catalog_ = std::make_shared<const policy::TableCatalog>(std::move(catalog));
  // Branch stores prepare their policies with the registry.
  forget_branch_stores();
  // Rebuilt from the dialect's own aggregates, so the merge entries of an earlier snapshot are
  // dropped before the user declarations are replayed.
  aggregate_registry_ =
      sql::AggregateRegistry::merge_introspected(sql::DialectContext::of(dialect_).aggregates(), merge_entries);
  // A declaration the snapshot dropped would make queries over that aggregate look row-level,
  // and their policies would filter rows before the aggregation.
  for (const UserAggregateDeclaration& declaration : user_aggregates_) {
    aggregate_registry_.register_user_aggregate(declaration.name, declaration.schema, declaration.classification);
  }
}

void QuorvelRewriter::register_user_aggregate(std::string name, std::optional<std::string> schema,
                                              sql::AggregateClassification classification) {
  // The caches are cleared before the registry changes. name and schema are used for the registry
  // before they are moved into the kept declaration.
  forget_branch_stores();
  aggregate_registry_.register_user_aggregate(name, schema, classification);
  user_aggregates_.push_back(UserAggregateDeclaration{std::move(name), std::move(schema), classification});
}

void QuorvelRewriter::register_user_aggregate(std::string name, std::optional<std::string> schema,
                                              std::optional<std::string_view> classification_label) {
  // With no label, the aggregate is declared as unknown_custom_aggregate.
  register_user_aggregate(std::move(name), std::move(schema),
                          classification_label ? sql::parse_classification(*classification_label)
                                               : sql::AggregateClassification::unknown_custom_aggregate);
}

Result<PolicyId> QuorvelRewriter::register_validated_policy(PolicyIr policy) {
  const PolicyIr::Zvk& zvk = policy.zvk();
  // A constraint that fails to compile returns before any cache is cleared or the store is
  // touched.
  auto compiled = policy::parse_policy_constraint_with_registry(zvk.constraint, aggregate_registry_);
  if (!compiled) return Result<PolicyId>::failure(std::move(compiled).error());
  // Before any catalog snapshot the policy is only compiled, not checked against tables.
  if (catalog_->loaded) {
    if (auto error = policy::validate_zvk_policy_parsed(*catalog_, aggregate_registry_, zvk.sources,
                                                        zvk.dimension_tables, zvk.dimension_aliases,
                                                        zvk.dimension_queries, zvk.sink, zvk.sink_alias,
                                                        zvk.source_aliases, *compiled)) {
      return Result<PolicyId>::failure(std::move(*error));
    }
  }
  // The caches are cleared only once the policy has passed; a rejected policy leaves them intact.
  forget_branch_stores();
  policy_store::PolicyStore& store = writable_store();
  // The scan-ready form is prepared with the current registry; a later snapshot does not prepare
  // it again.
  const PolicyId id = store.register_maybe_parsed(std::move(policy), std::move(compiled).value());
  finalize_policy_scan_ready(store, id, aggregate_registry_);
  return id;
}

PolicyId QuorvelRewriter::register_policy(PolicyIr policy) {
  forget_branch_stores();
  policy_store::PolicyStore& store = writable_store();
  // Passing nullopt leaves compiling to the store, which keeps the policy uncompiled when its
  // constraint does not compile.
  const PolicyId id = store.register_maybe_parsed(std::move(policy), std::nullopt);
  finalize_policy_scan_ready(store, id, aggregate_registry_);
  return id;
}

bool QuorvelRewriter::delete_policy(std::optional<std::vector<std::string>> sources, std::optional<std::string> sink,
                                    std::optional<std::string> constraint, std::optional<policy::Resolution> on_fail,
                                    std::optional<std::string> description) {
  // The sink key and the source span only narrow the candidate ids; each filter is checked again
  // on every entry below.
  std::optional<names::TableKey> sink_key;
  if (sink) sink_key = names::TableKey::from_source(*sink);
  std::optional<std::span<const std::string>> source_span;
  if (sources) source_span = std::span<const std::string>(*sources);
  const std::vector<PolicyId> candidates =
      policy_store_->candidate_ids_for_delete_lookup(source_span, sink_key ? &*sink_key : nullptr);
  // The loop stops at the first entry that matches every filter given; an absent filter lets any
  // entry pass.
  for (PolicyId id : candidates) {
    const policy_store::CompiledPolicy* entry = policy_store_->entry(id);
    // Deleted policies stay in the store as inactive entries, so they are skipped here.
    if (entry == nullptr || !entry->active) continue;
    const PolicyIr::Zvk& policy = entry->policy.zvk();
    // The whole list is compared: ["a","b"] does not match a policy with sources ["b","a"].
    if (sources && policy.sources != *sources) continue;
    if (sink && policy.sink != sink) continue;
    if (constraint && policy.constraint != *constraint) continue;
    // Same kind and, for the two function kinds, the same name bytes.
    if (on_fail && policy.on_fail != *on_fail) continue;
    if (description && policy.description != description) continue;
    // The caches are cleared only when an entry is about to be deactivated.
    forget_branch_stores();
    return writable_store().deactivate(id);
  }
  return false;
}

std::vector<PolicyIr> QuorvelRewriter::policies() const {
  std::vector<PolicyIr> out;
  // Only active entries are copied, so deleted policies are left out.
  for (const auto& entry : policy_store_->entries()) {
    if (entry->active) out.push_back(entry->policy);
  }
  return out;
}

QuorvelRewriter QuorvelRewriter::with_branch_view(std::vector<policy_store::BranchPolicyEntry> entries,
                                                  const policy::TableCatalog& catalog, sql::SqlDialect dialect) const {
  // Nearly always this rewriter's own catalog, which is shared; any other is copied.
  std::shared_ptr<const policy::TableCatalog> shared =
      &catalog == catalog_.get() ? catalog_ : std::make_shared<const policy::TableCatalog>(catalog);
  return with_branch_view(std::move(entries), std::move(shared), dialect);
}

QuorvelRewriter QuorvelRewriter::with_branch_view(std::vector<policy_store::BranchPolicyEntry> entries,
                                                  std::shared_ptr<const policy::TableCatalog> catalog,
                                                  sql::SqlDialect dialect) const {
  // The registry and the user declarations are copied into the branch rewriter, so a later
  // declaration here does not reach it.
  return QuorvelRewriter(BranchParts{branch_store(std::move(entries)), std::move(catalog), aggregate_registry_, dialect,
                                     user_aggregates_});
}

QuorvelRewriter QuorvelRewriter::with_branch_store(std::shared_ptr<const policy_store::PolicyStore> store) const {
  return QuorvelRewriter(BranchParts{std::move(store), catalog_, aggregate_registry_, dialect_, user_aggregates_});
}

std::shared_ptr<const policy_store::PolicyStore> QuorvelRewriter::branch_store(
    std::vector<policy_store::BranchPolicyEntry> entries) const {
  // A kept store for the same unchanged entries is returned without building anything.
  if (std::shared_ptr<const policy_store::PolicyStore> cached = cached_branch_store(entries)) return cached;
  // Only lists of unchanged entries are kept: their key says everything the store holds.
  std::optional<CachedBranchStore> kept;
  // A key is made only if every entry is unchanged. For example, with three entries where one is
  // changed, the store is built but not kept.
  if (std::all_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.unchanged != nullptr; })) {
    kept.emplace();
    kept->key.reserve(entries.size());
    for (const policy_store::BranchPolicyEntry& entry : entries) {
      kept->key.emplace_back(entry.unchanged, entry.origin_id);
    }
  }
  // The store is built and prepared without holding the lock; each active entry gets its
  // scan-ready form under this registry.
  auto built = std::make_shared<policy_store::PolicyStore>(
      policy_store::PolicyStoreView::build(*policy_store_, std::move(entries)));
  for (PolicyId id = 0; id < built->entries().size(); ++id) {
    if (built->entry(id)->active) finalize_policy_scan_ready(*built, id, aggregate_registry_);
  }
  std::shared_ptr<const policy_store::PolicyStore> store = std::move(built);
  if (kept) {
    kept->store = store;
    std::lock_guard<std::mutex> lock(branch_stores_mutex_);
    // A handful of statement shapes recur; the oldest store goes first.
    if (branch_stores_.size() >= kKeptBranchStores) branch_stores_.erase(branch_stores_.begin());
    branch_stores_.push_back(std::move(*kept));
  }
  return store;
}

std::shared_ptr<const QuorvelRewriter::NullableJoinSplit> QuorvelRewriter::nullable_join_split(
    const sql_syntax::AstSelectBlock& select, const sql::OrderedTableKeySet& tables, const names::TableKey* sink) const {
  // The split's own first test, answered before anything is looked up.
  if (!sql::select_has_nullable_source_table(select)) return nullptr;
  // The key is the tables in order plus the sink. A null sink matches only a cached split whose
  // sink is absent.
  const auto same_key = [&](const CachedSplit& cached) {
    return std::ranges::equal(cached.tables, tables.keys()) && cached.sink.has_value() == (sink != nullptr) &&
           (sink == nullptr || *cached.sink == *sink);
  };
  {
    // The lock is released before the split is computed because branch_store takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(branch_stores_mutex_);
    for (const CachedSplit& cached : splits_) {
      if (same_key(cached)) return cached.split;
    }
  }
  std::shared_ptr<NullableJoinSplit> split;
  // No entries means nothing split, and split stays null. Otherwise origins[i] is the statement id
  // behind entry i of the branch store.
  if (auto entries = source_sets::split_select_policies_for_nullable_joins_for_store(*policy_store_, select, tables, sink)) {
    split = std::make_shared<NullableJoinSplit>();
    split->origins.reserve(entries->size());
    for (const policy_store::BranchPolicyEntry& entry : *entries) split->origins.push_back(entry.origin_id);
    split->store = branch_store(std::move(*entries));
  }
  std::lock_guard<std::mutex> lock(branch_stores_mutex_);
  // Checked again under the lock, since another thread may have cached the same key meanwhile. A
  // null split is cached as well.
  if (std::none_of(splits_.begin(), splits_.end(), same_key)) {
    // Blocks of a few recurring shapes; the oldest goes first.
    if (splits_.size() >= kKeptSplits) splits_.erase(splits_.begin());
    splits_.push_back(CachedSplit{std::vector<names::TableKey>(tables.begin(), tables.end()), sink != nullptr ? std::optional<names::TableKey>(*sink) : std::nullopt, split});
  }
  return split;
}

std::shared_ptr<const policy_store::PolicyStore> QuorvelRewriter::cached_branch_store(
    const std::vector<policy_store::BranchPolicyEntry>& entries) const {
  std::lock_guard<std::mutex> lock(branch_stores_mutex_);
  for (const CachedBranchStore& cached : branch_stores_) {
    // A key of another length cannot match; otherwise compiled entries are compared by pointer
    // identity, together with their origin ids.
    if (cached.key.size() != entries.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < entries.size(); ++i) {
      // An unchanged entry repeats its compiled entry's record and expression, so the same
      // compiled entries under the same ids register the same store.
      same = entries[i].unchanged != nullptr && entries[i].unchanged == cached.key[i].first &&
             entries[i].origin_id == cached.key[i].second;
    }
    if (same) return cached.store;
  }
  return nullptr;
}

StatementRewriteSummary QuorvelRewriter::plan_statement_summary(const sql_syntax::AstStatement& statement) const {
  // Planning reads only the store; no cell is recorded into.
  return plan_statement_rewrite_summary(*policy_store_, statement);
}

}  // namespace quorvel::rewriter
