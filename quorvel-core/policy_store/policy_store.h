#pragma once

// The registry of every policy a rewriter knows: compiled entries under dense ids, the
// candidate indexes that find a statement's policies without touching the entries, the
// interned names it hands out, and per-resolution counters of active policies.

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/intern.h"
#include "quorvel-core/names/matching_keys.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/policy_store/dominance_scope.h"
#include "quorvel-core/policy_store/key_text_hash.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/policy_store/source_set_index.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy_store {

using IndexByTable = absl::flat_hash_map<names::TableKey, PolicyIndex, KeyTextHash, KeyTextEq>;
// A candidate policy handed out with a copy of its record.
using CandidateEntry = std::pair<PolicyId, policy::PolicyIr>;

class PolicyStore {
 public:
  // A store judges the aggregates of what it compiles itself by the dialect's builtin list; a
  // store of no stated dialect by DuckDB's, the default dialect of a rewriter.
  PolicyStore() : PolicyStore(sql::DialectContext::duckdb()) {}
  explicit PolicyStore(const sql::DialectContext& dialect) : dialect_(&dialect) {}

  // Registers a policy under the next id and returns the id. `parsed`, when given, is the
  // compilation of this policy's constraint (the caller compiled and validated it with its own
  // registry); without it the store compiles the constraint itself with its dialect's builtin
  // aggregates and registers the policy uncompiled when that fails. Never fails.
  PolicyId register_maybe_parsed(policy::PolicyIr policy, std::optional<policy::ParsedPolicyConstraint> parsed);

  // Registers one policy of a branch store with the expression it carries (see branch.h).
  PolicyId register_branch_entry(BranchPolicyEntry entry);

  // Files a new entry's id in the indexes, appends it to `ids` and counts its resolution.
  // Registration calls it just before publishing the entry; `active_count` is left to it.
  void index_entry(const CompiledPolicy& entry);

  // Marks an active policy inactive; false (and no change) for an unknown or inactive id. The
  // id stays in every index: the readers skip it.
  bool deactivate(PolicyId id);

  // The one shared key of a table name (normalised first).
  names::TableKey intern_table_key(std::string_view text);
  // The one shared key of a column name (normalised first).
  names::ColumnKey intern_column_key(std::string_view text);

  // The compiled constraint of an active, compiled policy; otherwise `text` parsed now, which
  // counts one constraint parse in `stats` when given.
  sql_syntax::Expected<sql_syntax::AstExpr, diagnostics::RewriteError> constraint_expr(
      PolicyId id, std::string_view text, diagnostics::RewriteStatsCell* stats) const;

  // Stores the scan-ready expression of a policy, inactive ones included; an unknown id is
  // ignored.
  void set_scan_ready_expr(PolicyId id, sql_syntax::AstExpr expr);

  // ---- Lookups. Views borrow the store and must be dropped before it changes. `tables` is any
  // range of distinct TableKey values; its order does not change a result.

  // The candidate policies of a scope reading `tables` and writing into `sink` (null: none):
  // single-source policies on one of the tables, the sink's policies, the policies with neither
  // sources nor sink, and the multi-source policies whose sources the tables cover (any =
  // false) or touch (any = true).
  template <class Tables>
  MergedPolicyIndexView candidate_scope_lookup(const Tables& tables, const names::TableKey* sink, bool any) const {
    MergedPolicyIndexView view(active_set());
    for (const names::TableKey& table : tables) add_matching(view, candidate_by_source_, table);
    if (sink != nullptr) add_matching(view, by_sink_, *sink);
    // An empty index would only cost the merge a cursor.
    if (!candidate_unscoped_.empty()) view.add(candidate_unscoped_);
    for (const PolicyIndex* index : candidate_source_sets_.index_lists_for(tables, any)) view.add(*index);
    return view;
  }

  // The policies whose enforcement a scope reading `tables` needs: like the candidates without
  // a sink, but a multi-source policy counts as soon as one of its sources is read.
  template <class Tables>
  MergedPolicyIndexView enforcement_candidate_lookup(const Tables& tables) const {
    MergedPolicyIndexView view(active_set());
    for (const names::TableKey& table : tables) add_matching(view, enforcement_by_source_, table);
    if (!enforcement_unscoped_.empty()) view.add(enforcement_unscoped_);
    for (const PolicyIndex* index : enforcement_source_sets_.index_lists_for(tables, true)) view.add(*index);
    return view;
  }

  // The active candidate ids of `tables` without a sink, source sets only when covered;
  // ascending.
  template <class Tables>
  std::vector<PolicyId> candidate_ids_for_tables(const Tables& tables) const {
    return candidate_scope_lookup(tables, nullptr, false).iter().collect();
  }

