// The full-push walk over one query: CTEs, the limit-first wrapper, set operations, nested
// queries, subqueries in every expression position, derived tables, and each SELECT block,
// which is prepared, analysed, planned and rewritten in place.
//
// The walk reaches children through the one complete child enumeration (for_each_child), the
// same one statement analysis numbers its scopes with: a clause the tree gains later is then
// reached by both or by neither, never found by the candidate lookup and left unenforced here.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/derived_propagation.h"
#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/limit_first.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/resolution_wrappers.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_plan.h"
#include "quorvel-core/source_sets/rewrites.h"
#include "quorvel-core/sql/ast_stats.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/source_tables.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/subqueries.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using names::TableKey;
using policy_store::BranchPolicyEntry;
using policy_store::PolicyId;
using sql_syntax::AstExpr;
using sql_syntax::AstFromEntry;
using sql_syntax::AstNodeRef;
using sql_syntax::AstQuery;
using sql_syntax::AstQueryBody;
using sql_syntax::AstSelectBlock;
using sql_syntax::AstTableSource;

namespace {

// Clears, for the lifetime of the guard, what belongs to one SELECT block only: the policy
// ids received for it (derived-table propagation, EXISTS joins), the limit-first flag and the
// semijoin filters it hands to its wrapper. Nested scopes are walked under the cleared
// context; the block's own fields come back when the guard ends. Changing the caller's context
// in place and restoring it spares a copy of the context (its aggregate registry) per level.
class NestedScope {
 public:
  explicit NestedScope(RewriteContext& context) : context_(context) {
    if (!context.derived_policy_ids.empty()) derived_ = std::exchange(context.derived_policy_ids, {});
    if (!context.semijoin_filters.empty()) semijoin_ = std::exchange(context.semijoin_filters, {});
    limit_inner_ = std::exchange(context.limit_inner, false);
  }
  NestedScope(const NestedScope&) = delete;
  NestedScope& operator=(const NestedScope&) = delete;
  ~NestedScope() {
    if (derived_) context_.derived_policy_ids = std::move(*derived_);
    if (semijoin_) context_.semijoin_filters = std::move(*semijoin_);
    context_.limit_inner = limit_inner_;
  }

  RewriteContext& context() { return context_; }

 private:
  RewriteContext& context_;
  std::optional<PolicyIdSet> derived_;
  std::optional<std::vector<ExtraVktFilter>> semijoin_;
  bool limit_inner_ = false;
};

// Sets one field of the context for the lifetime of the guard and puts the old value back.
template <class T>
class ScopedField {
 public:
  ScopedField(T& field, T value) : field_(field), saved_(std::exchange(field, std::move(value))) {}
  ScopedField(const ScopedField&) = delete;
  ScopedField& operator=(const ScopedField&) = delete;
  ~ScopedField() { field_ = std::move(saved_); }

