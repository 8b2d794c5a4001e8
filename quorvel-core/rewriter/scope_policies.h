#pragma once

// Which registered policies a scope must enforce, what each step of that choice counted, and
// the per-statement summary of those counts that a rewrite leaves for its caller.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/dominance.h"
#include "quorvel-core/rewriter/policy_ids.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// The counters and warnings of one planned scope. Field order is the JSON order.
struct ScopePlanDiagnostics {
  uint64_t candidate_policies = 0;
  // Counted before dominance pruning.
  uint64_t applicable_policies = 0;
  uint64_t dominated_policies = 0;
  uint64_t skipped_pushdown = 0;
  uint64_t skipped_exists_handled = 0;
  // Set by the scope planner; 0 where no actions are built.
  uint64_t emitted_policy_actions = 0;
  std::vector<std::string> warnings;

  void write_json(json::PrettyWriter& writer) const;
  std::string to_json() const;
  bool operator==(const ScopePlanDiagnostics&) const = default;
};

struct StatementRewriteSummary {
  // In planning order.
  std::vector<ScopePlanDiagnostics> scope_diagnostics;

  // The six counters summed over every scope, the warnings of all scopes in scope order.
  ScopePlanDiagnostics aggregate() const;
  void write_json(json::PrettyWriter& writer) const;
  std::string to_json() const;
  bool operator==(const StatementRewriteSummary&) const = default;
};

// The summary of the last rewrite behind a mutex. An operation that throws while holding the
// lock poisons the cell; from then on recording and resetting do nothing and reading gives an
// empty summary, so a failed rewrite never hands out half a summary.
class StatementRewriteSummaryCell {
 public:
  StatementRewriteSummaryCell() = default;
  StatementRewriteSummaryCell(const StatementRewriteSummaryCell&) = delete;
  StatementRewriteSummaryCell& operator=(const StatementRewriteSummaryCell&) = delete;

  void record_scope(ScopePlanDiagnostics diagnostics);
  void reset();
  StatementRewriteSummary snapshot() const;

 private:
  template <class F>
  void guarded(F&& f) const;

  mutable std::mutex mutex_;
  mutable StatementRewriteSummary summary_;  // guarded by mutex_
  mutable bool poisoned_ = false;    // guarded by mutex_
};

struct ScopePolicyResolution {
  // Ascending policy ids, dominated policies removed.
  ApplicablePolicies applicable;
  ScopePlanDiagnostics diagnostics;
};

// The policies a scope reading `tables` (and writing into `sink`, as written) must enforce
// itself: the index candidates minus those enforced by pushdown (`pushed`) or by IN/EXISTS joins
// (`exists_handled`), minus those that do not apply, minus dominated thresholds. `cross_source`
// admits multi-source policies that share only some tables with the scope.
ScopePolicyResolution resolve_scope_policies(const policy_store::PolicyStore& store,
                                             const sql::OrderedTableKeySet& tables,
                                             std::optional<std::string_view> sink, bool cross_source,
                                             const PolicyIdSet& pushed, const PolicyIdSet& exists_handled);

// The same with the candidates already looked up: `candidates` must be what
// store.candidate_scope_lookup(tables, sink, cross_source) yields, in its order. For a planner
// that reads the block's candidates in more than one step and looks them up once.
ScopePolicyResolution resolve_scope_policies(const policy_store::PolicyStore& store,
                                             const sql::OrderedTableKeySet& tables, const names::TableKey* sink,
                                             bool cross_source, std::span<const policy_store::PolicyId> candidates,
                                             const PolicyIdSet& pushed, const PolicyIdSet& exists_handled);

// Policy ids of one block: a handful, held without an allocation.
using BlockPolicyIds = absl::InlinedVector<policy_store::PolicyId, 16>;

// The ids of `candidates` (what a candidate lookup of a block found, in its order) that the
// store files for join pushdown: active, single-source, pushable.
BlockPolicyIds join_pushdown_policies(const policy_store::PolicyStore& store,
                                      std::span<const policy_store::PolicyId> candidates);

// The ids of `pushdowns` (join_pushdown_policies of a block's lookup) whose source names the
// table keyed `table`. For a table that lookup read, these are the ids
// store.join_pushdown_candidates(table) gives, in the same order: each pushdown policy is a
// single-source candidate of every table its source names, so the block's lookup has found it.
BlockPolicyIds join_pushdown_policies_of(const policy_store::PolicyStore& store,
                                         std::span<const policy_store::PolicyId> pushdowns, std::string_view table);

// Whether join_pushdown_policies_of keeps the pushdown policy `id` for the table keyed `table`:
// for a caller that walks the block's pushdowns once per table without collecting them.
inline bool join_pushdown_names_table(const policy_store::PolicyStore& store, policy_store::PolicyId id,
                                      std::string_view table) {
  const policy_store::CompiledPolicy* entry = store.entry(id);
  return entry != nullptr && names::table_key_texts_match(table, entry->source_keys.front().text());
}

// The summary that planning `statement` would record, computed without rewriting or recording
// anything: every SELECT scope with its direct tables and the statement's sink.
StatementRewriteSummary plan_statement_rewrite_summary(const policy_store::PolicyStore& store,
                                                       const sql_syntax::AstStatement& statement);

// Whether any active policy must be enforced for a scope reading `tables`, counting also the
// sources read only by its IN/EXISTS subqueries (`extra_tables`).
bool scope_has_enforcement_policies(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                                    const sql::OrderedTableKeySet& extra_tables);

}  // namespace quorvel::rewriter