  // The active candidates of `tables` and `sink` with copies of their records, ascending by id.
  template <class Tables>
  std::vector<CandidateEntry> candidate_entries_for_scope(const Tables& tables, const names::TableKey* sink) const;

  // The active join-pushdown policies of one table (of every key that names it), ascending.
  std::vector<PolicyId> join_pushdown_candidates(const names::TableKey& table) const;

  // The policies a delete request may name, ascending: with `sources`, the active single-source
  // policies filed under one of the (normalised) names, so an empty list finds nothing; with
  // `sink`, the active policies of that sink; with both, the ids found by both; with neither,
  // every active id.
  std::vector<PolicyId> candidate_ids_for_delete_lookup(std::optional<std::span<const std::string>> sources,
                                                        const names::TableKey* sink) const;

  // ---- Reading.
  const std::vector<std::shared_ptr<const CompiledPolicy>>& entries() const { return entries_; }
  // The entry of an id, or null when the id names no policy.
  const CompiledPolicy* entry(PolicyId id) const { return id < entries_.size() ? entries_[id].get() : nullptr; }
  // The active test the index readers use.
  ActiveSet active_set() const { return ActiveSet(active_flags_); }
  // The dominance record of an id, or null when the id names no policy.
  const DominanceRecord* dominance_record(PolicyId id) const {
    return id < dominance_records_.size() ? &dominance_records_[id] : nullptr;
  }
  // The number the store gave `scope`, if one of its policies has it.
  std::optional<uint32_t> dominance_scope_number(const DominanceScope& scope) const {
    auto it = dominance_scopes_.find(scope);
    if (it == dominance_scopes_.end()) return std::nullopt;
    return it->second;
  }
  // Scope numbers are below this.
  uint32_t dominance_scope_count() const { return static_cast<uint32_t>(dominance_scopes_.size()); }

  // Whether a single-source policy, active or not, is filed under a key that names the table
  // whose key text is `table`.
  bool has_single_source_slot(std::string_view table) const {
    bool found = false;
    filed_keys_.for_each_hashed_match(table, [&](const names::TableKey& key, size_t hash) {
      found = found || candidate_by_source_.find(key, hash) != candidate_by_source_.end();
    });
    return found;
  }

  const IndexByTable& candidate_by_source() const { return candidate_by_source_; }
  const IndexByTable& by_sink() const { return by_sink_; }
  const IndexByTable& join_pushdown_by_source() const { return join_pushdown_by_source_; }
  const IndexByTable& enforcement_by_source() const { return enforcement_by_source_; }
  const PolicyIndex& candidate_unscoped() const { return candidate_unscoped_; }
  const PolicyIndex& enforcement_unscoped() const { return enforcement_unscoped_; }
  const SourceSetPolicyIndex& enforcement_source_sets() const { return enforcement_source_sets_; }
  const SourceSetPolicyIndex& candidate_source_sets() const { return candidate_source_sets_; }
  const std::vector<PolicyId>& ids() const { return ids_; }

  const absl::flat_hash_map<std::string_view, names::TableKey>& table_keys() const { return table_keys_; }
  const absl::flat_hash_map<std::string_view, names::ColumnKey>& column_keys() const { return column_keys_; }
  const names::StringInterner& constraint_texts() const { return constraint_texts_; }

  uint64_t remove_count() const { return remove_count_; }
  uint64_t ui_count() const { return ui_count_; }
  uint64_t kill_or_udf_count() const { return kill_or_udf_count_; }
  uint64_t relation_udf_count() const { return relation_udf_count_; }
  uint64_t active_count() const { return active_count_; }

  // ---- The active policies that may read a statement's output columns (may_read_output).
  // While none does, a SELECT block needs no table of its output expressions.
  uint64_t output_reading_count() const { return output_reading_count_; }
  // How many active policies hold SQL text that may draw a sample (sql::text_may_draw_sample of
  // any text the rewrite can put into a statement: constraint, dimension subqueries, names).
  // None: nothing a rewrite adds to a statement draws one.
  uint64_t sampling_text_count() const { return sampling_text_count_; }

 private:
  friend struct PolicyStoreView;