 private:
  T& field_;
  T saved_;
};

// The policy ids one derived table of the block is walked with: those a propagation's parent
// predicate enforces for it, or those the EXISTS rewrite enforces for the join it built.
struct DerivedTarget {
  DerivedTablePosition position;
  PolicyIdSet ids;
};

// The ids recorded for the source in slot `slot` of FROM entry `from` (0: the entry's own
// source, j: its join j - 1), or null.
PolicyIdSet* ids_at(std::vector<DerivedTarget>& targets, size_t from, size_t slot) {
  for (DerivedTarget& target : targets) {
    const size_t target_slot = target.position.join_index ? *target.position.join_index + 1 : 0;
    if (target.position.from_index == from && target_slot == slot) return &target.ids;
  }
  return nullptr;
}

std::optional<TableKey> sink_key_of(const RewriteContext& context) {
  if (!context.sink) return std::nullopt;
  return TableKey::from_source(*context.sink);
}

// translate(S, entries): the branch store's ids (positions in `origins`) whose origin is in S.
PolicyIdSet translate_ids(const PolicyIdSet& ids, const std::vector<std::optional<PolicyId>>& origins) {
  PolicyIdSet out;
  if (ids.empty()) return out;
  for (size_t i = 0; i < origins.size(); ++i) {
    if (origins[i] && ids.contains(*origins[i])) out.insert(static_cast<PolicyId>(i));
  }
  return out;
}

// Every table one side of a set operation reads, as the analysis reaches them: its FROM tables
// and the tables of every scope inside it (subqueries, derived tables, CTEs of nested queries).
sql::OrderedTableKeySet side_tables(const AstQueryBody& side) {
  sql::OrderedTableKeySet tables = sql::set_expr_source_tables(side);
  std::vector<sql::SelectAnalysis> scopes;
  sql::collect_set_expr_scopes(side, sql::DialectContext::duckdb().aggregates(), scopes, 0);
  for (const sql::SelectAnalysis& scope : scopes) tables.insert_all(scope.table_scope.tables);
  return tables;
}

// The whole entries of every active candidate of `tables` (and the sink), ascending by id.
std::vector<BranchPolicyEntry> whole_entries(const policy_store::PolicyStore& store,
                                             const sql::OrderedTableKeySet& tables, const TableKey* sink, bool any) {
  std::vector<BranchPolicyEntry> out;
  for (PolicyId id : store.candidate_scope_lookup(tables, sink, any).iter().collect()) {
    out.push_back(policy_store::whole_branch_entry(store, id));
  }
  return out;
}

// A split leaves out the policies of tables a side reads only in its subqueries, and sink
// policies: each side also gets those, whole. Ordered by origin id; the parts of one split
// policy keep their order.
void add_unsplit_candidates(const policy_store::PolicyStore& store, const AstQueryBody& side, const TableKey* sink,
                            std::vector<BranchPolicyEntry>& entries) {
  const sql::OrderedTableKeySet tables = side_tables(side);
  absl::flat_hash_set<PolicyId> present;
  for (const BranchPolicyEntry& entry : entries) {
    if (entry.origin_id) present.insert(*entry.origin_id);
  }
  bool added = false;
  for (PolicyId id : store.candidate_scope_lookup(tables, sink, false).iter().collect()) {
    if (present.contains(id)) continue;
    entries.push_back(policy_store::whole_branch_entry(store, id));
    added = true;
  }
  if (!added) return;
  std::stable_sort(entries.begin(), entries.end(), [](const BranchPolicyEntry& a, const BranchPolicyEntry& b) {
    return a.origin_id.value_or(0) < b.origin_id.value_or(0);
  });
}

// Walks one side of a set operation with a rewriter that holds only `entries`.
Status walk_branch(const QuorvelRewriter& rewriter, std::vector<BranchPolicyEntry> entries, AstQueryBody& side,
                   RewriteContext& context) {
  const QuorvelRewriter branch = rewriter.with_branch_view(std::move(entries), rewriter.catalog(), rewriter.dialect());
  if (auto refused = branch.refuse_relation_resolution_in_branches(side, context); !refused) return refused;
  return branch.rewrite_set_expr(side, context);
}

// Walks a query; `resolve_relation` applies its relation policies after the body.
Status walk_query(const QuorvelRewriter& rewriter, AstQuery& query, RewriteContext& context, bool resolve_relation);

// A query nested in another (subquery, derived table, CTE, parenthesised body) resolves its own
// relation policies whatever the context's sink: only the INSERT source is resolved by its
// statement.
Status walk_nested_query(const QuorvelRewriter& rewriter, AstQuery& query, RewriteContext& context) {
  return walk_query(rewriter, query, context, true);
}

// Every subquery inside `expr`, in pre-order, each walked under `context` as it is. The
// subqueries are collected first: walking one changes only its own tree.
Status walk_subqueries(const QuorvelRewriter& rewriter, AstExpr& expr, RewriteContext& context) {
  // A name or a literal holds no expression at all; many a projection item, GROUP BY or ORDER
  // BY key is one.
  const sql_syntax::AstExprKind kind = expr.kind();
  if (kind == sql_syntax::AstExprKind::Identifier || kind == sql_syntax::AstExprKind::CompoundIdentifier ||
      kind == sql_syntax::AstExprKind::Literal) {
    return ok_status();
  }
  absl::InlinedVector<AstQuery*, 4> queries;
  // Its own walk goes inside each.
  sql_syntax::for_each_subquery(expr, [&queries](AstQuery& query) { queries.push_back(&query); });
  for (AstQuery* query : queries) {
    if (auto walked = walk_nested_query(rewriter, *query, context); !walked) return walked;
  }
  return ok_status();
}

// The subqueries of the expressions a query holds itself: ORDER BY, LIMIT, OFFSET, FETCH.
Status walk_query_tail(const QuorvelRewriter& rewriter, AstQuery& query, RewriteContext& context) {
  // A few ORDER BY keys and a LIMIT, listed inline.
  absl::InlinedVector<AstExpr*, 8> exprs;
  sql_syntax::for_each_child(AstNodeRef(&query), [&](AstNodeRef child) {
    if (AstExpr* const* expr = std::get_if<AstExpr*>(&child)) exprs.push_back(*expr);
  });
  if (exprs.empty()) return ok_status();
  NestedScope nested(context);
  for (AstExpr* expr : exprs) {
    if (auto walked = walk_subqueries(rewriter, *expr, nested.context()); !walked) return walked;
  }
  return ok_status();
}

Status walk_query(const QuorvelRewriter& rewriter, AstQuery& query, RewriteContext& context, bool resolve_relation) {
  if (query.with) {
    NestedScope nested(context);
    for (auto& cte : query.with->ctes) {
      if (auto walked = walk_nested_query(rewriter, *cte.query, nested.context()); !walked) return walked;
    }
  }

  // The wrapper walks the query, or a copy where it may still decline (its body under the
  // wrapped block's context, the ORDER BY, LIMIT, OFFSET and FETCH subqueries as nested scopes),
  // and replaces the query; the replacement is not walked again. It has resolved the block's
  // relation policies itself. An error ends the statement, so the query may be consumed. When
  // it declines after walking the copy (nothing to enforce on the block), the query is walked
  // as usual, and what the discarded walk recorded is taken back first.
  std::optional<StatementRewriteSummary> summary_before;
  std::optional<diagnostics::RewriteStats> stats_before;
  auto body_walk = [&](AstQuery& copy, RewriteContext& inner) -> Status {
    summary_before = rewriter.statement_summary().snapshot();
    if (context.collect_stats) stats_before = rewriter.stats().snapshot();
    if (auto walked = rewriter.rewrite_set_expr(*copy.body, inner); !walked) return walked;
    return walk_query_tail(rewriter, copy, inner);
  };
  auto wrapped = wrap_limited_policy_query_consuming(rewriter, query, context, body_walk);
  if (!wrapped) return Status::failure(std::move(wrapped).error());
  if (wrapped.value()) {
    query = std::move(*wrapped.value());
    return remap_order_by_for_tuple_resolution(query, context.aggregate_registry);
  }
  if (summary_before) {
    rewriter.statement_summary().reset();
    for (ScopePlanDiagnostics& scope : summary_before->scope_diagnostics) {
      rewriter.statement_summary().record_scope(std::move(scope));
    }
  }
  if (stats_before) rewriter.stats().restore_rewrite_counts(*stats_before);
  if (auto walked = rewriter.rewrite_set_expr(*query.body, context); !walked) return walked;
  if (auto walked = walk_query_tail(rewriter, query, context); !walked) return walked;

  if (auto remapped = remap_order_by_for_tuple_resolution(query, context.aggregate_registry); !remapped) {
    return remapped;
  }
  if (resolve_relation) return rewriter.apply_query_relation_resolution(query, context);
  return ok_status();
}

// A block's expressions, held inline for the usual block: the walk lists them for every block.
using BlockExprs = absl::InlinedVector<AstExpr*, 16>;

// The join conditions of a FROM entry in FROM order, those of parenthesised joins where they
// stand.
void collect_join_conditions(AstFromEntry& entry, BlockExprs& out) {
  sql_syntax::for_each_child(AstNodeRef(&entry), [&](AstNodeRef child) {
    if (AstExpr* const* expr = std::get_if<AstExpr*>(&child)) {
      out.push_back(*expr);
    } else if (AstTableSource* const* source = std::get_if<AstTableSource*>(&child)) {
      if ((*source)->kind() != sql_syntax::AstTableSourceKind::NestedJoin) return;
      sql_syntax::for_each_child(AstNodeRef(*source), [&](AstNodeRef inner) {
        if (AstFromEntry* const* nested = std::get_if<AstFromEntry*>(&inner)) collect_join_conditions(**nested, out);
      });
    }
  });
}

// Every expression of the block outside its FROM sources, in walk order: projection items
// (with the expressions of `* REPLACE`), WHERE, HAVING, join conditions in FROM order, GROUP BY,
// QUALIFY, then whatever else the block holds, in enumeration order (DISTINCT ON, named
// windows, ...).
BlockExprs block_expressions(AstSelectBlock& select) {
  BlockExprs out;
  // Room for the usual clauses at once: a projection item each, WHERE, HAVING, a join condition
  // per join, the GROUP BY items, QUALIFY.
  size_t joins = 0;
  for (const AstFromEntry& entry : select.from) joins += entry.joins.size();
  out.reserve(select.projection.size() + joins + select.group_by.exprs.size() + 3);
  for (auto& item : select.projection) {
    switch (item.kind) {
      case sql_syntax::AstSelectItemKind::UnnamedExpr:
      case sql_syntax::AstSelectItemKind::ExprWithAlias:
        out.push_back(&item.expr);
        break;
      case sql_syntax::AstSelectItemKind::Wildcard:
      case sql_syntax::AstSelectItemKind::QualifiedWildcard:
        if (auto* parts = item.wildcard_if()) {
          for (auto& replace : parts->options.replace) out.push_back(replace.expr.get());
        }
        break;
    }
  }
  if (select.selection) out.push_back(select.selection.get());
  if (select.having) out.push_back(select.having.get());
  const size_t before_joins = out.size();
  for (AstFromEntry& entry : select.from) collect_join_conditions(entry, out);
  const size_t join_count = out.size() - before_joins;
  for (AstExpr& expr : select.group_by.exprs) out.push_back(&expr);
  if (select.qualify) out.push_back(select.qualify.get());

  // The block's own expression children not listed above.
  BlockExprs children;
  children.reserve(out.size() + 2);
  sql_syntax::for_each_child(AstNodeRef(&select), [&](AstNodeRef child) {
    if (AstExpr* const* expr = std::get_if<AstExpr*>(&child)) children.push_back(*expr);
  });
  const size_t listed = out.size() - join_count;
  if (children.size() > listed) {
    absl::flat_hash_set<const AstExpr*> seen(out.begin(), out.end());
    for (AstExpr* expr : children) {
      if (!seen.contains(expr)) out.push_back(expr);
    }
  }
  return out;
}

// Steps 12-15 of one block with `rewriter` (the statement's or an outer-join branch's): the
// output mapping when the context has none, planning, the summary record, applying.
// `candidates`, when given, is the block's block_candidate_policies for `rewriter`'s store,
// looked up already.
Status plan_and_apply(const QuorvelRewriter& rewriter, AstSelectBlock& select, const sql::SelectAnalysis& analysis,
                      RewriteContext& context, const PolicyIdSet& handled,
                      const BlockPolicyIds* candidates = nullptr) {
  std::optional<ScopedField<OutputColumnMapping>> mapping_guard;
  // Only the filters built here read the mapping; under the limit-first flag none are (the
  // wrapper builds them on its outer SELECT), and the wrapper has refused the wildcards whose
  // expansion could fail. The filters read it only for `_OUTPUT_` columns and, under a sink,
  // for the sink's columns; without either, copying every projection expression is wasted.
  if (context.output_mapping.empty() && !context.limit_inner &&
      (context.sink.has_value() || rewriter.policy_store().output_reading_count() > 0)) {
    auto mapping = select_output_column_mapping(select, rewriter.catalog());
    if (!mapping) return Status::failure(std::move(mapping).error());
    mapping_guard.emplace(context.output_mapping, std::move(mapping).value());
  }
  diagnostics::RewriteStatsCell* stats = context.collect_stats ? &rewriter.stats() : nullptr;
  // The clock is read only when statistics are kept: two reads per block are a visible share
  // of a small block's planning.
  std::optional<std::chrono::steady_clock::time_point> start;
  if (stats != nullptr) start = std::chrono::steady_clock::now();
  SelectRewritePlan plan;
  if (Status planned = plan_select_rewrite_into(rewriter.policy_store(), rewriter.catalog(), stats, select, analysis,
                                                context, handled, candidates, plan);
      !planned) {
    return planned;
  }
  if (stats != nullptr) {
    stats->add_elapsed_planning(diagnostics::StatDuration::from_chrono(std::chrono::steady_clock::now() - *start));
  }
  const ScopePlanDiagnostics& diagnostics = plan.diagnostics;
  if (stats != nullptr) {
    stats->accumulate_scope_diagnostics(diagnostics.candidate_policies, diagnostics.applicable_policies,
                                        diagnostics.dominated_policies);
  }
  rewriter.statement_summary().record_scope(diagnostics);
  return apply_select_rewrite_plan(select, std::move(plan), analysis.is_aggregate, context,
                                   rewriter.policy_store(), rewriter.catalog());
}

// What plan_and_apply records for a block that planning leaves as it is
// (planning_leaves_block_unchanged): the summary's scope record, all zero. Its statistics would
// add zeros (no candidate, no planning done), so none are written.
void record_unchanged_block(const QuorvelRewriter& rewriter) {
  rewriter.statement_summary().record_scope(ScopePlanDiagnostics{});
}

}  // namespace

