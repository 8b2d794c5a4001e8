#include "quorvel-core/rewriter/full_push.h"

#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/rewriter/write_plans.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/samples.h"
#include "quorvel-core/sql/source_tables.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using namespace sql_syntax;
using diagnostics::ErrorKind;
using diagnostics::RewriteError;

namespace {

RewriteContext query_context(const QuorvelRewriter& rewriter, const RewriteOptions& options) {
  RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  context.ui_stream_endpoint = options.ui_stream_endpoint;
  context.collect_stats = options.collect_stats;
  context.ui_mode = rewriter.policy_store().ui_count() > 0 ? UiScopeMode::QueryScope : UiScopeMode::Off;
  context.predicate_cache = &rewriter.predicate_cache();
  return context;
}

Status walk_exprs(const QuorvelRewriter& rewriter, std::vector<AstSelectListItem>& items, RewriteContext& context) {
  for (AstSelectListItem& item : items) {
    if (item.kind != AstSelectItemKind::UnnamedExpr && item.kind != AstSelectItemKind::ExprWithAlias) continue;
    if (Status status = rewriter.rewrite_expr_subqueries(item.expr, context); !status) return status;
  }
  return ok_status();
}

Status walk_expr(const QuorvelRewriter& rewriter, Box<AstExpr>& expr, RewriteContext& context) {
  if (!expr) return ok_status();
  return rewriter.rewrite_expr_subqueries(*expr, context);
}

// A source of a write statement's FROM or USING list, or a join of its target: a derived
// table's query, table-valued call arguments and, inside a parenthesised join, each source
// and join condition where it stands.
Status walk_source(const QuorvelRewriter& rewriter, AstTableSource& source, RewriteContext& context);

Status walk_joins(const QuorvelRewriter& rewriter, HeapVector<AstJoin>& joins, RewriteContext& context) {
  for (AstJoin& join : joins) {
    if (Status status = walk_source(rewriter, join.relation, context); !status) return status;
    if (AstExpr* on = join.kind.on()) {
      if (Status status = rewriter.rewrite_expr_subqueries(*on, context); !status) return status;
    }
    if (Status status = walk_expr(rewriter, join.kind.match_condition, context); !status) return status;
  }
  return ok_status();
}

Status walk_source(const QuorvelRewriter& rewriter, AstTableSource& source, RewriteContext& context) {
  if (auto* nested = source.as<AstNestedJoin>()) {
    if (!nested->entry) return ok_status();
    if (Status status = walk_source(rewriter, nested->entry->relation, context); !status) return status;
    return walk_joins(rewriter, nested->entry->joins, context);
  }
  return rewriter.rewrite_derived_table_factor(source, context);
}

Status walk_entries(const QuorvelRewriter& rewriter, std::vector<AstFromEntry>& entries, RewriteContext& context) {
  for (AstFromEntry& entry : entries) {
    if (Status status = walk_source(rewriter, entry.relation, context); !status) return status;
    if (Status status = walk_joins(rewriter, entry.joins, context); !status) return status;
  }
  return ok_status();
}

// The nodes a write statement's own steps walk; every other child is walked by
// walk_unlisted_children.
using ListedChildren = absl::flat_hash_set<const void*>;

void list_items(const std::vector<AstSelectListItem>& items, ListedChildren& listed) {
  for (const AstSelectListItem& item : items) {
    if (item.kind == AstSelectItemKind::UnnamedExpr || item.kind == AstSelectItemKind::ExprWithAlias) {
      listed.insert(&item.expr);
    }
  }
}

// The children of a write statement that its own steps leave alone (its CTEs, the expressions
// of ON CONFLICT, the REPLACE expressions of a RETURNING wildcard, and any part the tree gains
// later), found through the complete child enumeration so that none is passed over: a query is
// walked as a nested query of its own under `context`, an expression's subqueries likewise, a
// FROM entry or source as the statement's own are.
Status walk_unlisted_children(const QuorvelRewriter& rewriter, AstStatement& statement, const ListedChildren& listed,
                              RewriteContext& context) {
  std::vector<AstNodeRef> children;
  for_each_child(AstNodeRef(&statement), [&](AstNodeRef child) {
    const void* node = std::visit([](auto* n) -> const void* { return n; }, child);
    if (!listed.contains(node)) children.push_back(child);
  });
  for (AstNodeRef child : children) {
    Status status = ok_status();
    if (AstQuery* const* query = std::get_if<AstQuery*>(&child)) {
      status = rewriter.rewrite_query_with_context(**query, context);
      // With a sink the walk leaves the query's relation policies to its statement: here the
      // query is not the one that writes, so it resolves them itself.
      if (status && context.sink) status = rewriter.apply_query_relation_resolution(**query, context);
    } else if (AstExpr* const* expr = std::get_if<AstExpr*>(&child)) {
      status = rewriter.rewrite_expr_subqueries(**expr, context);
    } else if (AstFromEntry* const* entry = std::get_if<AstFromEntry*>(&child)) {
      status = walk_source(rewriter, (*entry)->relation, context);
      if (status) status = walk_joins(rewriter, (*entry)->joins, context);
    } else if (AstTableSource* const* source = std::get_if<AstTableSource*>(&child)) {
      status = walk_source(rewriter, **source, context);
    }
    if (!status) return status;
  }
  return ok_status();
}

void record_diagnostics(const QuorvelRewriter& rewriter, ScopePlanDiagnostics diagnostics,
                        diagnostics::RewriteStatsCell* stats) {
  if (stats != nullptr) {
    stats->accumulate_scope_diagnostics(diagnostics.candidate_policies, diagnostics.applicable_policies,
                                        diagnostics.dominated_policies);
  }
  rewriter.statement_summary().record_scope(std::move(diagnostics));
}

Status rewrite_query_statement(const QuorvelRewriter& rewriter, AstQuery& query, const RewriteOptions& options,
                               const StatementCandidates* candidates, bool sample_possible) {
  RewriteContext context = query_context(rewriter, options);
  context.statement_candidates = candidates;
  context.sample_possible = sample_possible;
  return rewriter.rewrite_query_with_context(query, context);
}

// The source as the INSERT's context sees it: the target as sink, its columns for `_OUTPUT_`.
Status rewrite_insert_source(const QuorvelRewriter& rewriter, AstInsert& insert, std::string target,
                             const RewriteOptions& options) {
  // Naming the target's columns lets a sink policy's _OUTPUT_ columns find the source items
  // that fill them. BY NAME fills columns by the items' own names, and takes no column list.
  if (insert.columns.empty() && !insert.by_name && insert.source->body &&
      insert.source->body->as<AstSelectBlock>() != nullptr) {
    if (auto columns = rewriter.catalog().columns(target)) {
      insert.columns.reserve(columns->size());
      for (const std::string& column : *columns) insert.columns.push_back(sql::ident_for_name(column));
    }
  }
  auto mapping = insert_select_mapping(insert);
  if (!mapping) return Status::failure(std::move(mapping).error());

  RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  context.sink = std::move(target);
  context.output_mapping = std::move(mapping).value();
  context.ui_stream_endpoint = options.ui_stream_endpoint;
  context.collect_stats = options.collect_stats;
  context.ui_mode = UiScopeMode::InsertTarget;
  if (Status status = rewriter.rewrite_query_with_context(*insert.source, context); !status) return status;
  return rewriter.apply_query_relation_resolution(*insert.source, context);
}

// Whether rows of the body reach the target without passing through a SELECT block: a VALUES
// list, on its own or as a branch of a set operation.
bool body_writes_values(const AstQueryBody& body) {
  if (body.as<AstValues>() != nullptr) return true;
  if (const auto* nested = body.as<AstQuery>()) return nested->body && body_writes_values(*nested->body);
  if (const auto* set = body.as<AstSetOperation>()) {
    return body_writes_values(*set->left) || body_writes_values(*set->right);
  }
  return false;
}

// A policy on what the target receives is checked in the SELECT scope that produces the rows.
// Rows written from a VALUES list (or DEFAULT VALUES) have no such scope, so with such a policy
// the INSERT is refused rather than written unchecked.
Status refuse_unscoped_rows(const QuorvelRewriter& rewriter, const AstInsert& insert) {
  if (insert.source && insert.source->body && !body_writes_values(*insert.source->body)) return ok_status();
  const names::TableKey sink = names::TableKey::from_object_name(insert.table);
  const sql::OrderedTableKeySet no_tables;
  const policy_store::PolicyStore& store = rewriter.policy_store();
  auto ids = store.candidate_scope_lookup(no_tables, &sink, false).iter();
  while (const std::optional<policy_store::PolicyId> id = ids.next()) {
    const policy_store::CompiledPolicy* policy = store.entry(*id);
    // A policy on flows from sources the rows do not come from says nothing about them; one that
    // binds the target alone (or demands a source they lack) would judge them.
    if (policy != nullptr &&
        compiled_policy_applicability(*policy, no_tables, &sink, false) != ApplicabilityVerdict::NotApplicable) {
      return Status::failure(
          RewriteError::unsupported_statement("unsupported statement form with registered policies: insert"));
    }
  }
  return ok_status();
}

Status rewrite_insert(const QuorvelRewriter& rewriter, AstStatement& statement, AstInsert& insert,
                      const RewriteOptions& options) {
  if (Status status = refuse_unscoped_rows(rewriter, insert); !status) return status;
  std::string target = names::TableName::from_object_name(insert.table).text();
  {
    // The statement's CTEs feed the rows written as the source's own would: they are walked
    // with the target as sink.
    ListedChildren listed;
    if (insert.source) listed.insert(insert.source.get());
    list_items(insert.returning, listed);
    RewriteContext context = query_context(rewriter, options);
    context.sink = target;
    if (Status status = walk_unlisted_children(rewriter, statement, listed, context); !status) return status;
  }
  if (insert.source) {
    if (Status status = rewrite_insert_source(rewriter, insert, std::move(target), options); !status) return status;
  }
  if (insert.returning.empty()) return ok_status();
  RewriteContext returning_context = query_context(rewriter, options);
  return walk_exprs(rewriter, insert.returning, returning_context);
}

Status rewrite_update(const QuorvelRewriter& rewriter, AstStatement& statement, AstUpdate& update,
                      const RewriteOptions& options) {
  std::optional<std::string> target;
  if (const auto* named = update.target.relation.as<AstNamedTable>()) {
    target = names::TableName::from_object_name(named->name).text();
  }
  // Subqueries first, so that the predicates the UPDATE plan adds (which may hold whole-table
  // subqueries of their own) are never walked.
  {
    RewriteContext walk_context = query_context(rewriter, options);
    for (AstAssignment& assignment : update.assignments) {
      if (Status status = rewriter.rewrite_expr_subqueries(assignment.value, walk_context); !status) return status;
    }
    if (Status status = walk_expr(rewriter, update.selection, walk_context); !status) return status;
    if (Status status = walk_exprs(rewriter, update.returning, walk_context); !status) return status;
    if (Status status = walk_joins(rewriter, update.target.joins, walk_context); !status) return status;
    if (Status status = walk_entries(rewriter, update.from, walk_context); !status) return status;
    ListedChildren listed{&update.target};
    for (const AstAssignment& assignment : update.assignments) listed.insert(&assignment.value);
    for (const AstFromEntry& entry : update.from) listed.insert(&entry);
    if (update.selection) listed.insert(update.selection.get());
    list_items(update.returning, listed);
    if (Status status = walk_unlisted_children(rewriter, statement, listed, walk_context); !status) return status;
  }

  // The UPDATE plan judges the tables it reads with predicates of its own, which may read them
  // again: a sampled FROM would be drawn twice, the check then judging other rows.
  bool sampled = sql::draws_sample(&update.target);
  for (const AstFromEntry& entry : update.from) sampled = sampled || sql::draws_sample(&entry);
  if (sampled) {
    return Status::failure(RewriteError::unsupported_statement(
        "UPDATE policy rewrites do not support sampled reads (USING SAMPLE, TABLESAMPLE)"));
  }
  const sql::TableScope scope = update_table_scope(update);

  const bool ui_active = rewriter.policy_store().ui_count() > 0;
  RewriteContext context;
  context.aggregate_registry = sql::DialectContext::duckdb().aggregates();
  context.sink = target;
  context.output_mapping = update_output_column_mapping(update.target.relation, update.assignments, rewriter.catalog());
  context.ui_stream_endpoint = options.ui_stream_endpoint;
  context.collect_stats = options.collect_stats;
  context.ui_mode = !ui_active              ? UiScopeMode::Off
                    : options.ui_edited_rows ? UiScopeMode::UpdateEditedRows
                                             : UiScopeMode::UpdateApproval;

  diagnostics::RewriteStatsCell* stats = options.collect_stats ? &rewriter.stats() : nullptr;
  std::optional<std::string_view> sink;
  if (target) sink = *target;
  auto plan = plan_update_scope(rewriter.policy_store(), stats, scope, sink, context);
  if (!plan) return Status::failure(std::move(plan).error());
  record_diagnostics(rewriter, plan.value().diagnostics, stats);
  return apply_update_scope_plan(plan.value(), update.assignments, update.selection, context, rewriter.policy_store(),
                                 scope, rewriter.catalog(), target ? std::string_view(*target) : std::string_view(),
                                 rewriter.ui_followup());
}

std::optional<names::TableKey> merge_target_key(const AstMerge& merge) {
  if (const auto* named = merge.target.as<AstNamedTable>()) return names::TableKey::from_object_name(named->name);
  return std::nullopt;
}

// The source as it stands after its walk gets the filters of every policy it must pass.
Status filter_merge_source(const QuorvelRewriter& rewriter, AstMerge& merge, const RewriteOptions& options) {
  diagnostics::RewriteStatsCell* stats = options.collect_stats ? &rewriter.stats() : nullptr;
  const std::optional<names::TableKey> target = merge_target_key(merge);
  auto plan = plan_merge_source_filters(rewriter.policy_store(), stats, sql::table_factor_source_tables(merge.source),
                                        merge.source, target ? &*target : nullptr);
  if (!plan) return Status::failure(std::move(plan).error());
  // The source plan prunes nothing: its dominated count is 0.
  record_diagnostics(rewriter, plan.value().diagnostics, stats);
  if (plan.value().filters.empty()) return ok_status();
  return filter_table_factor(merge.source, join_conjuncts(std::move(plan.value().filters)));
}

Status rewrite_merge(const QuorvelRewriter& rewriter, AstStatement& statement, AstMerge& merge,
                     const RewriteOptions& options) {
  {
    RewriteContext context;
    if (Status status = rewriter.rewrite_derived_table_factor(merge.source, context); !status) return status;
  }
  if (Status status = filter_merge_source(rewriter, merge, options); !status) return status;
  // Every expression of the statement, each with a fresh default context. The target is
  // left alone.
  {
    RewriteContext context;
    if (Status status = rewriter.rewrite_expr_subqueries(merge.on, context); !status) return status;
  }
  diagnostics::RewriteStatsCell* stats = options.collect_stats ? &rewriter.stats() : nullptr;
  auto target_condition = plan_merge_target_condition(rewriter.policy_store(), stats, merge.target);
  if (!target_condition) return Status::failure(std::move(target_condition).error());
  for (AstMergeClause& clause : merge.clauses) {
    if (clause.condition) {
      RewriteContext context;
      if (Status status = rewriter.rewrite_expr_subqueries(*clause.condition, context); !status) return status;
    }
    // Added after the clause's own condition is walked: the policy's condition is final.
    if (clause.match != AstMergeMatch::NotMatched && target_condition.value()) {
      AstExpr condition = *target_condition.value();
      clause.condition = clause.condition ? Box<AstExpr>(and_expr(std::move(*clause.condition), std::move(condition)))
                                          : Box<AstExpr>(std::move(condition));
    }
    if (auto* update = std::get_if<AstMergeUpdate>(&clause.action)) {
      for (AstAssignment& assignment : update->assignments) {
        RewriteContext context;
        if (Status status = rewriter.rewrite_expr_subqueries(assignment.value, context); !status) return status;
      }
    } else if (auto* insert = std::get_if<AstMergeInsert>(&clause.action)) {
      for (AstExpr& value : insert->values) {
        RewriteContext context;
        if (Status status = rewriter.rewrite_expr_subqueries(value, context); !status) return status;
      }
    }
  }
  // Listed after the clauses: a clause's condition now holds the policy's, which is final.
  ListedChildren listed{&merge.target, &merge.source, &merge.on};
  for (const AstMergeClause& clause : merge.clauses) {
    if (clause.condition) listed.insert(clause.condition.get());
    if (const auto* update = std::get_if<AstMergeUpdate>(&clause.action)) {
      for (const AstAssignment& assignment : update->assignments) listed.insert(&assignment.value);
    } else if (const auto* insert = std::get_if<AstMergeInsert>(&clause.action)) {
      for (const AstExpr& value : insert->values) listed.insert(&value);
    }
  }
  RewriteContext context;
  return walk_unlisted_children(rewriter, statement, listed, context);
}

// A DELETE's reads through subqueries and derived tables are enforced like a query's; its USING
// tables and the rows RETURNING hands back are refused by the pipeline before this runs.
Status rewrite_delete(const QuorvelRewriter& rewriter, AstStatement& statement, AstDelete& del,
                      const RewriteOptions& options) {
  RewriteContext context = query_context(rewriter, options);
  if (Status status = walk_expr(rewriter, del.selection, context); !status) return status;
  if (Status status = walk_exprs(rewriter, del.returning, context); !status) return status;
  if (Status status = walk_entries(rewriter, del.using_, context); !status) return status;
  if (Status status = walk_joins(rewriter, del.from.joins, context); !status) return status;
  ListedChildren listed{&del.from};
  for (const AstFromEntry& entry : del.using_) listed.insert(&entry);
  if (del.selection) listed.insert(del.selection.get());
  list_items(del.returning, listed);
  return walk_unlisted_children(rewriter, statement, listed, context);
}

}  // namespace