  // The fields a registration fills from the policy's record alone, whatever compiled it.
  void fill_keys(CompiledPolicy& entry);
  // Fills the constraint-derived lists and plans from the compiled expression.
  void fill_from_expr(CompiledPolicy& entry);
  // Fills branch_semiring and branch_threshold of a compiled entry.
  void fill_branch_view(CompiledPolicy& entry);
  // Fills branch_parts of an entry with source-local conjuncts.
  void fill_branch_parts(CompiledPolicy& entry);
  std::shared_ptr<const CompiledPolicy> compile_branch_part(const policy::PolicyIr& policy, const std::string& source,
                                                            const sql_syntax::AstExpr& chain);
  // Registers a branch entry that repeats its origin unchanged: its compiled parts are the
  // origin's, shared rather than copied.
  PolicyId register_unchanged_branch_entry(BranchPolicyEntry branch);
  // Files, publishes and counts a new entry; returns its id.
  PolicyId publish(CompiledPolicy entry);
  // The counter of a resolution.
  uint64_t& resolution_counter(const policy::Resolution& resolution);
  // Adds to `view` the index of `map` under every filed key that names `table`. The map is
  // probed with the hash the filed key carries (the map's own hasher gives the same), so each
  // table costs one hash of its bare name and none of the keys found.
  void add_matching(MergedPolicyIndexView& view, const IndexByTable& map, const names::TableKey& table) const {
    filed_keys_.for_each_hashed_match(table.text(), [&](const names::TableKey& key, size_t hash) {
      if (auto it = map.find(key, hash); it != map.end()) view.add(it->second);
    });
  }

  // Shared and never changed (DialectContext::of), so copies of a store may share it.
  const sql::DialectContext* dialect_;
  std::vector<std::shared_ptr<const CompiledPolicy>> entries_;
  IndexByTable candidate_by_source_;
  IndexByTable by_sink_;
  IndexByTable join_pushdown_by_source_;
  IndexByTable enforcement_by_source_;
  // Every key the four maps above are keyed by: a statement's table finds the keys that name
  // it here (a qualified reference reaches the policy on the bare name, and the reverse).
  names::MatchingKeyIndex filed_keys_;
  PolicyIndex candidate_unscoped_;
  PolicyIndex enforcement_unscoped_;
  SourceSetPolicyIndex enforcement_source_sets_;
  SourceSetPolicyIndex candidate_source_sets_;
  std::vector<PolicyId> ids_;
  // Keys view the bytes of their shared key, which never move.
  absl::flat_hash_map<std::string_view, names::TableKey> table_keys_;
  absl::flat_hash_map<std::string_view, names::ColumnKey> column_keys_;
  names::StringInterner constraint_texts_;
  uint64_t remove_count_ = 0;
  uint64_t ui_count_ = 0;
  uint64_t kill_or_udf_count_ = 0;
  uint64_t relation_udf_count_ = 0;
  uint64_t active_count_ = 0;
  uint64_t output_reading_count_ = 0;
  uint64_t sampling_text_count_ = 0;
  // One byte per entry (1 = active), read by the index readers through active_set().
  std::vector<uint8_t> active_flags_;
  // One record per entry, and the scopes numbered in order of first registration.
  std::vector<DominanceRecord> dominance_records_;
  absl::flat_hash_map<DominanceScope, uint32_t> dominance_scopes_;
};

// Copies of the records of the active policies among `ids`, in input order; unknown and
// inactive ids are skipped.
std::vector<CandidateEntry> collect_active_candidate_entries(std::span<const PolicyId> ids, const PolicyStore& store);

template <class Tables>
std::vector<CandidateEntry> PolicyStore::candidate_entries_for_scope(const Tables& tables,
                                                                     const names::TableKey* sink) const {
  const std::vector<PolicyId> ids = candidate_scope_lookup(tables, sink, false).iter().collect();
  return collect_active_candidate_entries(ids, *this);
}

// The distributivity summary of every candidate `ids` yields: counts summed, flags ANDed,
// non-distributive call texts appended in id order. Adds 1 to `visited` per id read.
policy::SemiringAnalysis merge_semiring(PolicyIndexMergeIter ids, const PolicyStore& store, uint64_t& visited);
// The same over ids already read.
policy::SemiringAnalysis merge_semiring(std::span<const PolicyId> ids, const PolicyStore& store);

// The semiring analysis of one constraint's aggregate list.
policy::SemiringAnalysis merge_semiring_from_aggregates(std::vector<policy::AggregateAnalysis> aggregates);

// The (table, column) keys of every qualified column reference of `expr`, in walk order,
// repeats kept; interns the keys in `store`.
ReferencedColumnKeys compile_constraint_referenced_column_keys(PolicyStore& store, const sql_syntax::AstExpr& expr);

// The first occurrence of each distinct pair, sorted by table text, then column text.
ReferencedColumnKeys dedup_referenced_column_keys(ReferencedColumnKeys pairs);

}  // namespace quorvel::policy_store