Status QuorvelRewriter::rewrite_query_with_context(AstQuery& query, RewriteContext& context) const {
  // With a sink (an INSERT source, an UPDATE) the statement resolves the query itself.
  return walk_query(*this, query, context, !context.sink.has_value());
}

Status QuorvelRewriter::rewrite_set_expr(AstQueryBody& body, RewriteContext& context) const {
  if (AstSelectBlock* select = body.as<AstSelectBlock>()) return rewrite_select(*select, context);
  if (AstQuery* nested = body.as<AstQuery>()) return walk_nested_query(*this, *nested, context);
  if (auto* values = body.as<sql_syntax::AstValues>()) {
    NestedScope nested(context);
    for (auto& row : values->rows) {
      for (AstExpr& expr : row) {
        if (auto walked = walk_subqueries(*this, expr, nested.context()); !walked) return walked;
      }
    }
    return ok_status();
  }
  auto* set = body.as<sql_syntax::AstSetOperation>();
  // A TABLE body has no scope: the pipeline refuses it where a policy reaches its table.
  if (set == nullptr) return ok_status();

  // Branches are queries of their own: nothing the enclosing block received applies to them.
  NestedScope nested(context);
  RewriteContext& branch_context = nested.context();
  AstQueryBody& left = *set->left;
  AstQueryBody& right = *set->right;
  if (!source_sets::set_operation_requires_cross_source_policies_for_store(policy_store(), left, right)) {
    if (auto walked = rewrite_set_expr(left, branch_context); !walked) return walked;
    return rewrite_set_expr(right, branch_context);
  }
  auto split = source_sets::split_set_operation_policies_for_store(policy_store(), left, right);
  if (!split) return rewrite_set_operation_with_cross_source_fallback(left, right, branch_context);

  const std::optional<TableKey> sink = sink_key_of(context);
  const TableKey* sink_ptr = sink ? &*sink : nullptr;
  add_unsplit_candidates(policy_store(), left, sink_ptr, split->left);
  add_unsplit_candidates(policy_store(), right, sink_ptr, split->right);
  if (auto walked = walk_branch(*this, std::move(split->left), left, branch_context); !walked) return walked;
  return walk_branch(*this, std::move(split->right), right, branch_context);
}