uint64_t merge_source_applicable_count(const QuorvelRewriter& rewriter, const AstMerge& merge) {
  if (merge.source.as<AstNamedTable>() == nullptr) return 0;
  const std::optional<names::TableKey> target = merge_target_key(merge);
  auto plan = plan_merge_source_filters(rewriter.policy_store(), nullptr, sql::table_factor_source_tables(merge.source),
                                        merge.source, target ? &*target : nullptr);
  // A plan refused over a resolution the source cannot carry still has a policy that applies.
  if (!plan) return 1;
  return plan.value().diagnostics.applicable_policies;
}

Status rewrite_statement_full_push(const QuorvelRewriter& rewriter, AstStatement& statement,
                                   const RewriteOptions& options, const StatementCandidates* candidates,
                                   bool sample_possible) {
  if (auto* query = statement.as<AstQuery>()) {
    return rewrite_query_statement(rewriter, *query, options, candidates, sample_possible);
  }
  if (auto* insert = statement.as<AstInsert>()) return rewrite_insert(rewriter, statement, *insert, options);
  if (auto* update = statement.as<AstUpdate>()) return rewrite_update(rewriter, statement, *update, options);
  if (auto* merge = statement.as<AstMerge>()) return rewrite_merge(rewriter, statement, *merge, options);
  if (auto* del = statement.as<AstDelete>()) return rewrite_delete(rewriter, statement, *del, options);
  return ok_status();
}

}  // namespace quorvel::rewriter
