/*
 * Works out which stored policies apply to a SELECT scope and reports how that went. Candidate ids
 * come either from the store's index lookup or from a span the caller already looked up, and both
 * feed one loop. That loop skips pushed and IN/EXISTS-handled ids, drops missing, inactive or
 * inapplicable entries, and then prunes dominated ones. Each scope's diagnostics can be written as
 * JSON or summed into a statement summary. The summary cell serializes access with a mutex and
 * turns every later operation into a no-op once one has thrown.
 */
#include "quorvel-core/rewriter/scope_policies.h"

#include <optional>
#include <utility>

#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/query_analysis.h"

namespace quorvel::rewriter {

// Keys are written in a fixed order, with the warnings last as an array in their stored order.
void ScopePlanDiagnostics::write_json(json::PrettyWriter& writer) const {
  writer.begin_object();
  writer.key("candidate_policies");
  writer.uint64(candidate_policies);
  writer.key("applicable_policies");
  writer.uint64(applicable_policies);
  writer.key("dominated_policies");
  writer.uint64(dominated_policies);
  writer.key("skipped_pushdown");
  writer.uint64(skipped_pushdown);
  writer.key("skipped_exists_handled");
  writer.uint64(skipped_exists_handled);
  writer.key("emitted_policy_actions");
  writer.uint64(emitted_policy_actions);
  writer.key("warnings");
  writer.begin_array();
  for (const std::string& warning : warnings) writer.string(warning);
  writer.end_array();
  writer.end_object();
}

std::string ScopePlanDiagnostics::to_json() const {
  json::PrettyWriter writer;
  write_json(writer);
  return std::move(writer).take();
}

// Counters are summed field by field and warnings are concatenated in scope order. For example,
// scopes with 3 and 2 candidates give a total of 5. An empty summary yields all zeros.
ScopePlanDiagnostics StatementRewriteSummary::aggregate() const {
  ScopePlanDiagnostics total;
  for (const ScopePlanDiagnostics& scope : scope_diagnostics) {
    total.candidate_policies += scope.candidate_policies;
    total.applicable_policies += scope.applicable_policies;
    total.dominated_policies += scope.dominated_policies;
    total.skipped_pushdown += scope.skipped_pushdown;
    total.skipped_exists_handled += scope.skipped_exists_handled;
    total.emitted_policy_actions += scope.emitted_policy_actions;
    total.warnings.insert(total.warnings.end(), scope.warnings.begin(), scope.warnings.end());
  }
  return total;
}

void StatementRewriteSummary::write_json(json::PrettyWriter& writer) const {
  writer.begin_object();
  writer.key("scope_diagnostics");
  writer.begin_array();
  for (const ScopePlanDiagnostics& scope : scope_diagnostics) scope.write_json(writer);
  writer.end_array();
  writer.end_object();
}

std::string StatementRewriteSummary::to_json() const {
  json::PrettyWriter writer;
  write_json(writer);
  return std::move(writer).take();
}

// The lock is held for the whole of f. Once poisoned, every later call returns without running f.
// snapshot then hands back an empty summary, and record_scope and reset silently do nothing.
template <class F>
void StatementRewriteSummaryCell::guarded(F&& f) const {
  // Only an allocation can throw in here; the flag then tells every later operation that the
  // content may be half written.
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return;
  try {
    f();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

void StatementRewriteSummaryCell::record_scope(ScopePlanDiagnostics diagnostics) {
  guarded([&] { summary_.scope_diagnostics.push_back(std::move(diagnostics)); });
}

void StatementRewriteSummaryCell::reset() {
  guarded([&] { summary_.scope_diagnostics.clear(); });
}

StatementRewriteSummary StatementRewriteSummaryCell::snapshot() const {
  StatementRewriteSummary copy;
  guarded([&] { copy = summary_; });
  return copy;
}

namespace {

// The resolution of the candidates `next` yields (ascending ids, then nothing); `expected`: how
// many it is likely to yield.
template <class Next>
ScopePolicyResolution resolve_candidates(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                                         const names::TableKey* sink, bool cross_source, Next&& next,
                                         const PolicyIdSet& pushed, const PolicyIdSet& exists_handled,
                                         size_t expected) {
  ScopePolicyResolution result;
  ScopePlanDiagnostics& diagnostics = result.diagnostics;
  // The index-view path passes 0 for expected, so only the span path reserves up front.
  result.applicable.reserve(expected);
  // Mostly nothing is pushed or handled: an empty set is not probed.
  const bool any_pushed = !pushed.empty();
  const bool any_handled = !exists_handled.empty();
  // candidate_policies counts every id yielded, including the ones skipped below. The pushed test
  // runs before the handled test, so an id in both sets counts only toward skipped_pushdown.
  while (std::optional<policy_store::PolicyId> id = next()) {
    ++diagnostics.candidate_policies;
    if (any_pushed && pushed.contains(*id)) {
      ++diagnostics.skipped_pushdown;
      continue;
    }
    if (any_handled && exists_handled.contains(*id)) {
      ++diagnostics.skipped_exists_handled;
      continue;
    }
    const policy_store::CompiledPolicy* entry = store.entry(*id);
    // A missing or inactive entry is counted as a candidate and in no other counter.
    if (entry == nullptr || !entry->active) continue;
    const ApplicabilityVerdict verdict = compiled_policy_applicability(*entry, tables, sink, cross_source);
    if (verdict == ApplicabilityVerdict::NotApplicable) continue;
    result.applicable.push_back(ApplicablePolicy{&entry->policy, *id, verdict});
  }
  // This is the count before pruning, so kept equals applicable minus dominated. For example, 5
  // candidates with 1 pushed and 4 applicable, 1 of them dominated, leave 3 kept.
  diagnostics.applicable_policies = result.applicable.size();
  if (!result.applicable.empty()) {
    DominancePruneResult pruned = prune_dominated_applicable_with_store(store, std::move(result.applicable));
    result.applicable = std::move(pruned.kept);
    diagnostics.dominated_policies = pruned.removed;
  }
  return result;
}

}  // namespace

ScopePolicyResolution resolve_scope_policies(const policy_store::PolicyStore& store,
                                             const sql::OrderedTableKeySet& tables,
                                             std::optional<std::string_view> sink, bool cross_source,
                                             const PolicyIdSet& pushed, const PolicyIdSet& exists_handled) {
  // sink_ptr points into this local optional, which outlives the lookup and the resolve call that
  // use it.
  std::optional<names::TableKey> sink_key;
  if (sink) sink_key = names::TableKey::from_source(*sink);
  const names::TableKey* sink_ptr = sink_key ? &*sink_key : nullptr;
  const policy_store::MergedPolicyIndexView view = store.candidate_scope_lookup(tables, sink_ptr, cross_source);
  // The lambda captures the iterator by reference. It is only called inside resolve_candidates,
  // before view and ids go out of scope.
  auto ids = view.iter();
  return resolve_candidates(store, tables, sink_ptr, cross_source, [&ids] { return ids.next(); }, pushed,
                            exists_handled, 0);
}

ScopePolicyResolution resolve_scope_policies(const policy_store::PolicyStore& store,
                                             const sql::OrderedTableKeySet& tables, const names::TableKey* sink,
                                             bool cross_source, std::span<const policy_store::PolicyId> candidates,
                                             const PolicyIdSet& pushed, const PolicyIdSet& exists_handled) {
  // The cursor walks the span once in order and yields nullopt at its end. An empty span yields
  // nothing, leaving every counter at zero.
  size_t next = 0;
  return resolve_candidates(
      store, tables, sink, cross_source,
      [&]() -> std::optional<policy_store::PolicyId> {
        if (next == candidates.size()) return std::nullopt;
        return candidates[next++];
      },
      pushed, exists_handled, candidates.size());
}

BlockPolicyIds join_pushdown_policies(const policy_store::PolicyStore& store,
                                      std::span<const policy_store::PolicyId> candidates) {
  BlockPolicyIds out;
  for (policy_store::PolicyId id : candidates) {
    const policy_store::CompiledPolicy* entry = store.entry(id);
    // Only active pushdown policies with exactly one source key are kept, in candidate order.
    if (entry != nullptr && entry->active && entry->join_pushdown && entry->source_keys.size() == 1) out.push_back(id);
  }
  return out;
}

BlockPolicyIds join_pushdown_policies_of(const policy_store::PolicyStore& store,
                                         std::span<const policy_store::PolicyId> pushdowns, std::string_view table) {
  BlockPolicyIds out;
  for (policy_store::PolicyId id : pushdowns) {
    // The result is the subset of pushdowns that name `table`, keeping their order.
    if (join_pushdown_names_table(store, id, table)) out.push_back(id);
  }
  return out;
}

StatementRewriteSummary plan_statement_rewrite_summary(const policy_store::PolicyStore& store,
                                                       const sql_syntax::AstStatement& statement) {
  // The dry run judges aggregation with the builtin DuckDB list, whatever the planner's dialect.
  const sql::AggregateRegistry& registry = sql::DialectContext::duckdb().aggregates();
  const sql::StatementAnalysis analysis = sql::StatementAnalysis::from_statement_with_registry(statement, registry,
                                                                                               nullptr);
  std::optional<std::string_view> sink;
  if (analysis.sink_key) sink = analysis.sink_key->text();
  const PolicyIdSet none;
  StatementRewriteSummary summary;
  summary.scope_diagnostics.reserve(analysis.scopes.size());
  // There is one diagnostics entry per analysed scope, in analysis order. Nothing counts as pushed
  // or handled and cross_source is false, so both skipped counters stay zero.
  for (const sql::SelectAnalysis& scope : analysis.scopes) {
    summary.scope_diagnostics.push_back(
        resolve_scope_policies(store, scope.table_scope.direct_tables, sink, false, none, none).diagnostics);
  }
  return summary;
}

bool scope_has_enforcement_policies(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                                    const sql::OrderedTableKeySet& extra_tables) {
  // The lookup runs over the union of both sets, while applicability below is judged against
  // `tables` alone.
  sql::OrderedTableKeySet all = tables;
  all.insert_all(extra_tables);
  const policy_store::MergedPolicyIndexView view = store.enforcement_candidate_lookup(all);
  auto ids = view.iter();
  while (auto id = ids.next()) {
    const policy_store::CompiledPolicy* entry = store.entry(*id);
    if (entry == nullptr || !entry->active) continue;
    if (compiled_policy_applicability(*entry, tables, nullptr, false) != ApplicabilityVerdict::NotApplicable) {
      return true;
    }
    // A policy that does not apply to `tables` still counts if one of its sources matches only
    // among the extra tables.
    for (const names::TableKey& key : entry->source_keys) {
      if (extra_tables.contains_matching(key) && !tables.contains_matching(key)) return true;
    }
  }
  // The result is false when no candidate passes either test, including when the lookup yields
  // nothing.
  return false;
}

}  // namespace quorvel::rewriter