Status QuorvelRewriter::rewrite_set_operation_with_cross_source_fallback(AstQueryBody& left, AstQueryBody& right,
                                                                         const RewriteContext& context) const {
  // Each side enforces every policy that touches a table it reads, whatever its number of
  // sources; a multi-source policy then applies to a scope that reads some of its sources.
  RewriteContext branch_context = context;
  branch_context.cross_source_branch = true;
  const std::optional<TableKey> sink = sink_key_of(context);
  const TableKey* sink_ptr = sink ? &*sink : nullptr;
  std::vector<BranchPolicyEntry> left_entries = whole_entries(policy_store(), side_tables(left), sink_ptr, true);
  if (auto walked = walk_branch(*this, std::move(left_entries), left, branch_context); !walked) return walked;
  std::vector<BranchPolicyEntry> right_entries = whole_entries(policy_store(), side_tables(right), sink_ptr, true);
  return walk_branch(*this, std::move(right_entries), right, branch_context);
}

Status QuorvelRewriter::rewrite_select(AstSelectBlock& select, RewriteContext& context) const {
  if (context.collect_stats) stats_.add_ast_nodes_visited_rewrite(sql::count_select(select));

  // IN and EXISTS subqueries over policy tables become joins; the policies they enforce are
  // not enforced on this block again.
  ExistsSubqueryJoins exists;
  if (Status joined = rewrite_exists_subqueries_as_joins_into(select, context.statement_candidates,
                                                              context.sample_possible, exists);
      !joined) {
    return joined;
  }
  InSubqueryJoins in;
  in.list_replacements = false;
  if (Status joined =
          rewrite_in_subqueries_as_joins_into(select, context.statement_candidates, context.sample_possible, in);
      !joined) {
    return joined;
  }
  // A block mostly has joins of one kind only: the set of the other is not copied into a new one.
  PolicyIdSet handled;
  if (exists.handled.empty()) {
    handled = std::move(in.handled);
  } else {
    handled = std::move(exists.handled);
    handled.insert(in.handled.begin(), in.handled.end());
  }

  // Aggregate policies carried through derived tables into this block's HAVING.
  auto prepared = plan_derived_policy_propagations(policy_store(), select, aggregate_registry_,
                                                   context.collect_stats ? &stats_ : nullptr, &derived_policy_facts_,
                                                   context.statement_candidates);
  if (!prepared) return Status::failure(std::move(prepared).error());
  std::optional<DerivedPolicyPrep>& prep = prepared.value();
  if (prep) {
    if (auto applied = apply_derived_hidden_projections(select, *prep); !applied) return applied;
  }

  // The derived tables that get ids of their own: the table an EXISTS join appended passes over
  // the policy that join enforces (its other policies are its own scope's), and a propagation's
  // target passes over the policies its parent predicate covers. Every other nested scope
  // passes over nothing.
  std::vector<DerivedTarget> derived_targets;
  auto target_ids = [&derived_targets](DerivedTablePosition position) -> PolicyIdSet& {
    const size_t slot = position.join_index ? *position.join_index + 1 : 0;
    if (PolicyIdSet* ids = ids_at(derived_targets, position.from_index, slot)) return *ids;
    return derived_targets.emplace_back(DerivedTarget{position, {}}).ids;
  };
  for (const SemijoinReplacement& replaced : exists.replacements) {
    target_ids(DerivedTablePosition{replaced.from_index, replaced.join_index}).insert(replaced.policy_id);
  }
  if (prep) {
    for (const DerivedTablePropagation& propagation : prep->derived_tables) {
      target_ids(propagation.position).insert(propagation.policy_ids.begin(), propagation.policy_ids.end());
    }
  }

  {
    NestedScope nested(context);
    RewriteContext& inner = nested.context();
    for (AstExpr* expr : block_expressions(select)) {
      if (auto walked = walk_subqueries(*this, *expr, inner); !walked) return walked;
    }
    for (size_t f = 0; f < select.from.size(); ++f) {
      AstFromEntry& entry = select.from[f];
      for (size_t j = 0; j <= entry.joins.size(); ++j) {
        AstTableSource& source = j == 0 ? entry.relation : entry.joins[j - 1].relation;
        const PolicyIdSet* ids = ids_at(derived_targets, f, j);
        Status walked = ok_status();
        if (ids != nullptr && source.kind() == sql_syntax::AstTableSourceKind::Derived) {
          ScopedField<PolicyIdSet> own(inner.derived_policy_ids, *ids);
          walked = rewrite_derived_table_factor(source, inner);
        } else {
          walked = rewrite_derived_table_factor(source, inner);
        }
        if (!walked) return walked;
      }
    }
  }

  // A block that planning would leave as it is (no candidate policy, nothing handed to it from
  // outside) is neither analysed further nor planned: only what planning records of it is
  // recorded. The test reads the block's direct tables, the first part of its analysis, and its
  // candidates, which planning then takes over.
  // Planned below while the block's FROM list stands as analysed (the semijoin filters add
  // conditions and projection items only), so the occurrence counts wait for a read.
  const sql::AggregateRegistry& registry = sql::DialectContext::duckdb().aggregates();
  const bool in_filters = !in.filters.empty();
  const bool may_skip = planning_may_leave_block_unchanged(policy_store(), select, context, in_filters);
  // Either way the analysis is made in its place.
  sql::SelectAnalysis analysis =
      may_skip ? sql::SelectAnalysis{} : sql::SelectAnalysis::for_planning(select, 0, registry);
  BlockPolicyIds candidates;
  if (may_skip) {
    sql::TableScope::OwnKeyPositions positions;
    analysis.table_scope.start_from_select(select, positions);
    block_candidate_policies(policy_store(), analysis.table_scope.direct_tables, nullptr, context, candidates);
    if (planning_leaves_block_unchanged(policy_store(), select, context, in_filters, candidates)) {
      if (context.collect_stats) stats_.record_select_scope();
      record_unchanged_block(*this);
      if (prep) apply_derived_parent_having(select, std::move(prep->parent_predicates));
      return ok_status();
    }
    analysis.finish_for_planning(select, 0, registry, positions);
  }
  if (in_filters) {
    // Under the limit-first flag an aggregating block hands these to its wrapper through the
    // context, which is why the context is the caller's own.
    if (auto applied = apply_in_semijoin_policy_filters(select, in.filters, analysis.is_aggregate, context);
        !applied) {
      return applied;
    }
  }
  if (context.collect_stats) stats_.record_select_scope();

  // The block's planning passes over the ids it received and those its propagation covers.
  std::optional<ScopedField<PolicyIdSet>> skipped;
  if (prep && !prep->derived_tables.empty()) {
    PolicyIdSet ids = context.derived_policy_ids;
    prep->insert_policy_ids(ids);
    skipped.emplace(context.derived_policy_ids, std::move(ids));
  }

  const std::optional<TableKey> sink = sink_key_of(context);
  if (const auto split = nullable_join_split(select, analysis.table_scope.direct_tables, sink ? &*sink : nullptr)) {
    // The prepared block is planned and applied once, with the store of the split: ids carried
    // so far name the statement's policies and are translated into the branch store's.
    const std::vector<std::optional<PolicyId>>& origins = split->origins;
    const QuorvelRewriter branch = with_branch_store(split->store);
    ScopedField<PolicyIdSet> ids(context.derived_policy_ids, translate_ids(context.derived_policy_ids, origins));
    if (auto applied = plan_and_apply(branch, select, analysis, context, translate_ids(handled, origins)); !applied) {
      return applied;
    }
  } else {
    // The candidates looked up above are those of this store, these tables and no sink.
    if (auto applied = plan_and_apply(*this, select, analysis, context, handled, may_skip ? &candidates : nullptr);
        !applied) {
      return applied;
    }
    // The wrapper of this block reads the same FROM list: its scope is handed over, not rebuilt.
    if (context.limit_inner && context.limited_findings != nullptr) {
      context.limited_findings->keep_scope(select, std::move(analysis.table_scope));
    }
  }
  // The predicates are not read again: handed over rather than copied.
  if (prep) apply_derived_parent_having(select, std::move(prep->parent_predicates));
  return ok_status();
}

Status QuorvelRewriter::rewrite_expr_subqueries(AstExpr& expr, RewriteContext& context) const {
  NestedScope nested(context);
  return walk_subqueries(*this, expr, nested.context());
}

Status QuorvelRewriter::rewrite_derived_table_factor(AstTableSource& source, RewriteContext& context) const {
  if (auto* derived = source.as<sql_syntax::AstDerivedTable>()) {
    // Whatever its alias: a user may call a derived table anything, and the joins the EXISTS
    // rewrite builds keep conjuncts and subqueries of their own.
    return walk_nested_query(*this, *derived->subquery, context);
  }
  NestedScope nested(context);
  Status walked = ok_status();
  sql_syntax::for_each_child(AstNodeRef(&source), [&](AstNodeRef child) {
    if (!walked) return;
    if (AstExpr* const* expr = std::get_if<AstExpr*>(&child)) {
      // Arguments of table-valued calls, TABLE(expr), LATERAL functions and UNNEST.
      walked = walk_subqueries(*this, **expr, nested.context());
    } else if (AstFromEntry* const* entry = std::get_if<AstFromEntry*>(&child)) {
      // A parenthesised join: its sources in order (its join conditions belong to the block's
      // expressions).
      sql_syntax::for_each_child(AstNodeRef(*entry), [&](AstNodeRef inner) {
        if (!walked) return;
        if (AstTableSource* const* inner_source = std::get_if<AstTableSource*>(&inner)) {
          walked = rewrite_derived_table_factor(**inner_source, nested.context());
        }
      });
    } else if (AstQuery* const* query = std::get_if<AstQuery*>(&child)) {
      walked = walk_nested_query(*this, **query, nested.context());
    }
  });
  return walked;
}

}  // namespace quorvel::rewriter
